// Calls that nest back and forth between two processes, the outer one without a thread pool.
#include <signal.h>

#include <atomic>

#include "runtime_fixture.h"

namespace runtime_test {
namespace {

binder_status_t StartBounce(AIBinder* peer, AIBinder* self, int32_t depth, int32_t die_at,
                            int32_t* reached) {
  AIBinder_associateClass(peer, EchoClass());
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(peer, &in);
  if (st != STATUS_OK) return st;
  AParcel_writeStrongBinder(in, self);
  AParcel_writeInt32(in, depth);
  AParcel_writeInt32(in, die_at);
  AParcel* out = nullptr;
  st = AIBinder_transact(peer, kBounce, &in, &out, FLAG_PRIVATE_VENDOR);
  if (st == STATUS_OK) st = AParcel_readInt32(out, reached);
  AParcel_delete(out);
  return st;
}

TEST(RuntimeNesting, SixteenLevelsBackAndForthWithoutAPoolInTheCaller) {
  ASSERT_FALSE(ABinderProcess_isThreadPoolStarted());
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  AIBinder* self = NewEcho();
  int32_t reached = -1;
  ClearBounceStatuses();
  ASSERT_EQ(StartBounce(child.binder(), self, 16, -1, &reached), STATUS_OK);
  EXPECT_EQ(reached, 0);
  // Levels 15, 13, ..., 1 ran here, each making one nested call that succeeded.
  std::vector<binder_status_t> ours = BounceStatuses();
  EXPECT_EQ(ours.size(), 8u);
  for (binder_status_t st : ours) EXPECT_EQ(st, STATUS_OK);
  AIBinder_decStrong(self);
}

// The peer dies at each depth in turn: every level of ours sees it as STATUS_DEAD_OBJECT.
TEST(RuntimeNesting, ADeathAtAnyDepthIsDeadObjectAtEveryLevel) {
  // The peer serves the even depths.
  for (int32_t die_at : {16, 12, 6, 2}) {
    EchoChild child;
    ASSERT_NE(child.binder(), nullptr);
    AIBinder* self = NewEcho();
    int32_t reached = -1;
    ClearBounceStatuses();
    EXPECT_EQ(StartBounce(child.binder(), self, 16, die_at, &reached), STATUS_DEAD_OBJECT)
        << "die_at " << die_at;
    for (binder_status_t st : BounceStatuses()) EXPECT_EQ(st, STATUS_DEAD_OBJECT);
    EXPECT_EQ(BounceStatuses().size(), static_cast<size_t>((16 - die_at) / 2));
    AIBinder_decStrong(self);
  }
}

struct DeathCall {
  AIBinder* other;
  AIBinder* self;
  std::atomic<int> runs{0};
  std::atomic<int32_t> reached{-1};
  std::atomic<binder_status_t> status{STATUS_UNKNOWN_ERROR};
};

// A death recipient that calls another process, whose call nests back into us: it runs on the
// runtime's own thread, which serves the nested call while it waits.
TEST(RuntimeNesting, ADeathRecipientMayMakeNestedCalls) {
  EchoChild dying;
  EchoChild other;
  ASSERT_NE(dying.binder(), nullptr);
  ASSERT_NE(other.binder(), nullptr);
  DeathCall call;
  call.other = other.binder();
  call.self = NewEcho();
  AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new([](void* cookie) {
    auto* c = static_cast<DeathCall*>(cookie);
    int32_t reached = -1;
    c->status = StartBounce(c->other, c->self, 4, -1, &reached);
    c->reached = reached;
    c->runs.fetch_add(1);
  });
  ASSERT_EQ(AIBinder_linkToDeath(dying.binder(), recipient, &call), STATUS_OK);
  dying.process().Kill(SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return call.runs.load() == 1; }));
  EXPECT_EQ(call.status.load(), STATUS_OK);
  EXPECT_EQ(call.reached.load(), 0);
  AIBinder_DeathRecipient_delete(recipient);
  AIBinder_decStrong(call.self);
}

}  // namespace
}  // namespace runtime_test
