// What a hand-over of an object between processes leaves waiting, each with a deadline and a
// cap, so that no peer can make us hold anything for long or without bound:
//  - as owner, introductions of receivers that have no session with us yet: the middle told us
//    (kIntroduce) to count a reference for the receiver, which has still to connect to our
//    endpoint; the reference is dropped if it never comes;
//  - as owner, hellos on our endpoint that came before the introduction naming them (the
//    middle's message and the receiver's connect race on different sockets): parked, and
//    dropped if no introduction comes;
//  - as receiver, sessions we opened to an owner's endpoint whose hello has not come yet:
//    ended if it never comes.
// One thread, started while anything waits and gone when nothing does, drops what expired.
//
// Owned by the process state. `mu_` (a leaf, see lock_order.h) guards the three lists; any
// thread. Nothing expires under the lock: a dropped reference or a session's end runs after it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/strong_binder.h"
#include "transport/channel.h"
#include "transport/wire_format.h"

namespace binder_host {

class Connection;
class Session;

// Who an introduction names: a process token and the kernel identity that goes with it.
struct IntroducedPeer {
  ProcessToken token;
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  bool operator==(const IntroducedPeer& o) const {
    return token == o.token && pid == o.pid && uid == o.uid;
  }
};

class IntroductionTable {
 public:
  // Per middle and in all: beyond them an introduction is dropped (the receiver's binder dies).
  static constexpr size_t kMaxPendingPerMiddle = 256;
  static constexpr size_t kMaxPending = 4096;
  static constexpr size_t kMaxParkedHellos = 128;
  static constexpr size_t kMaxParkedHellosPerUid = 64;
  static constexpr size_t kMaxUnconfirmedSessions = 32;
  static constexpr std::chrono::seconds kPendingDeadline{20};
  static constexpr std::chrono::seconds kHelloDeadline{15};
  // A parked hello's introduction is normally a moment behind it.
  static constexpr std::chrono::seconds kParkedDeadline{10};

  struct Grant {
    uint64_t node;
    StrongBinder binder;
  };
  struct Parked {
    std::shared_ptr<Connection> connection;
    ReceivedMessage hello;
  };

  // Owner: `middle` (a key only) introduced `receiver` to our object `node`. False over caps.
  bool AddPending(const void* middle, const IntroducedPeer& receiver, uint64_t node,
                  StrongBinder binder) EXCLUDES(mu_);
  // Owner: every pending introduction of `receiver`, taken.
  std::vector<Grant> TakePending(const IntroducedPeer& receiver) EXCLUDES(mu_);

  // Owner: a hello from `peer` that no introduction names yet. False over the cap.
  bool Park(const IntroducedPeer& peer, Parked parked) EXCLUDES(mu_);
  // Owner: the parked hello of `peer`, taken; false if there is none.
  bool TakeParked(const IntroducedPeer& peer, Parked* out) EXCLUDES(mu_);

  // Receiver: a session to an owner's endpoint waiting for its hello. False over the cap.
  bool AddUnconfirmed(const std::shared_ptr<Session>& session) EXCLUDES(mu_);
  // Receiver: its hello came (or it ended).
  void Confirmed(const Session* session) EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    const void* middle;
    IntroducedPeer receiver;
    Grant grant;
    Clock::time_point deadline;
  };
  struct ParkedEntry {
    IntroducedPeer peer;
    Parked parked;
    Clock::time_point deadline;
  };
  struct Unconfirmed {
    std::shared_ptr<Session> session;
    Clock::time_point deadline;
  };

  void StartExpiryLocked() REQUIRES(mu_);
  void ExpiryLoop() EXCLUDES(mu_);

  Mutex mu_;
  CondVar changed_;
  std::vector<Pending> pending_ GUARDED_BY(mu_);
  std::vector<ParkedEntry> parked_ GUARDED_BY(mu_);
  std::vector<Unconfirmed> unconfirmed_ GUARDED_BY(mu_);
  bool expiry_running_ GUARDED_BY(mu_) = false;
};

}  // namespace binder_host
