// monitor: one line per call that the named services (or all registered ones) serve, as they
// happen, read from the sockets their runtimes write to (ABinderHost_attachMonitor).
//
// A process behind several names is attached once, under the first of them: its records cover
// every object it serves. The monitored runtime never waits for us; what we missed is counted
// in the next record, and said on stderr.
#include <binder_host/binder_host.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "binderctl/commands.h"
#include "binderctl/interfaces.h"
#include "libcli/exit_codes.h"
#include "libcli/json.h"
#include "libcli/registry.h"
#include "libcli/report.h"

namespace binderctl {

namespace {

using binder_cli::JsonString;

struct Registered {
  pid_t pid;
  uid_t uid;
};

struct Attached {
  std::string name;
  pid_t pid;
  binder_host::UniqueFd fd;  // the monitor's socket
  ndk::SpAIBinder binder;    // to ask, when the records end, whether the process still answers
};

// The write end of the stop pipe, for the signal handler. The pipe is kept for the life of the
// process: a handler that ran after it was closed would write to whatever took its number.
int g_stop_write = -1;

// Turns a signal into a readable byte on the stop pipe, which wakes the poll in Monitor. The real
// shutdown happens there, outside the handler, where stdio may be used.
void OnStopSignal(int) {
  char byte = 0;
  // Async-signal-safe; a full pipe already says "stop".
  if (write(g_stop_write, &byte, 1) < 0) {
  }
}

// A code as people know it: the runtime's own codes are four characters ('_PNG').
std::string CodeText(transaction_code_t code) {
  // Ordinary method codes end at LAST_CALL_TRANSACTION and are shown as numbers: 3 gives 3. Above
  // it the four bytes are unpacked from the top, so 0x5F504E47 gives '_PNG' with its quotes, and a
  // single unprintable byte sends the code back to decimal.
  if (code > LAST_CALL_TRANSACTION) {
    char text[8] = {'\'',
                    static_cast<char>(code >> 24),
                    static_cast<char>(code >> 16),
                    static_cast<char>(code >> 8),
                    static_cast<char>(code),
                    '\'',
                    '\0',
                    '\0'};
    bool printable = true;
    for (int i = 1; i <= 4; ++i) printable = printable && text[i] >= 0x21 && text[i] <= 0x7e;
    if (printable) return text;
  }
  return std::to_string(code);
}

// Keeps what follows the last dot: a.b.IFoo gives IFoo, and a name without dots is returned whole.
std::string ShortInterface(const std::string& descriptor) {
  size_t dot = descriptor.rfind('.');
  return dot == std::string::npos ? descriptor : descriptor.substr(dot + 1);
}

std::string LocalTime(int64_t realtime_ns) {
  time_t seconds = static_cast<time_t>(realtime_ns / 1000000000);
  tm parts{};
  localtime_r(&seconds, &parts);
  char text[64];
  // The remainder below one second is cut to whole microseconds, not rounded: 1234567899 ns is
  // second 1 and .234567.
  snprintf(text, sizeof(text), "%02d:%02d:%02d.%06ld", parts.tm_hour, parts.tm_min, parts.tm_sec,
           static_cast<long>((realtime_ns % 1000000000) / 1000));
  return text;
}

std::string UtcTime(int64_t realtime_ns) {
  time_t seconds = static_cast<time_t>(realtime_ns / 1000000000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The JSON form carries the
  // date and is in UTC, so it reads the same in any time zone, unlike LocalTime.
  snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", parts.tm_year + 1900,
           parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
           static_cast<long>((realtime_ns % 1000000000) / 1000));
  return text;
}

void PrintEvent(const Attached& from, const ABinderHost_MonitorEvent& event, bool json) {
  const std::string descriptor = event.descriptor;
  const char* method = MethodName(descriptor, event.code);
  const bool oneway = (event.flags & FLAG_ONEWAY) != 0;
  const std::string status = StatusName(event.status);
  if (json) {
    printf(
        "{\"time\": \"%s\", \"time_ns\": %lld, \"service\": %s, \"pid\": %d, "
        "\"caller\": {\"pid\": %d, \"uid\": %u}, \"interface\": %s, \"code\": %u, "
        "\"method\": %s, \"oneway\": %s, \"request\": {\"bytes\": %u, \"fds\": %u}, "
        "\"reply\": {\"bytes\": %u, \"fds\": %u}, \"duration_us\": %.3f, \"status\": %s, "
        "\"status_code\": %d, \"dropped_before\": %llu}\n",
        UtcTime(event.startRealtimeNs).c_str(), static_cast<long long>(event.startRealtimeNs),
        JsonString(from.name).c_str(), static_cast<int>(from.pid),
        static_cast<int>(event.callerPid), static_cast<unsigned>(event.callerUid),
        JsonString(descriptor).c_str(), event.code,
        method != nullptr ? JsonString(method).c_str() : "null", oneway ? "true" : "false",
        event.requestBytes, event.requestFds, event.replyBytes, event.replyFds,
        static_cast<double>(event.durationNs) / 1e3, JsonString(status).c_str(), event.status,
        static_cast<unsigned long long>(event.droppedBefore));
    binder_cli::DataPrinted();
    return;
  }
  std::string call = descriptor.empty() ? "?" : ShortInterface(descriptor);
  call += ".";
  call += method != nullptr ? method : "?";
  printf("%s %d/%u -> %s %s(%s)%s in %uB/%ufd out %uB/%ufd %.3fms %s\n",
         LocalTime(event.startRealtimeNs).c_str(), static_cast<int>(event.callerPid),
         static_cast<unsigned>(event.callerUid), from.name.c_str(), call.c_str(),
         CodeText(event.code).c_str(), oneway ? " oneway" : "", event.requestBytes,
         event.requestFds, event.replyBytes, event.replyFds,
         static_cast<double>(event.durationNs) / 1e6, status.c_str());
}

// Every registered name with its process; false (and the line said) when the registry fails.
bool ListRegistry(std::map<std::string, Registered>* names, int* rc) {
  std::string why;
  if (!binder_cli::RegistryReachable(&why)) {
    binder_cli::ReportError(why);
    *rc = binder_cli::kExitNoRegistry;
    return false;
  }
  binder_status_t status = ABinderHost_listServices(
      [](void* cookie, const char* name, pid_t pid, uid_t uid) {
        (*static_cast<std::map<std::string, Registered>*>(cookie))[name] = {pid, uid};
      },
      names);
  if (status != STATUS_OK) {
    binder_cli::ReportError("cannot list the registry at " + binder_cli::RegistrySocketPath() +
                            ": status " + std::to_string(status));
    *rc = binder_cli::kExitNoRegistry;
    return false;
  }
  return true;
}

// Attaches to each name's process once. Named services must all attach; with no names, those
// we may not monitor are skipped with a line each.
int AttachAll(const Options& options, std::vector<Attached>* attached) {
  std::map<std::string, Registered> registered;
  int rc = binder_cli::kExitOk;
  if (!ListRegistry(&registered, &rc)) return rc;
  const bool all = options.args.size() == 1;
  std::vector<std::string> names;
  if (all) {
    for (const auto& [name, where] : registered) names.push_back(name);
    if (names.empty()) {
      binder_cli::ReportError("the registry at " + binder_cli::RegistrySocketPath() +
                              " has no services to monitor");
      return binder_cli::kExitNotFound;
    }
  } else {
    names.assign(options.args.begin() + 1, options.args.end());
  }
  for (const std::string& name : names) {
    auto it = registered.find(name);
    pid_t pid = it != registered.end() ? it->second.pid : -1;
    bool seen = false;
    for (const Attached& a : *attached) seen = seen || (pid > 0 && a.pid == pid);
    if (seen) continue;
    ndk::SpAIBinder binder;
    rc = FindNamed(name, options, /*wait=*/false, &binder);
    if (rc != binder_cli::kExitOk) {
      if (all) continue;  // gone since the listing
      return rc;
    }
    int fd = -1;
    binder_status_t status = ABinderHost_attachMonitor(binder.get(), &fd);
    if (status == STATUS_PERMISSION_DENIED) {
      binder_cli::ReportError(
          "may not monitor " + name + ": only its own uid (" +
          std::to_string(it != registered.end() ? static_cast<unsigned>(it->second.uid) : 0u) +
          ") or root may");
      if (all) continue;
      return binder_cli::kExitFailure;
    }
    if (status == STATUS_NO_MEMORY) {
      binder_cli::ReportError(
          "cannot monitor " + name +
          ": it has all the monitors it takes (2 per process, 6 per user, 8 in all)");
      if (all) continue;
      return binder_cli::kExitFailure;
    }
    if (status != STATUS_OK) {
      if (all) continue;
      return FailWithStatus(name, "monitor attach", status);
    }
    attached->push_back({name, pid, binder_host::UniqueFd(fd), binder});
  }
  if (attached->empty()) {
    binder_cli::ReportError("no service that this user may monitor");
    return binder_cli::kExitFailure;
  }
  return binder_cli::kExitOk;
}

}  // namespace

int Monitor(const Options& options) {
  std::vector<Attached> attached;
  {
    binder_cli::Watchdog watchdog(options.timeout, "attaching the monitor");
    int rc = AttachAll(options, &attached);
    if (rc != binder_cli::kExitOk) return rc;
  }
  int stop[2];
  if (pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
    binder_cli::ReportError(std::string("cannot make a pipe: ") + strerror(errno));
    return binder_cli::kExitIo;
  }
  g_stop_write = stop[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (const Attached& a : attached) {
    fprintf(stderr, "%s: monitoring %s (pid %d)\n", kProgram, a.name.c_str(),
            static_cast<int>(a.pid));
  }
  if (!options.json) {
    printf(
        "TIME CALLER(pid/uid) -> SERVICE CALL(code) in BYTES/FDS out BYTES/FDS DURATION STATUS\n");
  }
  long shown = 0;
  int rc = binder_cli::kExitOk;
  while (!attached.empty()) {
    std::vector<pollfd> fds;
    fds.push_back({stop[0], POLLIN, 0});
    for (const Attached& a : attached) fds.push_back({a.fd.get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    std::vector<Attached> still;
    for (size_t i = 0; i < attached.size(); ++i) {
      Attached& a = attached[i];
      if (fds[i + 1].revents == 0 || (options.count > 0 && shown >= options.count)) {
        still.push_back(std::move(a));
        continue;
      }
      ABinderHost_MonitorEvent event;
      binder_status_t status = ABinderHost_readMonitorEvent(a.fd.get(), &event);
      if (status == STATUS_OK) {
        if (event.droppedBefore > 0) {
          fprintf(stderr, "%s: %s: %llu calls not shown (the monitor fell behind)\n", kProgram,
                  a.name.c_str(), static_cast<unsigned long long>(event.droppedBefore));
        }
        PrintEvent(a, event, options.json);
        ++shown;
        still.push_back(std::move(a));
      } else if (status == STATUS_BAD_VALUE) {
        fprintf(stderr, "%s: %s sent a malformed monitor record; skipped\n", kProgram,
                a.name.c_str());
        still.push_back(std::move(a));
      } else {
        // A process that still answers ended this monitor itself: it stayed full too long.
        const bool alive = AIBinder_ping(a.binder.get()) == STATUS_OK;
        binder_cli::ReportError(
            a.name + " (pid " + std::to_string(a.pid) + ") " +
            (alive ? "ended this monitor: it fell behind for too long" : "is gone"));
        rc = binder_cli::kExitDeadObject;  // its socket goes with it, below
      }
    }
    attached.swap(still);
    if (ferror(stdout)) break;  // nobody reads our output any more (a closed pipe)
    if (options.count > 0 && shown >= options.count) {
      rc = binder_cli::kExitOk;
      break;
    }
  }
  fflush(stdout);
  return rc;
}

}  // namespace binderctl
