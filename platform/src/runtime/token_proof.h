// Whether a process may have a session under the token it presents. A token is the name of its
// owner's endpoint (transport/process_endpoint.h), which any process can read (/proc/net/unix,
// a lookup reply naming an object's owner, a fork's copy of its parent's memory): presenting it
// proves nothing. The kernel does: the process that listens on that endpoint is the one whose
// SO_PEERCRED a connect there reports, and only the token's owner can have bound that name (it
// binds it before the token ever leaves it). So a hello is taken under its token only when a
// connect to the token's endpoint finds the hello's own sender listening there, or finds nobody
// listening at all: then no live process owns the token, and nobody loses anything by it (the
// usual case is an honest sender that died right after its hello, whose last messages must
// still take effect). Somebody else listening there, or a listener too full to say, refuses
// it. The connection is closed at once, so the owner pays one accept for it, no more than
// anyone who connects to its endpoint costs it anyway.
//
// Asked wherever a hello would install a session under a token not proved yet: a hello on a
// listener (handshake.cc), the answer to our ConnectSocket (handshake.cc), a hello on our own
// endpoint before it is taken against its introductions or set aside for them
// (introduction.cc). A session we open to an owner's endpoint ourselves is proved by that very
// connect (ProcessState::ResolveOwner), and a hello joining it by its sender being that owner.
//
// Free function, no state; any thread. Never blocks: the connect is non-blocking.
#pragma once

#include <sys/types.h>

#include "transport/wire_format.h"

namespace binder_host {

// Whether the process pid/uid listens on `token`'s endpoint, or nobody does.
bool MayPresentToken(const ProcessToken& token, pid_t pid, uid_t uid);

}  // namespace binder_host
