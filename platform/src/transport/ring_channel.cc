#include "transport/ring_channel.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/result.h"
#include "transport/control_message.h"

namespace binder_host {
namespace {

// Packets one look at the socket reads at most: a peer that keeps ringing cannot keep a
// reader in one call for ever (the socket's queue holds far fewer from an honest writer).
constexpr int kMaxPacketsPerLook = 4096;
// Yields while the ring is full before the writer starts sleeping between looks.
constexpr int kRoomYields = 64;
constexpr int kMaxRoomSleepMs = 2;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

bool RingConnectionsEnabled() {
  static const bool enabled = [] {
    const char* value = getenv("BINDER_SHM");
    return value == nullptr || strcmp(value, "off") != 0;
  }();
  return enabled;
}

RingChannel::RingChannel(UniqueFd socket, std::unique_ptr<RingMapping> mapping, bool creator)
    : socket_(std::move(socket)),
      mapping_(std::move(mapping)),
      writer_(mapping_->direction(creator ? 0 : 1)),
      reader_(mapping_->direction(creator ? 1 : 0)) {
  // The kernel then stamps every packet with its sender's identity; an aux packet's becomes
  // its message's.
  int on = 1;
  setsockopt(socket_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
}

void RingChannel::Shutdown() {
  shutdown_.store(true, std::memory_order_release);
  ::shutdown(socket_.get(), SHUT_RDWR);
}

void RingChannel::BoundSends(int timeout_ms) {
  send_timeout_ms_.store(timeout_ms, std::memory_order_relaxed);
  timeval tv = {timeout_ms / 1000, static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
  setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool RingChannel::WaitHangup(int timeout_ms) {
  pollfd pfd = {socket_.get(), POLLRDHUP, 0};
  int ready = RetryOnEintr([&] { return poll(&pfd, 1, timeout_ms); });
  return ready > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

binder_status_t RingChannel::WaitReadable(int timeout_ms) {
  {
    MutexLock lock(read_mu_);
    if (stashed_ > 0 || peer_gone_) return STATUS_OK;
    // Waiting for the aux packet of a record already published: its arrival is what makes
    // the message readable, and the socket with it.
    if (!awaiting_aux_) {
      if (reader_.Published()) return STATUS_OK;
      // Left set: whatever is published from now on rings the socket polled below.
      reader_.SetSleeping(true);
      if (reader_.Published()) return STATUS_OK;
    }
  }
  pollfd pfd = {socket_.get(), POLLIN, 0};
  int ready = RetryOnEintr([&] { return poll(&pfd, 1, timeout_ms); });
  if (ready == 0) return STATUS_TIMED_OUT;
  if (ready < 0) return StatusFromErrno(errno);
  return STATUS_OK;
}

size_t RingChannel::incomplete_fds() const {
  MutexLock lock(read_mu_);
  return stashed_fds_;
}

// ---- Writing (1) ----

binder_status_t RingChannel::Send(WireHeader header, const iovec* body, int body_count,
                                  const int* fds, size_t fd_count, bool with_credentials) {
  if (fd_count > kMaxFdsPerMessage || header.body_size > kMaxMessageBody) {
    return STATUS_FAILED_TRANSACTION;
  }
  header.magic = kWireMagic;
  header.fd_count = static_cast<uint32_t>(fd_count);
  const bool aux = fd_count > 0 || with_credentials;
  MutexLock lock(write_mu_);
  if (shutdown_.load(std::memory_order_acquire)) return STATUS_DEAD_OBJECT;
  binder_status_t status = WaitRoomLocked(RingRecordBytes(header.body_size));
  if (status != STATUS_OK) return status;
  const uint64_t ordinal = writer_.next_ordinal();
  writer_.Put(aux, header, body, body_count, header.body_size);
  if (!aux) return PublishLocked();
  // (1) Published first, then the packet: it wakes a sleeping reader by itself, and finds the
  // record there. No doorbell, which would wake a reader before its packet is sent.
  writer_.Publish();
  status = SendAux(ordinal, kRingAuxDescriptors, fds, fd_count, with_credentials);
  if (status == STATUS_NO_MEMORY || status == STATUS_BAD_VALUE) {
    // The descriptors cannot go (now, or at all: one is not open), the connection is still
    // good: the reader drops the record, and our caller learns nothing was sent.
    const binder_status_t withdrawn = SendAux(ordinal, kRingAuxWithdrawn, nullptr, 0, false);
    if (withdrawn != STATUS_OK) status = withdrawn;
  }
  if (status != STATUS_OK && status != STATUS_NO_MEMORY && status != STATUS_BAD_VALUE) {
    // A published record whose packet never comes: the stream cannot go on.
    Shutdown();
    return status;
  }
  writer_.NoteAuxSent(ordinal);
  return status;
}

binder_status_t RingChannel::TrySend(WireHeader header, const iovec* body, int body_count) {
  if (header.body_size > kMaxPacketBody) return STATUS_WOULD_BLOCK;
  header.magic = kWireMagic;
  header.fd_count = 0;
  if (!write_mu_.TryLock()) return STATUS_WOULD_BLOCK;
  binder_status_t status = STATUS_WOULD_BLOCK;
  if (shutdown_.load(std::memory_order_acquire)) {
    status = STATUS_DEAD_OBJECT;
  } else {
    switch (writer_.Reserve(RingRecordBytes(header.body_size))) {
      case RingWriter::Room::kReady:
        writer_.Put(/*with_aux=*/false, header, body, body_count, header.body_size);
        status = PublishLocked();
        break;
      case RingWriter::Room::kFull:
        // A pad just written must be seen for the reader to free the room.
        if (writer_.pending()) status = PublishLocked();
        if (status == STATUS_OK) status = STATUS_WOULD_BLOCK;
        break;
      case RingWriter::Room::kViolation:
        Shutdown();
        status = STATUS_DEAD_OBJECT;
        break;
    }
  }
  write_mu_.Unlock();
  return status;
}

binder_status_t RingChannel::WaitRoomLocked(size_t bytes) {
  const int timeout_ms = send_timeout_ms_.load(std::memory_order_relaxed);
  const int64_t start = SteadyMs();
  for (int round = 0;; ++round) {
    switch (writer_.Reserve(bytes)) {
      case RingWriter::Room::kReady:
        return STATUS_OK;
      case RingWriter::Room::kViolation:
        // The reader's word is garbage: the connection is over. Not STATUS_BAD_VALUE, which a
        // sender's caller reads as "refused, nothing sent, the connection is fine".
        Shutdown();
        return STATUS_DEAD_OBJECT;
      case RingWriter::Room::kFull:
        break;
    }
    if (writer_.pending()) {
      binder_status_t status = PublishLocked();
      if (status != STATUS_OK) return status;
    }
    if (shutdown_.load(std::memory_order_acquire)) return STATUS_DEAD_OBJECT;
    if (timeout_ms >= 0 && SteadyMs() - start >= timeout_ms) return STATUS_TIMED_OUT;
    if (round < kRoomYields) {
      sched_yield();
      continue;
    }
    // The reader frees room without telling us: look again after a while, and let the peer's
    // hang-up (POLLHUP, whatever the events asked) end the wait.
    const int sleep_ms = std::min(kMaxRoomSleepMs, 1 + (round - kRoomYields));
    pollfd pfd = {socket_.get(), 0, 0};
    int ready = RetryOnEintr([&] { return poll(&pfd, 1, sleep_ms); });
    if (ready > 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0) return STATUS_DEAD_OBJECT;
  }
}

binder_status_t RingChannel::PublishLocked() {
  if (!writer_.Publish()) return STATUS_OK;
  // The reader may be asleep (or is a pool's queue): ring. A full queue means it has packets
  // to wake on already.
  const uint8_t doorbell = 0;
  ssize_t rc =
      RetryOnEintr([&] { return send(socket_.get(), &doorbell, 1, MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (rc < 0 && errno != EAGAIN) return StatusFromErrno(errno);
  return STATUS_OK;
}

binder_status_t RingChannel::SendAux(uint64_t ordinal, uint32_t kind, const int* fds,
                                     size_t fd_count, bool with_credentials) {
  RingAuxHeader aux = {kRingAuxMagic, kind, ordinal, static_cast<uint32_t>(fd_count), 0};
  alignas(struct cmsghdr) uint8_t control[kControlBytes];
  const size_t control_len = WriteSendControl(control, fds, fd_count, with_credentials);
  iovec iov = {&aux, sizeof(aux)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control_len > 0 ? control : nullptr;
  msg.msg_controllen = control_len;
  ssize_t rc = RetryOnEintr([&] { return sendmsg(socket_.get(), &msg, MSG_NOSIGNAL); });
  // ETOOMANYREFS: this user has as many descriptors in flight as its open-file limit allows.
  // They drain as receivers read: wait a little, then give up with nothing sent.
  for (int wait_ms = 1; rc < 0 && errno == ETOOMANYREFS && wait_ms <= 128; wait_ms *= 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    rc = RetryOnEintr([&] { return sendmsg(socket_.get(), &msg, MSG_NOSIGNAL); });
  }
  if (rc < 0 && errno == ETOOMANYREFS) return STATUS_NO_MEMORY;
  // EBADF with descriptors: one of them is not open; the kernel checks them all before
  // anything is queued, so nothing went.
  if (rc < 0 && errno == EBADF && fd_count > 0) return STATUS_BAD_VALUE;
  // EAGAIN on a blocking send: the peer let its queue stay full past our send bound.
  if (rc < 0) return errno == EAGAIN ? STATUS_TIMED_OUT : StatusFromErrno(errno);
  return STATUS_OK;
}

// ---- Reading (2, 3) ----

binder_status_t RingChannel::Receive(ReceivedMessage* message) {
  MutexLock lock(read_mu_);
  bool hinted = false;
  for (;;) {
    if (shutdown_.load(std::memory_order_acquire)) return STATUS_DEAD_OBJECT;
    // Until the writer says the packet went (or we stop believing it will), a look at the
    // socket would mostly find nothing: the wait below spins on its word or polls instead.
    binder_status_t status = TakeLocked(message, /*look_for_aux=*/hinted);
    if (status != STATUS_WOULD_BLOCK) return status;
    // Gone, and everything it published was delivered.
    if (peer_gone_) return STATUS_DEAD_OBJECT;
    status = awaiting_aux_ ? AwaitAuxLocked(&hinted) : AwaitLocked();
    if (status != STATUS_OK) return status;
  }
}

binder_status_t RingChannel::ReceiveAvailable(ReceivedMessage* message) {
  MutexLock lock(read_mu_);
  if (shutdown_.load(std::memory_order_acquire)) return STATUS_DEAD_OBJECT;
  // Before looking at the ring: a record published after the look then rings the socket the
  // queue waits on; the doorbells of what we take now are drained first.
  queued_ = true;
  reader_.SetSleeping(true);
  if (!peer_gone_) {
    binder_status_t status = DrainLocked();
    if (status != STATUS_OK) return status;
  }
  binder_status_t status = TakeLocked(message, /*look_for_aux=*/true);
  if (status == STATUS_WOULD_BLOCK && peer_gone_) return STATUS_DEAD_OBJECT;
  return status;
}

binder_status_t RingChannel::TakeLocked(ReceivedMessage* message, bool look_for_aux) {
  for (;;) {
    bool with_aux = false;
    binder_status_t status = reader_.Next(message, /*aux_ready=*/stashed_ > 0, &with_aux);
    if (status == STATUS_WOULD_BLOCK && with_aux) {
      // (3) Published, its packet sent after: take it if the socket has it by now.
      const bool sent = look_for_aux || reader_.AuxSentHint(reader_.next_ordinal());
      status = sent ? ReadAuxLocked() : STATUS_WOULD_BLOCK;
      if (status == STATUS_OK) continue;
      if (status == STATUS_WOULD_BLOCK && !awaiting_aux_) {
        awaiting_aux_ = true;
        NoteIncompleteLocked();
      }
      return status;
    }
    if (status != STATUS_OK) return status;
    message->fds.clear();
    message->has_credentials = false;
    if (!with_aux) return STATUS_OK;
    Packet packet = std::move(stash_[0]);
    for (size_t i = 1; i < stashed_; ++i) stash_[i - 1] = std::move(stash_[i]);
    stash_[--stashed_] = Packet();
    stashed_fds_ -= packet.fds.size();
    awaiting_aux_ = false;
    NoteIncompleteLocked();
    if (packet.aux.ordinal != reader_.last_ordinal()) return STATUS_BAD_VALUE;
    // Its writer could not pass the descriptors and told its caller so: not a message.
    if (packet.aux.kind == kRingAuxWithdrawn) continue;
    const WireHeader& header = message->header;
    if (packet.aux.fd_count != header.fd_count) return STATUS_BAD_VALUE;
    message->has_credentials = packet.has_credentials;
    message->pid = packet.pid;
    message->uid = packet.uid;
    // Our own descriptor limit, not the peer's fault: the message without them, the channel good.
    if (packet.truncated) return STATUS_NO_MEMORY;
    if (packet.fds.size() != header.fd_count) return STATUS_BAD_VALUE;
    message->fds = std::move(packet.fds);
    return STATUS_OK;
  }
}

binder_status_t RingChannel::ReadAuxLocked() {
  for (int i = 0; stashed_ == 0; ++i) {
    if (i == kMaxPacketsPerLook) return STATUS_BAD_VALUE;
    Packet packet;
    binder_status_t status = ReadPacket(/*wait=*/false, &packet);
    if (status == STATUS_DEAD_OBJECT) {
      // Gone with its last message unfinished.
      peer_gone_ = true;
      return STATUS_DEAD_OBJECT;
    }
    if (status != STATUS_OK) return status;
    if (packet.doorbell) continue;
    status = StashLocked(std::move(packet));
    if (status != STATUS_OK) return status;
  }
  return STATUS_OK;
}

binder_status_t RingChannel::AwaitAuxLocked(bool* hinted) {
  // The packet follows the publish by one sendmsg, however long the peer's calls take: worth
  // a spin on the writer's word before a sleep, where the policy allows spinning at all.
  if (!*hinted && SpinModeSetting() != SpinMode::kOff) {
    const int64_t start = SpinClockNs();
    const double share = SpinShareNow(start);
    if (share > 0) {
      const uint64_t ordinal = reader_.next_ordinal();
      const int64_t until = start + SpinCapNs(TurnaroundEstimate::kMaxWindowNs, share);
      while (!reader_.AuxSentHint(ordinal) && SpinClockNs() < until &&
             !shutdown_.load(std::memory_order_relaxed)) {
        CpuRelax();
      }
      if (reader_.AuxSentHint(ordinal)) {
        // Believed once: if the socket has nothing after all, the next wait sleeps.
        *hinted = true;
        return STATUS_OK;
      }
    }
  }
  const int64_t left =
      incomplete_since_ms_.load(std::memory_order_relaxed) + kMessageDeadlineMs - SteadyMs();
  if (left <= 0) return STATUS_TIMED_OUT;
  pollfd pfd = {socket_.get(), POLLIN, 0};
  int ready = RetryOnEintr([&] { return poll(&pfd, 1, static_cast<int>(left)); });
  if (ready == 0) return STATUS_TIMED_OUT;
  if (ready < 0) return StatusFromErrno(errno);
  // Something is there: read it next, whatever the writer's word says.
  *hinted = true;
  return STATUS_OK;
}

binder_status_t RingChannel::AwaitLocked() {
  // (2) Poll the ring for a while when the policy expects the record soon.
  const int64_t start = SpinClockNs();
  const double share = SpinModeSetting() != SpinMode::kOff ? SpinShareNow(start) : 0.0;
  const bool may_spin = share > 0;
  if (may_spin) {
    const int64_t until =
        start + turnaround_.WindowNs(SpinCapNs(TurnaroundEstimate::kMaxWindowNs, share));
    while (!reader_.Published() && SpinClockNs() < until &&
           !shutdown_.load(std::memory_order_relaxed)) {
      CpuRelax();
    }
  }
  binder_status_t status = STATUS_OK;
  if (!reader_.Published()) {
    reader_.SetSleeping(true);
    // Looked at after the flag is stored: a record published before it is seen here, one
    // published after it rings the doorbell.
    if (!reader_.Published() && !shutdown_.load(std::memory_order_acquire)) {
      if (stashed_ > 0) {
        // Descriptors came for a record that is not published: it has until the deadline.
        const int64_t left =
            incomplete_since_ms_.load(std::memory_order_relaxed) + kMessageDeadlineMs - SteadyMs();
        pollfd pfd = {socket_.get(), POLLIN, 0};
        int ready =
            left > 0 ? RetryOnEintr([&] { return poll(&pfd, 1, static_cast<int>(left)); }) : 0;
        if (ready == 0) status = STATUS_TIMED_OUT;
      }
      if (status == STATUS_OK) {
        Packet packet;
        status = ReadPacket(/*wait=*/true, &packet);
        if (status == STATUS_DEAD_OBJECT) {
          peer_gone_ = true;
          status = STATUS_OK;
        } else if (status == STATUS_OK && !packet.doorbell) {
          // An aux packet: its record is published already.
          status = StashLocked(std::move(packet));
        }
      }
    }
    // Not drained here: one doorbell per wake is the usual case, and a stale one left behind
    // costs one empty turn later rather than a read on every wake. A queued connection (read
    // here for a nested call's reply) keeps the flag: once it is back in the queue, only a
    // doorbell can wake it.
    if (!queued_) reader_.SetSleeping(false);
  }
  if (may_spin) turnaround_.Note(SpinClockNs() - start);
  return status;
}

binder_status_t RingChannel::DrainLocked() {
  for (int i = 0; i < kMaxPacketsPerLook && !reader_.Published(); ++i) {
    Packet packet;
    binder_status_t status = ReadPacket(/*wait=*/false, &packet);
    if (status == STATUS_WOULD_BLOCK) return STATUS_OK;
    if (status == STATUS_DEAD_OBJECT) {
      peer_gone_ = true;
      return STATUS_OK;
    }
    if (status != STATUS_OK) return status;
    if (!packet.doorbell) {
      status = StashLocked(std::move(packet));
      if (status != STATUS_OK) return status;
    }
  }
  return STATUS_OK;
}

binder_status_t RingChannel::StashLocked(Packet packet) {
  // An honest writer sends each packet after its record is published: more waiting than that
  // is a peer holding descriptors in our process for nothing.
  if (stashed_ >= kMaxStashedAux) return STATUS_BAD_VALUE;
  stashed_fds_ += packet.fds.size();
  stash_[stashed_++] = std::move(packet);
  NoteIncompleteLocked();
  return STATUS_OK;
}

void RingChannel::NoteIncompleteLocked() {
  if (stashed_ == 0 && !awaiting_aux_) {
    incomplete_since_ms_.store(0, std::memory_order_relaxed);
  } else if (incomplete_since_ms_.load(std::memory_order_relaxed) == 0) {
    incomplete_since_ms_.store(SteadyMs(), std::memory_order_relaxed);
  }
}

binder_status_t RingChannel::ReadPacket(bool wait, Packet* packet) {
  // Room for one byte more than any packet we accept, so a longer one shows as MSG_TRUNC.
  uint8_t bytes[sizeof(RingAuxHeader) + 1];
  iovec iov = {bytes, sizeof(bytes)};
  size_t n = 0;
  binder_status_t status = ReceivePacketWithControl(socket_.get(), &iov, 1, wait, packet, &n);
  if (status != STATUS_OK) return status;
  if (n == 1) {
    packet->doorbell = true;
    return packet->fds.empty() && !packet->truncated ? STATUS_OK : STATUS_BAD_VALUE;
  }
  if (n != sizeof(RingAuxHeader)) return STATUS_BAD_VALUE;
  memcpy(&packet->aux, bytes, sizeof(RingAuxHeader));
  const RingAuxHeader& aux = packet->aux;
  const bool withdrawn = aux.kind == kRingAuxWithdrawn;
  if (aux.magic != kRingAuxMagic || (aux.kind != kRingAuxDescriptors && !withdrawn) ||
      aux.fd_count > kMaxFdsPerMessage || (withdrawn && (aux.fd_count != 0 || packet->truncated)) ||
      (!packet->truncated && aux.fd_count != packet->fds.size())) {
    return STATUS_BAD_VALUE;
  }
  if (packet->truncated) packet->fds.clear();
  return STATUS_OK;
}

}  // namespace binder_host
