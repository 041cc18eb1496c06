// The peer budget's counting: charges per pid, per uid and in all against caps that follow the
// descriptor limit, all or nothing, given back by their tokens wherever those go.
#include "runtime/peer_budget.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace binder_host {
namespace {

constexpr PeerResource kFds = PeerResource::kDescriptors;

struct CapCase {
  PeerResource resource;
  uint64_t limit;
  PeerCaps caps;
};

// The table of platform/README.md "Limits", at the limits a unit usually has, a low one and a
// high one.
TEST(PeerBudget, CapsFollowTheDescriptorLimitWithAReserve) {
  const CapCase cases[] = {
      {kFds, 1024, {64, 256, 512}},
      {kFds, 256, {16, 64, 128}},
      {kFds, 20, {16, 32, 64}},  // floors below 64 descriptors
      {kFds, 524288, {64, 131072, 262144}},
      {PeerResource::kPendingHellos, 1024, {4, 64, 128}},
      {PeerResource::kAccepted, 1024, {16, 128, 256}},
      {PeerResource::kInFlightFds, 1024, {256, 256, 256}},
      {PeerResource::kInFlightFds, 4096, {506, 512, 1024}},
      {PeerResource::kInFlightFds, 20000, {506, 2500, 5000}},
      {PeerResource::kMonitors, 1024, {2, 6, 8}},
      {PeerResource::kSessions, 1024, {1, 128, 256}},
      {PeerResource::kWaitingCalls, 1024, {1, 2, 4}},
      {PeerResource::kParkedHellos, 1024, {8, 64, 128}},
      {PeerResource::kPendingIntroductions, 1024, {256, 1024, 4096}},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "resource " << static_cast<int>(c.resource) << " limit " << c.limit);
    PeerCaps caps = PeerBudget::CapsFor(c.resource, c.limit);
    EXPECT_EQ(caps.per_pid, c.caps.per_pid);
    EXPECT_EQ(caps.per_uid, c.caps.per_uid);
    EXPECT_EQ(caps.total, c.caps.total);
  }
  // Whatever the limit, one pid leaves its uid room, and one uid leaves the others room.
  for (uint64_t limit : {64u, 100u, 1024u, 4096u, 65536u, 1u << 20}) {
    for (PeerResource r :
         {kFds, PeerResource::kAccepted, PeerResource::kPendingHellos, PeerResource::kRingBytes}) {
      PeerCaps caps = PeerBudget::CapsFor(r, limit);
      EXPECT_LT(caps.per_pid, caps.per_uid) << limit;
      EXPECT_LT(caps.per_uid, caps.total) << limit;
    }
    // What peers may hold in descriptors stays below the limit, with a quarter to spare.
    if (limit >= 1024) {
      EXPECT_LE(PeerBudget::CapsFor(kFds, limit).total +
                    PeerBudget::CapsFor(PeerResource::kInFlightFds, limit).total,
                limit * 3 / 4);
    }
  }
}

// At 1024 descriptors: one pid stops at 64 however it asks, its uid's other pids go on to 256,
// other uids to 512 in all; a refused charge holds nothing.
TEST(PeerBudget, OnePidOneUidAndAllStopAtTheirCaps) {
  PeerBudget budget(1024);
  std::vector<PeerCharge> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(budget.Charge(100, 1000, kFds, 1));
    ASSERT_TRUE(held.back().ok()) << i;
  }
  EXPECT_FALSE(budget.Charge(100, 1000, kFds, 1).ok());
  EXPECT_EQ(budget.HeldByPid(kFds, 100), 64u);
  // Other pids of the same uid, up to the uid's cap.
  for (pid_t pid = 101; pid < 104; ++pid) {
    held.push_back(budget.Charge(pid, 1000, kFds, 64));
    ASSERT_TRUE(held.back().ok()) << pid;
  }
  EXPECT_EQ(budget.HeldByUid(kFds, 1000), 256u);
  EXPECT_FALSE(budget.Charge(104, 1000, kFds, 1).ok());
  // Another uid still gets its own share, and then the total stops everyone.
  for (pid_t pid = 200; pid < 204; ++pid) {
    held.push_back(budget.Charge(pid, 2000, kFds, 64));
    ASSERT_TRUE(held.back().ok()) << pid;
  }
  EXPECT_FALSE(budget.Charge(300, 3000, kFds, 1).ok());
  EXPECT_EQ(budget.HeldInAll(kFds), 512u);
  EXPECT_EQ(budget.HeldByPid(kFds, 300), 0u);
  EXPECT_EQ(budget.HeldByUid(kFds, 3000), 0u);
  held.clear();
  EXPECT_EQ(budget.HeldInAll(kFds), 0u);
  EXPECT_TRUE(budget.Charge(300, 3000, kFds, 64).ok());
}

// Several resources in one charge: granted together or not at all; resizing one keeps the
// others; a moved token gives back once.
TEST(PeerBudget, ChargesAreAllOrNothingAndGivenBackOnce) {
  PeerBudget budget(1024);
  PeerAmounts both{};
  both[static_cast<size_t>(kFds)] = 1;
  both[static_cast<size_t>(PeerResource::kMonitors)] = 1;
  PeerCharge first = budget.Charge(7, 0, both);
  PeerCharge second = budget.Charge(7, 0, both);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  // A third monitor for pid 7 is over its cap: the descriptor is not taken either.
  EXPECT_FALSE(budget.Charge(7, 0, both).ok());
  EXPECT_EQ(budget.HeldByPid(kFds, 7), 2u);

  PeerCharge flight = budget.Charge(7, 0, PeerResource::kInFlightFds, 10);
  ASSERT_TRUE(flight.ok());
  EXPECT_TRUE(flight.Resize(PeerResource::kInFlightFds, 256));
  EXPECT_FALSE(flight.Resize(PeerResource::kInFlightFds, 257));  // a quarter at 1024
  EXPECT_EQ(flight.amount(PeerResource::kInFlightFds), 256u);
  EXPECT_TRUE(flight.Resize(PeerResource::kInFlightFds, 1));

  PeerCharge moved = std::move(first);
  EXPECT_FALSE(first.ok());  // NOLINT(bugprone-use-after-move): the moved-from token is empty
  first = std::move(second);
  EXPECT_EQ(budget.HeldByPid(PeerResource::kMonitors, 7), 2u);
  moved.Release();
  moved.Release();
  EXPECT_EQ(budget.HeldByPid(PeerResource::kMonitors, 7), 1u);
  first = PeerCharge();
  flight.Release();
  EXPECT_EQ(budget.HeldByPid(kFds, 7), 0u);
  EXPECT_EQ(budget.HeldInAll(PeerResource::kInFlightFds), 0u);
}

}  // namespace
}  // namespace binder_host
