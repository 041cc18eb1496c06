/*
 * Lets a test send messages and connect sockets from a second process, so that the receiving side
 * sees that process as its peer. Requests cross seqpacket socket pairs: a control socket, served
 * by the child's main loop, opens channels and claims names, and each channel has a thread of its
 * own in the child. A test thread takes an idle channel, makes one request and reply on it and
 * gives it back, so a send that blocks does not hold up the others. SendMsgAsPeer and
 * ConnectAsPeer go through the speaker that SpeakAs made current, or call the system directly when
 * there is none.
 */
#include "support/raw_speaker.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace testing_support {
namespace {

// Numbered from 1, so a zeroed Request matches no operation.
enum Op : int32_t { kNewChannel = 1, kOwn, kSend, kConnect };

// The first packet of a request; a send's bytes and descriptors follow in a second one (so
// that the target and 253 descriptors never share one packet, past SCM_MAX_FD).
struct Request {
  int32_t op;
  int32_t flags;
  uint32_t size;  // of the bytes sent (kSend) or of the address (kOwn, kConnect)
  int32_t creds;  // kSend: attach our credentials
};
struct Reply {
  int64_t result;
  // The speaker's errno after the call; it has a meaning only when result is negative.
  int32_t error;
};

constexpr size_t kMaxFds = 253;
// 4 MiB: the test's side refuses more before sending, and the speaker sizes its buffer by it.
constexpr size_t kMaxBytes = 4u << 20;

// EINTR means that nothing was sent, so trying again cannot send a packet twice.
ssize_t RetrySendMsg(int fd, const msghdr* msg, int flags) {
  ssize_t n;
  do {
    n = sendmsg(fd, msg, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t RetryRecvMsg(int fd, msghdr* msg, int flags) {
  ssize_t n;
  do {
    n = recvmsg(fd, msg, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

// One packet of `data` with `fds`; false when it did not go whole.
bool SendPacket(int fd, const void* data, size_t size, const int* fds, size_t fd_count) {
  iovec iov = {const_cast<void*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd_count > 0) {
    msg.msg_control = control;
    // Must be set before CMSG_FIRSTHDR, which gives null when the length has no room for a header.
    // CMSG_SPACE counts the trailing padding and CMSG_LEN does not: for one descriptor on a 64-bit
    // system, 24 and 20 bytes.
    msg.msg_controllen = CMSG_SPACE(fd_count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fd_count * sizeof(int));
    memcpy(CMSG_DATA(c), fds, fd_count * sizeof(int));
  }
  return RetrySendMsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// One packet into `data` (at most `capacity`), its descriptors into *fds (which the caller
// then owns); the size read, 0 at the end, -1 on failure.
ssize_t ReceivePacket(int fd, void* data, size_t capacity, std::vector<int>* fds) {
  iovec iov = {data, capacity};
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  // The received descriptors are close-on-exec from the start, with no gap in which another
  // thread's exec could inherit them.
  const ssize_t n = RetryRecvMsg(fd, &msg, MSG_CMSG_CLOEXEC);
  for (cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr;
       c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // On a 64-bit system a cmsg_len of 24 less the 16-byte header leaves 8 bytes, so two
    // descriptors.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received;
      memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(received));
      fds->push_back(received);
    }
  }
  return n;
}

void CloseAll(const std::vector<int>& fds) {
  for (int fd : fds) close(fd);
}

// One for the whole process, not per thread: while it is set, the sends of every test thread go
// through it.
std::atomic<RawSpeaker*> g_current{nullptr};

// ---- the speaker's side ----

bool Answer(int channel, long result, int error) {
  Reply reply{result, error};
  return SendPacket(channel, &reply, sizeof(reply), nullptr, 0);
}

// Serves one channel until the test closes it.
void ServeChannel(int channel) {
  // Allocated once for the life of the channel; the extra byte is for the one that precedes each
  // send's bytes.
  std::vector<uint8_t> bytes(kMaxBytes + 1);
  for (;;) {
    Request request{};
    std::vector<int> target;
    uint8_t head[sizeof(Request) + sizeof(sockaddr_un)];
    const ssize_t n = ReceivePacket(channel, head, sizeof(head), &target);
    // Each request brings exactly one descriptor, the socket to act on. A closed channel reads as
    // 0 bytes and ends the loop here too.
    if (n < static_cast<ssize_t>(sizeof(Request)) || target.size() != 1) {
      CloseAll(target);
      break;
    }
    memcpy(&request, head, sizeof(request));
    long result = -1;
    int error = 0;
    // The declared size must match what arrived, so that connect reads only address bytes that
    // were received.
    if (request.op == kConnect && request.size <= sizeof(sockaddr_un) &&
        static_cast<size_t>(n) == sizeof(Request) + request.size) {
      do {
        result = connect(target[0], reinterpret_cast<const sockaddr*>(head + sizeof(Request)),
                         static_cast<socklen_t>(request.size));
      } while (result < 0 && errno == EINTR);
      error = errno;
    } else if (request.op == kSend && request.size <= kMaxBytes) {
      std::vector<int> fds;
      // One byte ahead of the bytes, so that an empty send is not taken for the end.
      const ssize_t got = ReceivePacket(channel, bytes.data(), request.size + 1, &fds);
      if (got != static_cast<ssize_t>(request.size) + 1) {
        // Without the whole second packet, requests and payloads could no longer be told apart, so
        // the channel is dropped; the test's side sees it close instead of a reply.
        CloseAll(fds);
        CloseAll(target);
        break;
      }
      iovec iov = {bytes.data() + 1, request.size};
      alignas(
          cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int)) + CMSG_SPACE(sizeof(ucred))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      size_t used = 0;
      if (!fds.empty()) {
        cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
        used += CMSG_SPACE(fds.size() * sizeof(int));
      }
      if (request.creds != 0) {
        // CMSG_SPACE rounds up to the header's alignment, so the second header can start right
        // after the first one's space.
        cmsghdr* c = reinterpret_cast<cmsghdr*>(control + used);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(ucred));
        // The kernel checks these against the sending process unless it is privileged, so they
        // have to be the speaker's own and not values passed on from the test.
        ucred mine = {getpid(), getuid(), getgid()};
        memcpy(CMSG_DATA(c), &mine, sizeof(mine));
        used += CMSG_SPACE(sizeof(ucred));
      }
      msg.msg_controllen = used;
      if (used == 0) msg.msg_control = nullptr;
      result = RetrySendMsg(target[0], &msg, request.flags | MSG_NOSIGNAL);
      // Read before the descriptors are closed, as close may change errno.
      error = errno;
      CloseAll(fds);
    } else {
      error = EINVAL;
    }
    CloseAll(target);
    if (!Answer(channel, result, error)) break;
  }
  close(channel);
}

// A listener on an owned name: what connects is accepted and closed.
void AcceptAndClose(int listener) {
  for (;;) {
    // The listener is non-blocking, so once its queue is empty accept4 fails and the loop ends;
    // the flags given here apply only to the accepted socket.
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    close(fd);
  }
}

}  // namespace

// fd 3: the control socket. Ends when the test closes it.
TEST_CHILD(RawSpeaker) {
  signal(SIGPIPE, SIG_IGN);
  const int control = 3;
  // Entry 0 stays the control socket; the listeners follow it and are never removed, so an owned
  // name is held until the process ends.
  std::vector<pollfd> watched = {{control, POLLIN, 0}};
  for (;;) {
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    for (size_t i = 1; i < watched.size(); ++i) {
      if (watched[i].revents != 0) AcceptAndClose(watched[i].fd);
    }
    if (watched[0].revents == 0) continue;
    uint8_t head[sizeof(Request) + sizeof(sockaddr_un)];
    std::vector<int> fds;
    const ssize_t n = ReceivePacket(control, head, sizeof(head), &fds);
    // The test is done: the channels' threads go with the process.
    if (n <= 0) _exit(0);
    Request request{};
    if (static_cast<size_t>(n) < sizeof(request)) _exit(1);
    memcpy(&request, head, sizeof(request));
    if (request.op == kNewChannel && fds.size() == 1) {
      // The thread takes over the descriptor. No answer is sent: the test may write its first
      // request at once, as it waits in the socket until the thread reads it.
      std::thread(ServeChannel, fds[0]).detach();
      continue;
    }
    CloseAll(fds);
    long result = -1;
    int error = EINVAL;
    if (request.op == kOwn && request.size <= sizeof(sockaddr_un) &&
        static_cast<size_t>(n) == sizeof(Request) + request.size) {
      const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      result = listener >= 0 &&
                       bind(listener, reinterpret_cast<const sockaddr*>(head + sizeof(Request)),
                            static_cast<socklen_t>(request.size)) == 0 &&
                       listen(listener, SOMAXCONN) == 0
                   ? 0
                   : -1;
      error = errno;
      if (result == 0) {
        // Polled from the next round on, so that connections to the name are taken and closed.
        watched.push_back({listener, POLLIN, 0});
      } else if (listener >= 0) {
        close(listener);
      }
    }
    if (!Answer(control, result, error)) _exit(1);
  }
}

RawSpeaker::RawSpeaker() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
  process_ = ChildProcess::Spawn("RawSpeaker", {}, {pair[1]});
  // Only the speaker may hold this end: with a copy open here, a read on control_ would wait
  // forever after the speaker died instead of seeing the end.
  close(pair[1]);
  control_ = pair[0];
}

RawSpeaker::~RawSpeaker() {
  for (int channel : all_) close(channel);
  if (control_ >= 0) close(control_);
  // Gone with its control socket; a speaker blocked in a send for a test that failed is
  // ended.
  process_.Kill(SIGKILL);
  process_.Wait();
}

// Hands out the channel given back last, or opens a new one when none is idle, so there are as
// many channels as calls ever ran at once. Returns -1 when none can be made.
int RawSpeaker::TakeChannel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!idle_.empty()) {
    const int channel = idle_.back();
    idle_.pop_back();
    return channel;
  }
  int pair[2];
  if (control_ < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  // A seqpacket message has to fit the send buffer whole, so this asks for room for the largest
  // payload and some overhead: 4194304 + 4096 = 4198400 bytes.
  const int size = static_cast<int>(kMaxBytes + 4096);
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  Request request{kNewChannel, 0, 0, 0};
  const bool sent = SendPacket(control_, &request, sizeof(request), &pair[1], 1);
  // The packet in flight keeps its own reference to this end. Closing ours lets a read on pair[0]
  // see the end when the speaker drops the channel.
  close(pair[1]);
  if (!sent) {
    close(pair[0]);
    return -1;
  }
  all_.push_back(pair[0]);
  return pair[0];
}

void RawSpeaker::GiveBack(int channel) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(channel);
}

// Needs the channel to itself, since replies carry no id and are matched by order alone. False
// means the exchange broke down; a system call that failed in the speaker still returns true, with
// *result at -1 and its errno in *error. mu_ is not held here, so calls on other channels go on.
bool RawSpeaker::Call(int channel, int op, int target, int flags, bool creds, const void* data,
                      size_t size, const std::vector<int>& fds, long* result, int* error) {
  std::vector<uint8_t> head(sizeof(Request));
  Request request{op, flags, static_cast<uint32_t>(size), creds ? 1 : 0};
  memcpy(head.data(), &request, sizeof(request));
  if (op == kConnect) {
    head.insert(head.end(), static_cast<const uint8_t*>(data),
                static_cast<const uint8_t*>(data) + size);
  }
  // The speaker receives a duplicate of target that shares its open socket, so a connect made
  // there connects the caller's socket as well.
  if (!SendPacket(channel, head.data(), head.size(), &target, 1)) return false;
  if (op == kSend) {
    // The payload starts at offset 1: 5 bytes travel as 6, and an empty send as 1.
    std::vector<uint8_t> bytes(size + 1, 0);
    if (size > 0) memcpy(bytes.data() + 1, data, size);
    if (!SendPacket(channel, bytes.data(), bytes.size(), fds.data(), fds.size())) return false;
  }
  Reply reply{};
  std::vector<int> none;
  const ssize_t n = ReceivePacket(channel, &reply, sizeof(reply), &none);
  CloseAll(none);
  if (n != static_cast<ssize_t>(sizeof(reply))) return false;
  *result = static_cast<long>(reply.result);
  *error = reply.error;
  return true;
}

// Joins the message's parts into one buffer and reduces its control data to the descriptors and
// whether credentials were present; other control messages are not passed on. Returns and sets
// errno as sendmsg does.
ssize_t RawSpeaker::SendMsg(int fd, const msghdr* msg, int flags) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) {
    const auto* base = static_cast<const uint8_t*>(msg->msg_iov[i].iov_base);
    bytes.insert(bytes.end(), base, base + msg->msg_iov[i].iov_len);
  }
  std::vector<int> fds;
  bool creds = false;
  if (msg->msg_controllen > 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(msg), c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      // Only their presence counts; the values given are replaced by the speaker's own.
      if (c->cmsg_type == SCM_CREDENTIALS) creds = true;
      if (c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int passed;
        memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(passed));
        fds.push_back(passed);
      }
    }
  }
  // Checked before a channel is taken: more than kMaxFds descriptors would overrun the control
  // buffer in SendPacket.
  if (bytes.size() > kMaxBytes || fds.size() > kMaxFds) {
    errno = EMSGSIZE;
    return -1;
  }
  const int channel = TakeChannel();
  if (channel < 0) {
    // A speaker that cannot be reached looks to the caller like a lost peer.
    errno = ECONNRESET;
    return -1;
  }
  long result = -1;
  int error = 0;
  const bool called =
      Call(channel, kSend, fd, flags, creds, bytes.data(), bytes.size(), fds, &result, &error);
  GiveBack(channel);
  if (!called) {
    errno = ECONNRESET;
    return -1;
  }
  // Set after the channel is given back, so that nothing in between replaces the speaker's errno.
  errno = error;
  return static_cast<ssize_t>(result);
}

int RawSpeaker::Connect(int fd, const sockaddr* address, socklen_t length) {
  const int channel = TakeChannel();
  if (channel < 0) {
    errno = ECONNRESET;
    return -1;
  }
  long result = -1;
  int error = 0;
  const bool called = Call(channel, kConnect, fd, 0, false, address, length, {}, &result, &error);
  GiveBack(channel);
  if (!called) {
    errno = ECONNRESET;
    return -1;
  }
  errno = error;
  return static_cast<int>(result);
}

// Copies length bytes out of address, so length must not exceed sizeof(sockaddr_un). False covers
// both a name that could not be bound and a speaker that did not answer.
bool RawSpeaker::Own(const sockaddr_un& address, socklen_t length) {
  std::vector<uint8_t> head(sizeof(Request) + length);
  Request request{kOwn, 0, static_cast<uint32_t>(length), 0};
  memcpy(head.data(), &request, sizeof(request));
  memcpy(head.data() + sizeof(request), &address, length);
  // Held from request to reply: the control socket is shared, and another thread's Own could
  // otherwise read this answer.
  std::lock_guard<std::mutex> lock(mu_);
  if (control_ < 0 || !SendPacket(control_, head.data(), head.size(), nullptr, 0)) return false;
  Reply reply{};
  std::vector<int> none;
  const ssize_t n = ReceivePacket(control_, &reply, sizeof(reply), &none);
  CloseAll(none);
  return n == static_cast<ssize_t>(sizeof(reply)) && reply.result == 0;
}

RawSpeaker* CurrentSpeaker() { return g_current.load(); }

// Remembers the speaker it replaces, so scopes can nest; they must end in reverse order for the
// right one to come back. The speaker has to outlive the scope.
SpeakAs::SpeakAs(RawSpeaker& speaker) : previous_(g_current.exchange(&speaker)) {}
SpeakAs::~SpeakAs() { g_current.store(previous_); }

ssize_t SendMsgAsPeer(int fd, const msghdr* msg, int flags) {
  if (RawSpeaker* speaker = CurrentSpeaker()) return speaker->SendMsg(fd, msg, flags);
  return sendmsg(fd, msg, flags);
}

ssize_t SendAsPeer(int fd, const void* data, size_t size, int flags) {
  iovec iov = {const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  return SendMsgAsPeer(fd, &msg, flags);
}

int ConnectAsPeer(int fd, const sockaddr* address, socklen_t length) {
  if (RawSpeaker* speaker = CurrentSpeaker()) return speaker->Connect(fd, address, length);
  return connect(fd, address, length);
}

}  // namespace testing_support
