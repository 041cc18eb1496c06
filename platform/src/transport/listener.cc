#include "transport/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include "transport/socket_channel.h"

namespace binder_host {
namespace {

UniqueFd OpenReserve() { return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// The groups the kernel recorded for the connecting process; none when it cannot say.
void ReadPeerGroups(int fd, std::vector<gid_t>* groups) {
  groups->resize(64);
  for (;;) {
    socklen_t len = static_cast<socklen_t>(groups->size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups->data(), &len) == 0) {
      groups->resize(len / sizeof(gid_t));
      return;
    }
    // ERANGE gives the size needed; NGROUPS_MAX bounds it.
    if (errno != ERANGE || len / sizeof(gid_t) <= groups->size() || len > 65536 * sizeof(gid_t)) {
      groups->clear();
      return;
    }
    groups->resize(len / sizeof(gid_t));
  }
}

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

Result<AcceptedChannel> Listener::Accept(bool with_groups) {
  for (;;) {
    int fd = accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      int err = errno;
      if (err == EMFILE || err == ENFILE) ShedWaiting();
      return Result<AcceptedChannel>::Error(StatusFromErrno(err));
    }
    UniqueFd socket(fd);
    // Its peer hung up having sent nothing (it only looked at who listens here, as a check of
    // a token does): nothing to serve, so it goes now rather than after a trip through the
    // pool. (A connection whose hello came before its peer hung up has that hello to read.)
    char byte;
    if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) continue;
    AcceptedChannel accepted;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      accepted.pid = cred.pid;
      accepted.uid = cred.uid;
      accepted.gid = cred.gid;
    }
    if (with_groups) ReadPeerGroups(fd, &accepted.groups);
    // Blocking from here on: pool threads read it only when the poller says it is readable.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    accepted.channel = std::make_unique<SocketChannel>(std::move(socket));
    return accepted;
  }
}

}  // namespace binder_host
