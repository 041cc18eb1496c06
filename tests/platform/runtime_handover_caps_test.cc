// What a hand-over leaves waiting at an owner, under attack from processes that speak the wire
// protocol by hand: hellos flooded at an owner's endpoint with no introduction behind them,
// introductions flooded by one middle for receivers that never come, and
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
#include "runtime_raw_peer.h"
#include "support/die_with_parent.h"
#include "support/joining_thread.h"
#include "transport/wire_format.h"

namespace runtime_test {
namespace {

using binder_host::MessageType;
using testing_support::RawSpeaker;
using testing_support::SpeakAs;

// The owner parks at most this many hellos of one uid (the documented figure, written out so
// that a cap raised in the code shows here).
constexpr int kParkedHellosPerUid = 64;

// Processes of one attacker (our uid), each connecting `per_process` sockets to `owner`'s
// endpoint and saying a hello on each under a token of its own (proved: it listens on its
// endpoint) that no introduction will ever name; they then hold everything until killed.
class HelloFlood {
 public:
  HelloFlood(const ProcessToken& owner, int processes, int per_process) {
    sockaddr_un address;
    socklen_t length = EndpointOf(owner, &address);
    for (int p = 0; p < processes; ++p) {
      int ready[2];
      if (pipe(ready) != 0) return;
      const pid_t parent = getpid();
      pid_t pid = fork();
      if (pid == 0) {
        testing_support::DieWithParent(parent);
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
  ASSERT_TRUE(
      TokenOf(owner.binder(), {0x70cc0000u, static_cast<uint64_t>(getpid()) << 8 | 7}, &token));
  const int baseline = OpenFdsOf(owner.binder());
  ASSERT_GT(baseline, 0);

  // Twice the per-uid cap, spread so that no per-process cap on connections cuts in first.
  constexpr int kPerProcess = 8;
  const int processes = 2 * kParkedHellosPerUid / kPerProcess;
  HelloFlood flood(token, processes, kPerProcess);
  ASSERT_EQ(flood.processes(), static_cast<size_t>(processes));
  // Enough of them must have gone out to pass the cap; the owner may already have turned a
  // few away by the per-process caps on accepted connections when the machine is slow.
  ASSERT_GT(flood.sent(), kParkedHellosPerUid + kPerProcess);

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
  AIBinder* object = ReadBinderReply(owner.binder(), kMakeObject);
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(CallSimple(receiver.binder(), kHold, nullptr, object), STATUS_OK);
  AIBinder_decStrong(object);
  EXPECT_EQ(IntReply(receiver.binder(), kPingHeld), STATUS_OK);
  EXPECT_EQ(IntReply(receiver.binder(), kPingHeld, 1), receiver.process().pid());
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
  AIBinder* receivers_object = ReadBinderReply(receiver.binder(), kMakeObject);
  ASSERT_NE(receivers_object, nullptr);
  ASSERT_EQ(CallSimple(owner.binder(), kHold, nullptr, receivers_object), STATUS_OK);
  AIBinder_decStrong(receivers_object);
  ASSERT_EQ(IntReply(owner.binder(), kPingHeld), STATUS_OK);

  // The middle: a process of its own (we have sessions with both).
  RawSpeaker middle;
  ASSERT_TRUE(middle.ok());
  SpeakAs as(middle);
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
      testing_support::JoiningThread call([&] {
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
      call.Join();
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

// A hostile middle introduces receivers that will never come, past its cap: the owner keeps
// at most its cap of them for that middle, and an honest middle's hand-over of the same
// owner's object to an honest receiver goes through meanwhile.
TEST(RuntimeHandoverCaps, IntroductionsFloodedByOneMiddleLeaveOthersTheirs) {
  EchoChild owner;
  EchoChild receiver;
  ASSERT_NE(owner.binder(), nullptr);
  ASSERT_NE(receiver.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(owner.binder(), EchoClass()));
  const int baseline = OpenFdsOf(owner.binder());
  RawSpeaker middle_process;  // a process of its own: we have a session with the owner
  ASSERT_TRUE(middle_process.ok());
  SpeakAs as(middle_process);
  RawPeer middle;
  ASSERT_TRUE(ConnectRawPeer(owner.binder(), {0x3dd1f000u, 1}, &middle));
  uint64_t node = 0;
  ASSERT_TRUE(MakeObject(middle, &node));
  // Twice the documented 256 per middle process, each for a receiver of its own.
  for (uint64_t i = 0; i < 512; ++i) {
    ASSERT_TRUE(Introduce(middle, {0x3dd1f100u, i}, 1, node));
  }
  // The owner is answering meanwhile, and holds no descriptor for them (they travel on the
  // middle's control connection, which the owner reads apart from our calls: most, if not
  // all, are in before the hand-over below).
  int32_t n = 0;
  std::string s;
  EXPECT_EQ(CallEcho(owner.binder(), 1, "honest", &n, &s), STATUS_OK);
  EXPECT_LE(OpenFdsOf(owner.binder()), baseline + 4);

  // An honest hand-over by another middle (this process) to a receiver new to the owner.
  AIBinder* object = ReadBinderReply(owner.binder(), kMakeObject);
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(CallSimple(receiver.binder(), kHold, nullptr, object), STATUS_OK);
  AIBinder_decStrong(object);
  EXPECT_EQ(IntReply(receiver.binder(), kPingHeld), STATUS_OK);
  EXPECT_EQ(IntReply(receiver.binder(), kPingHeld, 1), receiver.process().pid());
  EXPECT_EQ(CallSimple(receiver.binder(), kDrop, nullptr), STATUS_OK);
}

}  // namespace
}  // namespace runtime_test
