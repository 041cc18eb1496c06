// The ancillary data a sent packet carries: descriptors (SCM_RIGHTS) and, when asked, our
// own identity (SCM_CREDENTIALS, which the kernel checks), and the one way a packet is read
// with it. Shared by the socket and the ring channel, the two senders and receivers of
// descriptors, so that both judge a packet alike. No state; any thread.
#pragma once

#include <android/binder_status.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "transport/channel.h"
#include "transport/wire_format.h"

namespace binder_host {

// Room for the most a packet carries: every descriptor of a message and our credentials.
inline constexpr size_t kControlBytes =
    CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage) + CMSG_SPACE(sizeof(struct ucred));

// Writes the control messages for `fds` (at most kMaxFdsPerMessage) and, with
// `with_credentials`, ours into `control` (kControlBytes, cmsghdr-aligned); returns the
// length to send, 0 for none.
inline size_t WriteSendControl(uint8_t* control, const int* fds, size_t fd_count,
                               bool with_credentials) {
  size_t control_len = 0;
  if (fd_count > 0) {
    auto* cmsg = reinterpret_cast<struct cmsghdr*>(control);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
    memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * fd_count);
    control_len += CMSG_SPACE(sizeof(int) * fd_count);
  }
  if (with_credentials) {
    auto* cmsg = reinterpret_cast<struct cmsghdr*>(control + control_len);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_CREDENTIALS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(struct ucred));
    struct ucred cred = {getpid(), geteuid(), getegid()};
    memcpy(CMSG_DATA(cmsg), &cred, sizeof(cred));
    control_len += CMSG_SPACE(sizeof(struct ucred));
  }
  return control_len;
}

// What one packet brought besides its bytes.
struct PacketControl {
  // Owned from the moment the packet is read: whatever the caller finds wrong closes them.
  ReceivedFds fds;
  // MSG_CTRUNC: the kernel dropped descriptors because we are at our own descriptor limit (our
  // buffer holds every descriptor and credential a packet may carry): not the sender's fault.
  bool truncated = false;
  // The kernel's stamp of the sender (SO_PASSCRED is on for every socket we read).
  bool has_credentials = false;
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
};

// Reads one packet into `iov` (`wait`: blocks for it) and takes what came with it into
// *control; *size is its length. STATUS_WOULD_BLOCK: nothing to read yet (not waiting).
// STATUS_DEAD_OBJECT: the end of the stream, or a socket that cannot be read (to us the peer
// is gone). STATUS_BAD_VALUE, its descriptors closed, for what no sender of ours writes on any
// channel: a packet longer than `iov` (MSG_TRUNC), or an empty one carrying descriptors (the
// end of the stream carries none; both read as 0 bytes). What a packet may carry beyond that
// (descriptors on a continuation, lost ones) is the channel's to judge.
[[nodiscard]] binder_status_t ReceivePacketWithControl(int fd, iovec* iov, int iov_count, bool wait,
                                                       PacketControl* control, size_t* size);

// recvmsg for one packet. A peer that closed while a packet of ours waited unread in its queue
// leaves ECONNRESET pending on our socket, which the kernel reports once, ahead of the packets
// it sent us before it went: those are still ours to read, so the report is taken and the
// read made again. What is left after them is the end of the stream (0).
inline ssize_t ReceivePacket(int fd, msghdr* msg, int flags) {
  for (int reset = 0;; ++reset) {
    ssize_t n = recvmsg(fd, msg, flags);
    if (n >= 0 || (errno != EINTR && (errno != ECONNRESET || reset > 0))) return n;
  }
}

}  // namespace binder_host
