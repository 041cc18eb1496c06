// CallRunner with real threads: calls that return, that hang past their deadline or are
// interrupted and finish later, the cap on stuck workers, and a runner that goes while one of
// its calls is still stuck. The Python module's waits all rest on it, and the interpreter
// cannot run under ThreadSanitizer here, so this is where its locking is checked.
#include "call_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/wait_until.h"

namespace offlinealgo_py {
namespace {

using std::chrono::milliseconds;
using testing_support::WaitUntil;
using Outcome = CallRunner::Outcome;

// A gate a job waits at until the test opens it; shared, so a job given up on can outlive the
// test's own frame.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  std::atomic<int> passed{0};

  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void Pass() {
    waiting.fetch_add(1);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
    passed.fetch_add(1);
  }
};

const std::function<bool()> kNever = [] { return false; };

TEST(CallRunner, ACallThatReturnsIsDoneAndItsWritesAreSeen) {
  CallRunner runner(4);
  auto value = std::make_shared<int>(0);
  EXPECT_EQ(runner.Run([value] { *value = 42; }, milliseconds(0), kNever), Outcome::kDone);
  EXPECT_EQ(*value, 42);
  EXPECT_EQ(runner.Run([value] { *value += 1; }, milliseconds(10000), kNever), Outcome::kDone);
  EXPECT_EQ(*value, 43);
}

TEST(CallRunner, AHungCallTimesOutAndOthersGoOnWhileItFinishesLater) {
  CallRunner runner(4);
  auto gate = std::make_shared<Gate>();
  EXPECT_EQ(runner.Run([gate] { gate->Pass(); }, milliseconds(50), kNever), Outcome::kTimedOut);
  EXPECT_EQ(runner.StuckWorkers(), 1u);
  auto value = std::make_shared<int>(0);
  EXPECT_EQ(runner.Run([value] { *value = 7; }, milliseconds(10000), kNever), Outcome::kDone);
  EXPECT_EQ(*value, 7);
  gate->Open();
  EXPECT_TRUE(WaitUntil([&] { return runner.StuckWorkers() == 0; }));
  EXPECT_EQ(gate->passed.load(), 1);
}

TEST(CallRunner, AnInterruptStopsTheWaitNotTheCall) {
  CallRunner runner(4);
  auto gate = std::make_shared<Gate>();
  int asked = 0;
  Outcome outcome = runner.Run([gate] { gate->Pass(); }, milliseconds(0),
                               [&] {
                                 // Interrupted only once the job is surely running, so it is the
                                 // call that is left going.
                                 if (gate->waiting.load() == 0) return false;
                                 return ++asked >= 2;
                               });
  EXPECT_EQ(outcome, Outcome::kInterrupted);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(runner.StuckWorkers(), 1u);
  gate->Open();
  EXPECT_TRUE(WaitUntil([&] { return runner.StuckWorkers() == 0; }));
}

TEST(CallRunner, NoNewCallOnceEveryWorkerIsStuck) {
  CallRunner runner(2);
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(runner.Run([gate] { gate->Pass(); }, milliseconds(20), kNever), Outcome::kTimedOut);
  }
  auto ran = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(runner.Run([ran] { *ran = true; }, milliseconds(10000), kNever), Outcome::kBusy);
  gate->Open();
  EXPECT_TRUE(WaitUntil([&] { return runner.StuckWorkers() == 0; }));
  EXPECT_FALSE(ran->load());
  EXPECT_EQ(runner.Run([ran] { *ran = true; }, milliseconds(10000), kNever), Outcome::kDone);
  EXPECT_TRUE(ran->load());
}

TEST(CallRunner, ACallGivenUpBeforeAWorkerTookItNeverRuns) {
  CallRunner runner(1);
  auto gate = std::make_shared<Gate>();
  // The only worker is busy with a live call on another thread.
  std::thread busy([&] { runner.Run([gate] { gate->Pass(); }, milliseconds(0), kNever); });
  ASSERT_TRUE(WaitUntil([&] { return gate->waiting.load() == 1; }));
  auto ran = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(runner.Run([ran] { *ran = true; }, milliseconds(30), kNever), Outcome::kTimedOut);
  EXPECT_EQ(runner.StuckWorkers(), 0u);
  gate->Open();
  busy.join();
  EXPECT_EQ(runner.Run([] {}, milliseconds(10000), kNever), Outcome::kDone);
  EXPECT_FALSE(ran->load());
}

TEST(CallRunner, ManyCallersAtOnce) {
  CallRunner runner(8);
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto hit = std::make_shared<int>(0);
        if (runner.Run([hit] { *hit = 1; }, milliseconds(10000), kNever) == Outcome::kDone &&
            *hit == 1) {
          done.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(done.load(), 8 * 200);
}

TEST(CallRunner, GoesWhileACallIsStuckAndTheCallFinishesAlone) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    CallRunner runner(4);
    EXPECT_EQ(runner.Run([] {}, milliseconds(10000), kNever), Outcome::kDone);  // an idle one
    EXPECT_EQ(runner.Run(
                  [gate, finished] {
                    gate->Pass();
                    *finished = true;
                  },
                  milliseconds(20), kNever),
              Outcome::kTimedOut);
  }  // joins the idle worker, leaves the stuck one
  gate->Open();
  EXPECT_TRUE(WaitUntil([&] { return finished->load(); }));
}

TEST(CallRunner, AForkedChildDropsItsCopyWithoutWaitingForThreadsItDoesNotHave) {
  auto runner = std::make_unique<CallRunner>(4);
  ASSERT_EQ(runner->Run([] {}, milliseconds(10000), kNever), Outcome::kDone);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    runner.reset();
    _exit(0);
  }
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child hung dropping its runner";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace offlinealgo_py
