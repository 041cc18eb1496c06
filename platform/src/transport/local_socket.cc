#include "transport/local_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/result.h"

namespace binder_host {

static_assert(kMaxLocalSocketPath + 1 == sizeof(sockaddr_un::sun_path), "sun_path");

binder_status_t ConnectLocalSocket(const std::string& path, UniqueFd* socket, int* error) {
  *error = 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Checked before the copy: 107 bytes and the NUL fill sun_path's 108 exactly, and one more would
  // overrun it. *error stays 0 here, since no system call failed.
  if (path.empty() || path.size() > kMaxLocalSocketPath) return STATUS_BAD_VALUE;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking: a listener whose backlog is full is busy (EAGAIN), and a connect never
  // waits on it.
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.ok()) {
    *error = errno;
    return StatusFromErrno(*error);
  }
  if (RetryOnEintr([&] {
        return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      }) != 0) {
    *error = errno;
    if (*error == EAGAIN) return STATUS_WOULD_BLOCK;
    if (*error == ENOENT || *error == ECONNREFUSED) return STATUS_DEAD_OBJECT;
    return StatusFromErrno(*error);
  }
  int flags = fcntl(fd.get(), F_GETFL);
  // F_SETFL replaces the status flags, so they are read first and only O_NONBLOCK is dropped.
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *error = errno;
    return StatusFromErrno(*error);
  }
  *socket = std::move(fd);
  return STATUS_OK;
}

binder_status_t ListenLocalSocket(const std::string& path, mode_t mode, UniqueFd* socket,
                                  const char** step, int* error) {
  *step = "";
  *error = 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() > kMaxLocalSocketPath) return STATUS_BAD_VALUE;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto failed = [&](const char* what) {
    *step = what;
    *error = errno;
    return StatusFromErrno(*error);
  };
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return failed("socket");
  auto bind_path = [&] { return bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)); };
  if (bind_path() != 0) {
    if (errno != EADDRINUSE) return failed("bind");
    // The file is there. A listener that accepts (or whose backlog is full) is alive; a file
    // nobody accepts on is what a listener that crashed leaves, and may be taken over.
    UniqueFd probe;
    int probe_error = 0;
    const binder_status_t probed = ConnectLocalSocket(path, &probe, &probe_error);
    if (probed == STATUS_OK || probed == STATUS_WOULD_BLOCK) return STATUS_ALREADY_EXISTS;
    unlink(path.c_str());
    if (bind_path() != 0) return failed("bind");
  }
  // Nobody can connect before listen, so the umask's mode between bind and here gives
  // nothing away.
  chmod(path.c_str(), mode);
  if (listen(fd.get(), 128) != 0) return failed("listen");
  *socket = std::move(fd);
  return STATUS_OK;
}

bool PeerOf(int socket, PeerIdentity* peer) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  return true;
}

bool IsSeqpacketSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof(type);
  // A descriptor that is no socket fails getsockopt and so gives false too.
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

binder_status_t MakeNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return StatusFromErrno(errno);
  return STATUS_OK;
}

}  // namespace binder_host
