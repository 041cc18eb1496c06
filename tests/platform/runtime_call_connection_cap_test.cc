// Which call connection a call goes on, at the edges: a connection whose announced socket the
// peer could not take goes and is never reused; callers that race past the per-peer cap
// together never announce more than the peer takes, however long their announcements take;
// a caller waiting at the cap is served while every connection keeps being used.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/limits.h"
#include "runtime_fixture.h"
#include "runtime_raw_peer.h"
#include "support/joining_thread.h"
#include "support/proc_task.h"
#include "transport/wire_format.h"

namespace runtime_test {
namespace {

using binder_host::kMaxCallConnectionsPerPeer;
using binder_host::MessageType;
using testing_support::JoiningThread;

binder_status_t Echo(AIBinder* peer) {
  int32_t n = 0;
  std::string s;
  binder_status_t st = CallEcho(peer, 7, "cap", &n, &s);
  if (st == STATUS_OK && (n != 8 || s != "cap")) return STATUS_BAD_VALUE;
  return st;
}

binder_status_t OneWayEcho(AIBinder* peer) {
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(peer, &in);
  if (st != STATUS_OK) return st;
  AParcel_writeInt32(in, 1);
  AParcel_writeString(in, "one way", 7);
  AParcel* out = nullptr;
  st = AIBinder_transact(peer, kEcho, &in, &out, FLAG_ONEWAY);
  AParcel_delete(out);
  return st;
}

// An echo child whose descriptor limit is exact: its spin sampler (which opens the machine's
// load for a moment) is off.
struct ExactChild {
  ExactChild() {
    setenv("BINDER_SPIN", "off", 1);
    child = std::make_unique<EchoChild>();
  }
  AIBinder* binder() const { return child->binder(); }
  std::unique_ptr<EchoChild> child;
};

// A new call connection brings the peer two descriptors (its socket and its memory): with room
// for one, the kernel drops both, the socket hangs up unanswered, and only that call fails.
// Nobody calls on that connection again: not a new caller (it is not idle), not the thread that
// made it.
TEST(RuntimeCallConnections, AConnectionThePeerCouldNotTakeFailsItsCallAndIsNeverReused) {
  ExactChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  ASSERT_EQ(Echo(child.binder()), STATUS_OK);  // this thread's own connection
  ASSERT_EQ(LimitFds(child.binder(), 1), STATUS_OK);
  binder_status_t refused = STATUS_UNKNOWN_ERROR;
  JoiningThread([&] { refused = Echo(child.binder()); }).Join();
  EXPECT_EQ(refused, STATUS_NO_MEMORY);
  ASSERT_EQ(LimitFds(child.binder(), 0), STATUS_OK);
  for (int i = 0; i < 3; ++i) {
    binder_status_t next = STATUS_UNKNOWN_ERROR;
    JoiningThread([&] { next = Echo(child.binder()); }).Join();
    EXPECT_EQ(next, STATUS_OK) << "new caller " << i;
  }
  EXPECT_EQ(Echo(child.binder()), STATUS_OK);
  EXPECT_TRUE(AIBinder_isAlive(child.binder()));
}

// The same, for a connection a thread keeps: its one-way call leaves it unanswered, the peer
// could not take it, and it goes while the thread keeps it. The thread's next call goes on a
// connection that works.
TEST(RuntimeCallConnections, AKeptConnectionThePeerCouldNotTakeIsNotCalledOnAgain) {
  ExactChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  ASSERT_EQ(Echo(child.binder()), STATUS_OK);
  const int before = testing_support::CountOpenFds();
  ASSERT_EQ(LimitFds(child.binder(), 1), STATUS_OK);
  std::atomic<int> step{0};
  binder_status_t one_way = STATUS_UNKNOWN_ERROR;
  binder_status_t next = STATUS_UNKNOWN_ERROR;
  JoiningThread keeper(
      [&] {
        one_way = OneWayEcho(child.binder());
        step = 1;
        while (step.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        next = Echo(child.binder());
      },
      [&] { step = 2; });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return step.load() == 1; }));
  // Sent, or refused once the hang-up showed; either way the connection is gone from here.
  EXPECT_TRUE(one_way == STATUS_OK || one_way == STATUS_NO_MEMORY) << one_way;
  EXPECT_TRUE(testing_support::WaitUntil([&] { return testing_support::CountOpenFds() == before; }))
      << testing_support::CountOpenFds() << " vs " << before;
  ASSERT_EQ(LimitFds(child.binder(), 0), STATUS_OK);
  step = 2;
  keeper.Join();
  EXPECT_EQ(next, STATUS_OK);
  EXPECT_TRUE(AIBinder_isAlive(child.binder()));
}

// A session of this process with a peer written by hand (on threads of this test) whose end of
// our control connection is full: a caller that announces a call connection blocks in the
// announcement. The peer reads nothing and answers nothing until the test says.
class StalledPeer {
 public:
  StalledPeer() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    raw_ = pair[1];
    binder_status_t connected = STATUS_UNKNOWN_ERROR;
    // Our side of the handshake waits for the peer's hello.
    JoiningThread ours([&] { connected = ABinderHost_connectSocket(pair[0], 10000, &binder_); },
                       [&] { HangUp(); });
    if (!ReceiveHello(raw_, nullptr, &reverse_)) return;
    int control[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) return;
    control_ = control[1];
    // Filled from its own end until the kernel takes no more: what we write on it then waits.
    const int flags = fcntl(control[0], F_GETFL);
    fcntl(control[0], F_SETFL, flags | O_NONBLOCK);
    while (send(control[0], "x", 1, MSG_NOSIGNAL) == 1) ++fillers_;
    fcntl(control[0], F_SETFL, flags);
    // Our hello answer, naming an echo object, with that socket as our control connection.
    const std::string descriptor = kEchoDescriptor;
    std::vector<uint8_t> body(
        sizeof(binder_host::HelloBody) + sizeof(uint32_t) + binder_host::WirePad(descriptor.size()),
        0);
    binder_host::HelloBody hello{};
    hello.version = binder_host::kProtocolVersion;
    hello.token = {0x57a11ed, static_cast<uint64_t>(getpid())};
    hello.pid = getpid();
    if (!OwnToken(hello.token)) return;  // proved as its owner would
    memcpy(body.data(), &hello, sizeof(hello));
    const auto size = static_cast<uint32_t>(descriptor.size());
    memcpy(body.data() + sizeof(hello), &size, sizeof(size));
    memcpy(body.data() + sizeof(hello) + sizeof(size), descriptor.data(), descriptor.size());
    WireHeader h = Header(MessageType::kHello, static_cast<uint32_t>(body.size()));
    h.fd_count = 1;
    const bool sent = SendWithCreds(raw_, h, body.data(), body.size(), control[0]);
    close(control[0]);
    if (!sent) return;
    ours.Join();
    if (connected != STATUS_OK || binder_ == nullptr ||
        !AIBinder_associateClass(binder_, EchoClass())) {
      AIBinder_decStrong(binder_);
      binder_ = nullptr;
    }
  }
  ~StalledPeer() {
    HangUp();
    AIBinder_decStrong(binder_);
  }
  StalledPeer(const StalledPeer&) = delete;
  StalledPeer& operator=(const StalledPeer&) = delete;

  AIBinder* binder() const { return binder_; }
  int fillers() const { return fillers_; }

  // Reads what has come on our control connection: the fillers, then announcements, whose
  // sockets and memory are kept (the connections look taken). False when something else came.
  bool ReadAnnouncements() {
    for (;;) {
      uint8_t bytes[sizeof(WireHeader) + 64];
      alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
      iovec iov = {bytes, sizeof(bytes)};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      const ssize_t n = recvmsg(control_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0) return errno == EAGAIN;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
          int fd;
          memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(fd));
          kept_.push_back(fd);
        }
      }
      if (n == 1 && fillers_read_ < fillers_) {
        ++fillers_read_;
        continue;
      }
      WireHeader h;
      if (n < static_cast<ssize_t>(sizeof(h))) return false;
      memcpy(&h, bytes, sizeof(h));
      if (h.type != static_cast<uint16_t>(MessageType::kAddConnection)) return false;
      ++announced_;
    }
  }
  int announced() const { return announced_; }
  bool Readable() const {
    pollfd pfd = {control_, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1;
  }

  // Ends the session from the peer's side: every call on it fails. Idempotent.
  void HangUp() {
    for (int* fd : {&raw_, &control_, &reverse_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    for (int fd : kept_) close(fd);
    kept_.clear();
  }

 private:
  int raw_ = -1;      // the socket our side connected on
  int control_ = -1;  // the far end of our control connection
  int reverse_ = -1;  // what our hello carried: the peer's control connection to us
  AIBinder* binder_ = nullptr;
  int fillers_ = 0;
  int fillers_read_ = 0;
  int announced_ = 0;
  std::vector<int> kept_;
};

// Whether every thread in `tids` waits where it may stay: at a lock or a condition (futex), for
// a reply (recvmsg, poll), or, while `in_announcement` allows, in an announcement (sendmsg).
bool AllWaiting(const std::vector<std::atomic<pid_t>>& tids, bool in_announcement) {
  for (const auto& tid : tids) {
    if (tid.load() == 0) return false;
    const long call = testing_support::BlockedSyscall(getpid(), tid.load());
    const bool waits = call == SYS_futex || call == SYS_recvmsg || call == SYS_ppoll ||
                       call == testing_support::kOldPoll ||
                       (in_announcement && call == SYS_sendmsg);
    if (!waits) return false;
  }
  return true;
}

// Callers past the cap check are counted while they announce, however long the announcement
// takes: with the peer's control connection full, the first ones hang in it, and the others
// must wait for one of those rather than announce one more (which would end the session).
TEST(RuntimeCallConnections, CallersRacingPastTheCapNeverAnnounceMoreThanThePeerTakes) {
  StalledPeer peer;
  ASSERT_NE(peer.binder(), nullptr);
  ASSERT_GT(peer.fillers(), 0);
  constexpr int kCallers = static_cast<int>(kMaxCallConnectionsPerPeer) + 8;
  std::vector<std::atomic<pid_t>> tids(kCallers);
  std::vector<JoiningThread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back(
        [&, i] {
          tids[i] = testing_support::CurrentThreadId();
          (void)Echo(peer.binder());
        },
        [&] { peer.HangUp(); });
  }
  // Every caller has passed the check or waits at the cap before anything is let through (the
  // same over a few looks in a row).
  int steady = 0;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    steady = AllWaiting(tids, true) ? steady + 1 : 0;
    return steady >= 3;
  }));
  // Let the announcements through; stop once nothing more comes and every caller waits again,
  // none of them in an announcement (the fillers gone, there is room for all of them). One look
  // at the threads is not one moment (one may wake as another is looked at): the same over a
  // few looks in a row, with nothing new on the socket between them.
  bool only_announcements = true;
  int steady_looks = 0;
  int last_count = -1;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    only_announcements = only_announcements && peer.ReadAnnouncements();
    const bool quiet =
        !peer.Readable() && AllWaiting(tids, false) && peer.announced() == last_count;
    steady_looks = quiet ? steady_looks + 1 : 0;
    last_count = peer.announced();
    return !only_announcements || steady_looks >= 3;
  }));
  EXPECT_TRUE(only_announcements) << "something other than an announcement came";
  EXPECT_EQ(peer.announced(), static_cast<int>(kMaxCallConnectionsPerPeer));
  EXPECT_TRUE(AIBinder_isAlive(peer.binder()));
  peer.HangUp();
}

// Every connection the cap allows is in steady use by a thread of its own: a newcomer waiting
// at the cap gets the first one a thread finishes a call on (which then waits its turn), and
// is served while the others keep calling.
TEST(RuntimeCallConnections, ACallerAtTheCapIsServedWhileEveryConnectionKeepsBeingUsed) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::atomic<int>> calls(kMaxCallConnectionsPerPeer);
  std::vector<JoiningThread> busy;
  for (uint32_t i = 0; i < kMaxCallConnectionsPerPeer; ++i) {
    busy.emplace_back(
        [&, i] {
          while (!stop.load()) {
            if (Echo(child.binder()) != STATUS_OK) ++failed;
            ++calls[i];
          }
        },
        [&] { stop = true; });
  }
  // Each has made a call: every connection the cap allows exists, each kept by its thread.
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    for (const auto& c : calls) {
      if (c.load() == 0) return false;
    }
    return true;
  }));
  std::atomic<int> served{0};
  JoiningThread newcomer([&] {
    for (int i = 0; i < 5; ++i) {
      if (Echo(child.binder()) == STATUS_OK) ++served;
    }
  });
  // Bounded only so that a stranded newcomer fails the test rather than hanging it.
  EXPECT_TRUE(
      testing_support::WaitUntil([&] { return served.load() == 5; }, std::chrono::seconds(60)));
  stop = true;
  for (JoiningThread& t : busy) t.Join();
  newcomer.Join();
  EXPECT_EQ(served.load(), 5);
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace runtime_test
