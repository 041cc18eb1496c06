// Polling before blocking: the policy on its own, and calls with it forced on between real
// processes. This binary runs with BINDER_SPIN=on (set before main, inherited by every child
// it starts), so every process-level test in it also runs its waits through the poll.
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "runtime_fixture.h"
#include "support/joining_thread.h"
#include "transport/spin_policy.h"

namespace {
// Before main: before any runtime code reads the setting.
const bool kSpinForcedOn = setenv("BINDER_SPIN", "on", /*overwrite=*/1) == 0;
}  // namespace

namespace runtime_test {
namespace {

using binder_host::ParseSpinMode;
using binder_host::SpinLoad;
using binder_host::SpinMode;
using binder_host::SpinShare;
using binder_host::TurnaroundEstimate;

TEST(SpinPolicy, TheSettingForcesThePollOnOrOff) {
  EXPECT_EQ(ParseSpinMode("on"), SpinMode::kOn);
  EXPECT_EQ(ParseSpinMode("off"), SpinMode::kOff);
  for (const char* other : {"auto", "", "ON", "1", "yes"}) {
    EXPECT_EQ(ParseSpinMode(other), SpinMode::kAuto) << other;
  }
  EXPECT_EQ(ParseSpinMode(nullptr), SpinMode::kAuto);
  SpinLoad crowded;
  crowded.allowed_cpus = 1;
  crowded.active_threads = 50;
  crowded.machine_running = 500;
  crowded.online_cpus = 4;
  EXPECT_EQ(SpinShare(SpinMode::kOn, crowded), 1.0);  // whatever the CPUs
  EXPECT_EQ(SpinShare(SpinMode::kOff, SpinLoad{16, 1, 1, 16}), 0.0);
  ASSERT_TRUE(kSpinForcedOn);
}

TEST(SpinPolicy, WindowFollowsTurnaroundAndIsCapped) {
  constexpr int64_t kCap = TurnaroundEstimate::kMaxWindowNs;
  TurnaroundEstimate fresh;
  EXPECT_EQ(fresh.WindowNs(), kCap);  // nothing seen yet: try

  TurnaroundEstimate fast;
  for (int i = 0; i < 50; ++i) fast.Note(8'000);
  EXPECT_EQ(fast.WindowNs(), 16'000);  // twice the usual wait

  TurnaroundEstimate medium;
  for (int i = 0; i < 50; ++i) medium.Note(40'000);
  EXPECT_EQ(medium.WindowNs(), kCap);  // covered, but never past the cap

  TurnaroundEstimate idle;  // a connection whose messages come rarely
  for (int i = 0; i < 50; ++i) idle.Note(5'000'000'000);
  EXPECT_EQ(idle.WindowNs(), 0);

  // One slow answer among fast ones leaves the poll on; a run of them turns it off, and a run
  // of fast ones turns it back on within a few dozen waits, however long the slow ones were.
  fast.Note(3'600'000'000'000);
  EXPECT_GT(fast.WindowNs(), 0);
  for (int i = 0; i < 10; ++i) fast.Note(3'600'000'000'000);
  EXPECT_EQ(fast.WindowNs(), 0);
  for (int i = 0; i < 40; ++i) fast.Note(8'000);
  EXPECT_GT(fast.WindowNs(), 0);
  EXPECT_LE(fast.WindowNs(), kCap);
}

int MemfdWith(const std::string& text) {
  int fd = memfd_create("spin", MFD_CLOEXEC);
  if (fd >= 0 && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// A call's results, caller identity and descriptors, with the poll on both sides.
TEST(SpinWait, CallsCarryTheSameWithPolling) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  for (int i = 0; i < 200; ++i) {
    int32_t n = 0;
    int32_t pid = 0;
    std::string s;
    ASSERT_EQ(CallEcho(child.binder(), i, "poll", &n, &s, &pid), STATUS_OK);
    EXPECT_EQ(n, i + 1);
    EXPECT_EQ(s, "poll");
    EXPECT_EQ(pid, getpid());
  }
  for (int i = 0; i < 50; ++i) {
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(child.binder(), &in), STATUS_OK);
    int fd = MemfdWith("x" + std::to_string(i));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(in, fd), STATUS_OK);
    close(fd);
    AParcel* out = nullptr;
    ASSERT_EQ(AIBinder_transact(child.binder(), kFdRoundTrip, &in, &out, 0), STATUS_OK);
    int32_t length = 0;
    int reply_fd = -1;
    ASSERT_EQ(AParcel_readInt32(out, &length), STATUS_OK);
    ASSERT_EQ(AParcel_readParcelFileDescriptor(out, &reply_fd), STATUS_OK);
    AParcel_delete(out);
    char buf[64] = {};
    ssize_t got = pread(reply_fd, buf, sizeof(buf) - 1, 0);
    close(reply_fd);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(got, 0))),
              "reply:x" + std::to_string(i));
  }
}

// A peer killed while the caller polls for its reply (or just after it gave up polling and
// blocked): the caller gets STATUS_DEAD_OBJECT, and the next call too.
TEST(SpinWait, PeerKilledDuringThePollGivesDeadObject) {
  std::mt19937 random(2026);
  for (int run = 0; run < 40; ++run) {
    EchoChild child;
    ASSERT_NE(child.binder(), nullptr);
    ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
    // Fast calls first, so that the caller's window is short and the kill lands around it.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(AIBinder_ping(child.binder()), STATUS_OK);
    binder_status_t status = STATUS_OK;
    if (run % 2 == 0) {
      status = CallSimple(child.binder(), kDieNow, nullptr);  // dies as the call arrives
    } else {
      // Held in the service (it waits for a second call that never comes), killed from here.
      const pid_t pid = child.process().pid();
      const auto delay = std::chrono::microseconds(random() % 100);
      testing_support::JoiningThread killer([pid, delay] {
        std::this_thread::sleep_for(delay);
        kill(pid, SIGKILL);
      });
      AParcel* in = nullptr;
      ASSERT_EQ(AIBinder_prepareTransaction(child.binder(), &in), STATUS_OK);
      ASSERT_EQ(AParcel_writeInt32(in, 2), STATUS_OK);
      AParcel* out = nullptr;
      status = AIBinder_transact(child.binder(), kBlock, &in, &out, 0);
      AParcel_delete(out);
      killer.Join();
    }
    // The kill may come before the call went: a failed send says the same.
    EXPECT_EQ(status, STATUS_DEAD_OBJECT) << "run " << run;
    EXPECT_EQ(AIBinder_ping(child.binder()), STATUS_DEAD_OBJECT) << "run " << run;
  }
}

}  // namespace
}  // namespace runtime_test
