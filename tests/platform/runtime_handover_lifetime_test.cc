// An object's life across processes when it is handed on: with real processes, the object's
// destruction observed in its owner. An owner without a thread pool (this test process) whose
// object a middle hands to a third process; messages a process sends just before it dies; two
// processes that meet by calling each other at the same moment; a receiver that dies before it
// ever reaches the owner; death notifications that fire for the owner's death only.
#include <android/binder_ibinder.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handover_peer.h"
#include "support/registry_process.h"
#include "support/wait_until.h"

namespace handover_test {
namespace {

using Clock = std::chrono::steady_clock;

bool Destroyed(int32_t id) {
  std::vector<int32_t> ids = DestroyedIds();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return testing_support::WaitUntil(done, timeout);
}

// Puts `object` into `holder`'s slot.
binder_status_t Hold(AIBinder* holder, int32_t slot, AIBinder* object, int32_t id = -1,
                     binder_flags_t flags = 0) {
  return Call(holder, kHold, {slot, id}, object, nullptr, nullptr, flags);
}

// How many of `process`'s sockets have a peer that hung up (-1: the call failed).
int32_t HungUpIn(AIBinder* process) {
  std::vector<int32_t> ints;
  if (Call(process, kHangups, {}, nullptr, &ints) != STATUS_OK || ints.size() < 2) return -1;
  return ints[1];
}

// The status `holder` got calling what its slot holds, and the pid of the caller that the
// object saw.
struct Pinged {
  binder_status_t status = STATUS_UNKNOWN_ERROR;
  int32_t owner_pid = -1;
  int32_t id = -1;
  int32_t caller_pid = -1;
};
Pinged PingSlot(AIBinder* holder, int32_t slot) {
  std::vector<int32_t> ints;
  Pinged p;
  binder_status_t st = Call(holder, kPingSlot, {slot}, nullptr, &ints);
  if (st != STATUS_OK) {
    p.status = st;
    return p;
  }
  if (ints.size() >= 1) p.status = ints[0];
  if (ints.size() >= 4) {
    p.owner_pid = ints[1];
    p.id = ints[2];
    p.caller_pid = ints[3];
  }
  return p;
}

// This process has no thread pool (no case in this binary starts one): A. It hands its object
// to B, B hands it to C, and C calls it inside a call of ours: our waiting thread serves it.
// B letting go leaves the object to C; C letting go destroys it here.
TEST(RuntimeHandoverLifetime, AnObjectOfAProcessWithoutAPoolIsServedThroughAThirdProcess) {
  struct Case {
    const char* name;
    bool receiver_knows_owner;  // C has a session with us before the hand-over
  };
  testing_support::RegistryProcess registry;  // this process's registry client reads it once
  ASSERT_TRUE(registry.ok());
  int32_t next_id = 1;
  for (const Case& c : {Case{"the receiver already talks to the owner", true},
                        Case{"the receiver meets the owner through the hand-over", false}}) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("test.handover.C/") + std::to_string(next_id);
    PeerChild b;
    PeerOptions options;
    options.id_base = 2000;
    options.register_as = name;
    options.connect_parent = c.receiver_knows_owner;
    PeerChild receiver(options);
    ASSERT_NE(b.binder(), nullptr);
    // B reaches C through the registry (a hand-over of its own, with the registry in the middle).
    std::vector<int32_t> ints;
    ASSERT_EQ(CallWithString(b.binder(), kLookup, 1, name, &ints), STATUS_OK);
    ASSERT_EQ(ints.at(0), STATUS_OK);

    const int32_t id = next_id++;
    AIBinder* listener = NewPeerObject(id);
    ASSERT_EQ(Hold(b.binder(), 0, listener, id), STATUS_OK);
    AIBinder_decStrong(listener);                                  // B's is the only reference now
    ASSERT_EQ(IntOf(b.binder(), kGive, {0, 1, 0, 0}), STATUS_OK);  // B: C.kHold(0, listener)

    // We call C; inside that call C calls our object, on the chain our thread waits in.
    AIBinder* to_c = nullptr;
    ASSERT_EQ(ABinderHost_findService(name.c_str(), 10000, &to_c), STATUS_OK);
    Pinged p = PingSlot(to_c, 0);
    EXPECT_EQ(p.status, STATUS_OK);
    EXPECT_EQ(p.owner_pid, getpid());
    EXPECT_EQ(p.id, id);
    EXPECT_EQ(p.caller_pid, receiver.pid());

    // B lets go: C's reference holds the object.
    ASSERT_EQ(Call(b.binder(), kDrop, {0}), STATUS_OK);
    p = PingSlot(to_c, 0);
    EXPECT_EQ(p.status, STATUS_OK);
    EXPECT_FALSE(Destroyed(id));
    // C lets go: the object goes, here, soon.
    ASSERT_EQ(Call(to_c, kDrop, {0}), STATUS_OK);
    EXPECT_TRUE(WaitUntil([&] { return Destroyed(id); }));
    AIBinder_decStrong(to_c);
  }
}

// What a process sends just before it dies reaches its receiver and takes effect there before
// the death does, on a session that process had just opened.
TEST(RuntimeHandoverLifetime, WhatAProcessSentJustBeforeItDiedTakesEffect) {
  PeerChild c(3000);
  ASSERT_NE(c.binder(), nullptr);
  // One-way calls on a call connection announced a moment before the sender's death, while
  // the receiver is busy with the first of them.
  constexpr int kRounds = 10;
  constexpr int kNotesPerRound = 5;
  constexpr int kBusyMs = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int32_t before = IntOf(c.binder(), kNotes);
    PeerChild b(3100 + round * 10);
    ASSERT_NE(b.binder(), nullptr);
    ASSERT_EQ(Hold(b.binder(), 0, c.binder()), STATUS_OK);  // B meets C through us
    EXPECT_NE(Call(b.binder(), kNoteThenDie, {0, kNotesPerRound, kBusyMs}), STATUS_OK);
    EXPECT_EQ(b.process().Wait(), 128 + SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return IntOf(c.binder(), kNotes) == before + kNotesPerRound; }))
        << IntOf(c.binder(), kNotes) - before << " of " << kNotesPerRound << " notes arrived";
  }
}

// An object handed on by a one-way call just before the middle's death: the receiver gets it,
// and its owner keeps it while the receiver holds it, whether the owner has a pool (another
// process) or not (this one).
TEST(RuntimeHandoverLifetime, AnObjectHandedOnJustBeforeTheMiddlesDeathLivesOn) {
  constexpr int kRounds = 10;
  PeerChild c(3000);
  ASSERT_NE(c.binder(), nullptr);
  PeerChild owner(3500);
  ASSERT_NE(owner.binder(), nullptr);
  for (bool owner_has_pool : {true, false}) {
    SCOPED_TRACE(owner_has_pool ? "an owner with a pool" : "an owner without a pool");
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      PeerChild b(3600 + round * 10);
      ASSERT_NE(b.binder(), nullptr);
      int32_t id = -1;
      AIBinder* object = nullptr;
      if (owner_has_pool) {
        std::vector<int32_t> ints;
        ASSERT_EQ(Call(owner.binder(), kMake, {0}, nullptr, &ints, &object), STATUS_OK);
        id = ints.at(0);
        ASSERT_EQ(Call(owner.binder(), kDrop, {0}), STATUS_OK);  // the owner keeps nothing
      } else {
        id = 100 + round;
        object = NewPeerObject(id);
      }
      ASSERT_EQ(Hold(b.binder(), 1, object, id), STATUS_OK);
      AIBinder_decStrong(object);  // B's is the only reference now
      ASSERT_EQ(Hold(b.binder(), 0, c.binder()), STATUS_OK);
      const int32_t slot = 10 + round;
      EXPECT_NE(Call(b.binder(), kGiveThenDie, {1, 0, slot}), STATUS_OK);
      EXPECT_EQ(b.process().Wait(), 128 + SIGKILL);
      // C holds it and can call it (for our object, inside a call of ours: we have no pool).
      Pinged p;
      EXPECT_TRUE(WaitUntil([&] {
        p = PingSlot(c.binder(), slot);
        return p.status == STATUS_OK;
      })) << p.status;
      EXPECT_EQ(p.id, id);
      auto destroyed = [&] { return owner_has_pool ? owner.IsDestroyed(id) : Destroyed(id); };
      EXPECT_FALSE(destroyed());
      ASSERT_EQ(Call(c.binder(), kDrop, {slot}), STATUS_OK);
      EXPECT_TRUE(WaitUntil(destroyed));
    }
  }
}

// Two processes that have never met are handed each other's object at the same moment, so
// that each opens a session to the other at once, and each passes the other an object of its
// own in its first call: every call goes through, on one session, and each object lives while
// the other holds it. An object that arrives twice is one AIBinder*.
TEST(RuntimeHandoverLifetime, TwoProcessesThatMeetAtOnceEndWithOneSession) {
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PeerChild x(4000);
    PeerChild y(5000);
    ASSERT_NE(x.binder(), nullptr);
    ASSERT_NE(y.binder(), nullptr);
    // Each is handed the other from a thread of its own, so that the two opens race.
    std::atomic<int> ready{0};
    auto hand = [&](AIBinder* to, AIBinder* what) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      return Hold(to, 0, what, -1, FLAG_ONEWAY);
    };
    binder_status_t to_x = STATUS_UNKNOWN_ERROR;
    std::thread thread([&] { to_x = hand(x.binder(), y.binder()); });
    const binder_status_t to_y = hand(y.binder(), x.binder());
    thread.join();
    ASSERT_EQ(to_x, STATUS_OK);
    ASSERT_EQ(to_y, STATUS_OK);
    // Each makes an object and hands it to the other in its first call to it, at once.
    std::vector<int32_t> made_x, made_y;
    ASSERT_EQ(Call(x.binder(), kMake, {1}, nullptr, &made_x), STATUS_OK);
    ASSERT_EQ(Call(y.binder(), kMake, {1}, nullptr, &made_y), STATUS_OK);
    ready.store(0);
    int32_t given_by_x = STATUS_UNKNOWN_ERROR;
    thread = std::thread([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      given_by_x = IntOf(x.binder(), kGive, {1, 0, 2, 0});
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    const int32_t given_by_y = IntOf(y.binder(), kGive, {1, 0, 2, 0});
    thread.join();
    EXPECT_EQ(given_by_x, STATUS_OK);
    EXPECT_EQ(given_by_y, STATUS_OK);
    // Each calls what the other gave, and the other's own object.
    for (PeerChild* p : {&x, &y}) {
      for (int32_t slot : {0, 2}) {
        Pinged pinged = PingSlot(p->binder(), slot);
        EXPECT_EQ(pinged.status, STATUS_OK) << "slot " << slot;
        EXPECT_EQ(pinged.caller_pid, p->pid());
      }
    }
    // Handed the other's object once more (through us): the same AIBinder*.
    ASSERT_EQ(Hold(x.binder(), 3, y.binder()), STATUS_OK);
    EXPECT_EQ(IntOf(x.binder(), kSame, {0, 3}), 1);
    // Each object lives while the other holds it, and goes once the other lets go.
    ASSERT_EQ(Call(x.binder(), kDrop, {1}), STATUS_OK);
    ASSERT_EQ(Call(y.binder(), kDrop, {1}), STATUS_OK);
    EXPECT_EQ(PingSlot(y.binder(), 2).status, STATUS_OK);
    EXPECT_EQ(PingSlot(x.binder(), 2).status, STATUS_OK);
    EXPECT_FALSE(x.IsDestroyed(made_x.at(0)));
    EXPECT_FALSE(y.IsDestroyed(made_y.at(0)));
    ASSERT_EQ(Call(y.binder(), kDrop, {2}), STATUS_OK);
    ASSERT_EQ(Call(x.binder(), kDrop, {2}), STATUS_OK);
    EXPECT_TRUE(x.WaitDestroyed(made_x.at(0)));
    EXPECT_TRUE(y.WaitDestroyed(made_y.at(0)));
    if (HasFailure()) break;
  }
}

// A receiver handed an object dies before it ever reaches the owner: the owner holds nothing
// of it for long, and the object goes soon after its last real holder lets go.
TEST(RuntimeHandoverLifetime, AReceiverThatDiesBeforeReachingTheOwnerHoldsNothing) {
  PeerChild owner(6000);
  ASSERT_NE(owner.binder(), nullptr);
  const int hung_before = HungUpIn(owner.binder());
  PeerChild receiver(6100);
  ASSERT_NE(receiver.binder(), nullptr);
  ASSERT_EQ(Call(receiver.binder(), kPing, {}), STATUS_OK);  // a call connection, used once
  std::vector<int32_t> ints;
  AIBinder* object = nullptr;
  ASSERT_EQ(Call(owner.binder(), kMake, {0}, nullptr, &ints, &object), STATUS_OK);
  const int32_t id = ints.at(0);
  ASSERT_EQ(Call(owner.binder(), kDrop, {0}), STATUS_OK);
  // The receiver is stopped: the object reaches its socket, never its runtime.
  ASSERT_EQ(kill(receiver.pid(), SIGSTOP), 0);
  ASSERT_EQ(Hold(receiver.binder(), 0, object, id, FLAG_ONEWAY), STATUS_OK);
  AIBinder_decStrong(object);  // we let go: only the hand-over holds the object now
  receiver.process().Kill(SIGKILL);
  EXPECT_EQ(receiver.process().Wait(), 128 + SIGKILL);
  const Clock::time_point died = Clock::now();
  EXPECT_TRUE(WaitUntil([&] { return owner.IsDestroyed(id); }, std::chrono::seconds(30)));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - died);
  // Promptly: well before any deadline for receivers that never come (20 s).
  EXPECT_LT(took.count(), 5000) << "the object went " << took.count() << " ms after the death";
  RecordProperty("destroyed_after_ms", static_cast<int>(took.count()));
  EXPECT_TRUE(WaitUntil([&] { return HungUpIn(owner.binder()) == hung_before; }));
}

// Death notifications follow the owner only: a middle's death leaves a receiver's link alone;
// the owner's death fires it once.
TEST(RuntimeHandoverLifetime, DeathNotificationsFollowTheOwnerOnly) {
  PeerChild owner(7000);
  PeerChild middle(7100);
  PeerChild receiver(7200);
  ASSERT_NE(owner.binder(), nullptr);
  ASSERT_NE(middle.binder(), nullptr);
  ASSERT_NE(receiver.binder(), nullptr);
  // owner -> middle -> receiver, each reaching the next through us.
  ASSERT_EQ(Hold(owner.binder(), 10, middle.binder()), STATUS_OK);
  ASSERT_EQ(Hold(middle.binder(), 10, receiver.binder()), STATUS_OK);
  std::vector<int32_t> ints;
  ASSERT_EQ(Call(owner.binder(), kMake, {0}, nullptr, &ints), STATUS_OK);
  ASSERT_EQ(IntOf(owner.binder(), kGive, {0, 10, 0, 0}), STATUS_OK);
  ASSERT_EQ(IntOf(middle.binder(), kGive, {0, 10, 0, 0}), STATUS_OK);
  ASSERT_EQ(Call(owner.binder(), kDrop, {0}), STATUS_OK);
  ASSERT_EQ(IntOf(receiver.binder(), kLinkDeath, {0}), STATUS_OK);
  EXPECT_EQ(PingSlot(receiver.binder(), 0).status, STATUS_OK);

  middle.process().Kill(SIGKILL);
  EXPECT_EQ(middle.process().Wait(), 128 + SIGKILL);
  // The owner learns of the middle's death, and the receiver's object stays.
  EXPECT_TRUE(WaitUntil([&] { return HungUpIn(owner.binder()) == 0; }));
  EXPECT_EQ(PingSlot(receiver.binder(), 0).status, STATUS_OK);
  EXPECT_EQ(IntOf(receiver.binder(), kIsAlive, {0}), 1);
  EXPECT_EQ(IntOf(receiver.binder(), kDeaths), 0);

  owner.process().Kill(SIGKILL);
  EXPECT_EQ(owner.process().Wait(), 128 + SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return IntOf(receiver.binder(), kDeaths) == 1; }));
  EXPECT_EQ(IntOf(receiver.binder(), kIsAlive, {0}), 0);
  EXPECT_EQ(PingSlot(receiver.binder(), 0).status, STATUS_DEAD_OBJECT);
  EXPECT_EQ(IntOf(receiver.binder(), kDeaths), 1);
}

}  // namespace
}  // namespace handover_test
