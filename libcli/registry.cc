#include "libcli/registry.h"

#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

#include "base/mutex.h"
#include "libcli/exit_codes.h"
#include "libcli/report.h"

namespace binder_cli {

void UseRegistrySocket(const std::string& path) {
  setenv("BINDER_SERVICE_MANAGER", path.c_str(), 1);
}

std::string RegistrySocketPath() { return ABinderHost_serviceManagerSocketPath(); }

bool RegistryReachable(std::string* why) {
  // Connects and checks who serves the socket without sending a byte, so the runtime logs no
  // second line of its own for the same fault.
  if (ABinderHost_probeServiceManager() == STATUS_OK) return true;
  *why = ABinderHost_serviceManagerError();
  return false;
}

Lookup FindService(const std::string& instance, std::chrono::milliseconds timeout,
                   ndk::SpAIBinder* binder, std::string* why) {
  int64_t ms = timeout.count() < 0 ? -1 : std::max<int64_t>(timeout.count(), 0);
  if (ms > INT32_MAX) ms = INT32_MAX;
  AIBinder* found = nullptr;
  binder_status_t status =
      ABinderHost_findService(instance.c_str(), static_cast<int32_t>(ms), &found);
  binder->set(found);
  if (status == STATUS_OK) return Lookup::kFound;
  *why = ABinderHost_serviceManagerError();
  if (status == STATUS_NAME_NOT_FOUND) {
    if (timeout.count() == 0) {
      *why = "no service named " + instance + " in the registry at " + RegistrySocketPath();
      return Lookup::kNotFound;
    }
    *why = "no service named " + instance + " appeared";
    return Lookup::kTimeout;
  }
  // A registry that is not trusted or refuses the name stays so however long we wait; one that
  // is away, busy or silent is a timeout once we waited for it.
  if (timeout.count() == 0 || status == STATUS_PERMISSION_DENIED || status == STATUS_BAD_VALUE) {
    return Lookup::kNoRegistry;
  }
  *why += "; gave up waiting";
  return Lookup::kTimeout;
}

// Only the reporting state's lock (report.cc) is taken under mu: by the firing thread, which
// holds mu from its decision until the process exits.
struct Watchdog::State {
  binder_host::Mutex mu;
  binder_host::CondVar cv;  // signalled by Cancel
  bool cancelled GUARDED_BY(mu) = false;
  // Started by the constructor, joined by the destructor.
  std::thread thread;
};

Watchdog::Watchdog(std::chrono::milliseconds timeout, std::string what) : state_(new State) {
  if (timeout.count() <= 0) return;
  state_->thread = std::thread([state = state_, timeout, what = std::move(what)] {
    binder_host::MutexLock lock(state->mu);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!state->cancelled) {
      if (!state->cv.WaitUntil(state->mu, deadline)) break;
    }
    if (state->cancelled) return;
    ReportError("timed out after " + FormatSeconds(timeout) + " s " + what);
    Finish(kExitTimeout);
    // The main thread is stuck inside a call; nothing it holds can be cleaned up safely.
    _exit(kExitTimeout);
  });
}

void Watchdog::Cancel() {
  {
    // The firing thread holds mu from its decision to _exit: taking it here settles the race.
    binder_host::MutexLock lock(state_->mu);
    state_->cancelled = true;
  }
  state_->cv.Broadcast();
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
  *out = std::chrono::milliseconds(std::llround(seconds * 1000.0));
  return true;
}

}  // namespace binder_cli
