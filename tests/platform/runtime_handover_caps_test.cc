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
#include <vector>

#include "runtime/introduction_table.h"
#include "runtime_fixture.h"
#include "transport/wire_format.h"

namespace runtime_test {
namespace {

using binder_host::HelloBody;
using binder_host::IntroductionTable;
using binder_host::MessageType;
using binder_host::ProcessToken;
using binder_host::WireHeader;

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

// An initiator's hello presenting `token`, with its reverse socket (whose other end is closed:
// nobody will ever speak on it).
bool SendHello(int fd, const ProcessToken& token) {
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
  close(reverse[0]);
  close(reverse[1]);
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
  const int processes =
      static_cast<int>(2 * IntroductionTable::kMaxParkedHellosPerUid) / kPerProcess;
  HelloFlood flood(token, processes, kPerProcess);
  ASSERT_EQ(flood.processes(), static_cast<size_t>(processes));
  ASSERT_GE(flood.sent(), static_cast<int>(2 * IntroductionTable::kMaxParkedHellosPerUid));

  // Each parked hello holds two descriptors; the owner's own (the sessions with us and with
  // the receiver below, its pool) come on top.
  const int bound = baseline + 2 * static_cast<int>(IntroductionTable::kMaxParkedHellosPerUid) + 16;
  int most = 0;
  for (int i = 0; i < 40; ++i) {
    most = std::max(most, OpenFdsOf(owner.binder()));
    usleep(25 * 1000);  // spread the samples over the time the owner takes to read the flood
  }
  EXPECT_LE(most, bound);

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

}  // namespace
}  // namespace runtime_test
