// Named local sockets outside a session: connecting to a path (the registry's socket) and
// asking the kernel who is at the far end, and checking a listening socket handed to us.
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
