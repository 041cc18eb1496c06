// Start-up bursts with real processes: 64 new clients make their first call at one moment, to
// a warm service and to one that registers while they all wait for it in the registry; every
// one of them is answered. (How fast is bench/run-startup-burst's question, not a test's.)
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_manager.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reference/programs.h"
#include "support/child_process.h"

namespace reference_test {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using testing_support::ChildProcess;

constexpr int kClients = 64;

// Starts kClients first-call children for `name`; each says on `ready` that it is about to
// call, and calls once `go` reads end-of-file (all at once).
struct Burst {
  explicit Burst(const std::string& name, bool wait) {
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(
          ChildProcess::Spawn("FirstCall", {name, wait ? "wait" : "check"}, {ready[1], go[0]}));
    }
    close(ready[1]);
    close(go[0]);
    ready[1] = go[0] = -1;
  }
  ~Burst() {
    for (int fd : {ready[0], ready[1], go[0], go[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  // Every child is at its first call.
  bool AllReady() {
    char c;
    for (int i = 0; i < kClients; ++i) {
      if (read(ready[0], &c, 1) != 1) return false;
    }
    return true;
  }
  void Go() {
    close(go[1]);
    go[1] = -1;
  }
  // Children whose first call was answered right.
  int Answered() {
    int answered = 0;
    for (ChildProcess& client : clients) answered += client.Wait(std::chrono::seconds(60)) == 0;
    return answered;
  }

  int ready[2] = {-1, -1};
  int go[2] = {-1, -1};
  std::vector<ChildProcess> clients;
};

TEST(StartupBurst, SixtyFourFirstCallsAtOnceAreAllAnswered) {
  ASSERT_TRUE(SharedStack::Get().ok());
  Burst burst(kInstance, /*wait=*/false);
  ASSERT_TRUE(burst.AllReady());
  burst.Go();
  EXPECT_EQ(burst.Answered(), kClients);
}

TEST(StartupBurst, SixtyFourClientsWaitingForAServiceAreAllAnsweredOnceItRegisters) {
  ASSERT_TRUE(SharedStack::Get().ok());
  const std::string name = "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/burst";
  Burst burst(name, /*wait=*/true);
  ASSERT_TRUE(burst.AllReady());
  burst.Go();
  // They wait in the registry (a user's share parked, the others asking again) while the
  // service starts and registers.
  Background service = Background::Start({kService, "--name", name}, {SharedStack::Get().Env()});
  EXPECT_EQ(burst.Answered(), kClients);
}

}  // namespace
}  // namespace reference_test

// argv[1] the name, argv[2] "wait" (for it to be registered) or "check": says it is ready on
// fd 3, waits for fd 4 to close, then makes its first lookup and call; exit 0 when GetVersion
// answered the service's version.
TEST_CHILD(FirstCall) {
  namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
  if (argc < 3) return 2;
  (void)!write(3, "r", 1);
  char c;
  (void)!read(4, &c, 1);
  ndk::SpAIBinder binder(std::string(argv[2]) == "wait" ? AServiceManager_waitForService(argv[1])
                                                        : AServiceManager_checkService(argv[1]));
  std::shared_ptr<oa::IOfflineAlgo> service = oa::IOfflineAlgo::fromBinder(binder);
  if (service == nullptr) return 3;
  std::vector<oa::OfflineAlgoVersionResult> versions;
  if (!service->GetVersion(&versions).isOk()) return 4;
  return !versions.empty() && versions[0].text1 == "offlinealgo-service" ? 0 : 5;
}
