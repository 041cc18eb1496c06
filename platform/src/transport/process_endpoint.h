// Each process's own endpoint, where a process that was handed one of its objects by a third
// process connects to it directly: on Linux an abstract-namespace AF_UNIX socket named from the
// process token (reachable by every uid, unlike a socket in a private directory). A middle
// process never carries the socket between the two, so it cannot keep a copy of it or put a
// socket it connected elsewhere in its place.
//
// The name is bound when the process's binder state is made, before its token leaves the
// process, so nobody can take it first. Whoever connects checks the listener's kernel identity
// (SO_PEERCRED) against the one it was told: a squatted or mistaken name fails the connect.
//
// Free functions, no state; any thread.
#pragma once

#include <android/binder_status.h>
#include <sys/types.h>

#include <memory>

#include "base/unique_fd.h"
#include "transport/channel.h"
#include "transport/wire_format.h"

namespace binder_host {

// The listening socket of `token`'s endpoint, or an invalid descriptor (the name is taken, or
// out of descriptors).
UniqueFd ListenOnProcessEndpoint(const ProcessToken& token);

// A channel to `token`'s endpoint whose listener is the process pid/uid. Never blocks.
// STATUS_DEAD_OBJECT when nobody listens, STATUS_WOULD_BLOCK when the listener's backlog is
// full (who listens is not known then), STATUS_PERMISSION_DENIED when somebody else listens,
// STATUS_NO_MEMORY out of descriptors.
binder_status_t ConnectToProcessEndpoint(const ProcessToken& token, pid_t pid, uid_t uid,
                                         std::unique_ptr<Channel>* channel);

// Whether the process pid/uid listens on `token`'s endpoint, asked as ConnectToProcessEndpoint
// connects (and with its statuses), the connection closed at once.
binder_status_t ProbeProcessEndpoint(const ProcessToken& token, pid_t pid, uid_t uid);

// Whether `channel` was accepted on `token`'s endpoint (not on a socketpair or the registry's
// socket).
bool AcceptedOnProcessEndpoint(const Channel& channel, const ProcessToken& token);

}  // namespace binder_host
