/*
 * Wraps one epoll instance. The caller's id is stored in the kernel with each descriptor and
 * handed back by Wait, so no table is kept here. Readability is one-shot: after a report the entry
 * stays silent until rearmed, which keeps a second thread from being woken for the same channel.
 */
#include "transport/poller.h"

#include <errno.h>
#include <sys/epoll.h>

#include "transport/listener.h"

namespace binder_host {
namespace {

void Control(int epoll, int op, int fd, uint32_t events, uint64_t id) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  epoll_ctl(epoll, op, fd, &event);
}

}  // namespace

Poller::Poller() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {}

void Poller::ArmReadable(const Channel& channel, uint64_t id) {
  Control(epoll_.get(), EPOLL_CTL_ADD, channel.poll_handle(), EPOLLIN | EPOLLONESHOT, id);
}

void Poller::Rearm(const Channel& channel, uint64_t id) {
  // MOD, because a fired one-shot entry is disabled but still registered; ADD would fail with
  // EEXIST.
  Control(epoll_.get(), EPOLL_CTL_MOD, channel.poll_handle(), EPOLLIN | EPOLLONESHOT, id);
}

void Poller::WatchHangup(const Channel& channel, uint64_t id) {
  // Without EPOLLONESHOT this is level-triggered, so a hang-up repeats on each Wait until Remove.
  Control(epoll_.get(), EPOLL_CTL_ADD, channel.poll_handle(), EPOLLRDHUP, id);
}

void Poller::ArmListener(const Listener& listener, uint64_t id) {
  Control(epoll_.get(), EPOLL_CTL_ADD, listener.poll_handle(), EPOLLIN | EPOLLONESHOT, id);
}

void Poller::RearmListener(const Listener& listener, uint64_t id) {
  Control(epoll_.get(), EPOLL_CTL_MOD, listener.poll_handle(), EPOLLIN | EPOLLONESHOT, id);
}

void Poller::Remove(const Channel& channel) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, channel.poll_handle(), nullptr);
}

int Poller::Wait(uint64_t* ids, int max, int timeout_ms) {
  constexpr int kMaxEvents = 16;
  epoll_event events[kMaxEvents];
  // With max 64 at most 16 ids return; the others stay ready for the next Wait.
  int n = epoll_wait(epoll_.get(), events, max < kMaxEvents ? max : kMaxEvents, timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  // epoll_event is packed on x86-64: copy each id out rather than refer to it.
  for (int i = 0; i < n; ++i) ids[i] = events[i].data.u64;
  return n;
}

}  // namespace binder_host
