#include "cli/registry.h"

#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/exit_codes.h"

namespace binder_cli {

void UseRegistrySocket(const std::string& path) {
  setenv("BINDER_SERVICE_MANAGER", path.c_str(), 1);
}

std::string RegistrySocketPath() { return ABinderHost_serviceManagerSocketPath(); }

bool RegistryReachable(std::string* why) {
  std::string path = RegistrySocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    *why = "the registry socket path is too long: " + path;
    return false;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking: a registry whose backlog is full still counts as there (EAGAIN), and a
  // connect never waits here.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *why = std::string("cannot create a socket: ") + strerror(errno);
    return false;
  }
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int error = errno;
  close(fd);
  if (rc == 0 || error == EAGAIN || error == EINPROGRESS) return true;
  const char* hint = error == ENOENT         ? " (is servicemanager running?)"
                     : error == ECONNREFUSED ? " (nobody is listening; is servicemanager running?)"
                                             : "";
  *why = "no service registry at " + path + ": " + strerror(error) + hint;
  return false;
}

Lookup FindService(const std::string& instance, std::chrono::milliseconds timeout,
                   ndk::SpAIBinder* binder, std::string* why) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout.count() < 0;
  const Clock::time_point deadline = Clock::now() + (forever ? std::chrono::hours(0) : timeout);
  bool registry_seen = false;
  for (;;) {
    std::string unreachable;
    if (RegistryReachable(&unreachable)) {
      registry_seen = true;
      ndk::SpAIBinder found(AServiceManager_checkService(instance.c_str()));
      if (found.get() != nullptr) {
        *binder = std::move(found);
        return Lookup::kFound;
      }
      // A null answer is also what a registry that accepts but never speaks (stopped, stuck)
      // gives; a listing tells the two apart.
      if (timeout.count() == 0 &&
          ABinderHost_listServices([](void*, const char*, pid_t, uid_t) {}, nullptr) != STATUS_OK) {
        *why = "the service registry at " + RegistrySocketPath() + " does not answer";
        return Lookup::kNoRegistry;
      }
    } else if (timeout.count() == 0) {
      *why = unreachable;
      return Lookup::kNoRegistry;
    }
    if (timeout.count() == 0) {
      *why = "no service named " + instance + " in the registry at " + RegistrySocketPath();
      return Lookup::kNotFound;
    }
    if (!forever && Clock::now() >= deadline) {
      *why = registry_seen ? "no service named " + instance + " appeared"
                           : unreachable + "; gave up waiting";
      return Lookup::kTimeout;
    }
    // Polling keeps the wait bounded by our own deadline, whatever the registry does; a
    // name seldom takes long to appear, so a short period costs little.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct Watchdog::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::thread thread;
};

Watchdog::Watchdog(const char* program, std::chrono::milliseconds timeout, std::string what)
    : state_(new State) {
  if (timeout.count() <= 0) return;
  state_->thread = std::thread([state = state_, program, timeout, what = std::move(what)] {
    std::unique_lock<std::mutex> lock(state->mu);
    if (state->cv.wait_for(lock, timeout, [&] { return state->cancelled; })) return;
    fprintf(stderr, "%s: timed out after %.1f s %s\n", program,
            static_cast<double>(timeout.count()) / 1000.0, what.c_str());
    fflush(stderr);
    // The main thread is stuck inside a call; nothing it holds can be cleaned up safely.
    _exit(kExitTimeout);
  });
}

void Watchdog::Cancel() {
  {
    // The firing thread holds mu from its decision to _exit: taking it here settles the race.
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->cancelled = true;
  }
  state_->cv.notify_all();
}

Watchdog::~Watchdog() {
  Cancel();
  if (state_->thread.joinable()) state_->thread.join();
  delete state_;
}

bool ParseSeconds(const std::string& text, std::chrono::milliseconds* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  double seconds = strtod(text.c_str(), &end);
  if (end == nullptr || *end != '\0' || !(seconds >= 0) || seconds > 1e7) return false;
  *out = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0 + 0.5));
  return true;
}

}  // namespace binder_cli
