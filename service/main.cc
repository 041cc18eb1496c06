// offlinealgo-service: registers the reference IOfflineAlgo service and serves it until
// SIGTERM or SIGINT.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "cli/exit_codes.h"
#include "cli/registry.h"
#include "service/limits.h"
#include "service/offline_algo_service.h"
#include "usage.h"

namespace {

constexpr char kDefaultInstance[] = "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/default";

void Usage(FILE* out) { fputs(kUsage, out); }

// A count as the user writes it: digits with an optional K, M or G (binary) suffix, within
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
  if (shift != 0) ++end;
  if (*end != '\0' || v == 0 || v > (max >> shift)) return false;
  *out = static_cast<uint64_t>(v) << shift;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string instance = kDefaultInstance;
  std::string socket;
  long threads = 4;
  offlinealgo_ref::ServiceLimits limits;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* flag) -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "offlinealgo-service: %s needs a value\n", flag);
        exit(binder_cli::kExitUsage);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return binder_cli::kExitOk;
    } else if (arg == "--name") {
      instance = value("--name");
    } else if (arg == "--socket") {
      socket = value("--socket");
    } else if (arg == "--threads") {
      char* end = nullptr;
      threads = strtol(value("--threads"), &end, 10);
      if (*end != '\0' || threads < 1 || threads > 64) {
        fprintf(stderr, "offlinealgo-service: --threads takes 1..64\n");
        return binder_cli::kExitUsage;
      }
    } else if (arg == "--max-pixels" || arg == "--max-call-bytes" || arg == "--max-sessions" ||
               arg == "--workers" || arg == "--map-cache-bytes") {
      const char* text = value(arg.c_str());
      uint64_t n = 0;
      if (arg == "--max-pixels" && ParseCount(text, uint64_t{1} << 32, &n)) {
        limits.max_pixels = static_cast<int64_t>(n);
      } else if (arg == "--max-call-bytes" && ParseCount(text, uint64_t{1} << 40, &n)) {
        limits.max_call_bytes = n;
      } else if (arg == "--max-sessions" && ParseCount(text, 100000, &n)) {
        limits.max_sessions = static_cast<size_t>(n);
      } else if (arg == "--workers" && ParseCount(text, 256, &n)) {
        limits.workers = static_cast<int>(n);
      } else if (arg == "--map-cache-bytes" &&
                 (strcmp(text, "0") == 0 || ParseCount(text, uint64_t{1} << 40, &n))) {
        limits.map_cache_bytes = n;
      } else {
        fprintf(stderr, "offlinealgo-service: bad value '%s' for %s (see --help)\n", text,
                arg.c_str());
        return binder_cli::kExitUsage;
      }
    } else {
      fprintf(stderr, "offlinealgo-service: unknown argument '%s' (see --help)\n", arg.c_str());
      return binder_cli::kExitUsage;
    }
  }
  if (!socket.empty()) binder_cli::UseRegistrySocket(socket);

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

  std::string why;
  if (!binder_cli::RegistryReachable(&why)) {
    fprintf(stderr, "offlinealgo-service: %s\n", why.c_str());
    return binder_cli::kExitNoRegistry;
  }
  ABinderProcess_setThreadPoolMaxThreadCount(static_cast<uint32_t>(threads));
  ABinderProcess_startThreadPool();
  auto service = ndk::SharedRefBase::make<offlinealgo_ref::OfflineAlgoService>(instance, limits);
  ndk::SpAIBinder binder = service->asBinder();
  binder_exception_t added = AServiceManager_addService(binder.get(), instance.c_str());
  if (added != EX_NONE) {
    fprintf(stderr, "offlinealgo-service: cannot register %s: exception %d\n", instance.c_str(),
            added);
    return added == EX_TRANSACTION_FAILED ? binder_cli::kExitNoRegistry : binder_cli::kExitFailure;
  }
  fprintf(stderr, "offlinealgo-service: serving %s (pid %d)\n", instance.c_str(),
          static_cast<int>(getpid()));

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  fprintf(stderr, "offlinealgo-service: stopping on %s\n", strsignal(sig));
  // Binder threads may be inside a call: leave without running destructors under them. The
  // registry drops our name when our sessions close.
  fflush(stderr);
  _exit(binder_cli::kExitOk);
}
