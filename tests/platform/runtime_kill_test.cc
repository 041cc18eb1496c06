// A service killed with SIGKILL at different points of a call, many times over.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "runtime_fixture.h"

namespace runtime_test {
namespace {

using Clock = std::chrono::steady_clock;

// Both handlers are plain function pointers that capture nothing, so the death count and the pid
// to kill travel through globals. They are atomic because the handlers may run on other threads
// than the test's.
std::atomic<int> g_died{0};
std::atomic<pid_t> g_victim{0};

enum class Point { kBeforeRead, kInsideOperation, kWhileReplying, kInsideNestedCallback };

// The callback object whose handler kills the service while the service waits on it.
binder_status_t KillingCallback(AIBinder*, transaction_code_t, const AParcel*, AParcel* out) {
  // The victim is blocked on this very reply, so the kill lands in the middle of its nested call.
  // The values written below only complete a well-formed reply.
  kill(g_victim.load(), SIGKILL);
  AParcel_writeInt32(out, 1);
  AParcel_writeString(out, "", 0);
  AParcel_writeInt32(out, 0);
  return AParcel_writeInt32(out, 0);
}

// The function-local static defines the class once, however many runs ask for it.
AIBinder_Class* KillingClass() {
  static AIBinder_Class* clazz = AIBinder_Class_define(
      kEchoDescriptor, [](void* a) { return a; }, [](void*) {}, KillingCallback);
  return clazz;
}

TEST(RuntimeKill, EveryCallerSeesDeadObjectAndEveryRecipientRunsOnce) {
  constexpr int kRuns = 200;
  // The fixed seed repeats the same sequence of delays on each execution, though scheduling still
  // varies.
  std::mt19937 random(12345);
  AIBinder_DeathRecipient* recipient =
      AIBinder_DeathRecipient_new([](void*) { g_died.fetch_add(1); });
  std::vector<double> latency_ms;
  // The process's binder state (two epoll descriptors) and its watcher thread live from the
  // first session on: count from after a first session came and went.
  ABinderProcess_isThreadPoolStarted();
  const int fds_start = testing_support::CountOpenFds();
  {
    EchoChild warm_up;
    ASSERT_NE(warm_up.binder(), nullptr);
    ASSERT_EQ(AIBinder_ping(warm_up.binder()), STATUS_OK);
  }
  ASSERT_TRUE(WaitFor([&] { return testing_support::CountOpenFds() == fds_start; }));
  // Taken only after the warm-up, so that the watcher thread counts as part of the baseline.
  const int threads_start = testing_support::CountThreads();
  for (int run = 0; run < kRuns; ++run) {
    // Cycles through the enumerators in order, 50 runs each. The 4 must match their number, and
    // each needs a case below.
    auto point = static_cast<Point>(run % 4);
    EchoChild child;
    ASSERT_NE(child.binder(), nullptr);
    ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
    ASSERT_EQ(AIBinder_ping(child.binder()), STATUS_OK);
    int died_before = g_died.load();
    ASSERT_EQ(AIBinder_linkToDeath(child.binder(), recipient, nullptr), STATUS_OK);
    pid_t pid = child.process().pid();
    // Must be set before the nested call, since the callback reads it to know whom to kill.
    g_victim = pid;

    Clock::time_point killed_at{};
    std::thread killer;
    binder_status_t status = STATUS_OK;
    // 0 to 1499 microseconds, drawn on every run, even those whose case does not use it.
    auto delay = std::chrono::microseconds(random() % 1500);
    switch (point) {
      case Point::kBeforeRead: {
        kill(pid, SIGSTOP);  // it cannot read the request...
        int stopped = 0;
        // WUNTRACED makes this return on the stop without reaping the child, so its exit status is
        // still there to collect at the end of the run.
        waitpid(pid, &stopped, WUNTRACED);  // ...once it has really stopped
        killer = std::thread([&] {
          std::this_thread::sleep_for(delay);
          killed_at = Clock::now();
          kill(pid, SIGKILL);
        });
        int32_t n;
        std::string s;
        status = CallEcho(child.binder(), 1, "never read", &n, &s);
        break;
      }
      case Point::kInsideOperation:
        // The service dies on its own side, so the stamp is taken before the call and the latency
        // includes delivering the request.
        killed_at = Clock::now();
        status = CallSimple(child.binder(), kDieNow, nullptr);
        break;
      case Point::kWhileReplying: {
        killer = std::thread([&] {
          std::this_thread::sleep_for(delay);
          killed_at = Clock::now();
          kill(pid, SIGKILL);
        });
        // Large replies take a while to write: the kill lands before, during or after.
        std::string big(1u << 20, 'r');
        int32_t n;
        std::string s;
        // Echoes repeat until the kill breaks one; the limit keeps the loop finite if it never
        // does.
        for (int i = 0; i < 1000 && status == STATUS_OK; ++i) {
          status = CallEcho(child.binder(), i, big, &n, &s);
        }
        break;
      }
      case Point::kInsideNestedCallback: {
        AIBinder* callback = AIBinder_new(KillingClass(), nullptr);
        AParcel* in = nullptr;
        ASSERT_EQ(AIBinder_prepareTransaction(child.binder(), &in), STATUS_OK);
        AParcel_writeStrongBinder(in, callback);
        AParcel_writeInt32(in, 1);
        AParcel* out = nullptr;
        killed_at = Clock::now();
        status = AIBinder_transact(child.binder(), kCallBack, &in, &out, FLAG_PRIVATE_VENDOR);
        AParcel_delete(out);
        AIBinder_decStrong(callback);
        break;
      }
    }
    // Read before the join, so that waiting for the killer thread does not count as latency. The
    // join then makes its write to killed_at visible here.
    Clock::time_point returned = Clock::now();
    if (killer.joinable()) killer.join();
    EXPECT_EQ(status, STATUS_DEAD_OBJECT) << "run " << run;
    latency_ms.push_back(std::chrono::duration<double, std::milli>(returned - killed_at).count());
    // The recipient may run after the failed call has returned, hence the wait.
    EXPECT_TRUE(WaitFor([&] { return g_died.load() == died_before + 1; })) << "run " << run;
    EXPECT_FALSE(AIBinder_isAlive(child.binder()));
    EXPECT_EQ(child.process().Wait(), 128 + SIGKILL);
  }
  EXPECT_TRUE(WaitFor([&] { return testing_support::CountOpenFds() == fds_start; }));
  EXPECT_TRUE(WaitFor([&] { return testing_support::CountThreads() == threads_start; }));
  // Waiting for each run's increment could miss a late duplicate; the exact total would show it.
  EXPECT_EQ(g_died.load(), kRuns);
  std::sort(latency_ms.begin(), latency_ms.end());
  // With 200 samples this is index 198, the second slowest. It is reported, not asserted.
  double p99 = latency_ms[latency_ms.size() * 99 / 100];
  RecordProperty("dead_object_p99_ms", std::to_string(p99));
  printf("kill to STATUS_DEAD_OBJECT: median %.3f ms, p99 %.3f ms over %d runs\n",
         latency_ms[latency_ms.size() / 2], p99, kRuns);
  AIBinder_DeathRecipient_delete(recipient);
}

}  // namespace
}  // namespace runtime_test
