// Raw peers for hostile tests: sessions made by hand with a process of the echo fixture
// (through its kAdoptSocket), hellos at a process's endpoint, objects handed over and
// introductions sent as a hostile middle would write them. Free functions and one small
// owner of descriptors; used from the test's own threads.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <vector>

#include "transport/wire_format.h"

namespace runtime_test {

using binder_host::ProcessToken;
using binder_host::WireHeader;

// Sends one packet with our credentials and at most one descriptor (-1: none).
bool SendWithCreds(int fd, const WireHeader& header, const void* body, size_t body_size,
                   int passed_fd);
WireHeader Header(binder_host::MessageType type, uint32_t body_size);
// An initiator's hello presenting `token`, with its reverse socket: our end goes to
// *reverse_end, or is closed (nobody will ever read it) when that is null.
bool SendHello(int fd, const ProcessToken& token, int* reverse_end = nullptr);
// The abstract address of `token`'s endpoint, named as the runtime names them.
socklen_t EndpointOf(const ProcessToken& token, sockaddr_un* address);
// The token `service`'s process proves in its hello, read from a session made by hand.
bool TokenOf(AIBinder* service, const ProcessToken& mine, ProcessToken* token);

// A session made by hand with a service's process: the socket we speak on (its incoming
// control connection), our call connection, and the token the process proved.
struct RawPeer {
  int raw = -1;
  int reverse = -1;
  int theirs = -1;  // what the process's hello carried, kept open as a peer would
  int call = -1;
  ProcessToken token;
  RawPeer() = default;
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer();
};
bool ConnectRawPeer(AIBinder* service, const ProcessToken& mine, RawPeer* peer);
// Asks the process for a new echo object (kMakeObject) on our call connection: its node id.
bool MakeObject(RawPeer& owner, uint64_t* node);
// Hands `receiver` (a kHold on its context object) the owner's object `node`, naming the owner
// as our session with it proved it, with `extra_fd` riding along if given; true once the
// receiver answered.
bool HandOver(RawPeer& receiver, const ProcessToken& owner, pid_t owner_pid, uint64_t node,
              int extra_fd = -1);
// Tells `owner`, as its middle, to count a reference to `node` for `receiver`.
bool Introduce(RawPeer& owner, const ProcessToken& receiver, pid_t receiver_pid, uint64_t node);
// Gives one reference to `node` back to `owner`.
bool Release(RawPeer& owner, uint64_t node);

}  // namespace runtime_test
