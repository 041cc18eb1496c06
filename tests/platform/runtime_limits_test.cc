// Limits of one transaction and of the thread pool.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime_fixture.h"

namespace runtime_test {
namespace {

binder_status_t SendFds(AIBinder* binder, int count, int fd, int32_t* answer) {
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(binder, &in);
  if (st != STATUS_OK) return st;
  AParcel_writeInt32(in, count);
  for (int i = 0; i < count; ++i) AParcel_writeParcelFileDescriptor(in, fd);
  AParcel* out = nullptr;
  st = AIBinder_transact(binder, kCountFds, &in, &out, FLAG_PRIVATE_VENDOR);
  if (st == STATUS_OK) st = AParcel_readInt32(out, answer);
  AParcel_delete(out);
  return st;
}

TEST(RuntimeLimits, TwoHundredFiftyThreeDescriptorsGoThroughAndOneMoreIsRefusedUnsent) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  int mem = memfd_create("fds", MFD_CLOEXEC);
  int32_t answer = 0;
  ASSERT_EQ(SendFds(child.binder(), 253, mem, &answer), STATUS_OK);
  EXPECT_EQ(answer, 253);
  int before = testing_support::CountOpenFds();
  EXPECT_EQ(SendFds(child.binder(), 254, mem, &answer), STATUS_FAILED_TRANSACTION);
  EXPECT_EQ(testing_support::CountOpenFds(), before);  // the parcel's duplicates are closed
  EXPECT_EQ(IntReply(child.binder(), kCallCount), 1);  // the refused call never arrived
  ASSERT_EQ(SendFds(child.binder(), 1, mem, &answer), STATUS_OK);
  close(mem);
}

TEST(RuntimeLimits, ThePoolNeverRunsMoreThreadsThanItsCapAndTheExtraCallWaits) {
  constexpr int kCap = 3;
  EchoChild child(/*pool=*/true, kCap);
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  std::vector<int32_t> most(kCap + 1, -1);
  std::vector<binder_status_t> status(kCap + 1, STATUS_UNKNOWN_ERROR);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCap + 1; ++i) {
    callers.emplace_back([&, i] {
      AParcel* in = nullptr;
      status[i] = AIBinder_prepareTransaction(child.binder(), &in);
      if (status[i] != STATUS_OK) return;
      // Each call blocks until kCap calls have entered: the cap's worth run together, and the
      // extra one can only start when one of them is done.
      AParcel_writeInt32(in, kCap);
      AParcel* out = nullptr;
      status[i] = AIBinder_transact(child.binder(), kBlock, &in, &out, FLAG_PRIVATE_VENDOR);
      if (status[i] == STATUS_OK) AParcel_readInt32(out, &most[i]);
      AParcel_delete(out);
    });
  }
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < kCap + 1; ++i) {
    EXPECT_EQ(status[i], STATUS_OK);
    EXPECT_GE(most[i], 1);
    EXPECT_LE(most[i], kCap);
  }
}

}  // namespace
}  // namespace runtime_test

namespace runtime_test {
namespace {

std::vector<AIBinder*> g_to_drop;

// A callback that drops every reference in g_to_drop while the peer waits for its answer.
binder_status_t DropAll(AIBinder*, transaction_code_t, const AParcel*, AParcel* out) {
  for (AIBinder* object : g_to_drop) AIBinder_decStrong(object);
  g_to_drop.clear();
  AParcel_writeInt32(out, 1);
  AParcel_writeString(out, "", 0);
  AParcel_writeInt32(out, 0);
  return AParcel_writeInt32(out, 0);
}

// Dropping references must not wait for a peer that is not reading. Here the peer's only pool
// thread waits for our callback's answer, so nobody there reads its control socket while the
// callback drops thousands of references: were each release to block until sent, the callback would
// never return and both processes would wait on each other for good.
TEST(RuntimeLimits, DroppingReferencesNeverWaitsForABusyPeer) {
  EchoChild child(/*pool=*/true, /*max_threads=*/1);
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  constexpr int kObjects = 2000;  // far more releases than a socket's queue holds
  for (int i = 0; i < kObjects; ++i) {
    AIBinder* object = ReadBinderReply(child.binder(), kMakeObject);
    ASSERT_NE(object, nullptr);
    g_to_drop.push_back(object);
  }
  AParcel* out = nullptr;
  ASSERT_EQ(CallSimple(child.binder(), kCountDestroyed, &out), STATUS_OK);
  int32_t destroyed_before = -1;
  AParcel_readInt32(out, &destroyed_before);
  AParcel_delete(out);

  static AIBinder_Class* clazz = AIBinder_Class_define(
      kEchoDescriptor, [](void* a) { return a; }, [](void*) {}, DropAll);
  AIBinder* callback = AIBinder_new(clazz, nullptr);
  AParcel* in = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(child.binder(), &in), STATUS_OK);
  AParcel_writeStrongBinder(in, callback);
  AParcel_writeInt32(in, 0);
  ASSERT_EQ(AIBinder_transact(child.binder(), kCallBack, &in, &out, FLAG_PRIVATE_VENDOR),
            STATUS_OK);
  AParcel_delete(out);
  AIBinder_decStrong(callback);
  EXPECT_TRUE(g_to_drop.empty());
  // The releases that could not go then went with a later message: every object goes.
  EXPECT_TRUE(WaitFor([&] {
    AParcel* reply = nullptr;
    int32_t destroyed = -1;
    if (CallSimple(child.binder(), kCountDestroyed, &reply) == STATUS_OK) {
      AParcel_readInt32(reply, &destroyed);
    }
    AParcel_delete(reply);
    return destroyed == destroyed_before + kObjects;
  }));
}

}  // namespace
}  // namespace runtime_test
