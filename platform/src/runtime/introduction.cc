// Hand-over of an object between processes. The middle (which holds a proxy on the owner's
// object and sends it to a receiver) tells the owner one-way who receives it, then sends the
// receiver the owner's token and kernel identity as its own session with the owner proved
// them. The receiver connects to the owner's endpoint itself and checks who listens there;
// the owner accepts that connection only against an introduction naming its sender's token
// and kernel identity. No socket passes through the middle, and nobody waits on another
// process to answer:
//   the middle    Session::SendIntroduction, from the object codec
//   the owner     Session::ServeIntroduce, ProcessState::ServeIntroduction and
//                 ProcessState::AcceptIntroducedHello
//   the receiver  ProcessState::ResolveOwner, from the object codec
#include <string.h>

#include <chrono>
#include <thread>

#include "binder/ibinder.h"
#include "runtime/handshake.h"
#include "runtime/identity.h"
#include "runtime/process_state.h"
#include "runtime/session.h"
#include "transport/process_endpoint.h"
#include "transport/transport.h"

namespace binder_host {

binder_status_t Session::SendIntroduction(const ProcessToken& to, pid_t to_pid, uid_t to_uid,
                                          uint64_t node) {
  std::shared_ptr<Connection> control;
  {
    MutexLock lock(mu_);
    control = control_;
  }
  if (control == nullptr || dead()) return STATUS_DEAD_OBJECT;
  IntroduceBody body{};
  body.receiver = to;
  body.receiver_pid = to_pid;
  body.receiver_uid = to_uid;
  body.node = node;
  WireHeader header{};
  header.type = static_cast<uint16_t>(MessageType::kIntroduce);
  header.flags = ProcessState::Get().HeaderFlags();
  header.body_size = sizeof(body);
  iovec iov = {&body, sizeof(body)};
  // Never waits on the owner beyond a few milliseconds: one that reads nothing (stopped,
  // flooded) makes this binder dead for the receiver instead of holding our thread. "Would
  // block" is also another of our threads writing the control connection just now, so it is
  // retried for a short while (kIntroduceRetry).
  auto give_up = std::chrono::steady_clock::now() + kIntroduceRetry;
  for (int attempt = 0;; ++attempt) {
    binder_status_t status = control->channel().TrySend(header, &iov, 1);
    if (status != STATUS_WOULD_BLOCK || std::chrono::steady_clock::now() >= give_up) {
      return status;
    }
    if (attempt < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

bool Session::ServeIntroduce(const ReceivedMessage& message) {
  if (!message.fds.empty() || message.body.size() != sizeof(IntroduceBody)) return false;
  IntroduceBody body;
  memcpy(&body, message.body.data(), sizeof(body));
  ProcessState& process = ProcessState::Get();
  if (body.receiver == process.identity().token() || body.receiver == peer_token_ ||
      body.node == kRuntimeNode || body.receiver_pid <= 0) {
    return false;
  }
  // The peer may introduce others only to objects it holds itself; one it gave back already
  // (a hostile or confused peer) is ignored: the receiver's connect or call then fails.
  StrongBinder binder = exports_.Find(body.node);
  if (!binder) return true;
  process.ServeIntroduction(*this, {body.receiver, body.receiver_pid, body.receiver_uid}, body.node,
                            std::move(binder));
  return true;
}

void ProcessState::ServeIntroduction(Session& middle, const IntroducedPeer& receiver, uint64_t node,
                                     StrongBinder binder) {
  LocalBinder* local = binder.get()->AsLocal();
  if (std::shared_ptr<Session> known = sessions_.Find(receiver.token)) {
    // Counted for the session that token is bound to, and only if it is the process the
    // middle named.
    if (known->peer_pid() == receiver.pid && known->peer_uid() == receiver.uid) {
      known->exports().Add(local, node, 1);
    }
    return;
  }
  if (!introductions_.AddPending(&middle, receiver, node, std::move(binder))) return;
  // The receiver's hello may have been completing meanwhile: a session installed after the
  // look above took its grants before this one was set aside, so this one is its now.
  if (std::shared_ptr<Session> known = sessions_.Find(receiver.token)) {
    std::vector<IntroductionTable::Grant> late = introductions_.TakePending(receiver);
    if (known->peer_pid() == receiver.pid && known->peer_uid() == receiver.uid) {
      for (IntroductionTable::Grant& grant : late) {
        known->exports().Add(grant.binder.get()->AsLocal(), grant.node, 1);
      }
    }
    return;
  }
  // The receiver's hello may have come first.
  IntroductionTable::Parked parked;
  if (introductions_.TakeParked(receiver, &parked)) {
    std::vector<IntroductionTable::Grant> grants = introductions_.TakePending(receiver);
    if (!CompleteIntroducedHello(parked.connection, parked.hello, std::move(grants),
                                 /*registered=*/false)) {
      parked.connection->channel().Shutdown();
    }
  }
}

bool ProcessState::AcceptIntroducedHello(const std::shared_ptr<Connection>& connection,
                                         ReceivedMessage& message) {
  ParsedHello hello;
  if (!ParseHello(message, &hello)) return false;
  IntroducedPeer peer{hello.body.token, message.pid, message.uid};
  if (sessions_.Find(peer.token) != nullptr) return false;  // a second session for a live token
  std::vector<IntroductionTable::Grant> grants = introductions_.TakePending(peer);
  if (!grants.empty()) {
    return CompleteIntroducedHello(connection, message, std::move(grants), /*registered=*/true);
  }
  // No introduction names it yet: set it aside (unread) until one does, or drop it.
  // Out of the pool first: whoever completes it later registers it again.
  pool_.Unregister(*connection);
  IntroductionTable::Parked parked{connection, std::move(message)};
  if (!introductions_.Park(peer, std::move(parked))) return false;
  // The introduction may have come in between.
  grants = introductions_.TakePending(peer);
  if (!grants.empty() && introductions_.TakeParked(peer, &parked)) {
    if (!CompleteIntroducedHello(parked.connection, parked.hello, std::move(grants),
                                 /*registered=*/false)) {
      parked.connection->channel().Shutdown();
    }
  }
  return true;
}

bool ProcessState::CompleteIntroducedHello(const std::shared_ptr<Connection>& connection,
                                           ReceivedMessage& message,
                                           std::vector<IntroductionTable::Grant> grants,
                                           bool registered) {
  ParsedHello hello;
  if (!ParseHello(message, &hello) || message.fds.size() != 1) return false;
  std::shared_ptr<Session> session = InstallSession(hello.body.token, message.pid, message.uid);
  if (session == nullptr || !connection->JoinSession(session)) return false;
  for (IntroductionTable::Grant& grant : grants) {
    session->exports().Add(grant.binder.get()->AsLocal(), grant.node, 1);
  }
  // Introductions that came while this hello was on its way in found no session yet and were
  // set aside; the session is findable now, so any later one is counted by its middle's thread
  // (ServeIntroduction looks again after setting one aside).
  grants = introductions_.TakePending({hello.body.token, message.pid, message.uid});
  for (IntroductionTable::Grant& grant : grants) {
    session->exports().Add(grant.binder.get()->AsLocal(), grant.node, 1);
  }
  grants.clear();
  connection->set_expects_hello(false);
  session->NotePeerFlags(static_cast<uint16_t>(hello.body.flags));
  session->AddConnection(connection, /*register_it=*/!registered);
  auto control = std::make_shared<Connection>(ChannelOnSocket(std::move(message.fds[0])),
                                              Connection::Role::kControl,
                                              identity_.NextConnectionId(), session);
  session->SetControl(control);
  if (SendHello(connection->channel(), UniqueFd()) != STATUS_OK) {
    session->Die();
    return false;
  }
  return true;
}

std::shared_ptr<Session> ProcessState::ResolveOwner(const IntroducedPeer& owner, bool may_connect,
                                                    bool* connected) {
  *connected = false;
  if (std::shared_ptr<Session> known = sessions_.Find(owner.token)) {
    // The token is bound to the process that proved it to us; a sender naming another
    // process for it gets nothing from us.
    if (known->peer_pid() == owner.pid && known->peer_uid() == owner.uid) return known;
    return Session::NewDead(owner.token);
  }
  // One session per process: a second token for a pid we know is somebody's invention.
  if (!may_connect || owner.pid <= 0 || sessions_.OtherHasPid(owner.token, owner.pid)) {
    return Session::NewDead(owner.token);
  }
  // Installed before connecting: threads resolving the same owner at once share one session
  // (the owner would refuse a second connection of ours anyway).
  SessionTable::Claim claim =
      ClaimSession(owner.token, SessionTable::Reuse::kLive, owner.pid, owner.uid);
  if (!claim.created) {
    if (claim.session->peer_pid() == owner.pid && claim.session->peer_uid() == owner.uid) {
      return claim.session;
    }
    return Session::NewDead(owner.token);
  }
  std::shared_ptr<Session> session = claim.session;
  *connected = true;
  std::unique_ptr<Channel> channel;
  if (ConnectToProcessEndpoint(owner.token, owner.pid, owner.uid, &channel) != STATUS_OK) {
    session->Die();
    return session;
  }
  auto control = std::make_shared<Connection>(std::move(channel), Connection::Role::kControl,
                                              identity_.NextConnectionId(), session);
  control->set_expects_hello(true);
  UniqueFd mine, theirs;
  if (!introductions_.AddUnconfirmed(session) || MakeSocketPair(&mine, &theirs) != STATUS_OK ||
      SendHello(control->channel(), std::move(theirs)) != STATUS_OK) {
    session->Die();
    return session;
  }
  session->SetControl(control);
  auto incoming = std::make_shared<Connection>(ChannelOnSocket(std::move(mine)),
                                               Connection::Role::kIncomingControl,
                                               identity_.NextConnectionId(), session);
  session->AddConnection(incoming);
  return session;
}

}  // namespace binder_host
