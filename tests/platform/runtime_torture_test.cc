// References under stress: holders killed while they hold, and one object passed between three
// processes thousands of times.
#include <signal.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "runtime_fixture.h"

namespace runtime_test {
namespace {

binder_status_t CallWithInt(AIBinder* binder, transaction_code_t code, int32_t value) {
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(binder, &in);
  if (st != STATUS_OK) return st;
  AParcel_writeInt32(in, value);
  AParcel* out = nullptr;
  st = AIBinder_transact(binder, code, &in, &out, FLAG_PRIVATE_VENDOR);
  AParcel_delete(out);
  return st;
}

// A client holding the service's objects and having registered one of its own is killed: the
// service destroys each object it gave out exactly once.
TEST(RuntimeTorture, AKilledClientsReferencesAreReleasedOnce) {
  EchoChild service;
  EchoChild client;
  ASSERT_NE(service.binder(), nullptr);
  ASSERT_NE(client.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(client.binder(), EchoClass()));
  // The client gets to know the service through us, then takes 5 objects from it directly.
  ASSERT_EQ(CallSimple(client.binder(), kHold, nullptr, service.binder()), STATUS_OK);
  ASSERT_EQ(CallWithInt(client.binder(), kGrab, 5), STATUS_OK);
  const int32_t destroyed_before = IntReply(service.binder(), kCountDestroyed);
  client.process().Kill(SIGKILL);
  EXPECT_TRUE(
      WaitFor([&] { return IntReply(service.binder(), kCountDestroyed) == destroyed_before + 5; }));
  // The client's own registered object is a dead proxy in the service: dropping it is fine.
  EXPECT_EQ(CallSimple(service.binder(), kDrop, nullptr), STATUS_OK);
  EXPECT_EQ(IntReply(service.binder(), kCountDestroyed), destroyed_before + 5);
}

// One object of `owner` travels between us and two other processes, which drop it, pass it to
// each other and lose copies in transit, at random. It must live exactly as long as anyone
// holds it and be destroyed exactly once at the end.
TEST(RuntimeTorture, OneObjectPassedAroundThreeProcessesIsDestroyedExactlyOnce) {
  EchoChild owner;
  EchoChild a;
  EchoChild b;
  ASSERT_NE(owner.binder(), nullptr);
  ASSERT_NE(a.binder(), nullptr);
  ASSERT_NE(b.binder(), nullptr);
  AIBinder* object = ReadBinderReply(owner.binder(), kMakeObject);
  ASSERT_NE(object, nullptr);
  const int32_t destroyed_before = IntReply(owner.binder(), kCountDestroyed);

  AIBinder* holders[2] = {a.binder(), b.binder()};
  std::mt19937 random(2026);
  constexpr int kRounds = 10000;
  for (int round = 0; round < kRounds; ++round) {
    AIBinder* holder = holders[random() % 2];
    AIBinder* other = holder == holders[0] ? holders[1] : holders[0];
    binder_status_t st = STATUS_OK;
    switch (random() % 5) {
      case 0:  // hand it over
        st = CallSimple(holder, kHold, nullptr, object);
        break;
      case 1:  // the holder lets go
        st = CallSimple(holder, kDrop, nullptr);
        break;
      case 2:  // a copy sent where nobody reads it
        st = CallSimple(holder, kCallCount, nullptr, object);
        break;
      case 3: {  // the holder passes what it holds to the other process directly
        AParcel* reply = nullptr;
        st = CallSimple(holder, kPassHeld, &reply, other);
        AParcel_delete(reply);
        break;
      }
      case 4: {  // it comes back to us: still the same proxy
        AParcel* reply = nullptr;
        st = CallSimple(holder, kReturnHeld, &reply);
        AIBinder* back = nullptr;
        if (st == STATUS_OK) AParcel_readStrongBinder(reply, &back);
        AParcel_delete(reply);
        if (back != nullptr) {
          EXPECT_EQ(back, object);
        }
        AIBinder_decStrong(back);
        break;
      }
    }
    ASSERT_EQ(st, STATUS_OK) << "round " << round;
    if (round % 1000 == 0) {
      ASSERT_EQ(IntReply(owner.binder(), kCountDestroyed), destroyed_before) << "round " << round;
    }
  }
  // Let go everywhere: the object goes, once.
  ASSERT_EQ(CallSimple(a.binder(), kDrop, nullptr), STATUS_OK);
  ASSERT_EQ(CallSimple(b.binder(), kDrop, nullptr), STATUS_OK);
  EXPECT_EQ(IntReply(owner.binder(), kCountDestroyed), destroyed_before);
  AIBinder_decStrong(object);
  EXPECT_TRUE(
      WaitFor([&] { return IntReply(owner.binder(), kCountDestroyed) == destroyed_before + 1; }));
  EXPECT_EQ(IntReply(owner.binder(), kCountDestroyed), destroyed_before + 1);
}

// The same churn from several threads at once, with calls on the object, until its owner is
// killed: every operation ends in success or STATUS_DEAD_OBJECT, and nothing races.
TEST(RuntimeTorture, ConcurrentChurnAndCallsUntilTheOwnerDies) {
  EchoChild owner;
  EchoChild a;
  EchoChild b;
  ASSERT_NE(owner.binder(), nullptr);
  ASSERT_NE(a.binder(), nullptr);
  ASSERT_NE(b.binder(), nullptr);
  AIBinder* object = ReadBinderReply(owner.binder(), kMakeObject);
  ASSERT_NE(object, nullptr);
  std::atomic<int> unexpected{0};
  std::atomic<int> done{0};
  std::atomic<int> progress{0};
  auto check = [&](binder_status_t st) {
    if (st != STATUS_OK && st != STATUS_DEAD_OBJECT) unexpected.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      AIBinder* holders[2] = {a.binder(), b.binder()};
      for (int round = 0; round < 1500; ++round) {
        progress.fetch_add(1);
        AIBinder* holder = holders[random() % 2];
        switch (random() % 4) {
          case 0:
            check(CallSimple(holder, kHold, nullptr, object));
            break;
          case 1:
            check(CallSimple(holder, kDrop, nullptr));
            break;
          case 2: {
            AParcel* reply = nullptr;
            check(CallSimple(holder, kPingHeld, &reply));
            AParcel_delete(reply);
            break;
          }
          case 3: {
            int32_t n = 0;
            std::string s;
            check(CallEcho(object, round, "churn", &n, &s));
            break;
          }
        }
      }
      done.fetch_add(1);
    });
  }
  // Kill the owner while the churn is in full swing.
  // Not an ASSERT: the threads are joined below either way.
  EXPECT_TRUE(WaitFor([&] { return progress.load() >= 2000; }));
  owner.process().Kill(SIGKILL);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(done.load(), 4);
  EXPECT_FALSE(AIBinder_isAlive(object));
  AIBinder_decStrong(object);
}

}  // namespace
}  // namespace runtime_test
