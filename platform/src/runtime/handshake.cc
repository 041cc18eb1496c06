#include "runtime/handshake.h"

#include <string.h>
#include <unistd.h>

#include <vector>

#include "binder/ibinder.h"
#include "runtime/connection.h"
#include "runtime/identity.h"
#include "runtime/session.h"
#include "runtime/session_services.h"
#include "runtime/token_proof.h"
#include "transport/process_endpoint.h"
#include "transport/transport.h"

namespace binder_host {

bool ParseHello(const ReceivedMessage& message, ParsedHello* hello) {
  if (message.header.type != static_cast<uint16_t>(MessageType::kHello)) return false;
  const auto& body = message.body;
  // The size is checked before the copies below, so both fixed parts can be read.
  if (body.size() < sizeof(HelloBody) + sizeof(uint32_t) || message.fds.size() > 1) return false;
  // Written before the remaining checks, so the caller may use the result only when this returns
  // true.
  memcpy(&hello->body, body.data(), sizeof(HelloBody));
  uint32_t descriptor_size;
  memcpy(&descriptor_size, body.data() + sizeof(HelloBody), sizeof(descriptor_size));
  // The length must match exactly: a short body or one with trailing bytes is refused.
  if (hello->body.version != kProtocolVersion || descriptor_size > kMaxDescriptorBytes ||
      body.size() != sizeof(HelloBody) + sizeof(uint32_t) + WirePad(descriptor_size)) {
    return false;
  }
  // Takes the unpadded length, which leaves the padding out of the string.
  hello->context_descriptor.assign(
      reinterpret_cast<const char*>(body.data() + sizeof(HelloBody) + sizeof(uint32_t)),
      descriptor_size);
  return true;
}

uint16_t Handshake::HeaderFlags() const {
  return connections_.pool_started() ? kFlagSenderHasPool : 0;
}

void Handshake::SetContextObject(AIBinder* binder) {
  LocalBinder* local = binder != nullptr ? binder->AsLocal() : nullptr;
  if (local == nullptr) return;
  local->IncStrong();  // held for the life of the process
  local->ClaimNodeId(kContextNode);
  context_object_.store(binder, std::memory_order_release);
}

SessionTable::Claim Handshake::ClaimSession(const ProcessToken& token, SessionTable::Reuse reuse,
                                            pid_t pid, uid_t uid, bool opened_to_endpoint) {
  SessionTable::Claim claim = sessions_.FindOrInstall(token, reuse, pid, uid, opened_to_endpoint);
  AIBinder* context = context_object();
  if (claim.created && context != nullptr) {
    // The peer's hold on the context object is permanent for the session: its floor is 1.
    claim.session->exports().Add(context->AsLocal(), kContextNode, 1);
  }
  return claim;
}

std::shared_ptr<Session> Handshake::InstallSession(const ProcessToken& token, pid_t pid,
                                                   uid_t uid) {
  return ClaimSession(token, SessionTable::Reuse::kNever, pid, uid).session;
}

binder_status_t Handshake::SendHello(Channel& channel, UniqueFd reverse) {
  std::string descriptor;
  if (AIBinder* context = context_object()) descriptor = context->clazz()->descriptor;
  std::vector<uint8_t> body(sizeof(HelloBody) + sizeof(uint32_t) + WirePad(descriptor.size()), 0);
  HelloBody hello{};
  hello.version = kProtocolVersion;
  hello.flags = HeaderFlags();
  hello.token = identity_.token();
  hello.pid = getpid();
  memcpy(body.data(), &hello, sizeof(hello));
  auto size = static_cast<uint32_t>(descriptor.size());
  memcpy(body.data() + sizeof(HelloBody), &size, sizeof(size));
  memcpy(body.data() + sizeof(HelloBody) + sizeof(uint32_t), descriptor.data(), descriptor.size());
  WireHeader header{};
  header.type = static_cast<uint16_t>(MessageType::kHello);
  header.flags = HeaderFlags();
  header.body_size = static_cast<uint32_t>(body.size());
  iovec iov = {body.data(), body.size()};
  int fd = reverse.get();
  return channel.Send(header, &iov, 1, reverse.ok() ? &fd : nullptr, reverse.ok() ? 1 : 0,
                      /*with_credentials=*/true);
}

bool Handshake::AcceptHello(const std::shared_ptr<Connection>& connection,
                            ReceivedMessage& message) {
  ParsedHello hello;
  if (!ParseHello(message, &hello) || !message.has_credentials ||
      hello.body.token == identity_.token()) {
    return false;
  }
  // The connection expects its hello until it belongs to a session: the watcher leaves a hung-up
  // connection in that state to the pool, which reads what came after the hello too.
  std::shared_ptr<Session> session = connection->session();
  if (connection->role() == Connection::Role::kControl) {
    // The owner's answer on a session we opened to its endpoint: the process we checked when
    // connecting, with the token we were told.
    if (session == nullptr || hello.body.token != session->peer_token() || !message.fds.empty() ||
        !session->SentByPeer(message)) {
      return false;
    }
    connection->set_expects_hello(false);
    introduced_.Confirmed(session.get());
    return true;
  }
  // An initiator's hello: it carries the socket that becomes our control connection.
  if (message.fds.size() != 1 || session != nullptr) return false;
  if (AcceptedOnProcessEndpoint(connection->channel(), identity_.token())) {
    return introduced_.AcceptIntroducedHello(connection, message);
  }
  // Not under a token another process owns (token_proof.h).
  if (!MayPresentToken(hello.body.token, message.pid, message.uid)) return false;
  session = InstallSession(hello.body.token, message.pid, message.uid);
  if (session == nullptr) return false;
  if (!connection->JoinSession(session)) {
    session->Die();  // installed, and would never learn of a hang-up
    return false;
  }
  connection->set_expects_hello(false);
  session->AddConnection(connection, /*register_it=*/false);  // registered when accepted
  auto control = std::make_shared<Connection>(ChannelOnSocket(std::move(message.fds[0])),
                                              Connection::Role::kControl,
                                              identity_.NextConnectionId(), session);
  session->SetControl(control);
  return AnswerHello(*session, *connection);
}

bool Handshake::AnswerHello(Session& session, Connection& connection) {
  binder_status_t status = SendHello(connection.channel(), UniqueFd());
  if (status == STATUS_OK) return true;
  if (status != STATUS_DEAD_OBJECT) {
    session.Die();
    return false;
  }
  session.PeerHungUp(&connection, /*drained=*/false);
  return true;
}

binder_status_t Handshake::ConnectSocket(UniqueFd socket, int timeout_ms, AIBinder** peer_context) {
  *peer_context = nullptr;
  std::unique_ptr<Channel> channel = AdoptConnectedSocket(std::move(socket));
  UniqueFd mine, theirs;
  binder_status_t status = MakeSocketPair(&mine, &theirs);
  if (status != STATUS_OK) return status;
  status = SendHello(*channel, std::move(theirs));
  if (status != STATUS_OK) return status;
  status = channel->WaitReadable(timeout_ms);
  if (status != STATUS_OK) return status;
  ReceivedMessage message;
  status = channel->Receive(&message);
  if (status != STATUS_OK) return status;
  ParsedHello hello;
  if (!ParseHello(message, &hello) || !message.has_credentials ||
      hello.body.token == identity_.token()) {
    return STATUS_BAD_VALUE;
  }
  // Whoever answers is held to the token it presents as any hello's sender is.
  if (!MayPresentToken(hello.body.token, message.pid, message.uid)) return STATUS_PERMISSION_DENIED;
  std::shared_ptr<Session> session = InstallSession(hello.body.token, message.pid, message.uid);
  // That token, or that process, has a live session already.
  if (session == nullptr) return STATUS_ALREADY_EXISTS;
  // Both ends ran this handshake when the peer's hello carries a socket too: that socket is
  // our control connection and this one carries nothing more. Otherwise the peer accepted
  // us, and this socket is our control connection.
  bool symmetric = message.fds.size() == 1;
  auto first_connection = std::make_shared<Connection>(
      std::move(channel),
      symmetric ? Connection::Role::kIncomingControl : Connection::Role::kControl,
      identity_.NextConnectionId(), session);
  auto incoming = std::make_shared<Connection>(ChannelOnSocket(std::move(mine)),
                                               Connection::Role::kIncomingControl,
                                               identity_.NextConnectionId(), session);
  if (symmetric) {
    session->AddConnection(first_connection);
    auto control = std::make_shared<Connection>(ChannelOnSocket(std::move(message.fds[0])),
                                                Connection::Role::kControl,
                                                identity_.NextConnectionId(), session);
    session->SetControl(control);
  } else {
    session->SetControl(first_connection);
  }
  session->AddConnection(incoming);
  if (!hello.context_descriptor.empty()) {
    *peer_context = proxies_
                        .Receive(session, kContextNode, hello.context_descriptor,
                                 /*counted=*/false)
                        .release();
  }
  return STATUS_OK;
}

}  // namespace binder_host
