// The one place that talks to sockets: framed messages with descriptors over a connected
// AF_UNIX SOCK_SEQPACKET socket. Everything above it sees messages, never packets, so another
// channel (a shared-memory hand-off, say) can take its place without touching the object layer.
//
// Threads: Send may be called from any thread (it takes the write lock for the whole message);
// Receive by one thread at a time, the connection's current reader.
#pragma once

#include <android/binder_status.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "transport/wire_format.h"

namespace binder_host {

struct ReceivedMessage {
  WireHeader header{};
  std::vector<uint8_t> body;
  std::vector<UniqueFd> fds;
  // Kernel-checked identity of the sender, present when it sent SCM_CREDENTIALS.
  bool has_credentials = false;
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
};

class SocketChannel {
 public:
  explicit SocketChannel(UniqueFd socket);
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  int fd() const { return socket_.get(); }
  // Gives the socket up (for a handshake done before the connection's role is known).
  UniqueFd ReleaseSocket() { return std::move(socket_); }

  // Sends header + body (the iovecs, body_size bytes in all) with `fds` attached to the first
  // packet; with_credentials adds SCM_CREDENTIALS. Checks the limits before anything is sent.
  // STATUS_DEAD_OBJECT when the peer is gone; never raises SIGPIPE. STATUS_NO_MEMORY, with
  // nothing sent, when too many descriptors stay in flight to be passed on.
  binder_status_t Send(WireHeader header, const iovec* body, int body_count, const int* fds,
                       size_t fd_count, bool with_credentials = false) EXCLUDES(write_mu_);

  // A message of one packet, or STATUS_WOULD_BLOCK (nothing sent) when the socket's queue is
  // full or another sender holds it: for commands that may go later but must never block.
  binder_status_t TrySend(WireHeader header, const iovec* body, int body_count) EXCLUDES(write_mu_);

  // One whole message. STATUS_DEAD_OBJECT when the peer closed; STATUS_BAD_VALUE for anything
  // malformed (truncated packet or control data, bad magic, sizes beyond the limits, a
  // continuation carrying descriptors). Descriptors of a failed message are closed.
  binder_status_t Receive(ReceivedMessage* message);

  // Wakes a thread blocked in Receive (it sees the peer gone) and fails later sends.
  void Shutdown();

  // Credentials are delivered only while this is on; used for the hello only.
  void SetPassCredentials(bool on);

 private:
  UniqueFd socket_;
  Mutex write_mu_;
};

// A connected SOCK_SEQPACKET pair, both ends close-on-exec.
binder_status_t MakeSocketPair(UniqueFd* a, UniqueFd* b);

}  // namespace binder_host
