#include "transport/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include "transport/socket_channel.h"

namespace binder_host {
namespace {

UniqueFd OpenReserve() { return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

Listener::Listener(UniqueFd socket) : socket_(std::move(socket)), reserve_(OpenReserve()) {}

void Listener::ShedWaiting() {
  reserve_.reset();
  for (;;) {
    int fd = accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // none left (or still none to spare: nothing more we can do now)
    }
    UniqueFd refused(fd);
  }
  reserve_ = OpenReserve();
}

Result<AcceptedChannel> Listener::Accept() {
  for (;;) {
    int fd = accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      int err = errno;
      if (err == EMFILE || err == ENFILE) ShedWaiting();
      return Result<AcceptedChannel>::Error(StatusFromErrno(err));
    }
    UniqueFd socket(fd);
    AcceptedChannel accepted;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      accepted.pid = cred.pid;
      accepted.uid = cred.uid;
    }
    // Blocking from here on: pool threads read it only when the poller says it is readable.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    accepted.channel = std::make_unique<SocketChannel>(std::move(socket));
    return accepted;
  }
}

}  // namespace binder_host
