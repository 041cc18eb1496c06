// Named local sockets outside a session: connecting to a path (the registry's socket) and
// asking the kernel who is at the far end, making a listening socket at a path, and checking
// a listening socket handed to us.
// Policy (whom to trust) stays with the caller; this file only speaks to the kernel.
//
// Threads: any; nothing here keeps state.
#pragma once

#include <android/binder_status.h>
#include <stddef.h>
#include <sys/types.h>

#include <string>

#include "base/unique_fd.h"

namespace binder_host {

// The longest path a local socket can have: sun_path less its terminating NUL.
inline constexpr size_t kMaxLocalSocketPath = 107;

// Connects a close-on-exec SOCK_SEQPACKET socket to `path` without waiting on the listener
// (a full backlog is STATUS_WOULD_BLOCK), then makes it blocking. On failure *error is the
// errno, for the caller's message. STATUS_DEAD_OBJECT when nobody listens there (ENOENT,
// ECONNREFUSED); STATUS_BAD_VALUE for a path that does not fit sun_path.
binder_status_t ConnectLocalSocket(const std::string& path, UniqueFd* socket, int* error);

// Binds a close-on-exec SOCK_SEQPACKET socket to `path`, sets the socket file's mode to `mode`
// (connecting needs write permission on it) and listens. A socket file at `path` that nobody
// accepts on (left by a listener that died) is replaced; one that a live listener holds is
// left alone: STATUS_ALREADY_EXISTS. STATUS_BAD_VALUE for a path that does not fit sun_path.
// On another failure *step names the call that failed ("socket", "bind" or "listen") and
// *error its errno, for the caller's message. The directory is the caller's to check.
binder_status_t ListenLocalSocket(const std::string& path, mode_t mode, UniqueFd* socket,
                                  const char** step, int* error);

// Who the kernel says is at the far end of a connected local socket: for a connect, the
// process that called listen(). False when it cannot tell.
struct PeerIdentity {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
};
bool PeerOf(int socket, PeerIdentity* peer);

// Whether `fd` is a SOCK_SEQPACKET socket, as every endpoint of ours is.
bool IsSeqpacketSocket(int fd);

// Makes a listening socket non-blocking, as the pool accepts only when the poller says so.
binder_status_t MakeNonBlocking(int fd);

}  // namespace binder_host
