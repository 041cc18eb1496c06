#include "service/client_watch.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace algo_service {
namespace {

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
  if (epoll_ >= 0 && stop_ >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = UINT64_MAX;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &event);
  }
}

ClientWatch::~ClientWatch() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!write(stop_, &one, sizeof(one));
    }
  }
  if (thread_.joinable()) thread_.join();
  for (const auto& [pid, fd] : fds_) close(fd);
  if (epoll_ >= 0) close(epoll_);
  if (stop_ >= 0) close(stop_);
}

bool ClientWatch::Watch(pid_t pid) {
  if (epoll_ < 0 || stop_ < 0 || pid <= 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (fds_.count(pid) != 0) return true;
  int fd = PidfdOpen(pid);
  if (fd < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = static_cast<uint64_t>(pid);
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    close(fd);
    return false;
  }
  fds_[pid] = fd;
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  return true;
}

void ClientWatch::Unwatch(pid_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = fds_.find(pid);
  if (it == fds_.end()) return;
  close(it->second);  // closing takes it out of the epoll set
  fds_.erase(it);
}

void ClientWatch::Loop() {
  epoll_event events[16];
  for (;;) {
    int n = epoll_wait(epoll_, events, 16, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    std::vector<pid_t> gone;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == UINT64_MAX) return;
        pid_t pid = static_cast<pid_t>(events[i].data.u64);
        auto it = fds_.find(pid);
        if (it == fds_.end()) continue;  // unwatched meanwhile
        close(it->second);
        fds_.erase(it);
        gone.push_back(pid);
      }
    }
    for (pid_t pid : gone) on_gone_(pid);
  }
}

}  // namespace algo_service
