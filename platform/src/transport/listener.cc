#include "transport/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include "transport/socket_channel.h"

namespace binder_host {

Result<std::unique_ptr<Channel>> Listener::Accept() {
  for (;;) {
    int fd = accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return Result<std::unique_ptr<Channel>>::Error(StatusFromErrno(errno));
    }
    // Blocking from here on: pool threads read it only when the poller says it is readable.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return std::unique_ptr<Channel>(std::make_unique<SocketChannel>(UniqueFd(fd)));
  }
}

}  // namespace binder_host
