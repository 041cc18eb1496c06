#include "runtime/handover.h"

#include "binder/ibinder.h"
#include "runtime/connection.h"
#include "runtime/identity.h"
#include "runtime/session.h"
#include "runtime/token_proof.h"
#include "transport/process_endpoint.h"
#include "transport/transport.h"

namespace binder_host {

Handover::Handover(ProcessIdentity& identity, SessionTable& sessions, Handshake& handshake,
                   ThreadPool& pool, const SessionServices& services)
    : identity_(identity),
      sessions_(sessions),
      handshake_(handshake),
      pool_(pool),
      services_(services),
      introductions_(pool.hello_waits()) {
  // Bound before our token is ever sent, so nobody can take its name first; without it (out
  // of descriptors) our objects just cannot be handed to third processes.
  UniqueFd endpoint = ListenOnProcessEndpoint(identity_.token());
  if (endpoint.ok()) endpoint_id_ = pool_.AddListener(std::move(endpoint));
}

std::shared_ptr<Session> Handover::NewDead(const ProcessToken& token) const {
  return Session::NewDead(token, services_);
}

void Handover::Confirmed(const Session* session) { introductions_.Confirmed(session); }

void Handover::Withdraw(Session& middle, const IntroducedPeer& receiver) {
  // The receiver may have reached our endpoint before it went: the middle learned of its end
  // only after that, so its connection waits to be accepted by now. Taken in now, its hello is
  // served before what the middle introduced it to is let go (IntroductionTable::Withdraw).
  if (endpoint_id_ != kNoEndpoint) pool_.AcceptNow(endpoint_id_);
  introductions_.Withdraw(middle.serial(), receiver);
}

void Handover::CountFor(Session& session, uint64_t node, const StrongBinder& binder,
                        uint32_t count) {
  std::vector<IntroducedPeer> introduced;
  session.exports().Add(binder.get()->AsLocal(), node, count, &introduced);
  // Introductions the peer made of this object before its own count reached us.
  for (const IntroducedPeer& receiver : introduced) {
    ServeIntroduction(session, receiver, node, StrongBinder::Share(binder.get()));
  }
}

void Handover::ServeIntroduction(Session& middle, const IntroducedPeer& receiver, uint64_t node,
                                 StrongBinder binder) {
  // A session whose peer hung up is not counted on: a receiver that lives opens a new one.
  std::shared_ptr<Session> known = sessions_.Find(receiver.token);
  if (known != nullptr && !known->going()) {
    // Counted for the session that token is bound to, and only if it is the process the
    // middle named.
    if (known->Is(receiver)) CountFor(*known, node, binder);
    return;
  }
  IntroductionTable::Parked parked;
  std::vector<IntroductionTable::Grant> grants;
  if (!introductions_.AddPending(middle.serial(), middle.peer_pid(), middle.peer_uid(), receiver,
                                 node, std::move(binder), &parked, &grants)) {
    return;
  }
  if (parked.connection != nullptr) {
    // The receiver's hello came first, and waited for this.
    if (!CompleteIntroducedHello(parked.connection, parked.hello, std::move(grants),
                                 /*registered=*/false)) {
      parked.connection->channel().Shutdown();
    }
    return;
  }
  // The receiver's hello may have been completing meanwhile: a session installed after the
  // look above took its grants before this one was set aside, so this one is its now.
  known = sessions_.Find(receiver.token);
  if (known != nullptr && !known->going()) {
    std::vector<IntroductionTable::Grant> late = introductions_.TakePending(receiver);
    if (known->Is(receiver)) {
      for (IntroductionTable::Grant& grant : late) {
        CountFor(*known, grant.node, grant.binder, grant.count);
      }
    }
  }
}

void Handover::GrantPending(Session& session) {
  for (IntroductionTable::Grant& grant : introductions_.TakePending(session.peer())) {
    CountFor(session, grant.node, grant.binder, grant.count);
  }
}

bool Handover::AcceptIntroducedHello(const std::shared_ptr<Connection>& connection,
                                     ReceivedMessage& message) {
  ParsedHello hello;
  if (!ParseHello(message, &hello)) return false;
  IntroducedPeer peer{hello.body.token, message.pid, message.uid};
  std::shared_ptr<Session> known = sessions_.Find(peer.token);
  if (known != nullptr && !known->going()) {
    // We are opening a session to that very process at this moment: one session, joined, once
    // our own connect proved that the process is who listens at that token's endpoint.
    if (known->opened_to_endpoint() && known->Is(peer)) {
      if (known->joinable()) return JoinOpen(known, connection, message, /*registered=*/true);
      return ParkUntilVerified(known, connection, message, /*registered=*/true);
    }
    // A second session for a live token is refused; what was introduced for its process goes
    // to the session it has.
    if (known->Is(peer)) GrantPending(*known);
    return false;
  }
  // One session per process: a process that has one under another token gets no second.
  if (sessions_.OtherHasPid(peer.token, peer.pid)) return false;
  // Taken against introductions, or set aside for them, never under a token another process
  // owns: anyone may have read it, and a hello under it would keep the owner out for as long as
  // it waits or lives.
  if (!MayPresentToken(peer.token, peer.pid, peer.uid)) return false;
  std::vector<IntroductionTable::Grant> grants = introductions_.TakePending(peer);
  if (!grants.empty()) {
    return CompleteIntroducedHello(connection, message, std::move(grants), /*registered=*/true);
  }
  // No introduction names it yet: set it aside (unread) until one does, or drop it.
  // Out of the pool first: whoever completes it later registers it again.
  pool_.Unregister(*connection);
  IntroductionTable::Parked parked{connection, std::move(message)};
  if (!introductions_.Park(peer, &parked, &grants)) return false;
  if (!grants.empty()) {
    // An introduction came in between: the hello was not parked after all.
    if (!CompleteIntroducedHello(parked.connection, parked.hello, std::move(grants),
                                 /*registered=*/false)) {
      parked.connection->channel().Shutdown();
    }
    return true;
  }
  // Our own open to that process may have been proved in between.
  known = sessions_.Find(peer.token);
  if (known != nullptr && known->joinable() && known->Is(peer)) JoinParked(known);
  return true;
}

bool Handover::ParkUntilVerified(const std::shared_ptr<Session>& session,
                                 const std::shared_ptr<Connection>& connection,
                                 ReceivedMessage& message, bool registered) {
  if (registered) pool_.Unregister(*connection);
  IntroductionTable::Parked parked{connection, std::move(message)};
  for (;;) {
    std::vector<IntroductionTable::Grant> grants;
    if (!introductions_.Park(session->peer(), &parked, &grants)) {
      parked.connection->channel().Shutdown();
      return true;  // not registered any more: nothing for the caller to end
    }
    if (grants.empty()) break;
    // Introductions of that process left pending before our session was there are its; the
    // hello was handed back with them, and is set aside again.
    for (IntroductionTable::Grant& grant : grants) {
      CountFor(*session, grant.node, grant.binder, grant.count);
    }
  }
  // Our connect may have proved the process meanwhile.
  if (session->joinable()) JoinParked(session);
  return true;
}

void Handover::JoinParked(const std::shared_ptr<Session>& session) {
  IntroductionTable::Parked parked;
  if (!introductions_.TakeParked(session->peer(), &parked)) return;
  if (!JoinOpen(session, parked.connection, parked.hello, /*registered=*/false)) {
    parked.connection->channel().Shutdown();
  }
}

bool Handover::JoinOpen(const std::shared_ptr<Session>& session,
                        const std::shared_ptr<Connection>& connection, ReceivedMessage& message,
                        bool registered) {
  ParsedHello hello;
  if (!ParseHello(message, &hello) || message.fds.size() != 1 ||
      !session->Is({hello.body.token, message.pid, message.uid}) ||
      !connection->JoinSession(session)) {
    return false;
  }
  GrantPending(*session);
  connection->set_expects_hello(false);
  // The peer calls and commands us on the connection it opened, and reads what we send on the
  // one it gave us; both stay for the session's life beside those of our own open.
  session->AddConnection(connection, /*register_it=*/!registered);
  auto reverse = std::make_shared<Connection>(ChannelOnSocket(std::move(message.fds[0])),
                                              Connection::Role::kControl,
                                              identity_.NextConnectionId(), session);
  session->SetControl(reverse);
  return handshake_.AnswerHello(*session, *connection);
}

bool Handover::CompleteIntroducedHello(const std::shared_ptr<Connection>& connection,
                                       ReceivedMessage& message,
                                       std::vector<IntroductionTable::Grant> grants,
                                       bool registered) {
  ParsedHello hello;
  if (!ParseHello(message, &hello) || message.fds.size() != 1) return false;
  const IntroducedPeer peer{hello.body.token, message.pid, message.uid};
  std::shared_ptr<Session> session = handshake_.InstallSession(peer.token, peer.pid, peer.uid);
  if (session == nullptr) {
    // A session for that token came meanwhile: the grants are its, if it is that process, and
    // one we are opening to it takes this connection too.
    std::shared_ptr<Session> known = sessions_.Find(peer.token);
    if (known == nullptr || !known->Is(peer)) return false;
    for (IntroductionTable::Grant& grant : grants) {
      CountFor(*known, grant.node, grant.binder, grant.count);
    }
    if (!known->opened_to_endpoint()) return false;
    if (known->joinable()) return JoinOpen(known, connection, message, registered);
    return ParkUntilVerified(known, connection, message, registered);
  }
  if (!connection->JoinSession(session)) {
    session->Die();
    return false;
  }
  for (IntroductionTable::Grant& grant : grants) {
    CountFor(*session, grant.node, grant.binder, grant.count);
  }
  grants.clear();
  // Introductions that came while this hello was on its way in found no session yet and were
  // set aside; the session is findable now, so any later one is counted by its middle's thread
  // (ServeIntroduction looks again after setting one aside).
  GrantPending(*session);
  connection->set_expects_hello(false);
  session->AddConnection(connection, /*register_it=*/!registered);
  auto control = std::make_shared<Connection>(ChannelOnSocket(std::move(message.fds[0])),
                                              Connection::Role::kControl,
                                              identity_.NextConnectionId(), session);
  session->SetControl(control);
  return handshake_.AnswerHello(*session, *connection);
}

std::shared_ptr<Session> Handover::ResolveOwner(const IntroducedPeer& owner, bool may_connect,
                                                bool* connected) {
  *connected = false;
  if (std::shared_ptr<Session> known = sessions_.Find(owner.token)) {
    // The token is bound to the process that proved it to us; a sender naming another
    // process for it gets nothing from us.
    return known->Is(owner) ? known : NewDead(owner.token);
  }
  // One session per process: a second token for a pid we know is somebody's invention.
  if (!may_connect || owner.pid <= 0 || sessions_.OtherHasPid(owner.token, owner.pid)) {
    return NewDead(owner.token);
  }
  // Installed before connecting: threads resolving the same owner at once share one session
  // (the owner would refuse a second connection of ours anyway).
  SessionTable::Claim claim =
      handshake_.ClaimSession(owner.token, SessionTable::Reuse::kLive, owner.pid, owner.uid,
                              /*opened_to_endpoint=*/true);
  if (!claim.created) {
    // Refused (that pid has a session under another token, or its user all the sessions it may).
    if (claim.session == nullptr || !claim.session->Is(owner)) return NewDead(owner.token);
    return claim.session;
  }
  std::shared_ptr<Session> session = claim.session;
  *connected = true;
  std::unique_ptr<Channel> channel;
  if (ConnectToProcessEndpoint(owner.token, owner.pid, owner.uid, &channel) != STATUS_OK) {
    session->Die();  // a hello of the owner's waiting here goes with it
    return session;
  }
  // The owner listens there, as the session names it: if it is opening a session to us at
  // this very moment, its hello (set aside here) joins this one.
  session->MarkEndpointVerified();
  JoinParked(session);
  // What fails from here leaves a session that the owner's joined open may carry.
  auto failed = [&] {
    if (!session->connected()) session->Die();
    return session;
  };
  auto control = std::make_shared<Connection>(std::move(channel), Connection::Role::kControl,
                                              identity_.NextConnectionId(), session);
  control->set_expects_hello(true);
  UniqueFd mine, theirs;
  if (!introductions_.AddUnconfirmed(session) || MakeSocketPair(&mine, &theirs) != STATUS_OK ||
      handshake_.SendHello(control->channel(), std::move(theirs)) != STATUS_OK) {
    return failed();
  }
  session->SetControl(control);
  auto incoming = std::make_shared<Connection>(ChannelOnSocket(std::move(mine)),
                                               Connection::Role::kIncomingControl,
                                               identity_.NextConnectionId(), session);
  session->AddConnection(incoming);
  return session;
}

}  // namespace binder_host
