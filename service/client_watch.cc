#include "service/client_watch.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace algo_service {
namespace {

using binder_host::MutexLock;
using binder_host::UniqueFd;

// The stop eventfd's tag in the epoll set; pids are positive.
constexpr uint64_t kStopTag = UINT64_MAX;

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

ClientWatch::ClientWatch(std::function<void(pid_t)> on_gone)
    : on_gone_(std::move(on_gone)),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (epoll_.ok() && stop_.ok()) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kStopTag;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &event);
  }
}

ClientWatch::~ClientWatch() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!write(stop_.get(), &one, sizeof(one));
    }
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
  // The pidfds go with the map, the epoll set and the eventfd with their owners.
}

bool ClientWatch::WatchLocked(pid_t pid) {
  if (!epoll_.ok() || !stop_.ok() || pid <= 0) return false;
  if (pidfds_.count(pid) != 0) return true;
  UniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd.ok()) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = static_cast<uint64_t>(pid);
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd.get(), &event) != 0) return false;
  pidfds_.emplace(pid, std::move(pidfd));
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  return true;
}

void ClientWatch::UnwatchLocked(pid_t pid) {
  // Closing the pidfd takes it out of the epoll set.
  pidfds_.erase(pid);
}

void ClientWatch::Loop() {
  epoll_event events[16];
  for (;;) {
    int n = epoll_wait(epoll_.get(), events, 16, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    std::vector<pid_t> gone;
    {
      MutexLock lock(mu_);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kStopTag) return;
        pid_t pid = static_cast<pid_t>(events[i].data.u64);
        // Erasing closes the pidfd; one unwatched meanwhile is not there any more.
        if (pidfds_.erase(pid) != 0) gone.push_back(pid);
      }
    }
    for (pid_t pid : gone) on_gone_(pid);
  }
}

}  // namespace algo_service
