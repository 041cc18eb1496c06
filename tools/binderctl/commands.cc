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

#include "binderctl/interfaces.h"
#include "cli/exit_codes.h"
#include "cli/json.h"
#include "cli/registry.h"

namespace binderctl {

namespace {

using binder_cli::JsonString;
using binder_cli::Lookup;
using std::chrono::milliseconds;

// A descriptor this command owns.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source gives up its number, or both destructors would close it, and by then it may belong
  // to another file.
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A memory file for output that is read back whole (dump and shell under --json).
Fd MemoryFile(const char* name) { return Fd(memfd_create(name, MFD_CLOEXEC)); }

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
class ErrRelay {
 public:
  bool Start() {
    int pipe_fds[2];
    int stop_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    if (pipe2(stop_fds, O_CLOEXEC) != 0) {
      // These are still plain numbers, not yet held by an Fd, so a failure of the second pipe has
      // to close the first by hand.
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      return false;
    }
    read_ = Fd(pipe_fds[0]);
    write_ = Fd(pipe_fds[1]);
    stop_read_ = Fd(stop_fds[0]);
    stop_write_ = Fd(stop_fds[1]);
    // Started last, since Run reads the descriptors set above. After a successful Start, Finish
    // must run before this object is destroyed: a std::thread that is still joinable in its
    // destructor ends the program.
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  int write_fd() const { return write_.get(); }
  // After the call: copies what is still in the pipe, then stops. A service that kept a copy of
  // the pipe cannot hold us: whatever it wrote before its reply is already there.
  size_t Finish() {
    // Our own write end has to go, or the pipe could not reach end of file. The stop byte is
    // needed as well, because a service may have kept its copy open, and then end of file does not
    // come.
    write_.Reset();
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

  Fd read_, write_, stop_read_, stop_write_;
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
    fprintf(stderr, "%s: %s died during %s\n", kProgram, name.c_str(), what);
    return binder_cli::kExitDeadObject;
  }
  // Statuses from -4095 to -1 are taken as negated errno values, so -22 prints as Invalid
  // argument. Others reach strerror as 0; this also keeps INT32_MIN from being negated, which
  // would overflow.
  fprintf(stderr, "%s: %s of %s failed: status %d (%s)\n", kProgram, what, name.c_str(), status,
          strerror(status < 0 && status > -4096 ? -status : 0));
  return binder_cli::kExitFailure;
}

int FindNamed(const std::string& name, const Options& options, bool wait, ndk::SpAIBinder* binder) {
  std::string why;
  // With wait, a timeout option of 0 becomes -1, so that it is not taken for the 0 that a command
  // without wait passes. An option of 5000 stays 5000 with wait and becomes 0 without it.
  milliseconds limit =
      wait ? (options.timeout.count() == 0 ? milliseconds(-1) : options.timeout) : milliseconds(0);
  switch (binder_cli::FindService(name, limit, binder, &why)) {
    case Lookup::kFound:
      return binder_cli::kExitOk;
    case Lookup::kNotFound:
      fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
      return binder_cli::kExitNotFound;
    case Lookup::kNoRegistry:
      fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
      return binder_cli::kExitNoRegistry;
    case Lookup::kTimeout:
      fprintf(stderr, "%s: timed out after %.1f s: %s\n", kProgram,
              static_cast<double>(options.timeout.count()) / 1000.0, why.c_str());
      return binder_cli::kExitTimeout;
  }
  return binder_cli::kExitFailure;
}

int List(const Options& options) {
  binder_cli::Watchdog watchdog(kProgram, options.timeout, "listing the registry");
  std::string why;
  // Asked first so that a registry that cannot be reached gives its reason and its own exit code,
  // before ListFailureExit has to judge a bare status.
  if (!binder_cli::RegistryReachable(&why)) {
    fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return binder_cli::kExitNoRegistry;
  }
  struct Service {
    std::string name;
    pid_t pid;
    uid_t uid;
  };
  std::vector<Service> services;
  // The lambda captures nothing so that it can serve as a plain function pointer; the vector
  // travels through the cookie, and each name is copied into a string of its own.
  binder_status_t status = ABinderHost_listServices(
      [](void* cookie, const char* name, pid_t pid, uid_t uid) {
        static_cast<std::vector<Service>*>(cookie)->push_back({name, pid, uid});
      },
      &services);
  // Cancelled once the answer is in, so a slow reader of our stdout cannot set off the timeout.
  watchdog.Cancel();
  if (status != STATUS_OK) {
    fprintf(stderr, "%s: cannot list the registry at %s: status %d\n", kProgram,
            binder_cli::RegistrySocketPath().c_str(), status);
    return ListFailureExit(status);
  }
  if (options.json) {
    printf("[");
    for (size_t i = 0; i < services.size(); ++i) {
      printf("%s{\"name\": %s, \"pid\": %d, \"uid\": %u}", i == 0 ? "" : ", ",
             JsonString(services[i].name).c_str(), static_cast<int>(services[i].pid),
             static_cast<unsigned>(services[i].uid));
    }
    printf("]\n");
    return binder_cli::kExitOk;
  }
  // 4 is the length of the NAME heading, the narrowest the column may get; a longest name of 12
  // characters makes it 12.
  size_t width = 4;
  for (const Service& s : services) width = std::max(width, s.name.size());
  printf("%-*s %8s %8s\n", static_cast<int>(width), "NAME", "PID", "UID");
  for (const Service& s : services) {
    printf("%-*s %8d %8u\n", static_cast<int>(width), s.name.c_str(), static_cast<int>(s.pid),
           static_cast<unsigned>(s.uid));
  }
  return binder_cli::kExitOk;
}

int Ping(const Options& options) {
  // The caller must have made sure that a name was given: args[1] is taken as present.
  const std::string& name = options.args[1];
  binder_cli::Watchdog watchdog(kProgram, options.timeout, "waiting for " + name + " to answer");
  ndk::SpAIBinder binder;
  int rc = FindNamed(name, options, /*wait=*/false, &binder);
  if (rc != binder_cli::kExitOk) return rc;
  // Started after the lookup, so the printed time is that of the ping alone.
  auto start = std::chrono::steady_clock::now();
  binder_status_t status = AIBinder_ping(binder.get());
  watchdog.Cancel();
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  if (status != STATUS_OK) return FailWithStatus(name, "ping", status);
  if (options.json) {
    printf("{\"name\": %s, \"alive\": true, \"ms\": %.3f}\n", JsonString(name).c_str(),
           took.count());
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
    printf("{\"name\": %s, \"registered\": true}\n", JsonString(name).c_str());
  } else {
    printf("%s\n", name.c_str());
  }
  return binder_cli::kExitOk;
}

int Dump(const Options& options) {
  const std::string& name = options.args[1];
  binder_cli::Watchdog watchdog(kProgram, options.timeout, "waiting for " + name + " to answer");
  ndk::SpAIBinder binder;
  int rc = FindNamed(name, options, /*wait=*/false, &binder);
  if (rc != binder_cli::kExitOk) return rc;
  std::vector<const char*> argv;
  // What follows the name goes to the service. The pointers lead into options.args, which outlives
  // the call.
  for (size_t i = 2; i < options.args.size(); ++i) argv.push_back(options.args[i].c_str());
  Fd capture = options.json ? MemoryFile("binderctl-dump") : Fd();
  if (options.json && capture.get() < 0) {
    fprintf(stderr, "%s: cannot make a memory file for the dump: %s\n", kProgram, strerror(errno));
    return binder_cli::kExitIo;
  }
  // Without --json the service writes to the descriptor directly, past the buffer of stdio; what
  // we had printed must be out first to keep the order.
  fflush(stdout);
  binder_status_t status = AIBinder_dump(binder.get(), options.json ? capture.get() : STDOUT_FILENO,
                                         argv.data(), static_cast<uint32_t>(argv.size()));
  watchdog.Cancel();
  if (status != STATUS_OK) return FailWithStatus(name, "dump", status);
  if (options.json) {
    std::string text;
    if (!ReadBack(capture.get(), &text)) {
      fprintf(stderr, "%s: cannot read the dump back: %s\n", kProgram, strerror(errno));
      return binder_cli::kExitIo;
    }
    printf("{\"name\": %s, \"dump\": %s}\n", JsonString(name).c_str(), JsonString(text).c_str());
  }
  return binder_cli::kExitOk;
}

int Shell(const Options& options) {
  const std::string& name = options.args[1];
  binder_cli::Watchdog watchdog(kProgram, options.timeout, "waiting for " + name + " to answer");
  ndk::SpAIBinder binder;
  int rc = FindNamed(name, options, /*wait=*/false, &binder);
  if (rc != binder_cli::kExitOk) return rc;
  std::vector<const char*> argv;
  for (size_t i = 2; i < options.args.size(); ++i) argv.push_back(options.args[i].c_str());
  const uint32_t argc = static_cast<uint32_t>(argv.size());
  fflush(stdout);
  if (options.json) {
    Fd out = MemoryFile("binderctl-out");
    Fd err = MemoryFile("binderctl-err");
    if (out.get() < 0 || err.get() < 0) {
      fprintf(stderr, "%s: cannot make memory files for the output: %s\n", kProgram,
              strerror(errno));
      return binder_cli::kExitIo;
    }
    binder_status_t status = ABinderHost_shellCommand(binder.get(), STDIN_FILENO, out.get(),
                                                      err.get(), argv.data(), argc);
    watchdog.Cancel();
    // A dead service gets the plain error line and no JSON. Other failures are printed as JSON
    // with their status and code, along with what the command wrote.
    if (status == STATUS_DEAD_OBJECT) return FailWithStatus(name, "shell command", status);
    std::string out_text, err_text;
    if (!ReadBack(out.get(), &out_text) || !ReadBack(err.get(), &err_text)) {
      fprintf(stderr, "%s: cannot read the command's output back: %s\n", kProgram, strerror(errno));
      return binder_cli::kExitIo;
    }
    printf("{\"name\": %s, \"status\": %s, \"code\": %d, \"out\": %s, \"err\": %s}\n",
           JsonString(name).c_str(), JsonString(StatusName(status)).c_str(), status,
           JsonString(out_text).c_str(), JsonString(err_text).c_str());
    return status == STATUS_OK ? binder_cli::kExitOk : binder_cli::kExitFailure;
  }
  ErrRelay relay;
  if (!relay.Start()) {
    fprintf(stderr, "%s: cannot make a pipe: %s\n", kProgram, strerror(errno));
    return binder_cli::kExitIo;
  }
  binder_status_t status = ABinderHost_shellCommand(binder.get(), STDIN_FILENO, STDOUT_FILENO,
                                                    relay.write_fd(), argv.data(), argc);
  watchdog.Cancel();
  // Must come before the status is judged: the count is final after the join, and the command's
  // own text is on our stderr before we add a line.
  const size_t explained = relay.Finish();
  if (status == STATUS_OK) return binder_cli::kExitOk;
  // A command that said why it failed has said it: one line, not two.
  if (explained > 0 && status != STATUS_DEAD_OBJECT) return binder_cli::kExitFailure;
  // Reached when the command failed in silence, or when the service died, which is reported even
  // if something was written before.
  return FailWithStatus(name, "shell command", status);
}

}  // namespace binderctl
