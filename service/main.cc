// offlinealgo-service: registers the reference IOfflineAlgo service and serves it until
// SIGTERM or SIGINT.
//
// Its life: wait (bounded) for the registry, register (waiting through an outage that begins
// meanwhile), tell systemd it is ready, serve; on SIGTERM unregister, let the running calls
// finish (bounded), exit 0 without a word (a clean stop is not news). While it runs, the
// registry client registers the name again whenever the registry restarts.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <errno.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "imaging/worker_pool.h"
#include "libcli/exit_codes.h"
#include "libcli/registry.h"
#include "libcli/report.h"
#include "libcli/users.h"
#include "libcli/version.h"
#include "service/limits.h"
#include "service/memory_budget.h"
#include "service/offline_algo_service.h"
#include "service/readiness.h"
#include "usage.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kProgram[] = "offlinealgo-service";
constexpr char kDefaultInstance[] = "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/default";
// Long enough for a registry that starts at the same time, short enough that a missing one is
// reported while someone still looks.
constexpr milliseconds kDefaultRegistryWait(30000);
// How long running calls get to finish after SIGTERM.
constexpr auto kStopGrace = std::chrono::seconds(10);

struct Options {
  std::string instance = kDefaultInstance;
  std::string socket;
  long threads = 4;
  milliseconds wait_registry = kDefaultRegistryWait;
  algo_service::ServiceLimits limits;  // memory_budget 0: not given, the default applies
};

int BadUsage(const std::string& message) {
  fprintf(stderr, "%s: %s (see --help)\n", kProgram, message.c_str());
  return binder_cli::kExitUsage;
}

bool ValidInstance(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// A count as the user writes it: digits with an optional K, M, G or T (binary) suffix, within
// 1..max; false for anything else.
bool ParseCount(const char* text, uint64_t max, uint64_t* out) {
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0) return false;
  int shift = 0;
  if (*end == 'K' || *end == 'k') shift = 10;
  if (*end == 'M' || *end == 'm') shift = 20;
  if (*end == 'G' || *end == 'g') shift = 30;
  if (*end == 'T' || *end == 't') shift = 40;
  if (shift != 0) ++end;
  if (*end != '\0' || v == 0 || v > (max >> shift)) return false;
  *out = static_cast<uint64_t>(v) << shift;
  return true;
}

// The memory budget: given, or the default share of the machine's (or cgroup's) memory; it
// must leave the calls something beyond what the threads keep. -1 to go on, else the exit code.
int SetMemoryBudget(Options* options) {
  algo_service::ServiceLimits& limits = options->limits;
  const int workers = limits.workers > 0 ? limits.workers : imaging::WorkerPool::DefaultWorkers();
  limits.memory_reserved = algo_service::MemoryReserve(static_cast<int>(options->threads), workers);
  std::string source = "--memory-budget";
  if (limits.memory_budget == 0) {
    limits.memory_budget = algo_service::DefaultMemoryBudget(&source);
    source = "the default memory budget (" + source + ")";
  }
  // The calls need at least a few MiB of their own.
  const uint64_t least = limits.memory_reserved + (uint64_t{8} << 20);
  if (limits.memory_budget < least) {
    return BadUsage(source + " is " + algo_service::MiBText(limits.memory_budget) + ", below the " +
                    algo_service::MiBText(least) + " that " + std::to_string(options->threads) +
                    " binder threads and " + std::to_string(workers) +
                    " workers need with the least room for calls: give more, or fewer --threads");
  }
  return -1;
}

// -1 to go on, else the exit code.
int Parse(int argc, char** argv, Options* options) {
  enum {
    kName = 'n',
    kSocket = 's',
    kThreads = 't',
    kWaitRegistry = 'w',
    kVersion = 'V',
    kMaxPixels = 256,
    kMaxCallBytes,
    kMaxSessions,
    kWorkers,
    kMapCacheBytes,
    kMemoryBudget,
    kMemoryWait,
    kAllowUid,
    kAllowGroup,
  };
  static const option kOptions[] = {{"name", required_argument, nullptr, kName},
                                    {"socket", required_argument, nullptr, kSocket},
                                    {"threads", required_argument, nullptr, kThreads},
                                    {"wait-registry", required_argument, nullptr, kWaitRegistry},
                                    {"max-pixels", required_argument, nullptr, kMaxPixels},
                                    {"max-call-bytes", required_argument, nullptr, kMaxCallBytes},
                                    {"max-sessions", required_argument, nullptr, kMaxSessions},
                                    {"workers", required_argument, nullptr, kWorkers},
                                    {"map-cache-bytes", required_argument, nullptr, kMapCacheBytes},
                                    {"memory-budget", required_argument, nullptr, kMemoryBudget},
                                    {"memory-wait", required_argument, nullptr, kMemoryWait},
                                    {"allow-uid", required_argument, nullptr, kAllowUid},
                                    {"allow-group", required_argument, nullptr, kAllowGroup},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, kVersion},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;  // our own one-line messages
  for (;;) {
    int previous = optind;
    // "+": the first operand ends the options, so that it is the argument reported.
    int opt = getopt_long(argc, argv, "+:hV", kOptions, nullptr);
    if (opt == -1) break;
    std::string arg = previous < argc ? argv[previous] : "";
    std::string flag = arg.substr(0, arg.find('='));
    switch (opt) {
      case 'h':
        fputs(kUsage, stdout);
        return binder_cli::kExitOk;
      case kVersion:
        printf("%s %s\ninterface %s version %d hash %s\n", kProgram, binder_cli::kProjectVersion,
               binder_cli::kInterfaceDescriptor, binder_cli::kInterfaceVersion,
               binder_cli::kInterfaceHash);
        return binder_cli::kExitOk;
      case kName:
        if (*optarg == '\0') return BadUsage("--name is empty: give an instance name");
        // An instance ("default", "camera") is registered as <descriptor>/<instance>; a name
        // with a '/' is taken whole.
        options->instance = binder_cli::ServiceName(binder_cli::kInterfaceDescriptor, optarg);
        if (!ValidInstance(options->instance)) {
          return BadUsage("--name '" + std::string(optarg) +
                          "': a registry name is 1 to 256 printable characters, no spaces");
        }
        break;
      case kSocket:
        options->socket = optarg;
        if (options->socket.empty()) return BadUsage("--socket is empty: give a socket path");
        break;
      case kThreads: {
        char* end = nullptr;
        errno = 0;
        options->threads = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || errno != 0 || options->threads < 1 ||
            options->threads > 64) {
          return BadUsage("--threads '" + std::string(optarg) + "': give a number from 1 to 64");
        }
        break;
      }
      case kWaitRegistry:
        if (!binder_cli::ParseSeconds(optarg, &options->wait_registry)) {
          return BadUsage("--wait-registry '" + std::string(optarg) +
                          "': give seconds, e.g. 30 or 0.5 (0: do not wait)");
        }
        break;
      case kMemoryWait:
        if (!binder_cli::ParseSeconds(optarg, &options->limits.memory_wait)) {
          return BadUsage("--memory-wait '" + std::string(optarg) +
                          "': give seconds, e.g. 10 or 0.5 (0: refuse at once)");
        }
        break;
      case kMaxPixels:
      case kMaxCallBytes:
      case kMaxSessions:
      case kWorkers:
      case kMapCacheBytes:
      case kMemoryBudget: {
        uint64_t n = 0;
        algo_service::ServiceLimits& limits = options->limits;
        bool ok = false;
        if (opt == kMaxPixels && (ok = ParseCount(optarg, uint64_t{1} << 32, &n))) {
          limits.max_pixels = static_cast<int64_t>(n);
        } else if (opt == kMaxCallBytes && (ok = ParseCount(optarg, uint64_t{1} << 40, &n))) {
          limits.max_call_bytes = n;
        } else if (opt == kMaxSessions && (ok = ParseCount(optarg, 100000, &n))) {
          limits.max_sessions = static_cast<size_t>(n);
        } else if (opt == kWorkers && (ok = ParseCount(optarg, 256, &n))) {
          limits.workers = static_cast<int>(n);
        } else if (opt == kMapCacheBytes &&
                   (ok = strcmp(optarg, "0") == 0 || ParseCount(optarg, uint64_t{1} << 40, &n))) {
          limits.map_cache_bytes = n;
        } else if (opt == kMemoryBudget && (ok = ParseCount(optarg, uint64_t{1} << 50, &n))) {
          limits.memory_budget = n;
        }
        if (!ok) return BadUsage("bad value '" + std::string(optarg) + "' for " + flag);
        break;
      }
      case kAllowUid: {
        // Who else may call us: taken at once, before anything listens.
        uid_t uid = 0;
        std::string why;
        if (!binder_cli::ParseUser(optarg, &uid, &why)) return BadUsage("--allow-uid: " + why);
        if (ABinderHost_allowUid(uid) != STATUS_OK) return BadUsage("--allow-uid: too many users");
        break;
      }
      case kAllowGroup: {
        gid_t gid = 0;
        std::string why;
        if (!binder_cli::ParseGroup(optarg, &gid, &why)) return BadUsage("--allow-group: " + why);
        if (ABinderHost_allowGroup(gid) != STATUS_OK) {
          return BadUsage("--allow-group: too many groups");
        }
        break;
      }
      default:  // ':' or '?'
        return BadUsage(binder_cli::OptionError(opt, arg, optopt, kOptions));
    }
  }
  if (optind < argc) return BadUsage("unexpected argument '" + std::string(argv[optind]) + "'");
  return SetMemoryBudget(options);
}

// True when `sig` is pending, waiting up to `wait` for it.
bool StopRequested(const sigset_t& stop, milliseconds wait, int* sig) {
  timespec pause{static_cast<time_t>(wait.count() / 1000),
                 static_cast<long>(wait.count() % 1000) * 1000000L};
  siginfo_t info{};
  int got = sigtimedwait(&stop, &info, &pause);
  if (got > 0) *sig = got;
  return got > 0;
}

// Waits until `deadline` for a registry that can be used, saying once (*said) that it waits. An
// untrusted registry is not waited for: it would not become ours.
int WaitForRegistry(const Options& options, const sigset_t& stop, Clock::time_point deadline,
                    bool* said) {
  for (;;) {
    binder_status_t status = ABinderHost_probeServiceManager();
    if (status == STATUS_OK) return -1;
    std::string why = ABinderHost_serviceManagerError();
    if (status == STATUS_PERMISSION_DENIED || status == STATUS_BAD_VALUE ||
        Clock::now() >= deadline) {
      fprintf(stderr, "%s: %s%s\n", kProgram, why.c_str(), *said ? "; gave up waiting" : "");
      return binder_cli::kExitNoRegistry;
    }
    if (!*said) {
      fprintf(stderr, "%s: waiting up to %s s for the service registry at %s\n", kProgram,
              binder_cli::FormatSeconds(options.wait_registry).c_str(),
              binder_cli::RegistrySocketPath().c_str());
      *said = true;
    }
    int sig = 0;
    if (StopRequested(stop, milliseconds(50), &sig)) {
      fprintf(stderr, "%s: stopping on %s before the registry came up\n", kProgram, strsignal(sig));
      return binder_cli::kExitOk;
    }
  }
}

// Registers `binder` under the instance name, waiting through registry outages: one before
// the registry is first reached, and one that begins during the registration itself (the
// registry killed or restarted between our connect and its reply: it answered nothing, and
// the registry that comes back has no record of the name). Each outage gets
// options.wait_registry from the moment the registry is found gone; a registry that is there
// but does not answer uses up the wait in progress. Later outages are the registry client's:
// it registers the name again by itself. `deadline` and `said` are those of the wait at
// start. -1 once registered, else the exit code.
int Register(const Options& options, const sigset_t& stop, AIBinder* binder,
             Clock::time_point deadline, bool* said) {
  bool said_lost = false;
  for (;;) {
    if (int code = WaitForRegistry(options, stop, deadline, said); code >= 0) return code;
    binder_exception_t added = AServiceManager_addService(binder, options.instance.c_str());
    if (added == EX_NONE) return -1;
    std::string why = ABinderHost_serviceManagerError();
    if (added != EX_TRANSACTION_FAILED) {
      fprintf(stderr, "%s: cannot register %s: %s\n", kProgram, options.instance.c_str(),
              why.empty() ? "refused" : why.c_str());
      return binder_cli::kExitFailure;
    }
    // Gone (nobody listens any more), not merely slow or busy: a new outage begins.
    if (ABinderHost_probeServiceManager() == STATUS_DEAD_OBJECT) {
      deadline = Clock::now() + options.wait_registry;
    }
    if (Clock::now() >= deadline) {
      fprintf(stderr, "%s: cannot register %s: %s%s\n", kProgram, options.instance.c_str(),
              why.c_str(), *said ? "; gave up waiting" : "");
      return binder_cli::kExitNoRegistry;
    }
    if (!said_lost) {
      fprintf(stderr, "%s: lost the service registry at %s while registering; waiting up to %s s\n",
              kProgram, binder_cli::RegistrySocketPath().c_str(),
              binder_cli::FormatSeconds(options.wait_registry).c_str());
      said_lost = true;
      *said = true;
    }
    int sig = 0;
    if (StopRequested(stop, milliseconds(50), &sig)) {
      fprintf(stderr, "%s: stopping on %s before %s was registered\n", kProgram, strsignal(sig),
              options.instance.c_str());
      return binder_cli::kExitOk;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (int code = Parse(argc, argv, &options); code >= 0) return code;
  if (!options.socket.empty()) binder_cli::UseRegistrySocket(options.socket);

  // Every call passes buffers as descriptors, and the kernel lets an unprivileged user keep
  // only as many in flight as the sender's open-file limit: take the hard limit, as servers
  // do. (Nothing here uses select().)
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // Signals are taken by sigwait on this thread only: every thread started from here on,
  // the binder threads included, inherits the blocked mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The pool starts once a registry is there: nothing of ours runs while nobody can find us.
  const Clock::time_point deadline = Clock::now() + options.wait_registry;
  bool said = false;
  if (int code = WaitForRegistry(options, stop, deadline, &said); code >= 0) return code;
  ABinderProcess_setThreadPoolMaxThreadCount(static_cast<uint32_t>(options.threads));
  ABinderProcess_startThreadPool();
  auto service =
      ndk::SharedRefBase::make<algo_service::OfflineAlgoService>(options.instance, options.limits);
  ndk::SpAIBinder binder = service->asBinder();
  if (int code = Register(options, stop, binder.get(), deadline, &said); code >= 0) return code;
  fprintf(stderr, "%s: serving %s (pid %d)\n", kProgram, options.instance.c_str(),
          static_cast<int>(getpid()));
  std::string ready = "READY=1\nSTATUS=serving " + options.instance;
  algo_service::NotifyServiceManager(ready.c_str());

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  algo_service::NotifyServiceManager("STOPPING=1");
  // No new client finds us from here on; the running calls get their replies. A registry that
  // is gone (stopped with us, as `kill %2 %1` does) took the name with it: nothing to say.
  binder_status_t removed = ABinderHost_removeService(options.instance.c_str());
  if (removed != STATUS_OK && removed != STATUS_DEAD_OBJECT) {
    fprintf(stderr, "%s: could not unregister %s: %s\n", kProgram, options.instance.c_str(),
            ABinderHost_serviceManagerError());
  }
  if (!service->Stop(std::chrono::steady_clock::now() + kStopGrace)) {
    fprintf(stderr, "%s: calls still running after %lld s; leaving anyway\n", kProgram,
            static_cast<long long>(kStopGrace.count()));
  }
  // A call that returned has its reply written by its binder thread right after: give the
  // last ones that moment. Binder threads may still be inside the runtime: leave without
  // running destructors under them.
  struct timespec settle = {0, 50L * 1000 * 1000};
  nanosleep(&settle, nullptr);
  fflush(stderr);
  _exit(binder_cli::kExitOk);
}
