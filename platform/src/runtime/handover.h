// Hand-over of an object between processes. The middle (which holds a proxy on the owner's
// object and sends it to a receiver) tells the owner one-way who receives it, then sends the
// receiver the owner's token and kernel identity as its own session with the owner proved
// them. The receiver connects to the owner's endpoint itself and checks who listens there;
// the owner accepts that connection only against an introduction naming its sender's token
// and kernel identity. No socket passes through the middle, and nobody waits on another
// process to answer (the states of one hand-over: platform/README.md, "Objects and
// references"):
//   the middle    Session::SendIntroduction, from the object codec; Session::Die tells the
//                 owner when the receiver is gone (kWithdraw)
//   the owner     Session::ServeIntroduce, Handover::ServeIntroduction and
//                 Handover::AcceptIntroducedHello (a hello on our endpoint)
//   the receiver  Handover::ResolveOwner, from the object codec
// Two processes that are each other's receiver may open sessions to each other at once: the
// hello of one on the other's endpoint then joins the session the other opened, on both sides,
// so that each ends with one session holding both sets of connections (Handover::JoinOpen).
//
// The process's side of it lives here: the owner's and the receiver's work that reaches beyond
// one session, what a hand-over leaves waiting (introduction_table.h), and the process's own
// endpoint, on which introduced receivers connect (transport/process_endpoint.h), listened on
// from the start, before our token leaves the process.
//
// Owned by the process state. No lock of its own (the tables it uses have theirs); any thread.
// Nothing here runs user code or drops a last reference under a lock.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "base/strong_binder.h"
#include "runtime/handshake.h"
#include "runtime/introduced_peer.h"
#include "runtime/introduction_table.h"
#include "runtime/session_services.h"
#include "runtime/session_table.h"
#include "runtime/thread_pool.h"
#include "transport/channel.h"

namespace binder_host {

class Connection;
class ProcessIdentity;
class Session;

class Handover final : public HandoverDesk, public IntroducedHellos {
 public:
  // `services` are what the sessions it makes (dead ones) are made with.
  Handover(ProcessIdentity& identity, SessionTable& sessions, Handshake& handshake,
           ThreadPool& pool, const SessionServices& services);

  // HandoverDesk: the owner's side of a middle's word, and the receiver's resolution of an
  // owner (session_services.h).
  void ServeIntroduction(Session& middle, const IntroducedPeer& receiver, uint64_t node,
                         StrongBinder binder) override;
  // Whatever the receiver sent us before it went (a hello on our endpoint) is taken first,
  // then what the middle introduced it to goes.
  void Withdraw(Session& middle, const IntroducedPeer& receiver) override;
  std::shared_ptr<Session> ResolveOwner(const IntroducedPeer& owner, bool may_connect,
                                        bool* connected) override;

  // IntroducedHellos (handshake.h).
  bool AcceptIntroducedHello(const std::shared_ptr<Connection>& connection,
                             ReceivedMessage& message) override;
  void Confirmed(const Session* session) override;

 private:
  std::shared_ptr<Session> NewDead(const ProcessToken& token) const;
  // Counts `count` references to our `binder` (`node`) for `session`'s peer, and serves the
  // introductions that peer made of it before the count came.
  void CountFor(Session& session, uint64_t node, const StrongBinder& binder, uint32_t count = 1);
  // Makes the session of an introduced hello (`grants` are its introductions) and answers it.
  // `registered`: the connection is registered with the pool already.
  bool CompleteIntroducedHello(const std::shared_ptr<Connection>& connection,
                               ReceivedMessage& message,
                               std::vector<IntroductionTable::Grant> grants, bool registered);
  // A hello on our endpoint from the process of `session`, which we are opening to that
  // process's endpoint ourselves: its connection and reverse socket join the session, and it
  // is answered.
  bool JoinOpen(const std::shared_ptr<Session>& session,
                const std::shared_ptr<Connection>& connection, ReceivedMessage& message,
                bool registered);
  // JoinOpen for a hello of `session`'s peer parked here, if there is one.
  void JoinParked(const std::shared_ptr<Session>& session);
  // A hello of the process we are opening `session` to, before our connect proved who listens
  // there: set aside until it did (then JoinParked takes it). False when it cannot be.
  bool ParkUntilVerified(const std::shared_ptr<Session>& session,
                         const std::shared_ptr<Connection>& connection, ReceivedMessage& message,
                         bool registered);
  // Counts for `session` every pending introduction of its peer.
  void GrantPending(Session& session);

  ProcessIdentity& identity_;
  SessionTable& sessions_;
  Handshake& handshake_;
  ThreadPool& pool_;
  const SessionServices& services_;
  IntroductionTable introductions_;
  // Our endpoint's id on the pool's queue; kNoEndpoint when it could not be made.
  static constexpr uint64_t kNoEndpoint = ~uint64_t{0};
  uint64_t endpoint_id_ = kNoEndpoint;
};

}  // namespace binder_host
