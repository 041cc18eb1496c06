// What a hand-over leaves waiting at an owner, under attack from processes that speak the wire
// protocol by hand: hellos flooded at an owner's endpoint with no introduction behind them, and
// a receiver whose call and release on a handed object reach the owner before the middle's
// introduction does. The caps hold, references settle, and honest peers are served meanwhile.
#include <android/binder_ibinder.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "transport/wire_format.h"

namespace runtime_test {
namespace {

using binder_host::HelloBody;
using binder_host::IntroduceBody;
using binder_host::MessageType;
using binder_host::ProcessToken;
using binder_host::ReleaseEntry;
using binder_host::WireHeader;
using binder_host::WireObject;

// The owner parks at most this many hellos of one uid (the documented figure, written out so
// that a cap raised in the code shows here).
constexpr int kParkedHellosPerUid = 64;

bool SendWithCreds(int fd, const WireHeader& header, const void* body, size_t body_size,
                   int passed_fd) {
  iovec iov[2] = {{const_cast<WireHeader*>(&header), sizeof(header)},
                  {const_cast<void*>(body), body_size}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))] = {};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = body_size > 0 ? 2 : 1;
  size_t len = 0;
  if (passed_fd >= 0) {
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &passed_fd, sizeof(int));
    len += CMSG_SPACE(sizeof(int));
  }
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control + len);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  ucred cred = {getpid(), geteuid(), getegid()};
  memcpy(CMSG_DATA(c), &cred, sizeof(cred));
  len += CMSG_SPACE(sizeof(ucred));
  msg.msg_control = control;
  msg.msg_controllen = len;
  return sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0;
}

WireHeader Header(MessageType type, uint32_t body_size) {
  WireHeader h{};
  h.magic = binder_host::kWireMagic;
  h.type = static_cast<uint16_t>(type);
  h.body_size = body_size;
  return h;
}

// An initiator's hello presenting `token`, with its reverse socket: our end goes to *reverse,
// or is closed (nobody will ever read it) when that is null.
bool SendHello(int fd, const ProcessToken& token, int* reverse_end = nullptr) {
  int reverse[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reverse) != 0) return false;
  // The hello, then the context object's descriptor: empty.
  uint8_t body[sizeof(HelloBody) + sizeof(uint32_t)] = {};
  HelloBody hello{};
  hello.version = binder_host::kProtocolVersion;
  hello.token = token;
  hello.pid = getpid();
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
  int n = snprintf(address->sun_path + 1, sizeof(address->sun_path) - 1,
                   "binder-host/%016llx%016llx", static_cast<unsigned long long>(token.hi),
                   static_cast<unsigned long long>(token.lo));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// The token `service`'s process proves in its hello, read from a session made by hand.
bool TokenOf(AIBinder* service, ProcessToken* token) {
  int raw[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, raw) != 0) return false;
  ProcessToken mine{0x70cc0000u, static_cast<uint64_t>(getpid()) << 8 | 7};
  bool ok = SendHello(raw[0], mine);
  AParcel* in = nullptr;
  AIBinder_prepareTransaction(service, &in);
  AParcel_writeParcelFileDescriptor(in, raw[1]);
  close(raw[1]);
  AParcel* out = nullptr;
  ok = ok && AIBinder_transact(service, kAdoptSocket, &in, &out, FLAG_PRIVATE_VENDOR) == STATUS_OK;
  AParcel_delete(out);
  uint8_t buf[sizeof(WireHeader) + sizeof(HelloBody) + 4 + binder_host::kMaxDescriptorBytes];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
  iovec iov = {buf, sizeof(buf)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ok = ok && recvmsg(raw[0], &msg, MSG_CMSG_CLOEXEC) >=
                 static_cast<ssize_t>(sizeof(WireHeader) + sizeof(HelloBody));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); ok && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_type == SCM_RIGHTS) {
      int fd;
      memcpy(&fd, CMSG_DATA(c), sizeof(fd));
      close(fd);
    }
  }
  if (ok) {
    HelloBody hello;
    memcpy(&hello, buf + sizeof(WireHeader), sizeof(hello));
    *token = hello.token;
  }
  close(raw[0]);
  return ok;
}

int OpenFdsOf(AIBinder* service) {
  AParcel* out = nullptr;
  int32_t count = -1;
  if (CallSimple(service, kCountOpenFds, &out) == STATUS_OK) AParcel_readInt32(out, &count);
  AParcel_delete(out);
  return count;
}

// Processes of one attacker (our uid), each connecting `per_process` sockets to `owner`'s
// endpoint and saying a hello on each under a token of its own that no introduction will ever
// name; they then hold everything until killed.
class HelloFlood {
 public:
  HelloFlood(const ProcessToken& owner, int processes, int per_process) {
    sockaddr_un address;
    socklen_t length = EndpointOf(owner, &address);
    for (int p = 0; p < processes; ++p) {
      int ready[2];
      if (pipe(ready) != 0) return;
      pid_t pid = fork();
      if (pid == 0) {
        close(ready[0]);
        int sent = 0;
        for (int i = 0; i < per_process; ++i) {
          int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
          int on = 1;
          setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
          if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) continue;
          ProcessToken token{0xf100d000u + static_cast<uint64_t>(p),
                             static_cast<uint64_t>(getpid()) << 16 | static_cast<uint64_t>(i)};
          if (SendHello(fd, token)) ++sent;
        }
        char c = static_cast<char>(sent);
        (void)!write(ready[1], &c, 1);
        for (;;) pause();
      }
      close(ready[1]);
      char c = 0;
      if (pid > 0 && read(ready[0], &c, 1) == 1) {
        pids_.push_back(pid);
        sent_ += static_cast<unsigned char>(c);
      }
      close(ready[0]);
    }
  }
  ~HelloFlood() { Stop(); }
  void Stop() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pids_.clear();
  }
  int sent() const { return sent_; }
  size_t processes() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
  int sent_ = 0;
};

// Hellos of many processes of one uid, none ever introduced, at an owner's endpoint: the owner
// parks at most its per-uid cap of them (a parked hello holds its connection and its reverse
// socket), and an honest receiver handed an object of that owner meanwhile still reaches it.
TEST(RuntimeHandoverCaps, HellosFloodedAtAnEndpointAreParkedUpToTheCap) {
  EchoChild owner;
  EchoChild receiver;
  ASSERT_NE(owner.binder(), nullptr);
  ASSERT_NE(receiver.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(owner.binder(), EchoClass()));
  ProcessToken token;
  ASSERT_TRUE(TokenOf(owner.binder(), &token));
  const int baseline = OpenFdsOf(owner.binder());
  ASSERT_GT(baseline, 0);

  // Twice the per-uid cap, spread so that no per-process cap on connections cuts in first.
  constexpr int kPerProcess = 8;
  const int processes = 2 * kParkedHellosPerUid / kPerProcess;
  HelloFlood flood(token, processes, kPerProcess);
  ASSERT_EQ(flood.processes(), static_cast<size_t>(processes));
  ASSERT_GE(flood.sent(), 2 * kParkedHellosPerUid);

  // Each parked hello holds two descriptors; the owner's own (the sessions with us and with
  // the receiver below, its pool) come on top.
  const int bound = baseline + 2 * kParkedHellosPerUid + 16;
  int most = 0;
  for (int i = 0; i < 40; ++i) {
    most = std::max(most, OpenFdsOf(owner.binder()));
    usleep(25 * 1000);  // spread the samples over the time the owner takes to read the flood
  }
  EXPECT_LE(most, bound) << "baseline " << baseline;

  // An honest hand-over of one of the owner's objects still completes.
  AParcel* reply = nullptr;
  ASSERT_EQ(CallSimple(owner.binder(), kMakeObject, &reply), STATUS_OK);
  AIBinder* object = nullptr;
  ASSERT_EQ(AParcel_readStrongBinder(reply, &object), STATUS_OK);
  AParcel_delete(reply);
  ASSERT_EQ(CallSimple(receiver.binder(), kHold, nullptr, object), STATUS_OK);
  AIBinder_decStrong(object);
  reply = nullptr;
  ASSERT_EQ(CallSimple(receiver.binder(), kPingHeld, &reply), STATUS_OK);
  int32_t status = -1;
  int32_t caller = -1;
  AParcel_readInt32(reply, &status);
  AParcel_readInt32(reply, &caller);
  AParcel_delete(reply);
  EXPECT_EQ(status, STATUS_OK);
  EXPECT_EQ(caller, receiver.process().pid());
  int32_t n = 0;
  std::string s;
  EXPECT_EQ(CallEcho(owner.binder(), 1, "honest", &n, &s), STATUS_OK);
  EXPECT_EQ(n, 2);

  // The attackers gone, the owner's descriptors come back (the receiver's session stays).
  flood.Stop();
  EXPECT_EQ(CallSimple(receiver.binder(), kDrop, nullptr), STATUS_OK);
  EXPECT_TRUE(WaitFor([&] { return OpenFdsOf(owner.binder()) <= baseline + 8; }))
      << OpenFdsOf(owner.binder()) << " fds vs " << baseline;
}

// A session made by hand with `service`'s process: the socket we speak on (its incoming control
// connection), a call connection of ours once we called, and the token the process proved.
struct RawPeer {
  int raw = -1;
  int reverse = -1;
  int theirs = -1;  // what the process's hello carried, kept open as a peer would
  int call = -1;
  ProcessToken token;
  ~RawPeer() {
    for (int fd : {raw, reverse, theirs, call}) {
      if (fd >= 0) close(fd);
    }
  }
};

bool ConnectRawPeer(AIBinder* service, const ProcessToken& mine, RawPeer* peer) {
  int raw[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, raw) != 0) return false;
  peer->raw = raw[0];
  bool ok = SendHello(raw[0], mine, &peer->reverse);
  AParcel* in = nullptr;
  AIBinder_prepareTransaction(service, &in);
  AParcel_writeParcelFileDescriptor(in, raw[1]);
  close(raw[1]);
  AParcel* out = nullptr;
  ok = ok && AIBinder_transact(service, kAdoptSocket, &in, &out, FLAG_PRIVATE_VENDOR) == STATUS_OK;
  AParcel_delete(out);
  uint8_t buf[sizeof(WireHeader) + sizeof(HelloBody) + 4 + binder_host::kMaxDescriptorBytes];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
  iovec iov = {buf, sizeof(buf)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ok = ok && recvmsg(raw[0], &msg, MSG_CMSG_CLOEXEC) >=
                 static_cast<ssize_t>(sizeof(WireHeader) + sizeof(HelloBody));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); ok && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_type == SCM_RIGHTS) {
      int fd;
      memcpy(&fd, CMSG_DATA(c), sizeof(fd));
      peer->theirs = fd;
    }
  }
  if (!ok) return false;
  HelloBody hello;
  memcpy(&hello, buf + sizeof(WireHeader), sizeof(hello));
  peer->token = hello.token;
  // A call connection of ours, announced on the control connection.
  int call[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, call) != 0) return false;
  int on = 1;
  setsockopt(call[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  WireHeader add = Header(MessageType::kAddConnection, 0);
  add.fd_count = 1;
  ok = SendWithCreds(peer->raw, add, nullptr, 0, call[1]);
  close(call[1]);
  peer->call = call[0];
  return ok;
}

// The echo interface's descriptor, as a call's parcel begins with it.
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
  if (!SendWithCreds(owner.call, h, token.data(), token.size(), -1)) return false;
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

// Hands `receiver` (a kHold on its context object) the owner's object `node`, naming the owner
// as our session with it proved it; true once the receiver answered.
bool HandOver(RawPeer& receiver, const ProcessToken& owner, pid_t owner_pid, uint64_t node) {
  const std::string descriptor = kEchoDescriptor;
  std::vector<uint8_t> body = InterfaceToken();
  auto word = [&](uint32_t w) {
    body.resize(body.size() + 4);
    memcpy(body.data() + body.size() - 4, &w, 4);
  };
  const uint32_t offset = static_cast<uint32_t>(body.size());
  word(1);
  word(0);
  const uint32_t data_size = static_cast<uint32_t>(body.size());
  WireObject wire{};
  wire.kind = static_cast<uint32_t>(binder_host::ObjectKind::kThirdNode);
  wire.offset = offset;
  wire.node = node;
  wire.owner = owner;
  wire.owner_pid = owner_pid;
  wire.owner_uid = geteuid();
  wire.descriptor_size = static_cast<uint32_t>(descriptor.size());
  size_t pos = body.size();
  body.resize(pos + sizeof(wire) + binder_host::WirePad(descriptor.size()), 0);
  memcpy(body.data() + pos, &wire, sizeof(wire));
  memcpy(body.data() + pos + sizeof(wire), descriptor.data(), descriptor.size());
  WireHeader h = Header(MessageType::kTransaction, static_cast<uint32_t>(body.size()));
  h.data_size = data_size;
  h.object_count = 1;
  h.node = 1;
  h.code = kHold;
  if (!SendWithCreds(receiver.call, h, body.data(), body.size(), -1)) return false;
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
  return SendWithCreds(owner.raw, Header(MessageType::kIntroduce, sizeof(body)), &body,
                       sizeof(body), -1);
}

bool Release(RawPeer& owner, uint64_t node) {
  ReleaseEntry entry{node, 1, 0};
  return SendWithCreds(owner.raw, Header(MessageType::kRelease, sizeof(entry)), &entry,
                       sizeof(entry), -1);
}

int32_t IntReply(AIBinder* from, transaction_code_t code, int index = 0) {
  AParcel* out = nullptr;
  int32_t value = -1;
  if (CallSimple(from, code, &out) == STATUS_OK) {
    for (int i = 0; i <= index; ++i) AParcel_readInt32(out, &value);
  }
  AParcel_delete(out);
  return value;
}

// A receiver that already has a session with the owner uses the handed object at once, on that
// session, while a hostile middle holds its introduction back: the call waits for the
// introduction and succeeds; a release that came first settles the count the introduction
// brings, and the object is destroyed exactly once, when the middle lets go too.
TEST(RuntimeHandoverCaps, ACallOrReleaseBeforeItsIntroductionSettles) {
  EchoChild owner;
  EchoChild receiver;
  ASSERT_NE(owner.binder(), nullptr);
  ASSERT_NE(receiver.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(owner.binder(), EchoClass()));
  ASSERT_TRUE(AIBinder_associateClass(receiver.binder(), EchoClass()));
  // The owner holds an object of the receiver: the two have a session.
  AIBinder* receivers_object = nullptr;
  {
    AParcel* out = nullptr;
    ASSERT_EQ(CallSimple(receiver.binder(), kMakeObject, &out), STATUS_OK);
    ASSERT_EQ(AParcel_readStrongBinder(out, &receivers_object), STATUS_OK);
    AParcel_delete(out);
  }
  ASSERT_EQ(CallSimple(owner.binder(), kHold, nullptr, receivers_object), STATUS_OK);
  AIBinder_decStrong(receivers_object);
  ASSERT_EQ(IntReply(owner.binder(), kPingHeld), STATUS_OK);

  RawPeer middle_to_owner;
  RawPeer middle_to_receiver;
  ASSERT_TRUE(ConnectRawPeer(owner.binder(), {0x3dd1e000u, 1}, &middle_to_owner));
  ASSERT_TRUE(ConnectRawPeer(receiver.binder(), {0x3dd1e000u, 2}, &middle_to_receiver));

  struct Case {
    const char* name;
    bool call_first;  // the receiver calls the object before the introduction; else releases it
  };
  for (const Case& c : {Case{"a call before the introduction", true},
                        Case{"a release before the introduction", false}}) {
    SCOPED_TRACE(c.name);
    uint64_t node = 0;
    ASSERT_TRUE(MakeObject(middle_to_owner, &node));
    const int32_t destroyed = IntReply(owner.binder(), kCountDestroyed);
    ASSERT_TRUE(HandOver(middle_to_receiver, middle_to_owner.token, owner.process().pid(), node));
    if (c.call_first) {
      int32_t status = STATUS_UNKNOWN_ERROR;
      int32_t caller = -1;
      std::thread call([&] {
        AParcel* out = nullptr;
        if (CallSimple(receiver.binder(), kPingHeld, &out) == STATUS_OK) {
          AParcel_readInt32(out, &status);
          AParcel_readInt32(out, &caller);
        }
        AParcel_delete(out);
      });
      usleep(300 * 1000);  // lets the call reach the owner first, as a slow middle would
      ASSERT_TRUE(
          Introduce(middle_to_owner, middle_to_receiver.token, receiver.process().pid(), node));
      call.join();
      EXPECT_EQ(status, STATUS_OK);
      EXPECT_EQ(caller, receiver.process().pid());
      ASSERT_EQ(CallSimple(receiver.binder(), kDrop, nullptr), STATUS_OK);
    } else {
      // The receiver lets go at once: its release travels ahead of the introduction.
      ASSERT_EQ(CallSimple(receiver.binder(), kDrop, nullptr), STATUS_OK);
      usleep(300 * 1000);  // lets the release reach the owner first, as a slow middle would
      ASSERT_TRUE(
          Introduce(middle_to_owner, middle_to_receiver.token, receiver.process().pid(), node));
    }
    // The middle's own reference still holds the object.
    EXPECT_EQ(IntReply(owner.binder(), kCountDestroyed), destroyed);
    ASSERT_TRUE(Release(middle_to_owner, node));
    EXPECT_TRUE(WaitFor([&] { return IntReply(owner.binder(), kCountDestroyed) == destroyed + 1; }))
        << IntReply(owner.binder(), kCountDestroyed) << " vs " << destroyed;
    // And once: nothing more goes.
    int32_t n = 0;
    std::string s;
    EXPECT_EQ(CallEcho(owner.binder(), 1, "honest", &n, &s), STATUS_OK);
    EXPECT_EQ(IntReply(owner.binder(), kCountDestroyed), destroyed + 1);
  }
  // The owner and the receiver are still on speaking terms.
  EXPECT_EQ(IntReply(owner.binder(), kPingHeld), STATUS_OK);
}

}  // namespace
}  // namespace runtime_test
