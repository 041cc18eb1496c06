// Whether a process owns the token it presents. A token is the name of its owner's endpoint
// (transport/process_endpoint.h), which any process can read (/proc/net/unix, a lookup reply
// naming an object's owner, a fork's copy of its parent's memory): presenting it proves
// nothing. What proves it is the kernel: the process that listens on that endpoint is the one
// whose SO_PEERCRED a connect there reports, and only the token's owner can have bound that
// name (bound before the token ever left it). So a hello is taken for a session under its
// token only once a connect to the token's endpoint found the hello's own sender listening
// there; the connection is closed at once, so the owner pays one accept for it, no more than
// anyone who connects to its endpoint costs it anyway.
//
// Asked wherever a hello would install a session under a token not proved yet: a hello on a
// listener (handshake.cc), the answer to our ConnectSocket (handshake.cc), a hello on our own
// endpoint before it is taken against its introductions or set aside for them
// (introduction.cc). A session we open to an owner's endpoint ourselves is proved by that very
// connect (ProcessState::ResolveOwner), and a hello joining it by its sender being that owner.
//
// Free function, no state; any thread. Never blocks: the connect is non-blocking, and a
// listener whose backlog is full proves nothing.
#pragma once

#include <sys/types.h>

#include "transport/wire_format.h"

namespace binder_host {

// Whether the process pid/uid listens on `token`'s endpoint.
bool OwnsToken(const ProcessToken& token, pid_t pid, uid_t uid);

}  // namespace binder_host
