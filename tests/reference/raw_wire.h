// Hostile peers' side of the wire protocol, written by hand (transport/wire_format.h), and
// what tests read of a victim process from /proc. Free functions; any thread.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "transport/wire_format.h"

namespace reference_test {

// Descriptors open in `pid`, and its resident memory.
int OpenFds(pid_t pid);
long RssKib(pid_t pid);
// The abstract name (without its leading NUL) of `pid`'s binder endpoint, read as any user
// can: /proc/net/unix lists every abstract socket, and /proc/PID/fd says whose it is. The
// name carries the process's token. "" when none is found.
std::string EndpointNameOf(pid_t pid);
// The token in such a name.
bool TokenOfEndpoint(const std::string& name, binder_host::ProcessToken* token);

binder_host::WireHeader Header(binder_host::MessageType type, uint32_t body_size);
// One packet: header, body, descriptors, and our credentials; never blocks.
bool Send(int fd, const binder_host::WireHeader& h, const void* body, size_t size,
          const std::vector<int>& fds = {});
// A SOCK_SEQPACKET socket with SO_PASSCRED.
int Socket();
// Connects to a path, or to an abstract name given as "@name"; -1 on failure.
int Connect(const std::string& where);
// Listens on `token`'s endpoint for the rest of this process's life (what connects is never
// accepted), so that this process proves that token as its owner would; false when the name
// is taken (by its owner, say).
bool OwnToken(const binder_host::ProcessToken& token);
// Our hello presenting `token`, with the socket that becomes the far end's control connection
// (our end is kept open in *keep, as a peer would). It first takes the token's endpoint where
// it is free, as a process that owns its token has.
bool SayHello(int fd, const binder_host::ProcessToken& token, std::vector<int>* keep);
// True when a packet (the far end's hello, or a reply) came on `fd` within `timeout_ms`; what
// it carried is dropped.
bool Answered(int fd, int timeout_ms = 3000);
// A plain socket call connection announced on `control`: our end, or -1.
int AnnounceSocketCall(int control);
// A shared-memory call connection announced on `control`. With `touch`, a 1 MiB call is then
// published on it, so that the far end reads (and so maps in) that much of the ring. Our
// socket goes to *keep; false when it could not be announced.
bool AnnounceRingCall(int control, bool touch, std::vector<int>* keep);
// Looks `name` up at the registry on the call connection `call` (the registry then introduces
// our token to the name's owner); true once it answered.
bool LookUp(int call, const std::string& name);

}  // namespace reference_test
