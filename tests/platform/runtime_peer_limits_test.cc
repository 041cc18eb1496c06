// Each per-peer limit of a process, taken exactly: at the cap the peer is served, one past it
// the peer is cut off by that limit (and not by a deadline or another cap behind it). Limits
// with a deadline behind them are taken within a round that ends before the deadline could
// have acted; a round that did not (a very slow machine) proves nothing and is run again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "runtime/limits.h"
#include "runtime_fixture.h"
#include "runtime_raw_peer.h"
#include "support/registry_process.h"
#include "transport/channel.h"
#include "transport/wire_format.h"

namespace runtime_test {
namespace {

using binder_host::kMaxAcceptedPerPeer;
using binder_host::kMaxCallConnectionsPerPeer;
using binder_host::kMaxFdsInFlightPerPeer;
using binder_host::kMaxPendingHellosPerPeer;
using binder_host::MessageType;
using Clock = std::chrono::steady_clock;
using testing_support::RawSpeaker;
using testing_support::SpeakAs;

// The figures platform/README.md ("Limits") gives users, written out: a limit changed in the code
// must be changed there too.
static_assert(kMaxAcceptedPerPeer == 16, "connections a listener keeps from one process");
static_assert(kMaxPendingHellosPerPeer == 4, "of those, connections whose hello has not come");
static_assert(kMaxCallConnectionsPerPeer == 32, "call connections one peer announces");
static_assert(binder_host::kMaxSessionsPerPeer == 1, "sessions of one process");
static_assert(binder_host::kMaxParkedHellosPerPeer == 8, "hellos of one process set aside");
static_assert(binder_host::kMaxPendingIntroductionsPerPeer == 256,
              "introductions one middle leaves pending");
static_assert(kMaxFdsInFlightPerPeer == 506, "descriptors held for one peer unfinished");
static_assert(binder_host::kServedSendTimeoutMs == 1000, "a served send's wait for room");
static_assert(binder_host::kHelloDeadlineMs == 2000, "time for a hello");
static_assert(binder_host::kMessageDeadlineMs == 2000, "time to finish a message");

// Sockets of one test, closed when it ends however it ends.
class Fds {
 public:
  ~Fds() { CloseAll(); }
  int Add(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  void CloseAll() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

int ConnectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

enum class Answer { kAnswered, kHungUp, kSilent };

// What the far end of `fd` does within `wait` (a few seconds unless said): answers (the first
// packet is data), hangs up without a word, or neither.
Answer AnswerOn(int fd, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  pollfd pfd = {fd, POLLIN, 0};
  if (poll(&pfd, 1, static_cast<int>(wait.count())) != 1) return Answer::kSilent;
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 ? Answer::kAnswered : Answer::kHungUp;
}

// One lookup of a name nobody registered, by a process of its own (LookUpOnce): its status.
binder_status_t LookUpFromAnotherProcess(const std::string& path) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return STATUS_UNKNOWN_ERROR;
  testing_support::ChildProcess child =
      testing_support::ChildProcess::Spawn("LookUpOnce", {path, "no/such"}, {out[1]});
  close(out[1]);
  char text[256] = {};
  const ssize_t n = read(out[0], text, sizeof(text) - 1);
  close(out[0]);
  child.Wait();
  return n > 0 ? atoi(text) : STATUS_UNKNOWN_ERROR;
}

// A token of the process that presents it (the current speaker, or this one): each proves its
// own.
binder_host::ProcessToken TokenFor(uint64_t n) {
  return {0x11317000 + n, static_cast<uint64_t>(PeerPid()) << 16 | n};
}

// A connection to the listener at `path` that says its hello (a session of its own, under a
// token of its own): our socket, its reverse socket kept in `fds`.
int Hello(const std::string& path, uint64_t n, Fds* fds) {
  int fd = fds->Add(ConnectTo(path));
  if (fd < 0) return -1;
  int reverse = -1;
  if (!SendHello(fd, TokenFor(n), &reverse)) return fd;  // refused already: its answer says so
  fds->Add(reverse);
  return fd;
}

// A process gets one session with a listener, whatever token it presents: a second hello from
// it, under a token of its own or under the token of its live session, is refused (its
// connection closed unanswered) and its session goes on; once that session is gone, its next
// hello is answered. Another process is served throughout.
TEST(PeerLimits, AListenerKeepsOneSessionPerProcess) {
  testing_support::RegistryProcess registry;
  ASSERT_TRUE(registry.ok());
  Fds fds;
  const int first = Hello(registry.socket_path(), 1, &fds);
  ASSERT_GE(first, 0);
  ASSERT_EQ(AnswerOn(first), Answer::kAnswered);
  char hello[512];
  ASSERT_GT(recv(first, hello, sizeof(hello), MSG_DONTWAIT), 0);  // read: what comes is news
  struct Case {
    const char* name;
    uint64_t token;
  } cases[] = {
      {"a token of its own", 2},
      {"the token of its live session", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int second = Hello(registry.socket_path(), c.token, &fds);
    ASSERT_GE(second, 0);
    EXPECT_EQ(AnswerOn(second), Answer::kHungUp);
    EXPECT_EQ(AnswerOn(first, std::chrono::milliseconds(0)), Answer::kSilent)
        << "the first session ended";
    EXPECT_EQ(LookUpFromAnotherProcess(registry.socket_path()), STATUS_NAME_NOT_FOUND);
  }
  // The first session ends (all its sockets closed): a hello of ours is answered again, once the
  // registry let the old one go.
  fds.CloseAll();
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    const int again = Hello(registry.socket_path(), 3, &fds);
    return again >= 0 && AnswerOn(again) == Answer::kAnswered;
  }));
}

// Sessions that end give their share back: one process opens far more sessions one after
// another than its user may hold at once (128 at 1024 descriptors), each ended by closing its
// sockets before the next (a hello that comes before the registry let the last one go is
// refused, and said again), alternating between two tokens of its own; every one is answered.
TEST(PeerLimits, SessionsThatEndGiveTheirShareBack) {
  testing_support::RegistryProcess registry;
  ASSERT_TRUE(registry.ok());
  rlimit limit{};
  ASSERT_EQ(prlimit(registry.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = 1024;
  ASSERT_EQ(prlimit(registry.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  constexpr int kSessions = 160;
  for (int i = 0; i < kSessions; ++i) {
    Fds fds;
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      fds.CloseAll();
      const int fd = Hello(registry.socket_path(), 40 + i % 2, &fds);
      return fd >= 0 && AnswerOn(fd) == Answer::kAnswered;
    })) << "session "
        << i;
  }
  EXPECT_EQ(LookUpFromAnotherProcess(registry.socket_path()), STATUS_NAME_NOT_FOUND);
}

// Runs `round` until one of its verdicts was reached before `deadline` could have acted
// (`round` returns false for "too slow to tell"); at most a few times.
void WithinDeadline(
    std::chrono::milliseconds deadline,
    const std::function<bool(Clock::time_point start, std::chrono::milliseconds)>& round) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (round(Clock::now(), deadline)) return;
    if (testing::Test::HasFailure()) return;
  }
  ADD_FAILURE() << "no round reached its verdict within the " << deadline.count() << " ms deadline";
}

bool InTime(Clock::time_point start, std::chrono::milliseconds deadline) {
  // A margin for the sweep that finds late ones: it runs every few hundred milliseconds.
  return Clock::now() - start < deadline - std::chrono::milliseconds(300);
}

// Connections that have not said hello yet: up to the cap from one process are kept (a hello
// then still gets its session), one past it is closed at accept. The hello deadline would end
// them all: each round ends well before it.
TEST(PeerLimits, AListenerKeepsExactlyItsCapOfPendingHellosFromOneProcess) {
  WithinDeadline(std::chrono::milliseconds(binder_host::kHelloDeadlineMs),
                 [](Clock::time_point start, std::chrono::milliseconds deadline) {
                   testing_support::RegistryProcess registry;
                   EXPECT_TRUE(registry.ok());
                   const std::string& path = registry.socket_path();
                   Fds fds;
                   // Silent ones up to one short of the cap; a hello then is the cap's last.
                   for (uint32_t i = 0; i + 1 < kMaxPendingHellosPerPeer; ++i) {
                     fds.Add(ConnectTo(path));
                   }
                   const int at_cap = Hello(path, 1, &fds);
                   const Answer first = AnswerOn(at_cap);
                   // It became a session; one more silent one fills the cap again. One more
                   // silent one past it is closed at once (a silent one within the cap stays
                   // open until the hello deadline).
                   fds.Add(ConnectTo(path));
                   const int past_cap = fds.Add(ConnectTo(path));
                   const Answer second = AnswerOn(past_cap);
                   if (!InTime(start, deadline)) return false;
                   EXPECT_EQ(first, Answer::kAnswered);
                   EXPECT_EQ(second, Answer::kHungUp);
                   return true;
                 });
}

// A session with an echo child, made by hand and spoken by the current speaker (we have a
// session of our own with the child): the control socket it speaks on.
struct RawSession {
  Fds fds;
  int raw = -1;
};

bool Connect(AIBinder* service, uint64_t n, RawSession* session) {
  int raw[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, raw) != 0) return false;
  session->raw = session->fds.Add(raw[0]);
  int reverse = -1;
  int theirs = -1;
  const bool ok = HelloAndAdopt(service, TokenFor(n), raw, &reverse);
  session->fds.Add(reverse);
  if (!ok || !ReceiveHello(session->raw, nullptr, &theirs)) return false;
  session->fds.Add(theirs);
  return theirs >= 0;
}

// A ping on one of our call connections by hand, answered by the process's runtime.
bool Pinged(int call) {
  WireHeader h = Header(MessageType::kTransaction, 0);
  h.node = 1;
  h.code = ('_' << 24) | ('P' << 16) | ('N' << 8) | 'G';
  if (!SendRaw(call, &h, sizeof(h), nullptr, 0, {})) return false;
  pollfd pfd = {call, POLLIN, 0};
  if (poll(&pfd, 1, 10000) != 1) return false;
  WireHeader reply{};
  return recv(call, &reply, sizeof(reply), 0) == sizeof(reply) &&
         reply.type == static_cast<uint16_t>(MessageType::kReply) && reply.status == STATUS_OK;
}

// Call connections one peer announces: the cap's worth are taken and served (announcements are
// read in order, so the last one answering shows all were taken); one more ends the session.
TEST(PeerLimits, APeerMayAnnounceExactlyTheCapOfCallConnections) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  RawSpeaker peer;
  ASSERT_TRUE(peer.ok());
  SpeakAs as(peer);
  RawSession session;
  ASSERT_TRUE(Connect(child.binder(), 1, &session));
  int last = -1;
  for (uint32_t i = 0; i < kMaxCallConnectionsPerPeer; ++i) {
    last = session.fds.Add(AnnounceCall(session.raw, /*pass_creds=*/true));
    ASSERT_GE(last, 0) << i;
  }
  ASSERT_TRUE(Pinged(last));
  EXPECT_EQ(AnswerOn(session.raw, std::chrono::milliseconds(0)), Answer::kSilent)
      << "the session ended at the cap";
  const int extra = session.fds.Add(AnnounceCall(session.raw, /*pass_creds=*/true));
  ASSERT_GE(extra, 0);
  EXPECT_EQ(AnswerOn(session.raw), Answer::kHungUp);
  // Only that session: the process serves its other client.
  int32_t n = 0;
  std::string s;
  EXPECT_EQ(CallEcho(child.binder(), 1, "still", &n, &s), STATUS_OK);
}

// The send bound (SO_SNDTIMEO) of process `pid`'s descriptor for the socket whose inode is
// `inode`, read on a copy of that descriptor; -1 when it cannot be found or copied.
int64_t SendBoundMs(pid_t pid, ino_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int target = -1;
  for (int fd : testing_support::ProcNumbers(dir.c_str(), /*skip_own_fd=*/false)) {
    char link[64];
    const ssize_t n = readlink((dir + "/" + std::to_string(fd)).c_str(), link, sizeof(link));
    if (n > 0 && std::string(link, static_cast<size_t>(n)) == wanted) target = fd;
  }
  if (target < 0) return -1;
  const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return -1;
  const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, target, 0));
  close(process);
  if (copy < 0) return -1;
  timeval bound{};
  socklen_t length = sizeof(bound);
  const int rc = getsockopt(copy, SOL_SOCKET, SO_SNDTIMEO, &bound, &length);
  close(copy);
  return rc == 0 ? int64_t{bound.tv_sec} * 1000 + bound.tv_usec / 1000 : -1;
}

ino_t InodeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// What a process writes on the connections of a peer it serves (replies, calls back, its hello)
// waits for room exactly the served-send bound, then the session ends (the peer that never
// reads is cut off: RuntimeHostilePeer, "calls whose replies are never read"). Nothing else
// frees a thread blocked there, so the bound is read off the process's own sockets.
TEST(PeerLimits, SendsOnConnectionsAProcessServesWaitExactlyTheirBound) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  RawSpeaker peer;
  ASSERT_TRUE(peer.ok());
  SpeakAs as(peer);
  const pid_t pid = child.process().pid();
  // Our session's control connection as the child serves it, and a call connection of ours.
  int raw[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, raw), 0);
  const ino_t control = InodeOf(raw[1]);
  Fds fds;
  fds.Add(raw[0]);
  int reverse = -1;
  int theirs = -1;
  ASSERT_TRUE(HelloAndAdopt(child.binder(), TokenFor(3), raw, &reverse));
  fds.Add(reverse);
  ASSERT_TRUE(ReceiveHello(raw[0], nullptr, &theirs));
  fds.Add(theirs);
  int call[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, call), 0);
  const ino_t incoming = InodeOf(call[1]);
  fds.Add(call[0]);
  int on = 1;  // our credentials on every message, as the runtime's own
  setsockopt(call[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  WireHeader h = Header(MessageType::kAddConnection, 0);
  h.fd_count = 1;
  const bool announced = SendRaw(raw[0], &h, sizeof(h), nullptr, 0, {call[1]});
  close(call[1]);
  ASSERT_TRUE(announced);
  ASSERT_TRUE(Pinged(call[0]));  // taken and served
  EXPECT_EQ(SendBoundMs(pid, control), binder_host::kServedSendTimeoutMs);
  EXPECT_EQ(SendBoundMs(pid, incoming), binder_host::kServedSendTimeoutMs);
}

// The first packet of a call that promises a whole message and never sends the rest, carrying
// `fds`.
bool BeginEndlessCall(int call, const std::vector<int>& fds) {
  std::vector<uint8_t> body(binder_host::kMaxPacketBody, 0);
  WireHeader h = Header(MessageType::kTransaction, binder_host::kMaxMessageBody);
  h.node = 1;
  h.code = kEcho;
  h.data_size = binder_host::kMaxMessageBody - 4 * static_cast<uint32_t>(fds.size());
  h.fd_count = static_cast<uint32_t>(fds.size());
  h.parcel_fd_count = static_cast<uint32_t>(fds.size());
  return SendRaw(call, &h, sizeof(h), body.data(), body.size(), fds);
}

// Descriptors held for one peer in messages it began and has not finished count across all of
// its connections: the cap's worth on two connections is held, one more on a third ends the
// session at once (not at the message deadline, which would end it anyway). The child reads
// every connection from its shared queue (one pool thread, none to give a connection of its
// own), where unfinished messages are counted.
TEST(PeerLimits, DescriptorsInFlightCountForThePeerAcrossItsConnections) {
  constexpr int kPerMessage = static_cast<int>(binder_host::kMaxFdsPerMessage);
  std::vector<int> held;
  for (int i = 0; i < kPerMessage; ++i) held.push_back(memfd_create("held", MFD_CLOEXEC));
  struct CloseHeld {
    std::vector<int>& fds;
    ~CloseHeld() {
      for (int fd : fds) close(fd);
    }
  } close_held{held};
  ASSERT_GE(*std::min_element(held.begin(), held.end()), 0);
  RawSpeaker peer;
  ASSERT_TRUE(peer.ok());
  SpeakAs as(peer);
  WithinDeadline(std::chrono::milliseconds(binder_host::kMessageDeadlineMs),
                 [&](Clock::time_point, std::chrono::milliseconds deadline) {
                   EchoChild child(/*pool=*/true, /*max_threads=*/1);
                   EXPECT_NE(child.binder(), nullptr);
                   if (child.binder() == nullptr) return true;
                   const std::string pid = std::to_string(child.process().pid());
                   RawSession session;
                   EXPECT_TRUE(Connect(child.binder(), 2, &session));
                   int calls[4];
                   for (int& call : calls) {
                     call = session.fds.Add(AnnounceCall(session.raw, /*pass_creds=*/true));
                   }
                   const Clock::time_point start = Clock::now();
                   EXPECT_TRUE(BeginEndlessCall(calls[0], held));
                   EXPECT_TRUE(BeginEndlessCall(calls[1], held));
                   // Held, or (wrongly) cut off already.
                   const bool at_cap = testing_support::WaitUntil([&] {
                     return testing_support::DescriptorsNamed(pid, "memfd:held") ==
                                static_cast<int>(kMaxFdsInFlightPerPeer) ||
                            AnswerOn(session.raw, std::chrono::milliseconds(0)) != Answer::kSilent;
                   });
                   const Answer while_at_cap = AnswerOn(session.raw, std::chrono::milliseconds(0));
                   if (while_at_cap == Answer::kSilent && !InTime(start, deadline)) return false;
                   EXPECT_TRUE(at_cap) << testing_support::DescriptorsNamed(pid, "memfd:held");
                   EXPECT_EQ(while_at_cap, Answer::kSilent) << "cut off at the cap";
                   // Served after its one pool thread counted the second message: the session
                   // held the cap's worth, and went on.
                   EXPECT_TRUE(Pinged(calls[3])) << "cut off at the cap";
                   if (!InTime(start, deadline)) return false;
                   EXPECT_TRUE(BeginEndlessCall(calls[2], {held[0]}));
                   // Cut off at once. (Not cut off before the deadline is no verdict: the message
                   // deadline ends the session then anyway, and a slow machine looks the same; a
                   // cap that does not count over the connections leaves every round without one.)
                   Answer after = Answer::kSilent;
                   testing_support::WaitUntil(
                       [&] {
                         after = AnswerOn(session.raw, std::chrono::milliseconds(0));
                         return after != Answer::kSilent || !InTime(start, deadline);
                       },
                       deadline);
                   if (!InTime(start, deadline)) return false;
                   EXPECT_EQ(after, Answer::kHungUp);
                   return true;
                 });
}

}  // namespace
}  // namespace runtime_test
