// Lookups that wait in the registry hold none of its threads: with its pool's threads taken by
// the call connections of other clients and a user's whole share of waiters parked, a new
// process still connects, lists and registers, and every waiter wakes with the binder.
//
// State, never time: a user's waiters are all parked exactly when one more wait of that user is
// refused (ABinderHost_findService answers STATUS_WOULD_BLOCK); the children say on a pipe when
// they have made their calls.
#include <android/binder_manager.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "registry_calls.h"
#include "runtime_fixture.h"
#include "support/registry_process.h"

namespace runtime_test {
namespace {

using testing_support::ChildProcess;

constexpr char kLateName[] = "test.IEcho/late";
constexpr char kProbeName[] = "test.IEcho/probe";
// The registry's share of parked lookups per user (registry_protocol.h).
constexpr int kWaitersPerUser = 8;

// Whether this user's share of waiting lookups is parked in the registry: one more wait (of
// 1 ms, on our own session) is refused.
bool WaitersParked(AIBinder* registry) {
  RegistryAnswer probe = AskRegistry(registry, kRegistryWait, kProbeName, nullptr, 1);
  AIBinder_decStrong(probe.binder);
  return probe.status == STATUS_OK && probe.exception == EX_ILLEGAL_STATE;
}

// Reads `count` bytes from fd (one per child thread that got where it says).
bool ReadBytes(int fd, int count) {
  char c;
  for (int i = 0; i < count; ++i) {
    if (read(fd, &c, 1) != 1) return false;
  }
  return true;
}

class WaitingLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry_.ok());
    ASSERT_EQ(pipe2(progress_, O_CLOEXEC), 0);
    session_ = registry_.ConnectDirectly();
    ASSERT_NE(session_, nullptr);
    ASSERT_TRUE(AIBinder_associateClass(session_, RegistryClass()));
  }
  void TearDown() override {
    AIBinder_decStrong(session_);
    close(progress_[0]);
    close(progress_[1]);
  }

  bool WaitersParked() const { return runtime_test::WaitersParked(session_); }

  // Processes whose threads each made one lookup and then keep their call connections, so
  // that the registry gives them pool threads of their own (as busy clients do).
  void HoldRegistryThreads(std::vector<ChildProcess>* holders) {
    constexpr int kHolders = 3;
    constexpr int kThreadsEach = 7;
    for (int i = 0; i < kHolders; ++i) {
      holders->push_back(
          ChildProcess::Spawn("LookupHolder", {std::to_string(kThreadsEach)}, {progress_[1]}));
    }
    ASSERT_TRUE(ReadBytes(progress_[0], kHolders * kThreadsEach));
  }

  testing_support::RegistryProcess registry_;
  AIBinder* session_ = nullptr;  // our own session, for the probe
  int progress_[2] = {-1, -1};
};

TEST_F(WaitingLookups, ParkedLookupsHoldNoThreadSoANewProcessConnectsAndRegisters) {
  std::vector<ChildProcess> holders;
  HoldRegistryThreads(&holders);
  ChildProcess waiters =
      ChildProcess::Spawn("NameWaiters", {kLateName, std::to_string(kWaitersPerUser)});
  ASSERT_TRUE(WaitFor([this] { return WaitersParked(); }));

  // A new connection is accepted and answered: a listing from a new process, then a
  // registration from another one.
  ChildProcess lister = ChildProcess::Spawn("ListOnce");
  EXPECT_EQ(lister.Wait(), 0);
  ChildProcess service = ChildProcess::Spawn("RegisteredEcho", {kLateName});
  // Every parked waiter wakes with the binder and can call it.
  EXPECT_EQ(waiters.Wait(), 0);
}

TEST_F(WaitingLookups, AWaiterThatDiesNoLongerCountsAgainstItsUser) {
  ChildProcess waiters =
      ChildProcess::Spawn("NameWaiters", {kLateName, std::to_string(kWaitersPerUser)});
  ASSERT_TRUE(WaitFor([this] { return WaitersParked(); }));
  waiters.Kill(SIGKILL);
  waiters.Wait();
  // The dead process's lookups are dropped when the share is next needed, not at their
  // deadline: a wait of ours is parked again.
  EXPECT_TRUE(WaitFor([this] { return !WaitersParked(); }));
  // And a parked wait ends at its deadline with no binder.
  RegistryAnswer answer = AskRegistry(session_, kRegistryWait, kProbeName, nullptr, 200);
  EXPECT_EQ(answer.status, STATUS_OK);
  EXPECT_EQ(answer.exception, EX_NONE);
  EXPECT_EQ(answer.binder, nullptr);
}

}  // namespace
}  // namespace runtime_test

// argv[1] threads each look a name up once, say so on fd 3 and stay: each keeps the call
// connection it made (a thread keeps its own between calls), which the registry serves.
TEST_CHILD(LookupHolder) {
  if (argc < 2) return 2;
  const int threads = atoi(argv[1]);
  for (int i = 0; i < threads; ++i) {
    std::thread([] {
      AIBinder_decStrong(AServiceManager_checkService("test.IEcho/none"));
      (void)!write(3, "h", 1);
      for (;;) pause();
    }).detach();
  }
  for (;;) pause();
}

// argv[2] threads wait for the name argv[1]; exit 0 when every one found it and could call it.
TEST_CHILD(NameWaiters) {
  if (argc < 3) return 2;
  const int threads = atoi(argv[2]);
  std::atomic<int> good{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < threads; ++i) {
    waiters.emplace_back([&] {
      AIBinder* binder = AServiceManager_waitForService(argv[1]);
      int32_t n = 0;
      std::string s;
      if (binder != nullptr && runtime_test::CallEcho(binder, 1, "w", &n, &s) == STATUS_OK) {
        good.fetch_add(1);
      }
      AIBinder_decStrong(binder);
    });
  }
  for (auto& t : waiters) t.join();
  return good.load() == threads ? 0 : 1;
}

TEST_CHILD(ListOnce) {
  return ABinderHost_listServices([](void*, const char*, pid_t, uid_t) {}, nullptr) == STATUS_OK
             ? 0
             : 1;
}
