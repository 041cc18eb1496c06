// The transport's interface to the runtime: one connection to a peer process that carries
// whole framed messages (a WireHeader, its body, descriptors, and the kernel-checked identity
// of the sender). The runtime sees only this, a Poller and a Listener; how a message is cut
// into packets, and what carries it, stays below (socket_channel.h is the local transport).
//
// Threads: Send and TrySend from any thread (a channel serialises whole messages); Receive and
// ReceiveAvailable by one thread at a time, the connection's current reader; Shutdown and
// incomplete_since_ms from any thread.
#pragma once

#include <android/binder_status.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <vector>

#include "base/byte_buffer.h"
#include "base/cached_allocator.h"
#include "base/unique_fd.h"
#include "transport/wire_format.h"

namespace binder_host {

// Once the first packet of a message came, the rest must follow within this: a peer that
// starts a message and stalls is cut off rather than allowed to hold a reader or memory.
inline constexpr int kMessageDeadlineMs = 2000;

// Descriptors that came with a message; a call's few allocate nothing.
using ReceivedFds = std::vector<UniqueFd, CachedAllocator<UniqueFd>>;

struct ReceivedMessage {
  WireHeader header{};
  ByteBuffer body;
  ReceivedFds fds;
  // Kernel-checked identity of the process that sent this message (its first packet), which
  // the transport attaches to every message it delivers; absent only when it could not.
  bool has_credentials = false;
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
};

class Channel {
 public:
  virtual ~Channel() = default;
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sends header + body (the iovecs, body_size bytes in all) with `fds`; with_credentials asks
  // the transport to prove our identity on this message. Checks the limits before anything is
  // sent. STATUS_DEAD_OBJECT when the peer is gone; STATUS_NO_MEMORY, with nothing sent, when
  // the descriptors cannot be passed on just now; STATUS_BAD_VALUE, with nothing sent, when
  // one of them is not open; STATUS_FAILED_TRANSACTION beyond the limits.
  [[nodiscard]] virtual binder_status_t Send(WireHeader header, const iovec* body, int body_count,
                                             const int* fds, size_t fd_count,
                                             bool with_credentials = false) = 0;

  // A short message without descriptors, or STATUS_WOULD_BLOCK (nothing sent) when it cannot
  // go at once: for commands that may go later but must never block.
  [[nodiscard]] virtual binder_status_t TrySend(WireHeader header, const iovec* body,
                                                int body_count) = 0;

  // One whole message: waits as long as it takes for its first packet, then at most
  // kMessageDeadlineMs for the rest. STATUS_DEAD_OBJECT when the peer closed; STATUS_BAD_VALUE
  // for anything malformed; STATUS_TIMED_OUT when the rest did not come in time. Descriptors of
  // a failed message are closed. STATUS_NO_MEMORY: a whole message came, but we were out of
  // descriptors to receive its own (all closed): `message` holds its header and body, and the
  // channel stays good, so the caller can fail that message toward its sender.
  [[nodiscard]] virtual binder_status_t Receive(ReceivedMessage* message) = 0;

  // As Receive, but never waits: STATUS_WOULD_BLOCK while the message is not whole yet (what
  // came so far stays in the channel, and the next call goes on from there).
  [[nodiscard]] virtual binder_status_t ReceiveAvailable(ReceivedMessage* message) = 0;

  // When (steady clock, ms) the message now partly received began to arrive; 0 when none is.
  virtual int64_t incomplete_since_ms() const = 0;
  // Descriptors that the message now partly received holds. For its reader only.
  virtual size_t incomplete_fds() const = 0;

  // From now on a send waits at most timeout_ms for room in the peer's queue, then fails
  // (STATUS_TIMED_OUT): for sockets whose peer we serve, so that a peer that stops reading
  // cannot keep our thread.
  virtual void BoundSends(int timeout_ms) = 0;

  // Blocks until a message can be read (or the peer hung up), at most timeout_ms.
  // STATUS_OK, STATUS_TIMED_OUT, or the failure.
  [[nodiscard]] virtual binder_status_t WaitReadable(int timeout_ms) = 0;

  // True when the peer hangs up within timeout_ms (0: has it already).
  virtual bool WaitHangup(int timeout_ms) = 0;

  // Wakes a thread blocked in Receive (it sees the peer gone) and fails later sends.
  virtual void Shutdown() = 0;

  // What a Poller waits on. For the transport's Poller only.
  virtual int poll_handle() const = 0;
};

}  // namespace binder_host
