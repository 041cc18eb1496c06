// A channel whose messages travel through a shared-memory ring (shared_ring.h), with the
// socket kept for what memory cannot do: blocking (a one-byte doorbell, sent only while the
// reader may be asleep), descriptors and credentials (an aux packet sent after its record is
// published, which wakes the reader by itself), and death (the hang-up). Both ends hold the
// mapping and the socket; no other descriptor.
//
// 1. The writer waits for room (bounded by BoundSends, and ended by the peer's hang-up), copies
//    the record and publishes write_seq. A message without an aux packet then rings the
//    doorbell if reader_sleeping is set; one with an aux packet sends it instead, and then
//    stores aux_sent, so that a spinning reader knows it is on the socket without a syscall.
// 2. The reader takes what is published; else polls write_seq for the window the spin policy
//    gives, then sets reader_sleeping, looks once more, and blocks in one recvmsg.
// 3. A published record with an aux packet takes the packet from the stash of packets read
//    while waiting, or from the socket. Not there yet: Receive spins on aux_sent within the
//    spin window, then waits on the socket, at most kMessageDeadlineMs from when it saw the
//    record (then STATUS_TIMED_OUT); ReceiveAvailable leaves the record where it is and
//    returns STATUS_WOULD_BLOCK, the wait showing in incomplete_since_ms() for the pool's
//    sweep, and the packet's arrival making the socket readable for the pool's queue.
//
// Hostile peer: beyond the ring's own checks, a mismatched aux packet, a packet that is
// neither a doorbell nor an aux packet, or more stashed aux packets than an honest writer can
// leave (kMaxStashedAux) end the connection (STATUS_BAD_VALUE). Stashed descriptors count in
// incomplete_fds() and incomplete_since_ms(), so the pool's in-flight cap and message deadline
// cut a writer that sends aux packets and never publishes; a blocking reader with a stash
// waits at most kMessageDeadlineMs. aux_sent is only ever a reason to look at the socket.
// Doorbells carry nothing: a flood of them costs its reader wake-ups, never state.
//
// Threads: as Channel. `write_mu_` (a leaf) holds the writer's side for one whole message;
// `read_mu_` (a leaf) the reader's, the stash and the turnaround estimate for one Receive.
#pragma once

#include <android/binder_status.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "transport/channel.h"
#include "transport/control_message.h"
#include "transport/shared_ring.h"
#include "transport/spin_policy.h"

namespace binder_host {

class RingChannel final : public Channel {
 public:
  // Aux packets a reader may hold before their records are taken. An honest writer sends
  // each only after its record is published, and the reader reads the socket for one only
  // while nothing is published or its record is next: it never holds more than one.
  static constexpr size_t kMaxStashedAux = 1;

  // `creator`: we made the memfd, and write direction 0.
  RingChannel(UniqueFd socket, std::unique_ptr<RingMapping> mapping, bool creator);

  binder_status_t Send(WireHeader header, const iovec* body, int body_count, const int* fds,
                       size_t fd_count, bool with_credentials = false) override EXCLUDES(write_mu_);
  binder_status_t TrySend(WireHeader header, const iovec* body, int body_count) override
      EXCLUDES(write_mu_);
  binder_status_t Receive(ReceivedMessage* message) override EXCLUDES(read_mu_);
  // Never waits; leaves reader_sleeping set, so that every record published meanwhile rings
  // the doorbell that wakes the pool's queue.
  binder_status_t ReceiveAvailable(ReceivedMessage* message) override EXCLUDES(read_mu_);
  int64_t incomplete_since_ms() const override {
    return incomplete_since_ms_.load(std::memory_order_relaxed);
  }
  size_t incomplete_fds() const override EXCLUDES(read_mu_);
  void BoundSends(int timeout_ms) override;
  binder_status_t WaitReadable(int timeout_ms) override EXCLUDES(read_mu_);
  bool WaitHangup(int timeout_ms) override;
  void Shutdown() override;
  int poll_handle() const override { return socket_.get(); }

 private:
  // What a packet brought (its descriptors, whether some were lost at our own limit, the
  // kernel's stamp) and what its bytes say.
  struct Packet : PacketControl {
    bool doorbell = false;
    RingAuxHeader aux{};
  };

  binder_status_t WaitRoomLocked(size_t bytes) REQUIRES(write_mu_);
  binder_status_t PublishLocked() REQUIRES(write_mu_);
  binder_status_t SendAux(uint64_t ordinal, uint32_t kind, const int* fds, size_t fd_count,
                          bool with_credentials);

  // The next published message with its aux packet, or STATUS_WOULD_BLOCK. `look_for_aux`
  // false: the socket is read for a published record's packet only once aux_sent says it
  // went (a blocking reader then waits for it in AwaitAuxLocked, spinning or polling,
  // instead of a read that finds nothing).
  binder_status_t TakeLocked(ReceivedMessage* message, bool look_for_aux) REQUIRES(read_mu_);
  // Reads packets without waiting until an aux packet is stashed: STATUS_WOULD_BLOCK when
  // the socket has none yet, STATUS_DEAD_OBJECT at the hang-up.
  binder_status_t ReadAuxLocked() REQUIRES(read_mu_);
  // Waits for something to look at: a publish, a packet, the hang-up (peer_gone_).
  binder_status_t AwaitLocked() REQUIRES(read_mu_);
  // Waits for the aux packet of the next record, published already. `hinted` is set once
  // the socket should be read for it (aux_sent said it went, or the socket became readable);
  // set already, no more spinning on the peer's word: it went and the socket had nothing.
  binder_status_t AwaitAuxLocked(bool* hinted) REQUIRES(read_mu_);
  // Reads packets without waiting while nothing is published: doorbells dropped, aux packets
  // stashed. Stops at the hang-up (peer_gone_). For a reader that must not leave its socket
  // readable for nothing (the pool's queue).
  binder_status_t DrainLocked() REQUIRES(read_mu_);
  // One packet; `wait`: blocks for it.
  binder_status_t ReadPacket(bool wait, Packet* packet);
  binder_status_t StashLocked(Packet packet) REQUIRES(read_mu_);
  void NoteIncompleteLocked() REQUIRES(read_mu_);

  UniqueFd socket_;
  std::unique_ptr<RingMapping> mapping_;
  std::atomic<bool> shutdown_{false};
  // -1: a send waits for room as long as it takes. Relaxed: a plain setting.
  std::atomic<int> send_timeout_ms_{-1};

  // A leaf (runtime/lock_order.h): held for one whole message, nothing taken under it.
  Mutex write_mu_;
  RingWriter writer_ GUARDED_BY(write_mu_);

  mutable Mutex read_mu_;
  RingReader reader_ GUARDED_BY(read_mu_);
  // Oldest first; a fixed array, so that a message with descriptors allocates nothing here.
  std::array<Packet, kMaxStashedAux> stash_ GUARDED_BY(read_mu_);
  size_t stashed_ GUARDED_BY(read_mu_) = 0;
  size_t stashed_fds_ GUARDED_BY(read_mu_) = 0;
  bool peer_gone_ GUARDED_BY(read_mu_) = false;
  // The next record is published and waits for its aux packet.
  bool awaiting_aux_ GUARDED_BY(read_mu_) = false;
  // Read by the pool's queue (ReceiveAvailable) at least once: reader_sleeping stays set.
  bool queued_ GUARDED_BY(read_mu_) = false;
  TurnaroundEstimate turnaround_ GUARDED_BY(read_mu_);
  // Since when (steady ms) a message is unfinished: an aux packet stashed or a record waiting
  // for its packet; 0 with neither. Relaxed: a reading for the pool's sweep, which acts on it
  // only after the deadline.
  std::atomic<int64_t> incomplete_since_ms_{0};
};

// BINDER_SHM=off makes this process announce plain socket call connections (read once);
// anything else, or unset, announces ring connections.
bool RingConnectionsEnabled();

}  // namespace binder_host
