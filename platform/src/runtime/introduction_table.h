// What a hand-over of an object between processes leaves waiting, each with a deadline and a
// cap, so that no peer can make us hold anything for long or without bound:
//  - as owner, introductions of receivers that have no session with us yet: the middle told us
//    (kIntroduce) to count a reference for the receiver, which has still to connect to our
//    endpoint; the reference is dropped once the middle told us the receiver is gone
//    (kWithdraw) and no hello it sent before waits here, or if it never comes;
//  - as owner, hellos on our endpoint that came before the introduction naming them (the
//    middle's message and the receiver's connect race on different sockets): parked, and
//    dropped if no introduction comes (soon, once the receiver hung up);
//  - as receiver, sessions we opened to an owner's endpoint whose hello has not come yet:
//    ended if it never comes.
// One thread, started while anything waits and gone when nothing does, drops what expired.
// Pending introductions are charged to the middle's process and parked hellos to their
// sender's, per pid, per uid and in all (peer_budget.h), for as long as they wait here.
//
// Owned by the hand-over side (handover.h). `mu_` (a leaf, see lock_order.h) guards the three
// lists; any thread. Nothing expires under the lock: a dropped reference or a session's end runs
// after it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/strong_binder.h"
#include "runtime/introduced_peer.h"
#include "runtime/peer_budget.h"
#include "transport/channel.h"
#include "transport/wire_format.h"

namespace binder_host {

class Connection;
class Session;

// Whether a hello waits unread from a process (the pool that accepted its connection knows).
class HelloWaits {
 public:
  virtual ~HelloWaits() = default;
  virtual bool HelloPendingFrom(pid_t pid) = 0;
};

class IntroductionTable {
 public:
  // `waits` tells the expiry whether a withdrawn receiver still has a hello unread.
  explicit IntroductionTable(HelloWaits& waits) : waits_(waits) {}

  // Sessions we open to owners' endpoints waiting for their hello, in all: beyond them the
  // object arrives dead. (Pending introductions and parked hellos are capped by the peer
  // budget: beyond their middle's or sender's share, an introduction is dropped and the
  // receiver's binder dies, a hello is refused.)
  static constexpr size_t kMaxUnconfirmedSessions = 32;
  static constexpr std::chrono::seconds kPendingDeadline{20};
  static constexpr std::chrono::seconds kHelloDeadline{15};
  // A parked hello's introduction is normally a moment behind it.
  static constexpr std::chrono::seconds kParkedDeadline{10};
  // How often parked hellos are looked at for a receiver that hung up, and how long such a
  // one still waits for its introduction (already in our sockets when an honest middle sent
  // it: only our own reading, on a loaded machine, is waited for).
  static constexpr std::chrono::milliseconds kParkedHangupCheck{100};
  static constexpr std::chrono::milliseconds kParkedAfterHangup{2000};
  // How often introductions withdrawn while a hello of their receiver waited are looked at.
  static constexpr std::chrono::milliseconds kWithdrawnCheck{20};

  struct Grant {
    uint64_t node;
    StrongBinder binder;
    uint32_t count = 1;  // references it brings (introductions of one object, merged)
  };
  struct Parked {
    std::shared_ptr<Connection> connection;
    ReceivedMessage hello;
  };

  // Owner: `middle` (a session's serial, of the process middle_pid/middle_uid) introduced
  // `receiver` to our object `node`. One that repeats a pending one (the same middle, receiver
  // and object: a receiver that looks the same name up again and again and never comes) adds to
  // it and holds nothing more. False over the middle's share, or over the share of the middle's
  // that one user's receivers may hold (half of it: the receivers of other users keep the rest). A
  // hello of the receiver parked here is handed over in the same step, with every pending
  // introduction of the receiver (this one too): *parked then holds it, *grants them, for the
  // caller to complete.
  bool AddPending(uint64_t middle, pid_t middle_pid, uid_t middle_uid,
                  const IntroducedPeer& receiver, uint64_t node, StrongBinder binder,
                  Parked* parked, std::vector<Grant>* grants) EXCLUDES(mu_);
  // Owner: every pending introduction of `receiver`, taken.
  std::vector<Grant> TakePending(const IntroducedPeer& receiver) EXCLUDES(mu_);
  // Owner: `middle` says `receiver` is gone: its introductions of it are dropped once no hello
  // of the receiver's waits here unread any more (one it sent before it went), as the pool
  // tells (HelloWaits).
  void Withdraw(uint64_t middle, const IntroducedPeer& receiver) EXCLUDES(mu_);

  // Owner: a hello from `peer` that no introduction named when we looked. Introductions that
  // came meanwhile are handed over instead, in the same step (*grants, and *parked stays the
  // caller's); so a hello is parked only while none waits for it. False over its sender's
  // share, or while a hello for the same token is parked.
  bool Park(const IntroducedPeer& peer, Parked* parked, std::vector<Grant>* grants) EXCLUDES(mu_);
  // Owner: the parked hello of `peer`, taken; false if there is none.
  bool TakeParked(const IntroducedPeer& peer, Parked* out) EXCLUDES(mu_);

  // Receiver: a session to an owner's endpoint waiting for its hello. False over the cap.
  bool AddUnconfirmed(const std::shared_ptr<Session>& session) EXCLUDES(mu_);
  // Receiver: its hello came (or it ended).
  void Confirmed(const Session* session) EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    uint64_t middle;
    IntroducedPeer receiver;
    Grant grant;
    Clock::time_point deadline;
    PeerCharge charge;       // to the middle (its pid: charge.pid())
    bool withdrawn = false;  // goes once no hello of the receiver's waits unread
  };
  struct ParkedEntry {
    IntroducedPeer peer;
    Parked parked;
    Clock::time_point deadline;
    PeerCharge charge;  // to the sender
  };
  struct Unconfirmed {
    std::shared_ptr<Session> session;
    Clock::time_point deadline;
  };

  void StartExpiryLocked() REQUIRES(mu_);
  void TakePendingLocked(const IntroducedPeer& receiver, std::vector<Grant>* grants) REQUIRES(mu_);
  void ExpiryLoop() EXCLUDES(mu_);

  HelloWaits& waits_;
  Mutex mu_;
  CondVar changed_;
  std::vector<Pending> pending_ GUARDED_BY(mu_);
  std::vector<ParkedEntry> parked_ GUARDED_BY(mu_);
  std::vector<Unconfirmed> unconfirmed_ GUARDED_BY(mu_);
  bool expiry_running_ GUARDED_BY(mu_) = false;
};

}  // namespace binder_host
