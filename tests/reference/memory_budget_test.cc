// The service's memory budget on its own: calls that do not fit wait, first come first served,
// small ones do not queue behind large ones, refusals name the budget, a stopping service
// refuses its waiters; and what a call is charged for the client buffers it touches first.
//
// Waits are seen as states (the budget's count of waiting calls), never timed.
#include "service/memory_budget.h"

#include <aidl/android/hardware/common/NativeHandle.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "service/buffer_io.h"
#include "service/service_errors.h"
#include "support/wait_until.h"

namespace reference_test {
namespace {

using algo_service::BufferStatus;
using algo_service::MemoryBudget;
using std::chrono::milliseconds;

constexpr uint64_t kMiB = uint64_t{1} << 20;

bool WaitingIs(const MemoryBudget& budget, size_t n) {
  return testing_support::WaitUntil([&] { return budget.usage().waiting == n; });
}

// A call that takes `bytes` on its own thread and holds them until `release` is set.
class Caller {
 public:
  Caller(MemoryBudget* budget, uint64_t bytes) {
    thread_ = std::thread([this, budget, bytes] {
      MemoryBudget::Grant grant;
      status_ = budget->Take(bytes, "a test call", &grant);
      took_.store(true);
      while (!release_.load()) std::this_thread::yield();
    });
  }
  ~Caller() { Join(); }
  bool took() const { return took_.load(); }
  const BufferStatus& status() const { return status_; }
  // Lets the call return (giving its share back) and waits for it.
  void Join() {
    release_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> took_{false};
  std::atomic<bool> release_{false};
  BufferStatus status_;  // written before took_ is set
  std::thread thread_;
};

TEST(MemoryBudget, ACallThatDoesNotFitWaitsAndTheOldestWaiterGoesFirst) {
  MemoryBudget budget(100 * kMiB, 36 * kMiB, std::chrono::minutes(1));  // 64 MiB for calls
  ASSERT_EQ(budget.for_calls(), 64 * kMiB);
  Caller first(&budget, 40 * kMiB);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return first.took(); }));
  EXPECT_TRUE(first.status().ok());
  // 40 + 30 > 64: waits. Then a 20 MiB call would fit beside the first, but the 30 MiB one
  // came before it: it waits too.
  Caller second(&budget, 30 * kMiB);
  ASSERT_TRUE(WaitingIs(budget, 1));
  Caller third(&budget, 20 * kMiB);
  ASSERT_TRUE(WaitingIs(budget, 2));
  EXPECT_FALSE(second.took());
  EXPECT_FALSE(third.took());
  first.Join();
  // Once the first is done both fit (30 + 20).
  ASSERT_TRUE(testing_support::WaitUntil([&] { return second.took() && third.took(); }));
  EXPECT_TRUE(second.status().ok());
  EXPECT_TRUE(third.status().ok());
  EXPECT_EQ(budget.usage().in_use, 50 * kMiB);
  EXPECT_EQ(budget.usage().peak, 50 * kMiB);
  EXPECT_EQ(budget.usage().waited, 2u);
  second.Join();
  third.Join();
  EXPECT_EQ(budget.usage().in_use, 0u);
}

TEST(MemoryBudget, ASmallCallDoesNotQueueBehindALargeOne) {
  MemoryBudget budget(64 * kMiB, 0, std::chrono::minutes(1));
  Caller large(&budget, 60 * kMiB);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return large.took(); }));
  Caller waiting(&budget, 10 * kMiB);
  ASSERT_TRUE(WaitingIs(budget, 1));
  // 1 MiB is at most 1/64 of the calls' share, and fits beside the large one.
  MemoryBudget::Grant grant;
  EXPECT_TRUE(budget.Take(kMiB, "a small call", &grant).ok());
  EXPECT_FALSE(waiting.took());
  large.Join();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return waiting.took(); }));
  EXPECT_TRUE(waiting.status().ok());
}

TEST(MemoryBudget, RefusalsNameTheBudgetAndAStoppingServiceRefusesItsWaiters) {
  {
    MemoryBudget budget(64 * kMiB, 16 * kMiB, milliseconds(0));
    MemoryBudget::Grant grant;
    BufferStatus too_big = budget.Take(49 * kMiB, "2 frames of 4000x3000", &grant);
    EXPECT_EQ(too_big.code, algo_service::kOverBudget);
    EXPECT_NE(too_big.message.find("2 frames of 4000x3000 need 49 MiB"), std::string::npos)
        << too_big.message;
    EXPECT_NE(too_big.message.find("48 MiB of 64 MiB, --memory-budget"), std::string::npos)
        << too_big.message;
    ASSERT_TRUE(budget.Take(40 * kMiB, "a call", &grant).ok());
    // No wait allowed: a call that does not fit now is refused at once.
    MemoryBudget::Grant other;
    BufferStatus busy = budget.Take(10 * kMiB, "a call", &other);
    EXPECT_EQ(busy.code, algo_service::kOverBudget);
    EXPECT_NE(busy.message.find("--memory-wait"), std::string::npos) << busy.message;
    EXPECT_EQ(budget.usage().refused, 2u);
  }
  MemoryBudget budget(64 * kMiB, 0, std::chrono::minutes(1));
  Caller holder(&budget, 60 * kMiB);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return holder.took(); }));
  Caller waiter(&budget, 10 * kMiB);
  ASSERT_TRUE(WaitingIs(budget, 1));
  budget.Close();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return waiter.took(); }));
  EXPECT_EQ(waiter.status().code, algo_service::kOverBudget);
  EXPECT_NE(waiter.status().message.find("stopping"), std::string::npos);
  // A call that fits still runs (the service lets its running calls finish); one that would
  // have to wait is refused at once.
  MemoryBudget::Grant fits;
  EXPECT_TRUE(budget.Take(2 * kMiB, "a call", &fits).ok());
  MemoryBudget::Grant would_wait;
  BufferStatus refused = budget.Take(10 * kMiB, "a call", &would_wait);
  EXPECT_NE(refused.message.find("stopping"), std::string::npos) << refused.message;
}

TEST(MemoryBudget, TheDefaultIsAShareOfTheMachineOrItsCgroup) {
  std::string source;
  const uint64_t budget = algo_service::DefaultMemoryBudget(&source);
  const uint64_t machine =
      static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  EXPECT_GT(budget, 0u);
  EXPECT_LE(budget, machine / 4 + 1);
  EXPECT_FALSE(source.empty());
}

// What touching a client buffer first costs the service: the pages of shared memory no page
// backs yet, in a buffer it maps or writes. Reading a copy (pread) allocates nothing.
TEST(MemoryBudget, ABufferCostsThePagesTheServiceIsTheFirstToTouch) {
  using ::aidl::android::hardware::common::NativeHandle;
  const imaging::ImageLayout layout =
      imaging::PackedLayout(512, 512, imaging::PixelFormat::kRgba8888);
  const uint64_t size = layout.RequiredBytes();  // 1 MiB
  struct Case {
    const char* name;
    bool sealed;
    uint64_t written;  // bytes the client wrote from the start
    bool output;
    uint64_t fresh;
  } cases[] = {
      {"a fresh sealed output", true, 0, true, size},
      {"a sealed output half written", true, size / 2, true, size / 2},
      {"a sealed output the client filled", true, size, true, 0},
      {"a fresh unsealed output (written back with pwrite)", false, 0, true, size},
      {"a sealed input with holes (mapped, read)", true, size / 4, false, size - size / 4},
      {"an unsealed input with holes (read with pread)", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = memfd_create("budget-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    std::vector<uint8_t> bytes(c.written, 7);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(c.written));
    ASSERT_EQ(c.sealed ? fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) : 0, 0);
    std::vector<ndk::ScopedFileDescriptor> fds;
    fds.emplace_back(fd);
    NativeHandle handle(std::move(fds), layout.ToInts());
    algo_service::ClientBuffer buffer;
    ASSERT_TRUE(buffer.Open(handle, "buffer", layout, c.output).ok());
    EXPECT_EQ(buffer.FreshBytes(), c.fresh);
  }
}

}  // namespace
}  // namespace reference_test
