// The poll-before-block rule on its inputs: what the CPUs a process may use, the threads it
// runs in calls and the machine's load make of the window, how the quota and the cgroup are
// read from their files' texts, and how the active threads are counted. No timings: a table
// of inputs and the window they give.
#include "transport/spin_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using binder_host::ActiveThreads;
using binder_host::AllowedCpus;
using binder_host::Cgroup2Mount;
using binder_host::CgroupV2Path;
using binder_host::CpuMaxCpus;
using binder_host::SpinCapNs;
using binder_host::SpinLoad;
using binder_host::SpinMode;
using binder_host::SpinShare;
using binder_host::TurnaroundEstimate;

// What the automatic rule makes of the CPUs a process may use (affinity, quota), the threads
// it runs in calls and the machine's load: the longest poll it allows (the cap), and the
// window of a connection whose answers usually come within 2 µs (4 µs unscaled) and of one
// whose answers take 15 µs (30 µs): the cap cuts the long polls first.
TEST(SpinPolicy, TheCapStepsDownAsTheAllowedCpusFill) {
  TurnaroundEstimate fast;
  TurnaroundEstimate slow;
  for (int i = 0; i < 50; ++i) {
    fast.Note(2'000);
    slow.Note(15'000);
  }
  ASSERT_EQ(fast.WindowNs(), 4'000);
  ASSERT_EQ(slow.WindowNs(), 30'000);
  constexpr int64_t kMax = TurnaroundEstimate::kMaxWindowNs;
  struct Case {
    const char* what;
    int affinity;
    double quota;  // CPUs, 0: none
    int active, running, online;
    int64_t cap_ns, fast_ns, slow_ns;
  } cases[] = {
      {"one caller, an idle machine", 15, 0, 1, 2, 15, kMax, 4'000, 30'000},
      {"one CPU: the peer needs it", 1, 0, 1, 1, 15, 0, 0, 0},
      {"a quota of one CPU on many", 15, 1.0, 1, 1, 15, 0, 0, 0},
      {"no /proc: the machine is left out", 4, 0, 1, 0, 0, kMax, 4'000, 30'000},
      // Active threads per allowed CPU: all up to 0.5, none from 1.5.
      {"8 callers on 15 CPUs", 15, 0, 8, 9, 15, 48'333, 4'000, 30'000},
      {"8 callers on 4 CPUs (taskset)", 4, 0, 8, 9, 15, 0, 0, 0},
      {"8 callers under a quota of 4 CPUs", 15, 4.0, 8, 9, 15, 0, 0, 0},
      {"7 callers on 4 CPUs", 4, 0, 7, 8, 15, 0, 0, 0},
      {"4 callers on 4 CPUs", 4, 0, 4, 5, 15, 25'000, 4'000, 25'000},
      {"3 callers on 4 CPUs", 4, 0, 3, 4, 15, 37'500, 4'000, 30'000},
      {"2 callers on 4 CPUs", 4, 0, 2, 3, 15, kMax, 4'000, 30'000},
      {"a fractional quota: 1 caller on 1.5 CPUs", 8, 1.5, 1, 1, 8, 41'666, 4'000, 30'000},
      {"32 callers on 15 CPUs", 15, 0, 32, 33, 15, 0, 0, 0},
      // The machine's runnable threads per CPU: all up to 1, none from 3, gently between.
      {"a full machine", 15, 0, 1, 15, 15, kMax, 4'000, 30'000},
      {"a load of 24 on 15 CPUs", 15, 0, 1, 24, 15, 35'000, 4'000, 30'000},
      {"a load of 30 on 15 CPUs", 15, 0, 1, 30, 15, 25'000, 4'000, 25'000},
      {"a load of 40 on 15 CPUs: the slow one blocks", 15, 0, 1, 40, 15, 8'333, 4'000, 0},
      {"a load of 45 on 15 CPUs", 15, 0, 1, 45, 15, 0, 0, 0},
      // The tighter of the two.
      {"4 callers on 8 CPUs, a load of 30 on 15", 8, 0, 4, 30, 15, 25'000, 4'000, 25'000},
      {"6 callers on 8 CPUs, an idle machine", 8, 0, 6, 7, 15, 37'500, 4'000, 30'000},
  };
  for (const Case& c : cases) {
    SpinLoad load;
    load.allowed_cpus = AllowedCpus(c.affinity, c.quota);
    load.active_threads = c.active;
    load.machine_running = c.running;
    load.online_cpus = c.online;
    const int64_t cap = SpinCapNs(kMax, SpinShare(SpinMode::kAuto, load));
    EXPECT_NEAR(cap, c.cap_ns, 1) << c.what;
    EXPECT_EQ(fast.WindowNs(cap), c.fast_ns) << c.what;
    EXPECT_EQ(slow.WindowNs(cap), c.slow_ns) << c.what;
  }
  // Stepping down is gradual: more threads or more load never raise the cap.
  for (int affinity : {2, 4, 15}) {
    int64_t last = kMax;
    for (int active = 1; active <= 40; ++active) {
      SpinLoad load{AllowedCpus(affinity, 0), active, active + 1, 15};
      const int64_t cap = SpinCapNs(kMax, SpinShare(SpinMode::kAuto, load));
      EXPECT_LE(cap, last) << affinity << " CPUs, " << active << " threads";
      last = cap;
    }
  }
  // Before any wait was seen, a connection polls as long as the cap allows.
  EXPECT_EQ(TurnaroundEstimate().WindowNs(25'000), 25'000);
  EXPECT_EQ(TurnaroundEstimate().WindowNs(0), 0);
}

TEST(SpinPolicy, TheQuotaAndTheCgroupAreReadFromTheirFiles) {
  struct Quota {
    const char* text;
    double cpus;
  } quotas[] = {
      {"max 100000\n", 0},
      {"150000 100000\n", 1.5},
      {"400000 100000", 4},
      {"  50000 100000\n", 0.5},
      {"", 0},
      {"garbage", 0},
      {"100000 0\n", 0},
      {"-1 100000", 0},
  };
  for (const Quota& q : quotas) EXPECT_DOUBLE_EQ(CpuMaxCpus(q.text), q.cpus) << q.text;

  EXPECT_EQ(CgroupV2Path("0::/user.slice/app.scope\n"), "/user.slice/app.scope");
  EXPECT_EQ(CgroupV2Path("12:cpu,cpuacct:/x\n1:name=systemd:/y\n0::/z\n"), "/z");
  EXPECT_EQ(CgroupV2Path("4:memory:/only/v1\n1:cpu:/\n"), "");  // no cgroup v2
  EXPECT_EQ(CgroupV2Path(""), "");

  std::string mount, root;
  const std::string hybrid =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "30 25 0:26 / /sys/fs/cgroup/unified rw,nosuid shared:9 - cgroup2 cgroup2 rw\n"
      "31 25 0:27 / /sys/fs/cgroup/cpu rw,nosuid shared:10 - cgroup cgroup rw,cpu\n";
  ASSERT_TRUE(Cgroup2Mount(hybrid, &mount, &root));
  EXPECT_EQ(mount, "/sys/fs/cgroup/unified");
  EXPECT_EQ(root, "/");
  const std::string in_container = "40 39 0:30 /docker/abc /sys/fs/cgroup ro - cgroup2 none rw\n";
  ASSERT_TRUE(Cgroup2Mount(in_container, &mount, &root));
  EXPECT_EQ(mount, "/sys/fs/cgroup");
  EXPECT_EQ(root, "/docker/abc");
  EXPECT_FALSE(
      Cgroup2Mount("31 25 0:27 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", &mount, &root));
}

// Distinct threads per period: a thread's many waits count once, a period closes with its
// count and the next starts from none.
TEST(SpinPolicy, ActiveThreadsCountEachThreadOncePerPeriod) {
  ActiveThreads active;
  EXPECT_EQ(active.Roll(), 0);
  for (int threads : {1, 5, 12}) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int wait = 0; wait < 100; ++wait) active.Note();
      });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(active.Roll(), threads);
  }
  EXPECT_EQ(active.Roll(), 0);
  active.Note();
  active.Note();
  EXPECT_EQ(active.Roll(), 1);  // this thread again, in a new period
}

}  // namespace
