// Registry restarts with real processes: a killed registry is replaced on the same socket and
// every name comes back by itself, waiters keep waiting, and calls between services and
// clients never notice. Also for a socket-activated registry restarted the way systemd does.
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "servicemanager_process.h"
#include "support/joining_thread.h"
#include "support/proc_task.h"

namespace runtime_test {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::ChildProcess;
using testing_support::JoiningThread;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Calls on a service from a few threads until stopped; counts what came back.
class Load {
 public:
  explicit Load(AIBinder* binder) {
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this, binder, i] {
        while (!stop_.load()) {
          int32_t n = 0;
          std::string s;
          if (CallEcho(binder, i, "load", &n, &s) == STATUS_OK && n == i + 1 && s == "load") {
            ok_.fetch_add(1);
          } else {
            failed_.fetch_add(1);
          }
        }
      });
    }
  }
  ~Load() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }
  int ok() const { return ok_.load(); }
  int failed() const { return failed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> ok_{0};
  std::atomic<int> failed_{0};
  std::vector<std::thread> threads_;
};

// A child registering `names` (RegistersNames) that has had every answer: the registry may go
// from here on without the registration being lost with it.
ChildProcess RegisteredNames(const std::vector<std::string>& names) {
  int done[2];
  if (pipe2(done, O_CLOEXEC) != 0) return ChildProcess();
  ChildProcess child = ChildProcess::Spawn("RegistersNames", names, {done[1]});
  close(done[1]);
  char byte = 0;
  if (read(done[0], &byte, 1) != 1 || byte != 'r') child = ChildProcess();
  close(done[0]);
  return child;
}

TEST(RegistryRestart, NamesComeBackWaitersWakeAndCallsInFlightGoOn) {
  const std::string path = PrivateRegistryPath();
  ASSERT_FALSE(path.empty());
  setenv("BINDER_SERVICE_MANAGER", path.c_str(), 1);
  ServiceManagerProcess registry = ServiceManagerProcess::Serve(path);
  ASSERT_TRUE(WaitFor([] { return ABinderHost_probeServiceManager() == STATUS_OK; }));
  ChildProcess service = RegisteredNames({"test.IEcho/a", "test.IEcho/b"});
  ASSERT_TRUE(service.running());
  ndk::SpAIBinder echo(AServiceManager_waitForService("test.IEcho/b"));
  ASSERT_NE(echo.get(), nullptr);

  Load load(echo.get());
  // A waiter that is already waiting inside the registry when it goes.
  ndk::SpAIBinder late;
  std::atomic<pid_t> waiter_tid{0};
  JoiningThread waiter([&] {
    waiter_tid = testing_support::CurrentThreadId();
    late.set(AServiceManager_waitForService("test.IEcho/late"));
  });
  ASSERT_TRUE(WaitFor(
      [&] { return waiter_tid != 0 && testing_support::WaitingForMessage(getpid(), waiter_tid); }));

  registry.Kill(SIGKILL);
  EXPECT_EQ(registry.Wait(), 128 + SIGKILL);
  // A lookup that starts while no registry is there.
  binder_status_t outage_status = STATUS_UNKNOWN_ERROR;
  ndk::SpAIBinder during_outage;
  std::atomic<pid_t> outage_tid{0};
  JoiningThread outage([&] {
    outage_tid = testing_support::CurrentThreadId();
    outage_status = ABinderHost_findService("test.IEcho/a", 20000, during_outage.getR());
  });
  // It found the registry away and waits before trying again.
  ASSERT_TRUE(
      WaitFor([&] { return outage_tid != 0 && testing_support::Sleeping(getpid(), outage_tid); }));

  Clock::time_point restarted = Clock::now();
  registry = ServiceManagerProcess::Serve(path);
  ASSERT_TRUE(WaitFor([] { return Listed("test.IEcho/a") && Listed("test.IEcho/b"); }));
  double relisted_ms = MillisecondsSince(restarted);
  RecordProperty("restart_to_relisted_ms", std::to_string(relisted_ms));
  printf("restart to relisted: %.1f ms\n", relisted_ms);

  outage.Join();
  EXPECT_EQ(outage_status, STATUS_OK) << ABinderHost_serviceManagerError();
  EXPECT_EQ(during_outage.get(), echo.get());  // one proxy per remote object

  ChildProcess late_service = RegisteredNames({"test.IEcho/late"});
  ASSERT_TRUE(late_service.running());
  waiter.Join();
  ASSERT_NE(late.get(), nullptr);
  int32_t n = 0;
  std::string s;
  EXPECT_EQ(CallEcho(late.get(), 1, "late", &n, &s), STATUS_OK);

  load.Stop();
  EXPECT_GT(load.ok(), 0);
  EXPECT_EQ(load.failed(), 0);
  // The registry's own listing says who holds the names again.
  registry.Kill(SIGTERM);
  EXPECT_EQ(registry.Wait(), 0);
}

// systemd keeps the listening socket across a crash and starts the registry again when a
// connection waits on it: here the service's own reconnection does that.
TEST(RegistryRestart, ASocketActivatedRegistryIsStartedAgainByTheNextConnection) {
  const std::string path = PrivateRegistryPath();
  ASSERT_FALSE(path.empty());
  int listener = ListenAt(path);
  ASSERT_GE(listener, 0);
  setenv("BINDER_SERVICE_MANAGER", path.c_str(), 1);
  ServiceManagerProcess registry = ServiceManagerProcess::Activated(listener);
  ChildProcess service = RegisteredNames({"test.IEcho/activated"});
  ASSERT_TRUE(service.running());
  ASSERT_TRUE(WaitFor([] { return Listed("test.IEcho/activated"); }));

  registry.Kill(SIGKILL);
  registry.Wait();
  // What the socket unit does: a connection is waiting, so start the service again.
  pollfd pending = {listener, POLLIN, 0};
  ASSERT_EQ(poll(&pending, 1, 10000), 1) << "nobody connected to the socket";
  Clock::time_point restarted = Clock::now();
  registry = ServiceManagerProcess::Activated(listener);
  ASSERT_TRUE(WaitFor([] { return Listed("test.IEcho/activated"); }));
  double relisted_ms = MillisecondsSince(restarted);
  RecordProperty("activated_restart_to_relisted_ms", std::to_string(relisted_ms));
  printf("socket-activated restart to relisted: %.1f ms\n", relisted_ms);

  // The registry given a socket leaves it to its owner when it stops.
  registry.Kill(SIGTERM);
  EXPECT_EQ(registry.Wait(), 0);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  close(listener);
}

}  // namespace
}  // namespace runtime_test

// argv[1..]: names to register. fd 3: 'r' once every registration was answered.
TEST_CHILD(RegistersNames) {
  ABinderProcess_startThreadPool();
  AIBinder* echo = runtime_test::NewEcho();
  for (int i = 1; i < argc; ++i) {
    // A registry that goes away before it answers (the test may kill it as soon as the name is
    // listed, before our add is answered) is tried again, as a service would.
    binder_exception_t added = EX_TRANSACTION_FAILED;
    for (int attempt = 0; attempt < 600 && added == EX_TRANSACTION_FAILED; ++attempt) {
      added = AServiceManager_addService(echo, argv[i]);
      if (added == EX_TRANSACTION_FAILED) usleep(50 * 1000);
    }
    if (added != EX_NONE) return 1;
  }
  if (write(3, "r", 1) != 1) return 1;
  pause();
  return 0;
}
