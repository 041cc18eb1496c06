#include "transport/control_message.h"

namespace binder_host {

binder_status_t ReceivePacketWithControl(int fd, iovec* iov, int iov_count, bool wait,
                                         PacketControl* control, size_t* size) {
  alignas(struct cmsghdr) uint8_t buffer[kControlBytes];
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(iov_count);
  msg.msg_control = buffer;
  msg.msg_controllen = sizeof(buffer);
  const int flags = MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT);
  const ssize_t n = ReceivePacket(fd, &msg, flags);
  // Any other failure to read leaves the connection unusable: to us the peer is gone.
  if (n < 0) return errno == EAGAIN ? STATUS_WOULD_BLOCK : STATUS_DEAD_OBJECT;
  // Every descriptor is owned before anything is looked at, so that each failure closes them.
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET) continue;
    if (cmsg->cmsg_type == SCM_RIGHTS) {
      const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const uint8_t* data = CMSG_DATA(cmsg);
      control->fds.reserve(control->fds.size() + count);
      for (size_t i = 0; i < count; ++i) {
        int received;
        memcpy(&received, data + i * sizeof(int), sizeof(int));
        control->fds.emplace_back(received);
      }
    } else if (cmsg->cmsg_type == SCM_CREDENTIALS &&
               cmsg->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
      struct ucred cred;
      memcpy(&cred, CMSG_DATA(cmsg), sizeof(cred));
      control->has_credentials = true;
      control->pid = cred.pid;
      control->uid = cred.uid;
    }
  }
  control->truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
  *size = static_cast<size_t>(n);
  if (n == 0) {
    // A hostile peer can send an empty SOCK_SEQPACKET packet that carries descriptors (or
    // would have, had we room): a protocol violation, not a hang-up.
    if (!control->fds.empty() || control->truncated) {
      control->fds.clear();
      return STATUS_BAD_VALUE;
    }
    return STATUS_DEAD_OBJECT;
  }
  if ((msg.msg_flags & MSG_TRUNC) != 0) {
    control->fds.clear();
    return STATUS_BAD_VALUE;
  }
  return STATUS_OK;
}

}  // namespace binder_host
