#include "transport/record_socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/result.h"

namespace binder_host {

bool MakeWriteOnlyRecordSocket(int fd) {
  int type = 0;
  int domain = 0;
  socklen_t size = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) {
    return false;
  }
  size = sizeof(domain);
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) {
    return false;
  }
  shutdown(fd, SHUT_RD);
  return true;
}

RecordSend TrySendRecord(int fd, const void* record, size_t size) {
  ssize_t sent = send(fd, record, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0) return RecordSend::kSent;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) {
    return RecordSend::kFull;
  }
  return RecordSend::kGone;
}

binder_status_t ReceiveRecord(int fd, void* buffer, size_t capacity, size_t* size) {
  // No room for control data: descriptors a hostile writer attaches are closed by the kernel.
  ssize_t got = RetryOnEintr([&] { return recv(fd, buffer, capacity, MSG_CMSG_CLOEXEC); });
  if (got == 0) {
    // The end of the stream and an empty packet both read as 0 bytes; only the end hangs up.
    pollfd hangup = {fd, POLLRDHUP, 0};
    if (poll(&hangup, 1, 0) == 1 && (hangup.revents & (POLLHUP | POLLRDHUP)) != 0) {
      return STATUS_DEAD_OBJECT;
    }
    return STATUS_BAD_VALUE;
  }
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return STATUS_WOULD_BLOCK;
    return errno == ECONNRESET ? STATUS_DEAD_OBJECT : StatusFromErrno(errno);
  }
  *size = static_cast<size_t>(got);
  return STATUS_OK;
}

}  // namespace binder_host
