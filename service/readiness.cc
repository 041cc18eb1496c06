#include "service/readiness.h"

#ifdef OFFLINEALGO_HAVE_SD_NOTIFY
#include <systemd/sd-daemon.h>
#else
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/unique_fd.h"
#endif

namespace algo_service {

#ifdef OFFLINEALGO_HAVE_SD_NOTIFY

void NotifyServiceManager(const char* state) { sd_notify(0, state); }

#else

// The notification protocol: one datagram to the AF_UNIX socket named by $NOTIFY_SOCKET, a path
// or, with a leading '@', an abstract name.
void NotifyServiceManager(const char* state) {
  const char* path = getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t length = strlen(path);
  if (length >= sizeof(addr.sun_path)) return;
  memcpy(addr.sun_path, path, length);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  const binder_host::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return;
  sendto(fd.get(), state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
}

#endif

}  // namespace algo_service
