// Where the registry socket is and whether it may be trusted: the client side of the
// registry's rendezvous. Nothing here sends a byte; a socket is handed out only once both the
// socket's directory and the process listening on it belong to this process's user or root.
//
// Threads: any; no state.
#pragma once

#include <android/binder_status.h>

#include <string>

#include "base/unique_fd.h"

namespace binder_host {

// $BINDER_SERVICE_MANAGER, else $XDG_RUNTIME_DIR/binder/servicemanager, else
// /tmp/binder-$UID/servicemanager.
std::string DefaultRegistrySocketPath();

// Connects to the registry socket at `path` and checks it. On failure *why says in one line
// what is wrong, naming the path (and the foreign owner for a refusal):
//   STATUS_PERMISSION_DENIED  the directory or the listening process belongs to another user,
//                             or others may write the directory
//   STATUS_DEAD_OBJECT        nobody listens there (no socket, connection refused)
//   STATUS_WOULD_BLOCK        the registry's backlog is full: it is too busy to accept
//   STATUS_BAD_VALUE          the path cannot be a socket address
binder_status_t ConnectTrustedRegistry(const std::string& path, UniqueFd* socket, std::string* why);

}  // namespace binder_host
