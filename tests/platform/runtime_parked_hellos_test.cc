// Hellos at a process's endpoint that no introduction names yet, and objects naming an owner the
// receiver knows: the per-pid and per-uid caps on parked hellos are exact, a hello for a live
// token, for a token already parked or from a process with a live session is refused at once
// rather than parked, parked hellos that expire are closed, and a receiver refuses an object
// that names another identity for a token it knows or another token for a process it knows.
//
// A parked hello holds its reverse socket: the owner's descriptor table (by the socket's inode)
// shows exactly which hellos are parked. Parked ones expire in order, so "refused at once" is
// told from "parked, then expired" by a hello parked before it still being parked.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime_fixture.h"
#include "runtime_raw_peer.h"
#include "support/die_with_parent.h"
#include "support/raw_send.h"
#include "transport/wire_format.h"

namespace runtime_test {
namespace {

using binder_host::MessageType;
using binder_host::ProcessToken;
using Clock = std::chrono::steady_clock;
using testing_support::RawSpeaker;
using testing_support::SpeakAs;

// The owner parks at most this many hellos of one uid, for at most this long (the documented
// figures, written out so that a change in the code shows here).
constexpr int kParkedHellosPerUid = 64;
constexpr auto kParkedDeadline = std::chrono::seconds(10);

ino_t InodeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Whether process `pid` holds the socket whose inode is `inode`.
bool Holds(pid_t pid, ino_t inode) {
  return testing_support::DescriptorsNamed(std::to_string(pid),
                                           ("socket:[" + std::to_string(inode) + "]").c_str()) > 0;
}

bool HungUpNow(int fd) {
  pollfd pfd = {fd, POLLIN, 0};
  if (poll(&pfd, 1, 0) != 1) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// One hello said by hand at an owner's endpoint: our connection, our end of the reverse socket
// it carried, and the inode of the end it carried (which the owner holds while it is parked).
struct Hello {
  int connection = -1;
  int reverse = -1;
  ino_t carried = 0;
  Hello() = default;
  Hello(Hello&& o) noexcept : connection(o.connection), reverse(o.reverse), carried(o.carried) {
    o.connection = o.reverse = -1;
  }
  Hello(const Hello&) = delete;
  Hello& operator=(const Hello&) = delete;
  Hello& operator=(Hello&& o) noexcept {
    std::swap(connection, o.connection);
    std::swap(reverse, o.reverse);
    std::swap(carried, o.carried);
    return *this;
  }
  ~Hello() {
    if (connection >= 0) close(connection);
    if (reverse >= 0) close(reverse);
  }
};

// A hello at `owner`'s endpoint presenting `mine`, said by the current speaker (or this
// process), which proves that token first.
Hello SayHello(const ProcessToken& owner, const ProcessToken& mine) {
  Hello hello;
  (void)OwnToken(mine);
  sockaddr_un address;
  const socklen_t length = EndpointOf(owner, &address);
  hello.connection = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(hello.connection, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  if (testing_support::ConnectAsPeer(hello.connection, reinterpret_cast<sockaddr*>(&address),
                                     length) != 0) {
    return hello;
  }
  int reverse[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reverse) != 0) return hello;
  hello.reverse = reverse[0];
  hello.carried = InodeOf(reverse[1]);
  uint8_t body[sizeof(binder_host::HelloBody) + sizeof(uint32_t)] = {};
  binder_host::HelloBody h{};
  h.version = binder_host::kProtocolVersion;
  h.token = mine;
  h.pid = PeerPid();
  memcpy(body, &h, sizeof(h));
  WireHeader header = Header(MessageType::kHello, sizeof(body));
  header.fd_count = 1;
  SendWithCreds(hello.connection, header, body, sizeof(body), reverse[1]);
  close(reverse[1]);
  return hello;
}

ProcessToken Fresh(uint64_t n) { return {0x9a4ced00 + n, static_cast<uint64_t>(getpid())}; }

// One process has at most this many hellos parked at an owner.
constexpr int kParkedHellosPerProcess = 8;

// Hellos said at an owner by a fork of this process, one after another (each once the owner
// holds the one before, or let it go), their descriptors handed back to us. The fork lives, and
// listens on the endpoints of the tokens it presented, until this goes.
class HellosFromAnotherProcess {
 public:
  HellosFromAnotherProcess(const ProcessToken& owner, pid_t owner_pid, uint64_t first, int count);
  ~HellosFromAnotherProcess() {
    if (back_ >= 0) close(back_);
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }
  std::vector<Hello>& hellos() { return hellos_; }

 private:
  pid_t child_ = -1;
  int back_ = -1;
  std::vector<Hello> hellos_;
};

HellosFromAnotherProcess::HellosFromAnotherProcess(const ProcessToken& owner, pid_t owner_pid,
                                                   uint64_t first, int count) {
  int back[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, back) != 0) return;
  const pid_t parent = getpid();
  child_ = fork();
  if (child_ == 0) {
    testing_support::DieWithParent(parent);
    close(back[0]);
    std::vector<Hello> said;
    for (int i = 0; i < count; ++i) {
      Hello hello = SayHello(owner, Fresh(first + static_cast<uint64_t>(i)));
      for (int wait = 0; wait < 2000 && hello.carried != 0 && !Holds(owner_pid, hello.carried);
           ++wait) {
        usleep(1000);
      }
      if (hello.connection < 0 || hello.reverse < 0 ||
          testing_support::SendPacket(back[1], &hello.carried, sizeof(hello.carried), nullptr, 0,
                                      {hello.connection, hello.reverse}) < 0) {
        _exit(1);
      }
      said.push_back(std::move(hello));
    }
    // Its tokens stay proved (its endpoints stay) while the test looks; it is killed then.
    for (;;) pause();
  }
  close(back[1]);
  back_ = back[0];
  for (int i = 0; child_ > 0 && i < count; ++i) {
    Hello hello;
    int fds[2] = {-1, -1};
    char control[CMSG_SPACE(sizeof(fds))] = {};
    iovec iov = {&hello.carried, sizeof(hello.carried)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (recvmsg(back_, &msg, MSG_CMSG_CLOEXEC) <= 0) break;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) break;
    memcpy(fds, CMSG_DATA(c), sizeof(fds));
    hello.connection = fds[0];
    hello.reverse = fds[1];
    hellos_.push_back(std::move(hello));
  }
}

// An owner (an echo child) and its token.
struct Owner {
  EchoChild child;
  ProcessToken token;
  pid_t pid() { return child.process().pid(); }
  bool ok() {
    return child.binder() != nullptr && AIBinder_associateClass(child.binder(), EchoClass()) &&
           TokenOf(child.binder(), {0x0a1e0000u, static_cast<uint64_t>(getpid())}, &token);
  }
};

// Exactly the per-uid cap's worth of hellos is parked, whatever the processes they come from
// (here eight, each with as many as one process may park, one hello after another; the first
// says one more, which is refused at once); the next is refused while they stay parked; at their
// deadline all of them are closed and let go.
TEST(ParkedHellos, ExactlyTheCapOfOneUidIsParkedAndAllAreClosedAtTheirDeadline) {
  Owner owner;
  ASSERT_TRUE(owner.ok());
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 3) << "no round finished within the parked deadline";
    const Clock::time_point start = Clock::now();
    std::vector<std::unique_ptr<HellosFromAnotherProcess>> processes;
    std::vector<Hello*> parked;
    Hello* past_pid_cap = nullptr;
    for (int i = 0; i < kParkedHellosPerUid; i += kParkedHellosPerProcess) {
      const int count = kParkedHellosPerProcess + (i == 0 ? 1 : 0);
      processes.push_back(std::make_unique<HellosFromAnotherProcess>(owner.token, owner.pid(),
                                                                     1000 * attempt + i, count));
      std::vector<Hello>& more = processes.back()->hellos();
      ASSERT_EQ(more.size(), static_cast<size_t>(count));
      for (int k = 0; k < count; ++k) {
        Hello& hello = more[k];
        ASSERT_NE(hello.carried, 0u);
        if (k == kParkedHellosPerProcess) {
          past_pid_cap = &hello;
          continue;
        }
        ASSERT_TRUE(WaitFor([&] { return Holds(owner.pid(), hello.carried); })) << i + k;
        parked.push_back(&hello);
      }
    }
    Hello extra = SayHello(owner.token, Fresh(1000 * attempt + 999));
    ASSERT_TRUE(WaitFor([&] { return HungUpNow(extra.connection); }));
    ASSERT_NE(past_pid_cap, nullptr);
    ASSERT_TRUE(WaitFor([&] { return HungUpNow(past_pid_cap->connection); }));
    int still = 0;
    for (const Hello* h : parked) still += Holds(owner.pid(), h->carried) ? 1 : 0;
    int hung_up = 0;
    for (const Hello* h : parked) hung_up += HungUpNow(h->connection) ? 1 : 0;
    if (Clock::now() - start >= kParkedDeadline - std::chrono::seconds(1)) {
      // Too slow to tell: the round's hellos go at their deadline before the next round.
      testing_support::WaitUntil(
          [&] {
            for (const Hello* h : parked) {
              if (Holds(owner.pid(), h->carried)) return false;
            }
            return true;
          },
          kParkedDeadline + std::chrono::seconds(20));
      continue;
    }
    EXPECT_EQ(still, kParkedHellosPerUid);
    EXPECT_EQ(hung_up, 0);
    EXPECT_FALSE(Holds(owner.pid(), extra.carried));
    EXPECT_FALSE(Holds(owner.pid(), past_pid_cap->carried));
    // No introduction comes: each is closed at its deadline, and nothing of it stays.
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] {
          for (const Hello* h : parked) {
            if (!HungUpNow(h->connection) || Holds(owner.pid(), h->carried)) return false;
          }
          return true;
        },
        kParkedDeadline + std::chrono::seconds(20)));
    break;
  }
  // The owner still serves.
  int32_t n = 0;
  std::string s;
  EXPECT_EQ(CallEcho(owner.child.binder(), 1, "after", &n, &s), STATUS_OK);
}

// A hello for a token that is parked already, for the token of a live session with the owner,
// or from a process that has a live session with the owner under another token: not parked,
// refused at once (a hello parked before it is still parked when it is hung up).
TEST(ParkedHellos, AHelloForATokenParkedOrLiveIsRefusedAtOnce) {
  Owner owner;
  ASSERT_TRUE(owner.ok());
  // A live session with the owner, made by hand by a process of its own, under its own token.
  RawSpeaker live_process;
  RawSpeaker parking_process;
  ASSERT_TRUE(live_process.ok());
  ASSERT_TRUE(parking_process.ok());
  RawPeer live;
  const ProcessToken live_token = Fresh(77);
  {
    SpeakAs as(live_process);
    ASSERT_TRUE(ConnectRawPeer(owner.child.binder(), live_token, &live));
  }
  struct Case {
    const char* name;
    RawSpeaker* from;
    ProcessToken presented;
  } cases[] = {
      {"the token of a hello parked already", &parking_process, Fresh(1)},
      {"the token of a live session", &live_process, live_token},
      {"another token of a process with a live session", &live_process, Fresh(78)},
  };
  Hello first;
  {
    SpeakAs as(parking_process);
    first = SayHello(owner.token, Fresh(1));
  }
  ASSERT_TRUE(WaitFor([&] { return Holds(owner.pid(), first.carried); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeakAs as(*c.from);
    Hello again = SayHello(owner.token, c.presented);
    ASSERT_NE(again.carried, 0u);
    ASSERT_TRUE(WaitFor([&] { return HungUpNow(again.connection); }));
    EXPECT_FALSE(HungUpNow(first.connection)) << "parked, then expired";
    EXPECT_TRUE(Holds(owner.pid(), first.carried));
  }
  // The live session is untouched.
  pollfd pfd = {live.raw, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 0);
}

// A receiver that has a session with an owner (made by an honest hand-over) is handed objects of
// that owner by a hostile middle, each introduced properly to the owner: the one that names the
// owner as its session proved it works; one that names another process for the owner's token
// arrives dead.
TEST(ParkedHellos, AnObjectNamingAnotherIdentityForAKnownTokenArrivesDead) {
  Owner owner;
  EchoChild receiver;
  ASSERT_TRUE(owner.ok());
  ASSERT_NE(receiver.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(receiver.binder(), EchoClass()));
  // The owner holds an object of the receiver: the two have a session.
  AIBinder* receivers_object = ReadBinderReply(receiver.binder(), kMakeObject);
  ASSERT_NE(receivers_object, nullptr);
  ASSERT_EQ(CallSimple(owner.child.binder(), kHold, nullptr, receivers_object), STATUS_OK);
  AIBinder_decStrong(receivers_object);
  ASSERT_EQ(IntReply(owner.child.binder(), kPingHeld), STATUS_OK);

  // The middle: a process of its own (we have sessions with both).
  RawSpeaker middle;
  ASSERT_TRUE(middle.ok());
  SpeakAs as(middle);
  RawPeer middle_to_owner;
  RawPeer middle_to_receiver;
  ASSERT_TRUE(ConnectRawPeer(owner.child.binder(), {0x1de0000u, 1}, &middle_to_owner));
  ASSERT_TRUE(ConnectRawPeer(receiver.binder(), {0x1de0000u, 2}, &middle_to_receiver));
  struct Case {
    const char* name;
    pid_t named;  // the pid the object names for the owner's token
    binder_status_t ping;
  } cases[] = {
      {"the owner as its session proved it", owner.pid(), STATUS_OK},
      {"another process for the owner's token", getpid(), STATUS_DEAD_OBJECT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t node = 0;
    ASSERT_TRUE(MakeObject(middle_to_owner, &node));
    ASSERT_TRUE(
        Introduce(middle_to_owner, middle_to_receiver.token, receiver.process().pid(), node));
    ASSERT_TRUE(HandOver(middle_to_receiver, middle_to_owner.token, c.named, node));
    EXPECT_EQ(IntReply(receiver.binder(), kPingHeld), c.ping);
  }
}

// A receiver handed an object that names a token it does not know for a process it has a
// session with (under another token): one session per process, so it does not even connect.
TEST(ParkedHellos, AnObjectNamingASecondTokenForAKnownProcessIsNotFollowed) {
  EchoChild receiver;
  ASSERT_NE(receiver.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(receiver.binder(), EchoClass()));
  RawSpeaker middle_process;  // a process of its own: we have a session with the receiver
  ASSERT_TRUE(middle_process.ok());
  SpeakAs as(middle_process);
  RawPeer middle;
  ASSERT_TRUE(ConnectRawPeer(receiver.binder(), {0x2d70000u, 1}, &middle));
  // This process (which the receiver knows) listens on the endpoint of a second token: a
  // receiver that followed the object would connect here, and find this process.
  const ProcessToken second = Fresh(2);
  sockaddr_un address;
  const socklen_t length = EndpointOf(second, &address);
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_TRUE(HandOver(middle, second, getpid(), /*node=*/16));
  // The receiver resolved the owner while it read the call: had it connected, it would show.
  pollfd pfd = {listener, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 0) << "the receiver connected to a second token of ours";
  EXPECT_EQ(IntReply(receiver.binder(), kPingHeld), STATUS_DEAD_OBJECT);
  close(listener);
}

}  // namespace
}  // namespace runtime_test
