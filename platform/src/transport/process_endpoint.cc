#include "transport/process_endpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "base/result.h"
#include "transport/transport.h"

namespace binder_host {
namespace {

// The abstract name: a leading NUL, then "binder-host/" and the token in hex.
socklen_t EndpointAddress(const ProcessToken& token, sockaddr_un* address) {
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  int n = snprintf(address->sun_path + 1, sizeof(address->sun_path) - 1,
                   "binder-host/%016llx%016llx", static_cast<unsigned long long>(token.hi),
                   static_cast<unsigned long long>(token.lo));
  // Abstract names are compared by length, not ended by a NUL, so the length must be exact: 2
  // bytes of family, 1 NUL, then 12 + 32 characters give 47. Passing sizeof(*address) would name a
  // different socket.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// A socket connected to `token`'s endpoint whose listener is the process pid/uid (status as for
// ConnectToProcessEndpoint); still non-blocking.
binder_status_t ConnectToListener(const ProcessToken& token, pid_t pid, uid_t uid,
                                  UniqueFd* connected) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.ok()) return STATUS_NO_MEMORY;
  sockaddr_un address;
  socklen_t length = EndpointAddress(token, &address);
  // Non-blocking: a listener whose backlog is full (a stopped or flooded process) answers
  // EAGAIN at once instead of holding our thread.
  int rc = RetryOnEintr(
      [&] { return connect(socket.get(), reinterpret_cast<sockaddr*>(&address), length); });
  if (rc != 0) {
    if (errno == EMFILE || errno == ENFILE) return STATUS_NO_MEMORY;
    // A listener there that takes no more connections just now: somebody does listen.
    if (errno == EAGAIN) return STATUS_WOULD_BLOCK;
    return STATUS_DEAD_OBJECT;
  }
  // The kernel's record of whoever last called listen() on that socket (a child that inherited
  // it and leaves it alone does not change it).
  ucred peer{};
  socklen_t peer_length = sizeof(peer);
  if (getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0 ||
      peer.pid != pid || peer.uid != uid) {
    return STATUS_PERMISSION_DENIED;
  }
  *connected = std::move(socket);
  return STATUS_OK;
}

}  // namespace

UniqueFd ListenOnProcessEndpoint(const ProcessToken& token) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.ok()) return UniqueFd();
  sockaddr_un address;
  socklen_t length = EndpointAddress(token, &address);
  if (bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(socket.get(), SOMAXCONN) != 0) {
    return UniqueFd();
  }
  return socket;
}

binder_status_t ConnectToProcessEndpoint(const ProcessToken& token, pid_t pid, uid_t uid,
                                         std::unique_ptr<Channel>* channel) {
  UniqueFd socket;
  binder_status_t status = ConnectToListener(token, pid, uid, &socket);
  if (status != STATUS_OK) return status;
  int flags = fcntl(socket.get(), F_GETFL);
  fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK);
  *channel = ChannelOnSocket(std::move(socket));
  return STATUS_OK;
}

binder_status_t ProbeProcessEndpoint(const ProcessToken& token, pid_t pid, uid_t uid) {
  UniqueFd socket;
  // Closed at once: the listener sees a connection that hangs up before it says anything.
  return ConnectToListener(token, pid, uid, &socket);
}

bool AcceptedOnProcessEndpoint(const Channel& channel, const ProcessToken& token) {
  sockaddr_un expected, local;
  socklen_t expected_length = EndpointAddress(token, &expected);
  socklen_t local_length = sizeof(local);
  if (getsockname(channel.poll_handle(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return false;
  }
  // An accepted socket reports its listener's name. Lengths are compared first, so memcmp reads
  // only bytes getsockname filled in; an unnamed socketpair end returns just the family and fails
  // here.
  return local_length == expected_length && memcmp(&local, &expected, expected_length) == 0;
}

}  // namespace binder_host
