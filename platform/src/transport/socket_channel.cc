#include "transport/socket_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "base/result.h"
#include "transport/control_message.h"
#include "transport/spin_policy.h"

namespace binder_host {
// A body of any size that can travel is received into a block the thread's cache keeps.
static_assert(kMaxMessageBody <= ByteBufferCachePolicy::kMaxLargeBytes, "large bodies are cached");

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Per-thread packet buffer: a received packet lands here first, then moves into the message.
uint8_t* PacketBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kMaxPacketBody]);
  return buffer.get();
}

binder_status_t SendPacket(int fd, msghdr* msg) {
  // MSG_NOSIGNAL: a peer that closed must give EPIPE here, not kill us with SIGPIPE.
  ssize_t rc = RetryOnEintr([&] { return sendmsg(fd, msg, MSG_NOSIGNAL); });
  // ETOOMANYREFS: the user has as many descriptors in flight as its open-file limit allows
  // (the kernel's cap for unprivileged users). They drain as receivers read: wait a little,
  // then give up with nothing sent; the connection stays good.
  for (int wait_ms = 1; rc < 0 && errno == ETOOMANYREFS && wait_ms <= 128; wait_ms *= 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    rc = RetryOnEintr([&] { return sendmsg(fd, msg, MSG_NOSIGNAL); });
  }
  if (rc < 0 && errno == ETOOMANYREFS) return STATUS_NO_MEMORY;
  // EBADF with descriptors attached: one of them is not open (a moved or borrowed one the
  // caller closed); the kernel checks them all before anything is queued, so nothing went
  // and the connection is good.
  if (rc < 0 && errno == EBADF && msg->msg_controllen > 0) return STATUS_BAD_VALUE;
  // EAGAIN on a blocking send: the peer let its queue stay full past our send bound.
  if (rc < 0) return errno == EAGAIN ? STATUS_TIMED_OUT : StatusFromErrno(errno);
  return STATUS_OK;
}

}  // namespace

SocketChannel::SocketChannel(UniqueFd socket) : socket_(std::move(socket)) {
  int on = 1;
  setsockopt(socket_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
}

void SocketChannel::Shutdown() { ::shutdown(socket_.get(), SHUT_RDWR); }

binder_status_t SocketChannel::WaitReadable(int timeout_ms) {
  pollfd pfd = {socket_.get(), POLLIN, 0};
  int ready = RetryOnEintr([&] { return poll(&pfd, 1, timeout_ms); });
  if (ready == 0) return STATUS_TIMED_OUT;
  if (ready < 0) return StatusFromErrno(errno);
  return STATUS_OK;
}

bool SocketChannel::WaitHangup(int timeout_ms) {
  pollfd pfd = {socket_.get(), POLLRDHUP, 0};
  int ready = RetryOnEintr([&] { return poll(&pfd, 1, timeout_ms); });
  return ready > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

binder_status_t SocketChannel::Send(WireHeader header, const iovec* body, int body_count,
                                    const int* fds, size_t fd_count, bool with_credentials) {
  if (fd_count > kMaxFdsPerMessage || header.body_size > kMaxMessageBody) {
    return STATUS_FAILED_TRANSACTION;
  }
  header.magic = kWireMagic;
  header.fd_count = static_cast<uint32_t>(fd_count);

  alignas(struct cmsghdr) uint8_t control[kControlBytes];
  const size_t control_len = WriteSendControl(control, fds, fd_count, with_credentials);

  // Gather the first packet: the header and up to kMaxPacketBody of body.
  constexpr int kMaxIov = 16;
  iovec iov[kMaxIov];
  int iov_count = 0;
  iov[iov_count++] = {&header, sizeof(header)};
  int part = 0;
  size_t part_offset = 0;
  auto fill = [&](size_t budget) {
    while (budget > 0 && part < body_count && iov_count < kMaxIov) {
      size_t left = body[part].iov_len - part_offset;
      size_t take = std::min(left, budget);
      if (take > 0) {
        iov[iov_count++] = {static_cast<uint8_t*>(body[part].iov_base) + part_offset, take};
      }
      budget -= take;
      part_offset += take;
      if (part_offset == body[part].iov_len) {
        ++part;
        part_offset = 0;
      }
    }
  };

  MutexLock lock(write_mu_);
  size_t sent = 0;
  size_t budget = std::min<size_t>(header.body_size, kMaxPacketBody);
  fill(budget);
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(iov_count);
  msg.msg_control = control_len > 0 ? control : nullptr;
  msg.msg_controllen = control_len;
  binder_status_t status = SendPacket(socket_.get(), &msg);
  if (status != STATUS_OK) return status;
  sent += budget;
  while (sent < header.body_size) {
    iov_count = 0;
    budget = std::min<size_t>(header.body_size - sent, kMaxPacketBody);
    fill(budget);
    msghdr more{};
    more.msg_iov = iov;
    more.msg_iovlen = static_cast<size_t>(iov_count);
    // A failure part-way through a message leaves the stream unusable: the caller treats any
    // failure of Send as the end of the connection.
    status = SendPacket(socket_.get(), &more);
    if (status != STATUS_OK) return status;
    sent += budget;
  }
  return STATUS_OK;
}

binder_status_t SocketChannel::TrySend(WireHeader header, const iovec* body, int body_count) {
  if (header.body_size > kMaxPacketBody || body_count > 4) return STATUS_WOULD_BLOCK;
  header.magic = kWireMagic;
  header.fd_count = 0;
  iovec iov[5];
  iov[0] = {&header, sizeof(header)};
  for (int i = 0; i < body_count; ++i) iov[i + 1] = body[i];
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(body_count) + 1;
  if (!write_mu_.TryLock()) return STATUS_WOULD_BLOCK;
  ssize_t rc =
      RetryOnEintr([&] { return sendmsg(socket_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT); });
  int err = errno;
  write_mu_.Unlock();
  if (rc >= 0) return STATUS_OK;
  return err == EAGAIN ? STATUS_WOULD_BLOCK : StatusFromErrno(err);
}

binder_status_t SocketChannel::Receive(ReceivedMessage* message) {
  return Assemble(message, /*wait=*/true);
}

binder_status_t SocketChannel::ReceiveAvailable(ReceivedMessage* message) {
  return Assemble(message, /*wait=*/false);
}

void SocketChannel::BoundSends(int timeout_ms) {
  timeval tv = {timeout_ms / 1000, static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
  setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void SocketChannel::DropPartial() {
  partial_.body.Clear();
  partial_.fds.clear();  // closes what the failed message brought
  partial_have_ = 0;
  partial_started_ = false;
  partial_truncated_ = false;
  incomplete_since_ms_.store(0, std::memory_order_relaxed);
}

binder_status_t SocketChannel::Assemble(ReceivedMessage* message, bool wait) {
  MutexLock lock(read_mu_);
  if (!partial_started_) {
    binder_status_t status = wait ? AwaitFirstPacket() : ReadFirstPacket(/*wait=*/false);
    if (status != STATUS_OK) {
      if (status != STATUS_WOULD_BLOCK) DropPartial();
      return status;
    }
  }
  const int64_t deadline =
      incomplete_since_ms_.load(std::memory_order_relaxed) + kMessageDeadlineMs;
  while (partial_have_ < partial_.header.body_size) {
    binder_status_t status = ReadContinuation();
    if (status == STATUS_WOULD_BLOCK) {
      if (!wait) return status;
      int left = static_cast<int>(deadline - SteadyMs());
      status = left > 0 ? WaitReadable(left) : STATUS_TIMED_OUT;
      if (status == STATUS_OK) continue;
    }
    if (status != STATUS_OK) {
      DropPartial();
      return status;
    }
  }
  bool truncated = partial_truncated_;
  *message = std::move(partial_);
  partial_ = ReceivedMessage();
  DropPartial();
  return truncated ? STATUS_NO_MEMORY : STATUS_OK;
}

binder_status_t SocketChannel::AwaitFirstPacket() {
  if (SpinModeSetting() == SpinMode::kOff) return ReadFirstPacket(/*wait=*/true);
  const int64_t start = SpinClockNs();
  // No share of the CPUs now (one CPU, full CPUs): block as if there were no poll at all;
  // the estimate waits for the next wait that may poll.
  const double share = SpinShareNow(start);
  if (share <= 0) return ReadFirstPacket(/*wait=*/true);
  const int64_t window = turnaround_.WindowNs(SpinCapNs(TurnaroundEstimate::kMaxWindowNs, share));
  binder_status_t status = STATUS_WOULD_BLOCK;
  if (window > 0) {
    // The same read as the blocking one, so a hang-up, a malformed packet or lost descriptors
    // end the poll exactly as they end a blocking read.
    const int64_t until = start + window;
    do {
      status = ReadFirstPacket(/*wait=*/false);
    } while (status == STATUS_WOULD_BLOCK && SpinClockNs() < until);
  }
  if (status == STATUS_WOULD_BLOCK) status = ReadFirstPacket(/*wait=*/true);
  turnaround_.Note(SpinClockNs() - start);
  return status;
}

binder_status_t SocketChannel::ReadFirstPacket(bool wait) {
  ReceivedMessage& message = partial_;
  message.body.Clear();
  message.fds.clear();
  message.has_credentials = false;

  uint8_t* packet = PacketBuffer();
  iovec iov[2] = {{&message.header, sizeof(WireHeader)}, {packet, kMaxPacketBody}};
  PacketControl control;
  size_t got = 0;
  binder_status_t status = ReceivePacketWithControl(socket_.get(), iov, 2, wait, &control, &got);
  if (status != STATUS_OK) return status;
  message.fds = std::move(control.fds);
  message.has_credentials = control.has_credentials;
  message.pid = control.pid;
  message.uid = control.uid;
  // MSG_CTRUNC: our control buffer holds every descriptor and credential a message may carry,
  // so the kernel dropped descriptors because we are at our own descriptor limit. The message
  // is still whole: read it, close what did come, and let the caller fail it toward its sender.
  const bool truncated = control.truncated;
  const WireHeader& header = message.header;
  if (got < sizeof(WireHeader) || header.magic != kWireMagic) return STATUS_BAD_VALUE;
  if (header.body_size > kMaxMessageBody || header.fd_count > kMaxFdsPerMessage ||
      (!truncated && header.fd_count != message.fds.size()) ||
      header.parcel_fd_count > header.fd_count || header.data_size > header.body_size) {
    return STATUS_BAD_VALUE;
  }
  size_t first = got - sizeof(WireHeader);
  if (first > header.body_size || (first < header.body_size && first != kMaxPacketBody)) {
    return STATUS_BAD_VALUE;
  }
  if (truncated) message.fds.clear();
  // Not zeroed: every byte is written before anyone reads the body. Out of memory here, the
  // rest of the message cannot be read past: the connection is as good as gone (not
  // STATUS_NO_MEMORY, which says a whole message came without its descriptors).
  // A large body goes straight into a block the thread keeps from its last large call, if
  // it has one, instead of growing (and copying) packet by packet.
  if (header.body_size > first) static_cast<void>(message.body.ReserveFromCache(header.body_size));
  if (!message.body.ResizeUninitialized(first)) return STATUS_DEAD_OBJECT;
  if (first > 0) memcpy(message.body.data(), packet, first);
  partial_have_ = first;
  partial_started_ = true;
  partial_truncated_ = truncated;
  if (first < header.body_size) incomplete_since_ms_.store(SteadyMs(), std::memory_order_relaxed);
  return STATUS_OK;
}

binder_status_t SocketChannel::ReadContinuation() {
  const size_t have = partial_have_;
  const size_t want = std::min<size_t>(partial_.header.body_size - have, kMaxPacketBody);
  // The body grows by what arrives, so a header's promise alone costs no memory; doubling
  // (up to the promised size) keeps a large body from being copied at every packet.
  const size_t room = std::min<size_t>(partial_.header.body_size,
                                       std::max(have + want, 2 * partial_.body.capacity()));
  if (!partial_.body.Reserve(room) || !partial_.body.ResizeUninitialized(have + want)) {
    return STATUS_DEAD_OBJECT;  // as for the first packet: the stream cannot go on
  }
  iovec more_iov = {partial_.body.data() + have, want};
  PacketControl control;
  size_t got = 0;
  binder_status_t status =
      ReceivePacketWithControl(socket_.get(), &more_iov, 1, /*wait=*/false, &control, &got);
  if (status != STATUS_OK) {
    partial_.body.Truncate(have);
    return status;
  }
  // Every packet carries the kernel's credentials; descriptors on a continuation packet break
  // the protocol (they close with `control`), and so does one shorter than the rest promised.
  if (!control.fds.empty() || control.truncated || got != want) return STATUS_BAD_VALUE;
  partial_have_ = have + want;
  return STATUS_OK;
}

binder_status_t MakeSocketPair(UniqueFd* a, UniqueFd* b) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return StatusFromErrno(errno);
  }
  a->reset(fds[0]);
  b->reset(fds[1]);
  return STATUS_OK;
}

std::unique_ptr<Channel> AdoptConnectedSocket(UniqueFd socket) {
  fcntl(socket.get(), F_SETFD, FD_CLOEXEC);
  return std::make_unique<SocketChannel>(std::move(socket));
}

std::unique_ptr<Channel> ChannelOnSocket(UniqueFd socket) {
  return std::make_unique<SocketChannel>(std::move(socket));
}

}  // namespace binder_host
