// The local transport: framed messages with descriptors over a connected AF_UNIX
// SOCK_SEQPACKET socket. The only code (with listener.cc and poller.cc beside it) that talks
// to sockets. A message larger than a packet goes as continuation packets that carry body
// bytes only, under the channel's write lock, so two messages never interleave.
//
// A message is assembled in the channel packet by packet (`partial_`), so that a reader that
// must not wait (the pool's shared queue) can take what has come and go on; a message's body
// grows only as its packets arrive, never to the size its header promises.
//
// Threads: Send may be called from any thread (it takes the write lock for the whole message);
// Receive and ReceiveAvailable by one thread at a time, the connection's current reader; the
// readers of a queued connection take turns (one-shot readiness), so `read_mu_` (a leaf,
// uncontended) makes each turn see the last one's `partial_` and `turnaround_`;
// incomplete_since_ms from any thread. A blocking Receive may poll the socket for a few
// microseconds before it blocks (spin_policy.h): only when, never what, it receives.
#pragma once

#include <android/binder_status.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "transport/channel.h"
#include "transport/spin_policy.h"
#include "transport/transport.h"
#include "transport/wire_format.h"

namespace binder_host {

class SocketChannel final : public Channel {
 public:
  // Turns SO_PASSCRED on: the kernel then stamps every packet we receive with its sender's
  // pid, uid and gid, whatever the sender attached.
  explicit SocketChannel(UniqueFd socket);

  // Gives the socket up (tests that speak the protocol by hand).
  UniqueFd ReleaseSocket() { return std::move(socket_); }
  int fd() const { return socket_.get(); }

  // Descriptors are attached to the first packet; with_credentials adds SCM_CREDENTIALS. Never
  // raises SIGPIPE. STATUS_NO_MEMORY, with nothing sent, when too many descriptors stay in
  // flight to be passed on.
  binder_status_t Send(WireHeader header, const iovec* body, int body_count, const int* fds,
                       size_t fd_count, bool with_credentials = false) override EXCLUDES(write_mu_);

  // A message of one packet, or STATUS_WOULD_BLOCK (nothing sent) when the socket's queue is
  // full or another sender holds it.
  binder_status_t TrySend(WireHeader header, const iovec* body, int body_count) override
      EXCLUDES(write_mu_);

  // Malformed: a truncated packet, bad magic, sizes beyond the limits, a continuation carrying
  // descriptors, an empty packet carrying descriptors (control_message.h). Truncated control
  // data on the first packet is our own descriptor limit (the kernel sets MSG_CTRUNC when the
  // receiver cannot take them): STATUS_NO_MEMORY, not the peer's fault.
  binder_status_t Receive(ReceivedMessage* message) override;
  binder_status_t ReceiveAvailable(ReceivedMessage* message) override;
  int64_t incomplete_since_ms() const override {
    return incomplete_since_ms_.load(std::memory_order_relaxed);
  }
  size_t incomplete_fds() const override EXCLUDES(read_mu_) {
    MutexLock lock(read_mu_);
    return partial_started_ ? partial_.fds.size() : 0;
  }
  void BoundSends(int timeout_ms) override;

  binder_status_t WaitReadable(int timeout_ms) override;
  bool WaitHangup(int timeout_ms) override;
  void Shutdown() override;
  int poll_handle() const override { return socket_.get(); }

 private:
  // Reads packets of the next message into `partial_`; `wait` false: only what has come.
  binder_status_t Assemble(ReceivedMessage* message, bool wait) EXCLUDES(read_mu_);
  // The first packet, waiting as long as it takes: polled for a while first when the spin
  // policy (spin_policy.h) expects it soon.
  binder_status_t AwaitFirstPacket() REQUIRES(read_mu_);
  binder_status_t ReadFirstPacket(bool wait) REQUIRES(read_mu_);
  binder_status_t ReadContinuation() REQUIRES(read_mu_);
  void DropPartial() REQUIRES(read_mu_);

  UniqueFd socket_;
  mutable Mutex read_mu_;
  ReceivedMessage partial_ GUARDED_BY(read_mu_);
  size_t partial_have_ GUARDED_BY(read_mu_) = 0;  // body bytes of partial_ received
  bool partial_started_ GUARDED_BY(read_mu_) = false;
  // Its descriptors were lost at our own limit.
  bool partial_truncated_ GUARDED_BY(read_mu_) = false;
  // How soon this connection's messages usually come once its reader waits.
  TurnaroundEstimate turnaround_ GUARDED_BY(read_mu_);
  std::atomic<int64_t> incomplete_since_ms_{0};
  // A leaf (runtime/lock_order.h): held for one whole message, nothing taken under it.
  Mutex write_mu_;
};

}  // namespace binder_host
