#include "runtime_raw_peer.h"

#include <android/binder_parcel.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "runtime_fixture.h"
#include "support/raw_send.h"
#include "support/raw_speaker.h"

namespace runtime_test {

using binder_host::HelloBody;
using binder_host::IntroduceBody;
using binder_host::MessageType;
using binder_host::ReleaseEntry;
using binder_host::WireObject;

namespace {

using testing_support::RawSpeaker;

// SendRaw by `speaker` (null: this process).
bool SendRawBy(RawSpeaker* speaker, int fd, const void* a, size_t a_size, const void* b,
               size_t b_size, const std::vector<int>& fds, bool creds, int flags) {
  if (speaker != nullptr) {
    return testing_support::SendPacketWith(
               [speaker](int socket, const msghdr* msg, int f) {
                 return speaker->SendMsg(socket, msg, f);
               },
               fd, a, a_size, b, b_size, fds, creds, flags) >= 0;
  }
  return testing_support::SendPacket(fd, a, a_size, b, b_size, fds, creds, flags) >= 0;
}

bool SendWithCredsBy(RawSpeaker* speaker, int fd, const WireHeader& header, const void* body,
                     size_t body_size, int passed_fd) {
  std::vector<int> fds;
  if (passed_fd >= 0) fds.push_back(passed_fd);
  return SendRawBy(speaker, fd, &header, sizeof(header), body, body_size, fds, /*creds=*/true, 0);
}

// Listeners on the endpoints of tokens this process presents (while no speaker speaks for
// it): held for the process's life, what connects accepted and closed as it comes.
std::vector<int>& OwnListeners() {
  static auto* listeners = new std::vector<int>();
  return *listeners;
}

void DrainOwnListeners() {
  for (int listener : OwnListeners()) {
    for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(fd);
  }
}

}  // namespace

bool SendRaw(int fd, const void* a, size_t a_size, const void* b, size_t b_size,
             const std::vector<int>& fds, bool creds, int flags) {
  return SendRawBy(testing_support::CurrentSpeaker(), fd, a, a_size, b, b_size, fds, creds, flags);
}

bool SendWithCreds(int fd, const WireHeader& header, const void* body, size_t body_size,
                   int passed_fd) {
  return SendWithCredsBy(testing_support::CurrentSpeaker(), fd, header, body, body_size, passed_fd);
}

pid_t PeerPid() {
  RawSpeaker* speaker = testing_support::CurrentSpeaker();
  return speaker != nullptr ? speaker->pid() : getpid();
}

bool OwnToken(const ProcessToken& token) {
  sockaddr_un address;
  const socklen_t length = EndpointOf(token, &address);
  if (RawSpeaker* speaker = testing_support::CurrentSpeaker()) {
    return speaker->Own(address, length);
  }
  DrainOwnListeners();
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return false;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    close(listener);
    return false;
  }
  OwnListeners().push_back(listener);
  return true;
}

// Fields not set here stay zero. body_size covers everything after the header; callers add
// data_size, object_count, node, code and fd_count where the message has them.
WireHeader Header(MessageType type, uint32_t body_size) {
  WireHeader h{};
  h.magic = binder_host::kWireMagic;
  h.type = static_cast<uint16_t>(type);
  h.body_size = body_size;
  return h;
}

// An initiator's hello presenting `token`, with its reverse socket: our end goes to *reverse,
// or is closed (nobody will ever read it) when that is null.
bool SendHello(int fd, const ProcessToken& token, int* reverse_end) {
  // Proved as any process proves its token, when it is ours to take (a token that another
  // process owns stays unproved: its endpoint's name is taken).
  (void)OwnToken(token);
  int reverse[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reverse) != 0) return false;
  // The hello, then the context object's descriptor: empty.
  uint8_t body[sizeof(HelloBody) + sizeof(uint32_t)] = {};
  HelloBody hello{};
  hello.version = binder_host::kProtocolVersion;
  hello.token = token;
  hello.pid = PeerPid();
  memcpy(body, &hello, sizeof(hello));
  WireHeader h = Header(MessageType::kHello, sizeof(body));
  h.fd_count = 1;
  bool ok = SendWithCreds(fd, h, body, sizeof(body), reverse[1]);
  close(reverse[1]);
  if (reverse_end != nullptr) {
    *reverse_end = reverse[0];
  } else {
    close(reverse[0]);
  }
  return ok;
}

socklen_t EndpointOf(const ProcessToken& token, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  // An abstract address: sun_path[0] stays zero and the name starts after it. Such names are
  // measured by length and not by a final zero, so the length must be exact: 12 characters of
  // prefix and 32 hex digits give n = 44, and with the 2 bytes of family and the leading zero the
  // result is 47.
  int n = snprintf(address->sun_path + 1, sizeof(address->sun_path) - 1,
                   "binder-host/%016llx%016llx", static_cast<unsigned long long>(token.hi),
                   static_cast<unsigned long long>(token.lo));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Takes ownership of `theirs` and closes it whatever the call returns; the parcel carries its own
// duplicate.
bool AdoptSocket(AIBinder* service, int theirs) {
  AParcel* in = nullptr;
  AIBinder_prepareTransaction(service, &in);
  AParcel_writeParcelFileDescriptor(in, theirs);
  close(theirs);
  AParcel* out = nullptr;
  binder_status_t st = AIBinder_transact(service, kAdoptSocket, &in, &out, FLAG_PRIVATE_VENDOR);
  AParcel_delete(out);
  return st == STATUS_OK;
}

// Blocks for one message. The first descriptor received goes to *theirs and is the caller's to
// close, even when the result is false because the message was too short.
bool ReceiveHello(int fd, ProcessToken* token, int* theirs) {
  if (theirs != nullptr) *theirs = -1;
  uint8_t buf[sizeof(WireHeader) + sizeof(HelloBody) + 4 + binder_host::kMaxDescriptorBytes];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
  iovec iov = {buf, sizeof(buf)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  const ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  // Whatever descriptors came are ours from here: kept where asked for, else closed.
  for (cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr;
       c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the control header: with two descriptors on a 64-bit system, (24 - 16) /
    // 4 = 2.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received;
      memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(received));
      if (theirs != nullptr && *theirs < 0) {
        *theirs = received;
      } else {
        close(received);
      }
    }
  }
  // Checked only after the descriptors are dealt with, so a short message leaks none.
  if (n < static_cast<ssize_t>(sizeof(WireHeader) + sizeof(HelloBody))) return false;
  if (token != nullptr) {
    HelloBody hello;
    memcpy(&hello, buf + sizeof(WireHeader), sizeof(hello));
    *token = hello.token;
  }
  return true;
}

// Returns our end of a new call connection, which the caller must close, or -1 with both ends
// closed.
int AnnounceCall(int control, bool pass_creds) {
  int call[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, call) != 0) return -1;
  if (pass_creds) {
    int on = 1;
    // Set before the peer gets its end, so even its first message arrives with the sender's
    // credentials.
    setsockopt(call[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  }
  WireHeader h = Header(MessageType::kAddConnection, 0);
  h.fd_count = 1;
  const bool sent = SendRaw(control, &h, sizeof(h), nullptr, 0, {call[1]});
  close(call[1]);
  if (!sent) {
    close(call[0]);
    return -1;
  }
  return call[0];
}

// Waits about five seconds at most while the socket is silent. Messages still queued are read and
// thrown away, one a round, since the end only shows behind them.
bool HungUp(int fd) {
  pollfd pfd = {fd, POLLIN, 0};
  for (int i = 0; i < 5000; ++i) {
    if (poll(&pfd, 1, 1) > 0) {
      char buf[64];
      if (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) == 0) return true;
    }
  }
  return false;
}

// Both counts stay -1 when the call fails, so a failure cannot pass for a count of zero.
int OpenFdsOf(AIBinder* service, int* without_cloexec) {
  AParcel* out = nullptr;
  int32_t open = -1;
  int32_t inheritable = -1;
  if (CallSimple(service, kCountOpenFds, &out) == STATUS_OK) {
    AParcel_readInt32(out, &open);
    AParcel_readInt32(out, &inheritable);
  }
  AParcel_delete(out);
  if (without_cloexec != nullptr) *without_cloexec = inheritable;
  return open;
}

// Uses up raw[1] on every path, while raw[0] stays with the caller. The hello is sent first, so it
// is already waiting when the service gets its end.
bool HelloAndAdopt(AIBinder* service, const ProcessToken& mine, const int raw[2],
                   int* reverse_end) {
  if (!SendHello(raw[0], mine, reverse_end)) {
    close(raw[1]);
    return false;
  }
  return AdoptSocket(service, raw[1]);
}

// The token `service`'s process proves in its hello, read from a session made by hand.
bool TokenOf(AIBinder* service, const ProcessToken& mine, ProcessToken* token) {
  // We have a session with the service's process already (we call it): the hand-made one is
  // another process's, the current speaker's or one made for it.
  std::unique_ptr<RawSpeaker> own;
  std::unique_ptr<testing_support::SpeakAs> as;
  if (testing_support::CurrentSpeaker() == nullptr) {
    own = std::make_unique<RawSpeaker>();
    if (!own->ok()) return false;
    as = std::make_unique<testing_support::SpeakAs>(*own);
  }
  int raw[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, raw) != 0) return false;
  const bool ok =
      HelloAndAdopt(service, mine, raw, nullptr) && ReceiveHello(raw[0], token, nullptr);
  close(raw[0]);
  return ok;
}

// A session made by hand with `service`'s process: the socket we speak on (its incoming control
// connection), a call connection of ours once we called, and the token the process proved.
RawPeer::~RawPeer() {
  // A negative value means that socket was never opened, so a peer whose setup stopped halfway can
  // be destroyed too.
  for (int fd : {raw, reverse, theirs, call}) {
    if (fd >= 0) close(fd);
  }
}

bool ConnectRawPeer(AIBinder* service, const ProcessToken& mine, RawPeer* peer) {
  peer->speaker = testing_support::CurrentSpeaker();
  int raw[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, raw) != 0) return false;
  peer->raw = raw[0];
  if (!HelloAndAdopt(service, mine, raw, &peer->reverse) ||
      !ReceiveHello(raw[0], &peer->token, &peer->theirs)) {
    return false;
  }
  peer->call = AnnounceCall(peer->raw, /*pass_creds=*/true);
  return peer->call >= 0;
}

// A length word, the characters, then zero padding. The length counts the characters alone,
// without the padding.
std::vector<uint8_t> InterfaceToken() {
  const std::string descriptor = kEchoDescriptor;
  std::vector<uint8_t> data(4 + binder_host::WirePad(descriptor.size()), 0);
  const uint32_t size = static_cast<uint32_t>(descriptor.size());
  memcpy(data.data(), &size, 4);
  memcpy(data.data() + 4, descriptor.data(), descriptor.size());
  return data;
}

// Asks `owner` for a new object on our call connection; its node id as the owner sent it.
bool MakeObject(RawPeer& owner, uint64_t* node) {
  std::vector<uint8_t> token = InterfaceToken();
  WireHeader h = Header(MessageType::kTransaction, static_cast<uint32_t>(token.size()));
  h.data_size = static_cast<uint32_t>(token.size());
  h.node = 1;  // the context object
  h.code = kMakeObject;
  if (!SendWithCredsBy(owner.speaker, owner.call, h, token.data(), token.size(), -1)) return false;
  std::vector<uint8_t> buf(64 << 10);
  ssize_t n = recv(owner.call, buf.data(), buf.size(), 0);
  if (n < static_cast<ssize_t>(sizeof(WireHeader))) return false;
  WireHeader reply;
  memcpy(&reply, buf.data(), sizeof(reply));
  if (reply.type != static_cast<uint16_t>(MessageType::kReply) || reply.object_count != 1 ||
      n < static_cast<ssize_t>(sizeof(WireHeader) + reply.data_size + sizeof(WireObject))) {
    return false;
  }
  WireObject object;
  memcpy(&object, buf.data() + sizeof(WireHeader) + reply.data_size, sizeof(object));
  if (object.kind != static_cast<uint32_t>(binder_host::ObjectKind::kSenderNode)) return false;
  *node = object.node;
  return true;
}

void AppendThirdNode(std::vector<uint8_t>* body, uint32_t offset, uint64_t node,
                     const ProcessToken& owner, pid_t owner_pid, uid_t owner_uid) {
  const std::string descriptor = kEchoDescriptor;
  WireObject wire{};
  wire.kind = static_cast<uint32_t>(binder_host::ObjectKind::kThirdNode);
  wire.offset = offset;
  wire.node = node;
  wire.owner = owner;
  wire.owner_pid = owner_pid;
  wire.owner_uid = owner_uid;
  wire.descriptor_size = static_cast<uint32_t>(descriptor.size());
  // The old size is where the entry starts. The pointer is taken again after the resize, which may
  // move the buffer.
  const size_t pos = body->size();
  body->resize(pos + sizeof(wire) + binder_host::WirePad(descriptor.size()), 0);
  memcpy(body->data() + pos, &wire, sizeof(wire));
  memcpy(body->data() + pos + sizeof(wire), descriptor.data(), descriptor.size());
}

// Hands `receiver` (a kHold on its context object) the owner's object `node`, naming the owner
// as our session with it proved it, with `extra_fd` riding along if given; true once the
// receiver answered.
bool HandOver(RawPeer& receiver, const ProcessToken& owner, pid_t owner_pid, uint64_t node,
              int extra_fd) {
  std::vector<uint8_t> body = InterfaceToken();
  auto word = [&](uint32_t w) {
    body.resize(body.size() + 4);
    memcpy(body.data() + body.size() - 4, &w, 4);
  };
  const uint32_t offset = static_cast<uint32_t>(body.size());
  word(1);
  word(0);
  const uint32_t data_size = static_cast<uint32_t>(body.size());
  AppendThirdNode(&body, offset, node, owner, owner_pid, geteuid());
  WireHeader h = Header(MessageType::kTransaction, static_cast<uint32_t>(body.size()));
  h.data_size = data_size;
  h.object_count = 1;
  h.node = 1;
  h.code = kHold;
  h.fd_count = extra_fd >= 0 ? 1 : 0;  // beyond the parcel's own (none)
  if (!SendWithCredsBy(receiver.speaker, receiver.call, h, body.data(), body.size(), extra_fd)) {
    return false;
  }
  WireHeader reply;
  return recv(receiver.call, &reply, sizeof(reply), 0) >= static_cast<ssize_t>(sizeof(reply)) &&
         reply.type == static_cast<uint16_t>(MessageType::kReply) && reply.status == STATUS_OK;
}

bool Introduce(RawPeer& owner, const ProcessToken& receiver, pid_t receiver_pid, uint64_t node) {
  IntroduceBody body{};
  body.receiver = receiver;
  body.receiver_pid = receiver_pid;
  body.receiver_uid = geteuid();
  body.node = node;
  return SendWithCredsBy(owner.speaker, owner.raw, Header(MessageType::kIntroduce, sizeof(body)),
                         &body, sizeof(body), -1);
}

bool Release(RawPeer& owner, uint64_t node) {
  ReleaseEntry entry{node, 1, 0};
  return SendWithCredsBy(owner.speaker, owner.raw, Header(MessageType::kRelease, sizeof(entry)),
                         &entry, sizeof(entry), -1);
}

}  // namespace runtime_test
