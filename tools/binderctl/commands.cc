// list, ping, wait, dump and shell.
#include "binderctl/commands.h"

#include <android/binder_ibinder.h>
#include <binder_host/binder_host.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "binderctl/interfaces.h"
#include "libcli/exit_codes.h"
#include "libcli/json.h"
#include "libcli/registry.h"
#include "libcli/report.h"
#include "libcli/services.h"

namespace binderctl {

namespace {

using binder_cli::JsonString;
using binder_cli::Lookup;
using binder_host::UniqueFd;
using std::chrono::milliseconds;

// A memory file for output that is read back whole (dump and shell under --json).
UniqueFd MemoryFile(const char* name) { return UniqueFd(memfd_create(name, MFD_CLOEXEC)); }

// Seeks first because a service that wrote through a passed copy of the descriptor shares its
// offset and left it after the output. Appends to out; on false, errno tells why.
bool ReadBack(int fd, std::string* out) {
  if (lseek(fd, 0, SEEK_SET) < 0) return false;
  char buffer[16384];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out->append(buffer, static_cast<size_t>(got));
  }
}

// Takes up where a short write stopped: if write took 4 of 10 bytes, data moves on by 4 and 6 are
// left. A return of 0 counts as failure, or the loop might not end.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// Copies what a shell command writes to its error stream to ours as it comes, and counts it,
// so that a command that explains its own failure gets no second line from us.
//
// Threads: the relay's thread runs from Start to Finish, which joins it (the destructor
// finishes a relay that was started and not finished).
class ErrRelay {
 public:
  ErrRelay() = default;
  ErrRelay(const ErrRelay&) = delete;
  ErrRelay& operator=(const ErrRelay&) = delete;
  ~ErrRelay() {
    if (thread_.joinable()) Finish();
  }

  bool Start() {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    read_.reset(pipe_fds[0]);
    write_.reset(pipe_fds[1]);
    int stop_fds[2];
    if (pipe2(stop_fds, O_CLOEXEC) != 0) return false;
    stop_read_.reset(stop_fds[0]);
    stop_write_.reset(stop_fds[1]);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  int write_fd() const { return write_.get(); }
  // After the call: copies what is still in the pipe, then stops. A service that kept a copy of
  // the pipe cannot hold us: whatever it wrote before its reply is already there.
  size_t Finish() {
    write_.reset();
    char byte = 0;
    if (write(stop_write_.get(), &byte, 1) < 0) {
      // The relay then ends at end of file instead.
    }
    if (thread_.joinable()) thread_.join();
    return copied_;
  }

 private:
  void Run() {
    char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{read_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Noted before the pipe is read but acted on after it: while data is left, continue brings
      // the loop round again and the stop waits. With 10000 bytes left, reads of at most 4096 go
      // on until poll reports nothing more to read, and then the thread returns.
      const bool stopping = (fds[1].revents & POLLIN) != 0;
      // POLLHUP can come without POLLIN when the writers are gone and the pipe is empty; read then
      // gives the 0 that ends the thread.
      if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
        ssize_t got = read(read_.get(), buffer, sizeof(buffer));
        if (got > 0) {
          copied_ += static_cast<size_t>(got);
          WriteAll(STDERR_FILENO, buffer, static_cast<size_t>(got));
          continue;
        }
        if (got == 0) return;
      }
      if (stopping) return;
    }
  }

  UniqueFd read_, write_, stop_read_, stop_write_;
  std::thread thread_;
  size_t copied_ = 0;  // written by the relay thread, read after join
};

// A registry that went away, is busy or is out of resources is an outage, not a refusal.
int ListFailureExit(binder_status_t status) {
  // A timeout has its own exit code, so it is sorted out before the outages.
  if (status == STATUS_TIMED_OUT) return binder_cli::kExitTimeout;
  bool outage =
      status == STATUS_DEAD_OBJECT || status == STATUS_WOULD_BLOCK || status == STATUS_NO_MEMORY;
  return outage ? binder_cli::kExitNoRegistry : binder_cli::kExitFailure;
}

}  // namespace

int FailWithStatus(const std::string& name, const char* what, binder_status_t status) {
  if (status == STATUS_DEAD_OBJECT) {
    binder_cli::ReportError(name + " died during " + what);
    return binder_cli::kExitDeadObject;
  }
  binder_cli::ReportError(std::string(what) + " of " + name + " failed: " + StatusName(status) +
                          " (" + std::to_string(status) + ")");
  return binder_cli::kExitFailure;
}

int FindNamed(const std::string& name, const Options& options, bool wait, ndk::SpAIBinder* binder) {
  std::string why;
  milliseconds limit =
      wait ? (options.timeout.count() == 0 ? milliseconds(-1) : options.timeout) : milliseconds(0);
  switch (binder_cli::FindService(name, limit, binder, &why)) {
    case Lookup::kFound:
      return binder_cli::kExitOk;
    case Lookup::kNotFound:
      binder_cli::ReportError(why);
      return binder_cli::kExitNotFound;
    case Lookup::kNoRegistry:
      binder_cli::ReportError(why);
      return binder_cli::kExitNoRegistry;
    case Lookup::kTimeout:
      binder_cli::ReportError("timed out after " + binder_cli::FormatSeconds(options.timeout) +
                              " s: " + why);
      return binder_cli::kExitTimeout;
  }
  return binder_cli::kExitFailure;
}

int List(const Options& options) {
  binder_cli::Watchdog watchdog(options.timeout, "listing the registry");
  std::string why;
  if (!binder_cli::RegistryReachable(&why)) {
    binder_cli::ReportError(why);
    return binder_cli::kExitNoRegistry;
  }
  std::vector<binder_cli::ServiceEntry> services;
  binder_status_t status = binder_cli::ListServices("", &services);
  watchdog.Cancel();
  if (status != STATUS_OK) {
    binder_cli::ReportError("cannot list the registry at " + binder_cli::RegistrySocketPath() +
                            ": " + StatusName(status));
    return ListFailureExit(status);
  }
  if (options.json) {
    binder_cli::PrintJson(binder_cli::ServicesJson(services));
    return binder_cli::kExitOk;
  }
  // What cannot be looked up is shown as "-", so every row keeps its columns.
  auto shown = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
  int width = 4;
  int process_width = 7;
  for (const binder_cli::ServiceEntry& s : services) {
    width = std::max(width, static_cast<int>(s.name.size()));
    process_width = std::max(process_width, static_cast<int>(s.process.size()));
  }
  printf("%-*s %8s %-*s %8s %s\n", width, "NAME", "PID", process_width, "PROCESS", "UID", "USER");
  for (const binder_cli::ServiceEntry& s : services) {
    printf("%-*s %8d %-*s %8u %s\n", width, s.name.c_str(), static_cast<int>(s.pid), process_width,
           shown(s.process).c_str(), static_cast<unsigned>(s.uid), shown(s.user).c_str());
  }
  return binder_cli::kExitOk;
}

int Ping(const Options& options) {
  const std::string& name = options.args[1];
  binder_cli::Watchdog watchdog(options.timeout, "waiting for " + name + " to answer");
  ndk::SpAIBinder binder;
  int rc = FindNamed(name, options, /*wait=*/false, &binder);
  if (rc != binder_cli::kExitOk) return rc;
  auto start = std::chrono::steady_clock::now();
  binder_status_t status = AIBinder_ping(binder.get());
  watchdog.Cancel();
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  if (status != STATUS_OK) return FailWithStatus(name, "ping", status);
  if (options.json) {
    char ms[32];
    snprintf(ms, sizeof(ms), "%.3f", took.count());
    binder_cli::PrintJson("{\"name\": " + JsonString(name) + ", \"alive\": true, \"ms\": " + ms +
                          "}");
  } else {
    printf("%s: alive (%.3f ms)\n", name.c_str(), took.count());
  }
  return binder_cli::kExitOk;
}

int Wait(const Options& options) {
  const std::string& name = options.args[1];
  // The wait is bounded by its own deadline; no watchdog needed for it.
  ndk::SpAIBinder binder;
  int rc = FindNamed(name, options, /*wait=*/true, &binder);
  if (rc != binder_cli::kExitOk) return rc;
  if (options.json) {
    binder_cli::PrintJson("{\"name\": " + JsonString(name) + ", \"registered\": true}");
  } else {
    printf("%s\n", name.c_str());
  }
  return binder_cli::kExitOk;
}

int Dump(const Options& options) {
  const std::string& name = options.args[1];
  binder_cli::Watchdog watchdog(options.timeout, "waiting for " + name + " to answer");
  ndk::SpAIBinder binder;
  int rc = FindNamed(name, options, /*wait=*/false, &binder);
  if (rc != binder_cli::kExitOk) return rc;
  std::vector<const char*> argv;
  for (size_t i = 2; i < options.args.size(); ++i) argv.push_back(options.args[i].c_str());
  UniqueFd capture = options.json ? MemoryFile("binderctl-dump") : UniqueFd();
  if (options.json && capture.get() < 0) {
    binder_cli::ReportError(std::string("cannot make a memory file for the dump: ") +
                            strerror(errno));
    return binder_cli::kExitIo;
  }
  fflush(stdout);
  binder_status_t status = AIBinder_dump(binder.get(), options.json ? capture.get() : STDOUT_FILENO,
                                         argv.data(), static_cast<uint32_t>(argv.size()));
  watchdog.Cancel();
  if (status != STATUS_OK) return FailWithStatus(name, "dump", status);
  if (options.json) {
    std::string text;
    if (!ReadBack(capture.get(), &text)) {
      binder_cli::ReportError(std::string("cannot read the dump back: ") + strerror(errno));
      return binder_cli::kExitIo;
    }
    binder_cli::PrintJson("{\"name\": " + JsonString(name) + ", \"dump\": " + JsonString(text) +
                          "}");
  }
  return binder_cli::kExitOk;
}

int Shell(const Options& options) {
  const std::string& name = options.args[1];
  binder_cli::Watchdog watchdog(options.timeout, "waiting for " + name + " to answer");
  ndk::SpAIBinder binder;
  int rc = FindNamed(name, options, /*wait=*/false, &binder);
  if (rc != binder_cli::kExitOk) return rc;
  std::vector<const char*> argv;
  for (size_t i = 2; i < options.args.size(); ++i) argv.push_back(options.args[i].c_str());
  const uint32_t argc = static_cast<uint32_t>(argv.size());
  fflush(stdout);
  if (options.json) {
    UniqueFd out = MemoryFile("binderctl-out");
    UniqueFd err = MemoryFile("binderctl-err");
    if (out.get() < 0 || err.get() < 0) {
      binder_cli::ReportError(std::string("cannot make memory files for the output: ") +
                              strerror(errno));
      return binder_cli::kExitIo;
    }
    binder_status_t status = ABinderHost_shellCommand(binder.get(), STDIN_FILENO, out.get(),
                                                      err.get(), argv.data(), argc);
    watchdog.Cancel();
    if (status == STATUS_DEAD_OBJECT) return FailWithStatus(name, "shell command", status);
    std::string out_text, err_text;
    if (!ReadBack(out.get(), &out_text) || !ReadBack(err.get(), &err_text)) {
      binder_cli::ReportError(std::string("cannot read the command's output back: ") +
                              strerror(errno));
      return binder_cli::kExitIo;
    }
    binder_cli::PrintJson(
        "{\"name\": " + JsonString(name) + ", \"status\": " + JsonString(StatusName(status)) +
        ", \"code\": " + std::to_string(status) + ", \"out\": " + JsonString(out_text) +
        ", \"err\": " + JsonString(err_text) + "}");
    return status == STATUS_OK ? binder_cli::kExitOk : binder_cli::kExitFailure;
  }
  ErrRelay relay;
  if (!relay.Start()) {
    binder_cli::ReportError(std::string("cannot make a pipe: ") + strerror(errno));
    return binder_cli::kExitIo;
  }
  binder_status_t status = ABinderHost_shellCommand(binder.get(), STDIN_FILENO, STDOUT_FILENO,
                                                    relay.write_fd(), argv.data(), argc);
  watchdog.Cancel();
  const size_t explained = relay.Finish();
  if (status == STATUS_OK) return binder_cli::kExitOk;
  // A command that said why it failed has said it: one line, not two.
  if (explained > 0 && status != STATUS_DEAD_OBJECT) return binder_cli::kExitFailure;
  return FailWithStatus(name, "shell command", status);
}

}  // namespace binderctl
