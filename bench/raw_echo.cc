#include "raw_echo.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench_process.h"

namespace bench {
namespace {

// Room for more descriptors than either side sends, so an unexpected count is seen, not cut.
constexpr int kControlFds = 16;

struct Control {
  alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(int) * kControlFds)];
};

ssize_t SendWithFds(int fd, const void* data, size_t size, const int* fds, int fd_count) {
  iovec iov = {const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  Control control;
  if (fd_count > 0) {
    msg.msg_control = control.bytes;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fd_count);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
    memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * fd_count);
  }
  ssize_t n;
  do {
    n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Receives one packet into buf; closes every descriptor that came with it and counts them in
// *fd_count. -1 on error or a truncated packet, 0 when the peer closed.
ssize_t ReceiveClosingFds(int fd, void* buf, size_t size, int* fd_count) {
  iovec iov = {buf, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  Control control;
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof(control.bytes);
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  *fd_count = 0;
  if (n < 0) return -1;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    int count = static_cast<int>((cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < count; ++i) {
      int received;
      memcpy(&received, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
      close(received);
    }
    *fd_count += count;
  }
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return -1;
  return n;
}

// Sends head + body in packets of at most kRawPacketBytes of body.
bool SendBody(int fd, const uint8_t* body, uint32_t size) {
  RawBodyHead head = {kRawBodyMagic, size};
  size_t first = std::min<size_t>(size, kRawPacketBytes);
  iovec iov[2] = {{&head, sizeof(head)}, {const_cast<uint8_t*>(body), first}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  if (sendmsg(fd, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(head) + first)) return false;
  for (size_t sent = first; sent < size;) {
    size_t part = std::min<size_t>(size - sent, kRawPacketBytes);
    if (send(fd, body + sent, part, MSG_NOSIGNAL) != static_cast<ssize_t>(part)) return false;
    sent += part;
  }
  return true;
}

// The rest of a body whose first packet (`got` bytes, head included) sits at packet; the
// whole body lands at body. Its size, or -1 on a protocol error.
ssize_t ReceiveBodyRest(int fd, const uint8_t* packet, size_t got, uint8_t* body) {
  RawBodyHead head;
  memcpy(&head, packet, sizeof(head));
  size_t first = got - sizeof(head);
  if (head.magic != kRawBodyMagic || head.size > kRawMaxBody ||
      first != std::min<size_t>(head.size, kRawPacketBytes)) {
    return -1;
  }
  if (body != packet + sizeof(head)) memmove(body, packet + sizeof(head), first);
  for (size_t have = first; have < head.size;) {
    size_t part = std::min<size_t>(head.size - have, kRawPacketBytes);
    if (recv(fd, body + have, part, 0) != static_cast<ssize_t>(part)) return -1;
    have += part;
  }
  return head.size;
}

// Each serving thread's request buffer: room for the largest body and its head.
uint8_t* RequestBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[sizeof(RawBodyHead) + kRawMaxBody]);
  return buffer.get();
}

enum class Served { kOne, kPeerClosed, kError };

Served ServeOne(int fd, const int* reply_fds) {
  uint8_t* request = RequestBuffer();
  int fd_count = 0;
  ssize_t n = ReceiveClosingFds(fd, request, sizeof(RawBodyHead) + kRawPacketBytes, &fd_count);
  if (n == 0) return Served::kPeerClosed;
  if (n != static_cast<ssize_t>(kRawRequestBytes) &&
      n >= static_cast<ssize_t>(sizeof(RawBodyHead)) && fd_count == 0) {
    uint8_t* body = request + sizeof(RawBodyHead);
    ssize_t size = ReceiveBodyRest(fd, request, static_cast<size_t>(n), body);
    if (size < 0 || !SendBody(fd, body, static_cast<uint32_t>(size))) return Served::kError;
    return Served::kOne;
  }
  if (n != static_cast<ssize_t>(kRawRequestBytes) || (fd_count != 0 && fd_count != kRawFds)) {
    return Served::kError;
  }
  // The answer echoes the head of the request, so the client can tell it is its own.
  if (SendWithFds(fd, request, kRawReplyBytes, reply_fds, fd_count > 0 ? kRawFds : 0) !=
      static_cast<ssize_t>(kRawReplyBytes)) {
    return Served::kError;
  }
  return Served::kOne;
}

}  // namespace

bool ServeRawEcho(int fd, const int* reply_fds) {
  for (;;) {
    Served served = ServeOne(fd, reply_fds);
    if (served != Served::kOne) return served == Served::kPeerClosed;
  }
}

bool ServeRawEchoPool(const int* fds, int count, int threads, const int* reply_fds) {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return false;
  for (int i = 0; i < count; ++i) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.fd = fds[i];
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &event) != 0) return false;
  }
  std::atomic<int> open{count};
  std::atomic<bool> ok{true};
  // A closed peer's socket is dropped from the set; the last one wakes the other threads.
  int wake = eventfd(0, EFD_CLOEXEC);
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.fd = wake;
  epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &wake_event);
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (;;) {
        epoll_event event{};
        int n = epoll_wait(epoll, &event, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || event.data.fd == wake) return;
        int fd = event.data.fd;
        Served served = ServeOne(fd, reply_fds);
        if (served == Served::kOne) {
          epoll_event rearm{};
          rearm.events = EPOLLIN | EPOLLONESHOT;
          rearm.data.fd = fd;
          epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &rearm);
          continue;
        }
        if (served == Served::kError) ok = false;
        epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        if (open.fetch_sub(1) == 1) {
          uint64_t one = 1;
          if (write(wake, &one, sizeof(one)) != sizeof(one)) ok = false;
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  close(wake);
  close(epoll);
  return ok;
}

RawEchoClient::RawEchoClient(int fd, const int* request_fds)
    : fd_(fd),
      request_fds_(request_fds),
      body_(new uint8_t[kRawMaxBody]),
      echo_(new uint8_t[sizeof(RawBodyHead) + kRawMaxBody]) {
  memset(body_.get(), 0x5a, kRawMaxBody);
}

RawEchoClient::~RawEchoClient() { close(fd_); }

bool RawEchoClient::RoundTrip(bool with_fds) {
  uint8_t request[kRawRequestBytes];
  memset(request, 0x5a, sizeof(request));
  if (SendWithFds(fd_, request, sizeof(request), request_fds_, with_fds ? kRawFds : 0) !=
      static_cast<ssize_t>(sizeof(request))) {
    return false;
  }
  uint8_t reply[256];
  int fd_count = 0;
  ssize_t n = ReceiveClosingFds(fd_, reply, sizeof(reply), &fd_count);
  return n == static_cast<ssize_t>(kRawReplyBytes) && fd_count == (with_fds ? kRawFds : 0) &&
         memcmp(reply, request, kRawReplyBytes) == 0;
}

}  // namespace bench

// The raw server: argv[1] sockets at fds 3, 4, ..., one blocking thread each, or with argv[2]
// "pool" the same number of threads sharing one epoll set. Exits when every client has closed
// its end: 0 when all went well and nothing it received is still open.
BENCH_CHILD(RawEcho) {
  int sockets = argc > 1 ? atoi(argv[1]) : 0;
  bool pool = argc > 2 && strcmp(argv[2], "pool") == 0;
  int reply_fds[bench::kRawFds];
  for (int& fd : reply_fds) {
    fd = bench::MakeBenchMemfd("raw-reply");
    if (fd < 0) return 1;
  }
  std::atomic<bool> ok{true};
  if (pool) {
    std::vector<int> fds;
    fds.reserve(static_cast<size_t>(sockets));
    for (int i = 0; i < sockets; ++i) fds.push_back(3 + i);
    ok = bench::ServeRawEchoPool(fds.data(), sockets, sockets, reply_fds);
    for (int fd : fds) close(fd);
  } else {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(sockets));
    for (int i = 0; i < sockets; ++i) {
      threads.emplace_back([&, i] {
        if (!bench::ServeRawEcho(3 + i, reply_fds)) ok = false;
        close(3 + i);
      });
    }
    for (auto& t : threads) t.join();
  }
  int leaked = bench::CountBenchMemfds() - bench::kRawFds;
  if (leaked != 0) fprintf(stderr, "raw server: %d received descriptors still open\n", leaked);
  return ok && leaked == 0 ? 0 : 2;
}

namespace bench {

bool RawEchoClient::BodyRoundTrip(size_t size) {
  if (size > kRawMaxBody || !SendBody(fd_, body_.get(), static_cast<uint32_t>(size))) return false;
  ssize_t n;
  do {
    n = recv(fd_, echo_.get(), sizeof(RawBodyHead) + kRawPacketBytes, 0);
  } while (n < 0 && errno == EINTR);
  if (n < static_cast<ssize_t>(sizeof(RawBodyHead))) return false;
  uint8_t* echoed = echo_.get() + sizeof(RawBodyHead);
  ssize_t got = ReceiveBodyRest(fd_, echo_.get(), static_cast<size_t>(n), echoed);
  // The ends only: comparing every byte would add a pass over the body to the figure.
  return got == static_cast<ssize_t>(size) &&
         (size == 0 || (echoed[0] == body_[0] && echoed[size - 1] == body_[size - 1]));
}

}  // namespace bench
