// Hostile local processes against the real registry and the real service, each run with a low
// descriptor limit (1024, as a unit under systemd gets): many sessions from one process, ring
// memory, other users' processes, monitors that never read. Every case is judged by what an
// honest client sees while the attack stands (`binderctl --timeout 3 list` and
// `offlinealgo --timeout 3 version` answer), and by the victims: they live, their descriptors
// stay within twice their baseline plus what the attackers may hold by the limits table, their
// resident memory within their baseline plus one peer's share of ring memory.
//
// The attackers speak the wire protocol by hand (transport/wire_format.h).
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reference/programs.h"
#include "reference/raw_wire.h"
#include "support/child_process.h"
#include "support/proc_task.h"
#include "transport/wire_format.h"

namespace reference_test {
namespace {

namespace bh = binder_host;
using testing_support::ChildProcess;

// The victims' descriptor limit, and what the limits table gives peers under it
// (platform/README.md, "Limits"): descriptors per pid, pending hellos per uid.
constexpr rlim_t kVictimFiles = 1024;
constexpr int kFdsPerPid = 64;
constexpr int kPendingHellosPerUid = 64;
// One peer's share of ring memory: 32 rings of 8 MiB.
constexpr long kRingShareKib = 32L * 8 * 1024;
// A second user for the cross-user cases (needs root).
constexpr uid_t kOtherUid = 1001;

// The victim's own start-up with the low limit, soft and hard (the service takes its hard one).
void LowFileLimit() {
  rlimit files = {kVictimFiles, kVictimFiles};
  setrlimit(RLIMIT_NOFILE, &files);
}

// ---- the honest side ----

struct Stack {
  std::string dir;
  std::string socket;
  Background registry;
  Background service;
  std::string Env() const { return "BINDER_SERVICE_MANAGER=" + socket; }
};

// A registry and a service with the low descriptor limit, each given `extra` arguments.
bool StartStack(Stack* stack, const std::vector<std::string>& extra = {}) {
  stack->dir = PrivateDir();
  stack->socket = stack->dir + "/sm/servicemanager";
  std::vector<std::string> registry = {kServiceManager, "--socket", stack->socket};
  registry.insert(registry.end(), extra.begin(), extra.end());
  stack->registry = Background::Start(registry, {}, LowFileLimit);
  std::vector<std::string> service = {kService, "--socket", stack->socket, "--threads", "4"};
  service.insert(service.end(), extra.begin(), extra.end());
  stack->service = Background::Start(service, {}, LowFileLimit);
  return WaitUntil(
      [&] {
        ProgramResult listed =
            RunProgram({kBinderctl, "--socket", stack->socket, "--timeout", "3", "list"});
        return listed.exit_code == 0 && listed.out.find(kInstance) != std::string::npos;
      },
      std::chrono::seconds(20));
}

// What an honest client sees: a listing with the service in it, and the service's version.
// (How long each took is recorded, not judged: a loaded machine is no fault of the runtime.)
void ExpectHonestClientsAnswered(const Stack& stack) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  ProgramResult listed =
      RunProgram({kBinderctl, "--socket", stack.socket, "--timeout", "3", "list"});
  const Clock::time_point between = Clock::now();
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find(kInstance), std::string::npos);
  ProgramResult version = RunProgram({kClient, "--timeout", "3", "version"}, {stack.Env()});
  const Clock::time_point end = Clock::now();
  EXPECT_EQ(version.exit_code, 0) << version.err;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  testing::Test::RecordProperty(
      "list_ms", static_cast<int>(duration_cast<milliseconds>(between - start).count()));
  testing::Test::RecordProperty(
      "version_ms", static_cast<int>(duration_cast<milliseconds>(end - between).count()));
}

struct Footprint {
  int fds;
  long rss_kib;
};

Footprint Measure(pid_t pid) { return {OpenFds(pid), RssKib(pid)}; }

// The victims' baseline, once honest clients have been served (what they make once is made).
struct Baseline {
  Footprint registry;
  Footprint service;
};

Baseline Settle(const Stack& stack) {
  ExpectHonestClientsAnswered(stack);
  // Honest clients that came and went leave nothing behind once their sessions ended.
  Footprint registry{};
  Footprint service{};
  WaitUntil(
      [&] {
        Footprint r = Measure(stack.registry.pid());
        Footprint s = Measure(stack.service.pid());
        bool same = r.fds == registry.fds && s.fds == service.fds;
        registry = r;
        service = s;
        usleep(100000);
        return same;
      },
      std::chrono::seconds(10));
  return {registry, service};
}

void ExpectVictimsHeld(const Stack& stack, const Baseline& base, int attacker_fds) {
  ASSERT_TRUE(stack.registry.Alive());
  ASSERT_TRUE(stack.service.Alive());
  Footprint registry = Measure(stack.registry.pid());
  Footprint service = Measure(stack.service.pid());
  EXPECT_LE(registry.fds, 2 * base.registry.fds + attacker_fds) << "registry descriptors";
  EXPECT_LE(service.fds, 2 * base.service.fds + attacker_fds) << "service descriptors";
  EXPECT_LE(registry.rss_kib, base.registry.rss_kib + kRingShareKib) << "registry memory";
  EXPECT_LE(service.rss_kib, base.service.rss_kib + kRingShareKib) << "service memory";
}

// An attacker child that reports 'r' on its fd 3 once it holds all it could take.
struct Attacker {
  ChildProcess process;
  int report = -1;
  ~Attacker() {
    if (report >= 0) close(report);
    process.Kill(SIGKILL);
    process.Wait();
  }
};

void StartAttacker(Attacker* attacker, const std::string& how,
                   const std::vector<std::string>& args) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  std::vector<std::string> all = {how};
  all.insert(all.end(), args.begin(), args.end());
  attacker->process = ChildProcess::Spawn("TrustAttacker", all, {report[1]});
  close(report[1]);
  attacker->report = report[0];
}

void AwaitHolding(Attacker* attacker) {
  char state = 0;
  ASSERT_EQ(read(attacker->report, &state, 1), 1);
  ASSERT_EQ(state, 'r');
}

// Two processes, each with 30 sessions at the registry and as many at the service (made from
// the registry's introductions of the attacker to the service), every session announcing 32
// call connections: the registry and the service keep at most one process's share of each.
TEST(TrustAttack, ManySessionsFromOneProcessHoldOneProcessShare) {
  Stack stack;
  ASSERT_TRUE(StartStack(&stack));
  const Baseline base = Settle(stack);
  const std::string endpoint = "@" + EndpointNameOf(stack.service.pid());
  ASSERT_NE(endpoint, "@");
  Attacker first;
  Attacker second;
  StartAttacker(&first, "sessions", {stack.socket, endpoint, kInstance, "30", "32", "plain"});
  StartAttacker(&second, "sessions", {stack.socket, endpoint, kInstance, "30", "32", "plain"});
  AwaitHolding(&first);
  AwaitHolding(&second);
  ExpectHonestClientsAnswered(stack);
  ExpectVictimsHeld(stack, base, 2 * kFdsPerPid);
}

// One process with 16 sessions of 32 ring connections each, a 1 MiB call published on every
// ring: the victims map and read at most one peer's share of ring memory.
TEST(TrustAttack, RingMemoryOfOneProcessStaysWithinOnePeersShare) {
  Stack stack;
  ASSERT_TRUE(StartStack(&stack));
  const Baseline base = Settle(stack);
  const std::string endpoint = "@" + EndpointNameOf(stack.service.pid());
  ASSERT_NE(endpoint, "@");
  Attacker attacker;
  StartAttacker(&attacker, "sessions", {stack.socket, endpoint, kInstance, "16", "32", "touch"});
  AwaitHolding(&attacker);
  ExpectHonestClientsAnswered(stack);
  ExpectVictimsHeld(stack, base, kFdsPerPid);
}

// 300 processes of another user, each keeping 4 connections open at the registry's and the
// service's endpoints (the registry's socket sits in a private directory; its endpoint, like
// every process's, is reachable by every uid). By default they are refused as they connect;
// allowed, they hold at most their user's share.
TEST(TrustAttack, ProcessesOfAnotherUserAreRefusedOrHoldTheirUsersShare) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes under another uid";
  // Allowed by uid, or by group: the attackers' own group is the uid's number too.
  for (const char* allow : {"", "--allow-uid", "--allow-group"}) {
    const bool allowed = allow[0] != '\0';
    SCOPED_TRACE(allowed ? allow : "by default");
    Stack stack;
    std::vector<std::string> extra;
    if (allowed) extra = {allow, std::to_string(kOtherUid)};
    ASSERT_TRUE(StartStack(&stack, extra));
    const Baseline base = Settle(stack);
    const std::string registry = "@" + EndpointNameOf(stack.registry.pid());
    const std::string service = "@" + EndpointNameOf(stack.service.pid());
    ASSERT_NE(registry, "@");
    ASSERT_NE(service, "@");
    Attacker attacker;
    StartAttacker(&attacker, "other-user", {registry, service, "300", "4"});
    AwaitHolding(&attacker);
    ExpectHonestClientsAnswered(stack);
    // Refused ones cost nothing; allowed ones at most their user's pending hellos (the
    // connections of processes that never say hello).
    ExpectVictimsHeld(stack, base, allowed ? kPendingHellosPerUid : 0);
    if (allowed) {
      // They are let in: the registry holds some of their connections.
      EXPECT_TRUE(WaitUntil([&] { return OpenFds(stack.registry.pid()) > base.registry.fds + 8; },
                            std::chrono::seconds(5)));
    } else {
      // Refused at accept: once the honest clients' sessions are gone, only a connection being
      // refused this very moment shows beside the baseline.
      EXPECT_TRUE(WaitUntil([&] { return OpenFds(stack.registry.pid()) <= base.registry.fds + 2; },
                            std::chrono::seconds(5)))
          << OpenFds(stack.registry.pid()) << " descriptors, " << base.registry.fds << " before";
    }
  }
}

// Monitors that never read: a process gets two and a user six (of the eight slots); a monitor
// goes with the session that attached it, calls or none; and one that stays full is dropped,
// so an honest monitor attaches again.
TEST(TrustAttack, MonitorsThatNeverReadAreDroppedAndGoWithTheirSession) {
  Stack stack;
  ASSERT_TRUE(StartStack(&stack));
  setenv("BINDER_SERVICE_MANAGER", stack.socket.c_str(), 1);
  Attacker holders[3];
  auto hold = [&](Attacker& holder) {
    StartAttacker(&holder, "monitors", {kInstance});
    AwaitHolding(&holder);
    char third = 0;
    ASSERT_EQ(read(holder.report, &third, 1), 1);
    EXPECT_EQ(third, 'n') << "a third monitor for one process";
  };
  for (Attacker& holder : holders) hold(holder);
  // This user's six are taken: an honest monitor of the same user is told why it gets none.
  ProgramResult refused = RunProgram({kBinderctl, "--socket", stack.socket, "--timeout", "3",
                                      "monitor", "--count", "1", kInstance});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("has all the monitors it takes"), std::string::npos) << refused.err;
  ndk::SpAIBinder service(AServiceManager_checkService(kInstance));
  ASSERT_NE(service.get(), nullptr);
  // A holder that is gone frees its slots with its session, without a call being served.
  holders[0].process.Kill(SIGKILL);
  holders[0].process.Wait();
  int fd = -1;
  EXPECT_TRUE(WaitUntil([&] { return ABinderHost_attachMonitor(service.get(), &fd) == STATUS_OK; },
                        std::chrono::seconds(10)));
  if (fd >= 0) close(fd);
  fd = -1;
  hold(holders[0]);
  // Calls fill the holders' sockets: each that stays full is dropped, and an honest monitor
  // gets a slot again.
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (int i = 0; i < 200; ++i) (void)AIBinder_ping(service.get());
        return ABinderHost_attachMonitor(service.get(), &fd) == STATUS_OK;
      },
      std::chrono::seconds(20)));
  if (fd >= 0) close(fd);
  EXPECT_TRUE(stack.service.Alive());
}

// Lookups that wait for a name nobody registers, from more threads than the registry lets one
// user park, while other processes' threads keep call connections that take every pool thread
// the registry gives away: a waiting lookup holds no registry thread, so honest clients are
// answered and a new process connects while all of it stands.
TEST(TrustAttack, LookupsWaitingForAMissingNameHoldNoRegistryThread) {
  Stack stack;
  ASSERT_TRUE(StartStack(&stack));
  const Baseline base = Settle(stack);
  setenv("BINDER_SERVICE_MANAGER", stack.socket.c_str(), 1);
  // The registry's pool is 16 threads: it homes at most 7 connections of one process and 8 in
  // all, so two holders of 7 take every thread it gives away.
  Attacker holders[2];
  for (Attacker& holder : holders) {
    StartAttacker(&holder, "holder", {"7"});
    AwaitHolding(&holder);
  }
  // More waiters than one user may park (8): the rest are told to come back, and do.
  constexpr int kWaiters = 12;
  Attacker waiters;
  StartAttacker(&waiters, "waiter", {std::to_string(kWaiters), "trust.attack/missing"});
  AwaitHolding(&waiters);
  // Every waiter has asked: each waits for the registry's answer or, told to come back, sleeps
  // before it asks again.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return testing_support::ThreadsBlockedIn(
                   waiters.process.pid(), {SYS_recvmsg, SYS_ppoll, testing_support::kOldPoll,
                                           SYS_clock_nanosleep, testing_support::kOldSleep}) >=
               kWaiters;
      },
      std::chrono::seconds(10)));
  ExpectHonestClientsAnswered(stack);
  ExpectVictimsHeld(stack, base, 3 * kFdsPerPid);
}

// Processes that look the service up hundreds of times each and never go to it: every lookup
// has the registry introduce them to the service, which keeps each introduction for a receiver
// that never comes (charged to the registry, the middle, for 20 s). Repeats of one are one, so
// the registry's share at the service is not used up and honest clients' lookups are introduced.
TEST(TrustAttack, LookupsOfAServiceNeverFollowedLeaveHonestClientsTheirIntroductions) {
  Stack stack;
  ASSERT_TRUE(StartStack(&stack));
  const Baseline base = Settle(stack);
  Attacker first;
  Attacker second;
  StartAttacker(&first, "lookups", {stack.socket, kInstance, "300"});
  StartAttacker(&second, "lookups", {stack.socket, kInstance, "300"});
  AwaitHolding(&first);
  AwaitHolding(&second);
  ExpectHonestClientsAnswered(stack);
  ExpectVictimsHeld(stack, base, 2 * kFdsPerPid);
}

}  // namespace
}  // namespace reference_test

// argv[1] the attack, then its arguments; fd 3 hears 'r' once it holds all it could take.
//   sessions SOCKET ENDPOINT NAME SESSIONS CALLS plain|touch: raw sessions at the registry,
//     each looking NAME up (so the registry introduces us to its owner) and then opening a
//     session at the owner's ENDPOINT under the same token; CALLS ring connections on each.
//   other-user REGISTRY SERVICE PROCESSES CONNECTIONS: as uid 1001, PROCESSES processes each
//     keeping CONNECTIONS connections open at each endpoint (connecting again when cut off).
//   monitors NAME: attaches three monitors to NAME's process and never reads them; then
//     'n' (or 'y') on fd 3 says whether the third was refused.
//   lookups SOCKET NAME COUNT: one registry session that looks NAME up COUNT times (each has
//     the registry introduce us to NAME's owner) and never goes to the owner.
//   holder THREADS: THREADS threads each look a name up once and keep the call connection
//     their lookup made; 'r' once all of them did.
//   waiter THREADS NAME: THREADS threads each wait for NAME, for good; 'r' once all started.
TEST_CHILD(TrustAttacker) {
  namespace rt = reference_test;
  if (argc < 2) return 2;
  const std::string how = argv[1];
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  std::vector<int> keep;
  if (how == "sessions" && argc == 8) {
    const std::string socket = argv[2];
    const std::string endpoint = argv[3];
    const std::string name = argv[4];
    const int sessions = atoi(argv[5]);
    const int calls = atoi(argv[6]);
    const bool touch = std::string(argv[7]) == "touch";
    int at_registry = 0;
    int at_service = 0;
    for (int i = 0; i < sessions; ++i) {
      const binder_host::ProcessToken token = {0xA77AC4ULL << 32 | static_cast<uint64_t>(getpid()),
                                               static_cast<uint64_t>(i) + 1};
      int registry = rt::Connect(socket);
      if (registry < 0) continue;
      keep.push_back(registry);
      if (!rt::SayHello(registry, token, &keep) || !rt::Answered(registry)) continue;
      ++at_registry;
      // The lookup first, while the registry still takes our call connections.
      int lookup = rt::AnnounceSocketCall(registry);
      int service = -1;
      if (lookup >= 0) {
        keep.push_back(lookup);
        if (rt::LookUp(lookup, name)) {
          service = rt::Connect(endpoint);
        }
      }
      if (service >= 0) {
        keep.push_back(service);
        // An attacker does not wait long for a session it may not get.
        if (rt::SayHello(service, token, &keep) && rt::Answered(service, 500)) {
          ++at_service;
        } else {
          service = -1;
        }
      }
      for (int c = 0; c < calls; ++c) rt::AnnounceRingCall(registry, touch, &keep);
      for (int c = 0; service >= 0 && c < calls; ++c) {
        rt::AnnounceRingCall(service, touch, &keep);
      }
    }
    fprintf(stderr, "attacker %d: %d sessions at the registry, %d at the service\n",
            static_cast<int>(getpid()), at_registry, at_service);

    // Let the victims take what was sent before saying we hold it.
    usleep(300000);
    if (write(3, "r", 1) != 1) return 1;
    pause();
    return 0;
  }
  if (how == "other-user" && argc == 6) {
    const std::string registry = argv[2];
    const std::string service = argv[3];
    const int processes = atoi(argv[4]);
    const int connections = atoi(argv[5]);
    if (setgroups(0, nullptr) != 0 || setgid(rt::kOtherUid) != 0 || setuid(rt::kOtherUid) != 0) {
      return 4;
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return 1;
    const pid_t parent = getpid();
    for (int p = 0; p < processes; ++p) {
      pid_t child = fork();
      if (child < 0) break;
      if (child != 0) continue;
      // Goes with the attacker, however it ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      std::vector<int> open;
      bool told = false;
      // Bounded: at most 60 s of connecting again whatever is cut off.
      for (int round = 0; round < 600; ++round) {
        for (auto it = open.begin(); it != open.end();) {
          pollfd pfd = {*it, POLLRDHUP, 0};
          if (poll(&pfd, 1, 0) == 1) {
            close(*it);
            it = open.erase(it);
          } else {
            ++it;
          }
        }
        while (static_cast<int>(open.size()) < 2 * connections) {
          int fd = rt::Connect(open.size() % 2 == 0 ? registry : service);
          if (fd < 0) break;
          open.push_back(fd);
        }
        if (!told) {
          told = true;
          (void)!write(ready[1], "c", 1);
        }
        usleep(100000);
      }
      _exit(0);
    }
    close(ready[1]);
    char c;
    for (int p = 0; p < processes && read(ready[0], &c, 1) == 1; ++p) {
    }
    if (write(3, "r", 1) != 1) return 1;
    pause();
    return 0;
  }
  if (how == "lookups" && argc == 5) {
    const binder_host::ProcessToken token = {0x10070000, static_cast<uint64_t>(getpid())};
    int registry = rt::Connect(argv[2]);
    if (registry < 0) return 3;
    keep.push_back(registry);
    if (!rt::SayHello(registry, token, &keep) || !rt::Answered(registry)) return 3;
    int call = rt::AnnounceSocketCall(registry);
    if (call < 0) return 3;
    const int lookups = atoi(argv[4]);
    for (int i = 0; i < lookups; ++i) {
      if (!rt::LookUp(call, argv[3])) return 3;
    }
    if (write(3, "r", 1) != 1) return 1;
    pause();
    return 0;
  }
  if (how == "holder" && argc == 3) {
    const int threads = atoi(argv[2]);
    int done[2];
    if (pipe2(done, O_CLOEXEC) != 0) return 1;
    for (int i = 0; i < threads; ++i) {
      std::thread([told = done[1]] {
        AIBinder_decStrong(AServiceManager_checkService("trust.attack/none"));
        (void)!write(told, "h", 1);
        for (;;) pause();  // the thread keeps its call connection for its next call
      }).detach();
    }
    char c;
    for (int i = 0; i < threads; ++i) {
      if (read(done[0], &c, 1) != 1) return 1;
    }
    if (write(3, "r", 1) != 1) return 1;
    for (;;) pause();
  }
  if (how == "waiter" && argc == 4) {
    const int threads = atoi(argv[2]);
    const std::string name = argv[3];
    for (int i = 0; i < threads; ++i) {
      std::thread([name] {
        AIBinder_decStrong(AServiceManager_waitForService(name.c_str()));
      }).detach();
    }
    if (write(3, "r", 1) != 1) return 1;
    for (;;) pause();
  }
  if (how == "monitors" && argc == 3) {
    ndk::SpAIBinder service(AServiceManager_checkService(argv[2]));
    if (service.get() == nullptr) return 3;
    int fds[3];
    if (ABinderHost_attachMonitor(service.get(), &fds[0]) != STATUS_OK ||
        ABinderHost_attachMonitor(service.get(), &fds[1]) != STATUS_OK) {
      return 3;
    }
    if (write(3, "r", 1) != 1) return 1;
    binder_status_t third = ABinderHost_attachMonitor(service.get(), &fds[2]);
    if (write(3, third == STATUS_NO_MEMORY ? "n" : "y", 1) != 1) return 1;
    pause();
    return 0;
  }
  return 2;
}
