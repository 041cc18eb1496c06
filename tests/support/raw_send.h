// Sending on a local socket as a hand-written peer does, for the tests that play one: one
// packet of up to two parts (a header and a body), descriptors in SCM_RIGHTS and, when asked,
// this process's pid, uid and gid in SCM_CREDENTIALS. Header-only, for the suites that do not
// link the support library too. No state: any thread.
#pragma once

#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace testing_support {

// The packet handed to `send` (called as sendmsg is: socket, message, flags), e.g. a sender that
// speaks from another process; what it returns is returned. MSG_NOSIGNAL is always added: a
// peer that hung up is a result, not a signal.
template <typename Send>
ssize_t SendPacketWith(Send&& send, int socket, const void* head, size_t head_size,
                       const void* body, size_t body_size, const std::vector<int>& fds = {},
                       bool credentials = false, int flags = 0) {
  iovec iov[2] = {{const_cast<void*>(head), head_size}, {const_cast<void*>(body), body_size}};
  // Sized for what is sent: any number of descriptors, with or without credentials.
  std::vector<char> control((fds.empty() ? 0 : CMSG_SPACE(sizeof(int) * fds.size())) +
                                (credentials ? CMSG_SPACE(sizeof(ucred)) : 0),
                            0);
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = body_size > 0 ? 2 : 1;
  size_t length = 0;
  if (!fds.empty()) {
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control.data());
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    length += CMSG_SPACE(sizeof(int) * fds.size());
  }
  if (credentials) {
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control.data() + length);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred cred = {getpid(), geteuid(), getegid()};
    memcpy(CMSG_DATA(c), &cred, sizeof(cred));
    length += CMSG_SPACE(sizeof(ucred));
  }
  msg.msg_control = length > 0 ? control.data() : nullptr;
  msg.msg_controllen = length;
  return send(socket, &msg, MSG_NOSIGNAL | flags);
}

// What sendmsg returns: the bytes sent, or -1 with errno.
inline ssize_t SendPacket(int socket, const void* head, size_t head_size, const void* body,
                          size_t body_size, const std::vector<int>& fds = {},
                          bool credentials = false, int flags = 0) {
  return SendPacketWith([](int fd, const msghdr* msg, int f) { return sendmsg(fd, msg, f); },
                        socket, head, head_size, body, body_size, fds, credentials, flags);
}

}  // namespace testing_support
