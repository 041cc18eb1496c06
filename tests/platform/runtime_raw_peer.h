// Raw peers for hostile tests: sessions made by hand with a process of the echo fixture
// (through its kAdoptSocket), hellos at a process's endpoint, objects handed over and
// introductions sent as a hostile middle would write them. Free functions and one small
// owner of descriptors; used from the test's own threads.
//
// What these send goes through the test's current speaker (support/raw_speaker.h) when one is
// set: a process of its own, since a process gets one session with another and the test has its
// own with the process it attacks. A raw session keeps the speaker it was made with. A hello
// proves the token it presents where that token is free (the speaker, or this process, listens
// on its endpoint), as a token's owner does.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <vector>

#include "support/raw_speaker.h"
#include "transport/wire_format.h"

namespace runtime_test {

using binder_host::ProcessToken;
using binder_host::WireHeader;

// Sends one packet of `a` then `b` (either may be empty) with `fds` and, if `creds`, our
// credentials; `flags` go to sendmsg beside MSG_NOSIGNAL. False when sendmsg failed.
bool SendRaw(int fd, const void* a, size_t a_size, const void* b, size_t b_size,
             const std::vector<int>& fds, bool creds = false, int flags = 0);
// Sends one packet with our credentials and at most one descriptor (-1: none).
bool SendWithCreds(int fd, const WireHeader& header, const void* body, size_t body_size,
                   int passed_fd);
WireHeader Header(binder_host::MessageType type, uint32_t body_size);
// The pid that raw sends carry: the current speaker's, or ours.
pid_t PeerPid();
// Listens on `token`'s endpoint as the current speaker (or this process), so that it proves
// that token; false when someone else listens there.
bool OwnToken(const ProcessToken& token);
// An initiator's hello presenting `token`, with its reverse socket: our end goes to
// *reverse_end, or is closed (nobody will ever read it) when that is null.
bool SendHello(int fd, const ProcessToken& token, int* reverse_end = nullptr);
// The abstract address of `token`'s endpoint, named as the runtime names them.
socklen_t EndpointOf(const ProcessToken& token, sockaddr_un* address);
// Hands `theirs` to `service`'s process as an incoming control connection (kAdoptSocket) and
// closes our copy; true once the process took it.
bool AdoptSocket(AIBinder* service, int theirs);
// Says our hello presenting `mine` on raw[0] (as SendHello), then hands raw[1] to `service`'s
// process (as AdoptSocket), which answers on raw[0]; raw[1] is closed either way.
bool HelloAndAdopt(AIBinder* service, const ProcessToken& mine, const int raw[2],
                   int* reverse_end = nullptr);
// Reads the hello a process answers with on `fd`: the token it proves goes to *token and the
// control socket it carries to *theirs (-1 when none came), each only where not null; what is
// not asked for is closed. False when no whole hello came.
bool ReceiveHello(int fd, ProcessToken* token, int* theirs);
// A call connection announced on the control connection `control` (kAddConnection): our end,
// or -1. With `pass_creds` our end asks for credentials before the announcement goes, as the
// runtime does on its own end, so that the kernel stamps our identity on all we send on it.
int AnnounceCall(int control, bool pass_creds = false);
// True when the far end hung up on `fd` within a few seconds; what came before is dropped.
bool HungUp(int fd);
// How many descriptors `service`'s process has open (kCountOpenFds), -1 when the call failed;
// how many of them lack close-on-exec goes to *without_cloexec where not null.
int OpenFdsOf(AIBinder* service, int* without_cloexec = nullptr);
// The token `service`'s process proves in its hello, read from a session made by hand (by the
// current speaker, or by a process made for it when none is set).
bool TokenOf(AIBinder* service, const ProcessToken& mine, ProcessToken* token);

// A session made by hand with a service's process: the socket we speak on (its incoming
// control connection), our call connection, and the token the process proved.
struct RawPeer {
  testing_support::RawSpeaker* speaker = nullptr;  // who sends for it (null: this process)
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
// The echo interface's descriptor, as a call's parcel begins with it.
std::vector<uint8_t> InterfaceToken();
// Appends to a call's `body` the wire object for the third party's echo object `node`, owned by
// `owner` (`owner_pid`, `owner_uid` as its hello proved them), whose reference sits at `offset`
// of the parcel's data.
void AppendThirdNode(std::vector<uint8_t>* body, uint32_t offset, uint64_t node,
                     const ProcessToken& owner, pid_t owner_pid, uid_t owner_uid);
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
