// A peer that breaks the protocol on a raw socket: it is cut off, what it sent is closed, and
// everybody else goes on.
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "bystander.h"
#include "runtime_fixture.h"
#include "runtime_raw_peer.h"
#include "support/raw_send.h"
#include "transport/wire_format.h"

namespace runtime_test {
namespace {

using binder_host::MessageType;
using testing_support::RawSpeaker;
using testing_support::SendAsPeer;
using testing_support::SendMsgAsPeer;
using testing_support::SpeakAs;

// A session with the service whose far end we drive by hand (as the current speaker: we have a
// session of our own with the service). Returns our raw end; the two
// other sockets of the session (ours and the one the service sent) go to *keep_reverse and
// *keep_theirs, to be closed after the raw end.
int ConnectRaw(AIBinder* service, int* keep_reverse, int* keep_theirs) {
  int raw[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, raw) != 0) return -1;
  const ProcessToken token = {0x1234, static_cast<uint64_t>(getpid()) << 8 | 7};
  if (!HelloAndAdopt(service, token, raw, keep_reverse)) return -1;
  // The service's hello comes back on the raw socket with its own control socket: keep that
  // open, or the service sees the session end before the test begins.
  if (!ReceiveHello(raw[0], nullptr, keep_theirs) || *keep_theirs < 0) return -1;
  return raw[0];
}

struct Attack {
  const char* name;
  void (*run)(int fd);
};

int MemFd() { return memfd_create("attack", MFD_CLOEXEC); }

const Attack kAttacks[] = {
    {"garbage",
     [](int fd) {
       const char junk[] = "GARBAGE GARBAGE GARBAGE GARBAGE GARBAGE GARBAGE";
       SendAsPeer(fd, junk, sizeof(junk), MSG_NOSIGNAL);
     }},
    {"a frame that lies about its size",
     [](int fd) {
       WireHeader h = Header(MessageType::kRelease, 1000);
       uint8_t body[16] = {};
       SendRaw(fd, &h, sizeof(h), body, sizeof(body), {});
     }},
    {"more descriptors than the header says",
     [](int fd) {
       WireHeader h = Header(MessageType::kRelease, 16);
       uint8_t body[16] = {};
       int a = MemFd(), b = MemFd(), c = MemFd();
       SendRaw(fd, &h, sizeof(h), body, sizeof(body), {a, b, c});
       close(a), close(b), close(c);
     }},
    {"descriptors split across the packets of one message",
     [](int fd) {
       constexpr size_t kBody = binder_host::kMaxPacketBody + 16;
       std::vector<uint8_t> body(kBody, 0);
       WireHeader h = Header(MessageType::kRelease, kBody);
       SendRaw(fd, &h, sizeof(h), body.data(), binder_host::kMaxPacketBody, {});
       int a = MemFd();
       // The continuation packet carries the rest of the body and, illegally, a descriptor.
       SendRaw(fd, body.data(), 16, nullptr, 0, {a});
       close(a);
     }},
    {"a call on the control connection",
     [](int fd) {
       WireHeader h = Header(MessageType::kTransaction, 0);
       h.node = 1;
       SendRaw(fd, &h, sizeof(h), nullptr, 0, {});
     }},
    {"a flood, then garbage",
     [](int fd) {
       WireHeader h = Header(MessageType::kRelease, 16);
       uint8_t body[16] = {};
       body[0] = 0xEE;  // releases of an object nobody exported: ignored
       for (int i = 0; i < 20000; ++i) {
         if (testing_support::SendPacketWith(testing_support::SendMsgAsPeer, fd, &h, sizeof(h),
                                             body, sizeof(body), {}, false, MSG_DONTWAIT) < 0) {
           break;
         }
       }
       pollfd pfd = {fd, POLLOUT, 0};
       poll(&pfd, 1, 5000);
       SendAsPeer(fd, "junk", 4, MSG_NOSIGNAL);
     }},
};

// Sockets an attack keeps open so that only the service can end them; closed after the check.
std::vector<int>& Kept() {
  static std::vector<int> kept;
  return kept;
}

void CloseKept() {
  for (int fd : Kept()) close(fd);
  Kept().clear();
}

// A call connection announced on the session `fd` (kAddConnection); our end, kept. What we send
// on it carries our credentials from the first message, as the runtime's own does: only the
// limit an attack is aimed at may cut it off, not the identity check.
int AnnounceKeptCall(int fd) {
  const int call = AnnounceCall(fd, /*pass_creds=*/true);
  if (call >= 0) Kept().push_back(call);
  return call;
}

// Attacks that try to hold a service with few threads rather than break the protocol.
const Attack kHoldingAttacks[] = {
    {"call connections with a message begun and never finished",
     [](int fd) {
       // One more than the service has threads to give away.
       std::vector<uint8_t> body(binder_host::kMaxPacketBody, 0);
       for (int i = 0; i < 4; ++i) {
         int call = AnnounceKeptCall(fd);
         WireHeader h = Header(MessageType::kTransaction, binder_host::kMaxMessageBody);
         h.node = 1;
         h.code = kEcho;
         h.data_size = binder_host::kMaxMessageBody;
         SendRaw(call, &h, sizeof(h), body.data(), body.size(), {});
       }
     }},
    {"calls whose replies are never read",
     [](int fd) {
       int call = AnnounceKeptCall(fd);
       WireHeader h = Header(MessageType::kTransaction, 0);
       h.node = 1;
       h.code = kCallCount;
       for (int i = 0; i < 100000; ++i) {
         if (testing_support::SendPacketWith(testing_support::SendMsgAsPeer, call, &h, sizeof(h),
                                             nullptr, 0, {}, false, MSG_DONTWAIT) < 0) {
           pollfd pfd = {call, POLLOUT, 0};
           if (poll(&pfd, 1, 100) != 1) break;
         }
       }
     }},
    {"one socket announced 1,000 times",
     [](int fd) {
       int call[2];
       socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, call);
       WireHeader h = Header(MessageType::kAddConnection, 0);
       h.fd_count = 1;
       for (int i = 0; i < 1000; ++i) {
         if (testing_support::SendPacketWith(testing_support::SendMsgAsPeer, fd, &h, sizeof(h),
                                             nullptr, 0, {call[1]}, false, MSG_DONTWAIT) < 0) {
           break;
         }
       }
       close(call[1]);
       Kept().push_back(call[0]);
     }},
};

// The kernel could install only some of the descriptors (MSG_CTRUNC): what arrived is closed
// and the peer is cut off.
TEST(RuntimeHostilePeer, TruncatedDescriptorsAreClosedAndThePeerDropped) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  RawSpeaker peer;
  ASSERT_TRUE(peer.ok());
  SpeakAs as(peer);
  int reverse = -1;
  int theirs = -1;
  int raw = ConnectRaw(child.binder(), &reverse, &theirs);
  ASSERT_GE(raw, 0);
  pollfd alive = {raw, POLLIN, 0};
  ASSERT_EQ(poll(&alive, 1, 50), 0);
  const int baseline = OpenFdsOf(child.binder());
  ASSERT_EQ(LimitFds(child.binder(), 2), STATUS_OK);
  WireHeader h = Header(MessageType::kRelease, 16);
  uint8_t body[16] = {};
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) fds.push_back(MemFd());
  h.fd_count = static_cast<uint32_t>(fds.size());
  ASSERT_TRUE(SendRaw(raw, &h, sizeof(h), body, sizeof(body), fds));
  for (int fd : fds) close(fd);
  EXPECT_TRUE(HungUp(raw));
  ASSERT_EQ(LimitFds(child.binder(), 0), STATUS_OK);
  close(raw);
  close(reverse);
  close(theirs);
  EXPECT_TRUE(WaitFor([&] { return OpenFdsOf(child.binder()) <= baseline - 2; }))
      << OpenFdsOf(child.binder()) << " vs " << baseline;
}

TEST(RuntimeHostilePeer, IsDisconnectedItsDescriptorsClosedAndOthersServed) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  RawSpeaker peer;
  ASSERT_TRUE(peer.ok());
  SpeakAs as(peer);
  // Another client keeps calling throughout.
  Bystander bystander(child.binder());
  ASSERT_TRUE(bystander.Served());
  OpenFdsOf(child.binder());  // our own call connection exists from here on
  const int baseline = OpenFdsOf(child.binder());
  for (const Attack& attack : kAttacks) {
    SCOPED_TRACE(attack.name);
    int reverse = -1;
    int theirs = -1;
    int raw = ConnectRaw(child.binder(), &reverse, &theirs);
    ASSERT_GE(raw, 0);
    // The session is up: nothing has hung up yet.
    pollfd alive = {raw, POLLIN, 0};
    ASSERT_EQ(poll(&alive, 1, 50), 0);
    attack.run(raw);
    EXPECT_TRUE(HungUp(raw));
    close(raw);
    close(reverse);
    close(theirs);
    EXPECT_TRUE(WaitFor([&] { return OpenFdsOf(child.binder()) == baseline; }))
        << "service fds " << OpenFdsOf(child.binder()) << " vs " << baseline;
  }
  bystander.Stop();
  EXPECT_EQ(bystander.failures(), 0);
  EXPECT_GT(bystander.calls(), 0);
  int without_cloexec = -1;
  OpenFdsOf(child.binder(), &without_cloexec);
  EXPECT_EQ(without_cloexec, 0) << "descriptors without close-on-exec";
}

// A service with four threads (as offlinealgo-service --threads 4) and a peer that tries to
// hold it: the peer is cut off by a cap or a deadline, the descriptors it sent are closed, and
// another client is answered throughout.
TEST(RuntimeHostilePeer, CannotHoldAServiceWithFourThreads) {
  EchoChild child(/*pool=*/true, /*max_threads=*/4);
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  RawSpeaker peer;
  ASSERT_TRUE(peer.ok());
  SpeakAs as(peer);
  Bystander bystander(child.binder());
  ASSERT_TRUE(bystander.Served());
  OpenFdsOf(child.binder());
  const int baseline = OpenFdsOf(child.binder());
  for (const Attack& attack : kHoldingAttacks) {
    SCOPED_TRACE(attack.name);
    int reverse = -1;
    int theirs = -1;
    int raw = ConnectRaw(child.binder(), &reverse, &theirs);
    ASSERT_GE(raw, 0);
    attack.run(raw);
    // While the attack holds what it could take (a deadline away from being cut off), the
    // other client is answered.
    const int before = bystander.calls();
    EXPECT_TRUE(WaitFor([&] { return bystander.calls() > before + 10; }));
    EXPECT_TRUE(HungUp(raw));
    CloseKept();
    close(raw);
    close(reverse);
    close(theirs);
    EXPECT_TRUE(WaitFor([&] { return OpenFdsOf(child.binder()) == baseline; }))
        << "service fds " << OpenFdsOf(child.binder()) << " vs " << baseline;
  }
  bystander.Stop();
  EXPECT_EQ(bystander.failures(), 0);
}

}  // namespace
}  // namespace runtime_test
