// Hostile parties of a hand-over, on real sockets and processes: a peer that hands a victim
// third-party objects whose owners lie, never answer, or are not there at all; a peer that
// keeps a copy of its socket in another process; a second session on a live token; a stopped
// service behind many lookups. Each attack fails, and an honest client is answered meanwhile.
#include <android/binder_manager.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bystander.h"
#include "runtime_fixture.h"
#include "runtime_raw_peer.h"
#include "support/die_with_parent.h"
#include "support/registry_process.h"
#include "support/wait_until.h"
#include "transport/wire_format.h"

namespace runtime_test {
namespace {

// Sessions waiting for owners that never answer end at their deadline, swept by a thread of
// their own: on a slow machine (sanitizers on two CPUs) that takes longer than the usual wait.
constexpr std::chrono::seconds kSlowMachineWait{40};

using binder_host::MessageType;
using binder_host::ProcessToken;
using binder_host::WireHeader;
using testing_support::RawSpeaker;
using testing_support::SpeakAs;

ProcessToken TokenFor(uint64_t n) {
  return {0x5eed0000 + n, static_cast<uint64_t>(getpid()) << 8 | 1};
}

// A hand-made session with `service` presenting `token`, spoken by the current speaker (we
// have a session of our own with the service): the raw socket it speaks on, and the sockets to
// close after it. -1 when the service refused it.
struct RawSession {
  int raw = -1;
  int reverse = -1;
  int theirs = -1;
  int call = -1;
  void Close() {
    for (int* fd : {&raw, &reverse, &theirs, &call}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
};

RawSession ConnectRaw(AIBinder* service, const ProcessToken& token) {
  RawSession s;
  int raw[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, raw) != 0) return s;
  s.raw = raw[0];
  if (!HelloAndAdopt(service, token, raw, &s.reverse) || !ReceiveHello(s.raw, nullptr, &s.theirs)) {
    s.Close();
  }
  return s;
}

bool StillUp(int fd) {
  pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, 50) == 0;
}

// A process of the attacker's that listens on the endpoints of `tokens` and never accepts or
// answers anything: owners that never answer. Killed when the object goes.
class SilentOwners {
 public:
  explicit SilentOwners(const std::vector<ProcessToken>& tokens) {
    std::vector<std::pair<sockaddr_un, socklen_t>> addresses(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
      addresses[i].second = EndpointOf(tokens[i], &addresses[i].first);
    }
    int ready[2];
    if (pipe(ready) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      testing_support::DieWithParent(parent);
      for (auto& [address, length] : addresses) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 300) != 0) {
          _exit(1);
        }
      }
      (void)!write(ready[1], "r", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char c;
    if (pid_ < 0 || read(ready[0], &c, 1) != 1) pid_ = -1;
    close(ready[0]);
  }
  ~SilentOwners() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct ThirdParty {
  ProcessToken owner;
  pid_t pid;
  uid_t uid;
};

// Sends, on a new call connection of `session`, a one-way kHold to the service's context
// object carrying `objects` third-party binders (the first is kept), and `extra_fds` beyond
// the parcel's own.
bool SendThirdParties(RawSession& session, const std::vector<ThirdParty>& objects,
                      const std::vector<int>& extra_fds = {}) {
  const int call = AnnounceCall(session.raw, /*pass_creds=*/true);
  if (call < 0) return false;
  session.call = call;  // goes with the session's other sockets
  std::vector<uint8_t> data = InterfaceToken();
  auto word = [&](uint32_t w) {
    data.resize(data.size() + 4);
    memcpy(data.data() + data.size() - 4, &w, 4);
  };
  std::vector<uint32_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(static_cast<uint32_t>(data.size()));
    word(1);
    word(static_cast<uint32_t>(i));
  }
  std::vector<uint8_t> body = data;
  for (size_t i = 0; i < objects.size(); ++i) {
    AppendThirdNode(&body, offsets[i], /*node=*/16, objects[i].owner, objects[i].pid,
                    objects[i].uid);
  }
  WireHeader h = Header(MessageType::kTransaction, static_cast<uint32_t>(body.size()));
  h.data_size = static_cast<uint32_t>(data.size());
  h.object_count = static_cast<uint32_t>(objects.size());
  h.fd_count = static_cast<uint32_t>(extra_fds.size());
  h.node = 1;  // the context object
  h.code = kHold;
  h.txn_flags = FLAG_ONEWAY;
  return SendRaw(call, &h, sizeof(h), body.data(), body.size(), extra_fds);
}

// Third-party objects that must arrive dead, and leave nothing behind in the receiver.
TEST(RuntimeHandoverHostile, ObjectsOfOwnersThatLieOrAreNotThereArriveDead) {
  EchoChild victim;
  EchoChild honest_owner;
  ASSERT_NE(victim.binder(), nullptr);
  ASSERT_NE(honest_owner.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(victim.binder(), EchoClass()));
  RawSpeaker attacker_process;
  ASSERT_TRUE(attacker_process.ok());
  SpeakAs as(attacker_process);
  Bystander bystander(victim.binder());
  ASSERT_TRUE(bystander.Served());
  const int baseline = OpenFdsOf(victim.binder());

  struct Case {
    const char* name;
    bool listen;           // the attacker listens on the owner's endpoint (and never answers)
    bool claim_other_pid;  // the object names another process as the one listening there
    bool attach_socket;    // a socket of the attacker's rides along, as introductions once did
  };
  const Case kCases[] = {
      {"an owner nobody listens for", false, false, false},
      {"an endpoint that lies about who listens", true, true, false},
      {"an owner that never answers", true, false, false},
      {"a substituted socket attached to the object", false, false, true},
  };
  uint64_t n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ProcessToken owner = TokenFor(++n);
    std::unique_ptr<SilentOwners> listener;
    if (c.listen) {
      listener = std::make_unique<SilentOwners>(std::vector<ProcessToken>{owner});
      ASSERT_GT(listener->pid(), 0);
    }
    RawSession attacker = ConnectRaw(victim.binder(), TokenFor(100 + n));
    ASSERT_GE(attacker.raw, 0);
    pid_t claimed = listener != nullptr ? listener->pid() : getpid() + 100000;
    if (c.claim_other_pid) claimed = honest_owner.process().pid();
    int substitute[2] = {-1, -1};
    std::vector<int> extra;
    if (c.attach_socket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, substitute), 0);
      extra.push_back(substitute[1]);
    }
    ASSERT_TRUE(SendThirdParties(attacker, {{owner, claimed, geteuid()}}, extra));
    if (c.attach_socket) {
      // Refused as a malformed message: the attacker is cut off, and nothing was kept.
      EXPECT_TRUE(HungUp(attacker.raw));
      EXPECT_EQ(IntReply(victim.binder(), kPingHeld), STATUS_UNEXPECTED_NULL);
    } else {
      // Kept, but dead: the victim never reaches anyone through it (an owner that never
      // answers is given up after its deadline).
      EXPECT_TRUE(WaitFor([&] {
        return IntReply(victim.binder(), kPingHeld) == STATUS_DEAD_OBJECT;
      })) << IntReply(victim.binder(), kPingHeld);
    }
    EXPECT_EQ(CallSimple(victim.binder(), kDrop, nullptr), STATUS_OK);
    attacker.Close();
    for (int fd : substitute) {
      if (fd >= 0) close(fd);
    }
    listener.reset();
    EXPECT_TRUE(testing_support::WaitUntil([&] { return OpenFdsOf(victim.binder()) == baseline; },
                                           kSlowMachineWait))
        << OpenFdsOf(victim.binder()) << " fds vs " << baseline;
  }
  bystander.Stop();
  EXPECT_EQ(bystander.failures(), 0);
}

// One message naming 253 third-party objects, each with an owner of its own that listens and
// never answers: the receiver opens a bounded number of sessions, and its descriptors come
// back to where they were.
TEST(RuntimeHandoverHostile, AFloodOfThirdPartyObjectsHoldsNothingForLong) {
  EchoChild victim;
  ASSERT_NE(victim.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(victim.binder(), EchoClass()));
  RawSpeaker attacker_process;
  ASSERT_TRUE(attacker_process.ok());
  SpeakAs as(attacker_process);
  Bystander bystander(victim.binder());
  ASSERT_TRUE(bystander.Served());
  // This thread's calls and the bystander's meet now and then, and the first time they do our
  // runtime opens its second call connection to the victim: open it before the baseline, not
  // during the flood, where it would look like a descriptor the flood left behind.
  for (int i = 0; i < 200; ++i) {
    int32_t n = 0;
    std::string s;
    ASSERT_EQ(CallEcho(victim.binder(), 1, "warm-up", &n, &s), STATUS_OK);
  }
  const int baseline = OpenFdsOf(victim.binder());
  std::vector<ThirdParty> objects;
  std::vector<ProcessToken> tokens;
  for (uint64_t i = 0; i < 253; ++i) tokens.push_back(TokenFor(1000 + i));
  SilentOwners owners(tokens);
  ASSERT_GT(owners.pid(), 0);
  for (const ProcessToken& token : tokens) objects.push_back({token, owners.pid(), geteuid()});
  RawSession attacker = ConnectRaw(victim.binder(), TokenFor(999));
  ASSERT_GE(attacker.raw, 0);
  ASSERT_TRUE(SendThirdParties(attacker, objects));
  // While the objects are held, the victim holds a bounded number of sockets for them.
  EXPECT_LE(OpenFdsOf(victim.binder()), baseline + 3 * 8 + 8);
  ASSERT_TRUE(WaitFor([&] { return IntReply(victim.binder(), kPingHeld) == STATUS_DEAD_OBJECT; }));
  EXPECT_EQ(CallSimple(victim.binder(), kDrop, nullptr), STATUS_OK);
  attacker.Close();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return OpenFdsOf(victim.binder()) == baseline; },
                                         kSlowMachineWait))
      << OpenFdsOf(victim.binder()) << " fds vs " << baseline;
  bystander.Stop();
  EXPECT_EQ(bystander.failures(), 0);
}

// A token is bound to the process whose hello proved it, and a process gets one session: a
// second session presenting the live token from another process, or another token (its own)
// from the same process, is refused, and the first goes on.
TEST(RuntimeHandoverHostile, ASecondSessionOnALiveTokenIsRefused) {
  EchoChild victim;
  ASSERT_NE(victim.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(victim.binder(), EchoClass()));
  RawSpeaker first_process;
  RawSpeaker other_process;
  ASSERT_TRUE(first_process.ok());
  ASSERT_TRUE(other_process.ok());
  RawSession first;
  {
    SpeakAs as(first_process);
    first = ConnectRaw(victim.binder(), TokenFor(1));
  }
  ASSERT_GE(first.raw, 0);
  struct Case {
    const char* name;
    RawSpeaker* from;
    ProcessToken token;
  } cases[] = {
      {"the live token, from another process", &other_process, TokenFor(1)},
      {"a token of its own, from the same process", &first_process, TokenFor(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeakAs as(*c.from);
    RawSession second = ConnectRaw(victim.binder(), c.token);
    EXPECT_LT(second.raw, 0);  // the service's ConnectSocket failed: nothing was made
    EXPECT_TRUE(StillUp(first.raw));
    int32_t n = 0;
    std::string s;
    EXPECT_EQ(CallEcho(victim.binder(), 1, "honest", &n, &s), STATUS_OK);
    second.Close();
  }
  first.Close();
}

// A copy of a session's socket in another process (a fork that kept it) speaks: the kernel
// stamps its own pid on the message, and the session ends rather than take it for its peer's.
TEST(RuntimeHandoverHostile, AMessageFromACopyOfTheSocketEndsTheSession) {
  EchoChild victim;
  ASSERT_NE(victim.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(victim.binder(), EchoClass()));
  RawSpeaker attacker_process;
  ASSERT_TRUE(attacker_process.ok());
  SpeakAs as(attacker_process);
  Bystander bystander(victim.binder());
  ASSERT_TRUE(bystander.Served());
  RawSession session = ConnectRaw(victim.binder(), TokenFor(2));
  ASSERT_GE(session.raw, 0);
  WireHeader h = Header(MessageType::kRelease, 0);
  // Our own message on it is fine.
  ASSERT_TRUE(SendRaw(session.raw, &h, sizeof(h), nullptr, 0, {}));
  EXPECT_TRUE(StillUp(session.raw));
  pid_t copy = fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    _exit(send(session.raw, &h, sizeof(h), MSG_NOSIGNAL) == sizeof(h) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(copy, &status, 0), copy);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(HungUp(session.raw));
  session.Close();
  bystander.Stop();
  EXPECT_EQ(bystander.failures(), 0);
}

// Lookups of a stopped service hand out its binder without waiting on it: the registry's
// threads stay free, and honest lookups and listings answer meanwhile.
TEST(RuntimeHandoverHostile, LookupsOfAStoppedServiceHoldNoRegistryThread) {
  testing_support::RegistryProcess registry;
  ASSERT_TRUE(registry.ok());
  testing_support::ChildProcess stopped =
      testing_support::ChildProcess::Spawn("RegisteredEcho", {"test.IEcho/stopped"});
  testing_support::ChildProcess honest =
      testing_support::ChildProcess::Spawn("RegisteredEcho", {"test.IEcho/honest"});
  AIBinder* warm = AServiceManager_waitForService("test.IEcho/stopped");
  ASSERT_NE(warm, nullptr);
  AIBinder_decStrong(warm);
  AIBinder* other = AServiceManager_waitForService("test.IEcho/honest");
  ASSERT_NE(other, nullptr);
  AIBinder_decStrong(other);
  ASSERT_EQ(kill(stopped.pid(), SIGSTOP), 0);
  // Each lookup is a session of its own in a child, as separate clients would make them.
  std::vector<testing_support::ChildProcess> lookups;
  for (int i = 0; i < 20; ++i) {
    lookups.push_back(testing_support::ChildProcess::Spawn("LookUp", {"test.IEcho/stopped"}));
  }
  for (auto& lookup : lookups) EXPECT_EQ(lookup.Wait(std::chrono::seconds(30)), 0);
  // Meanwhile and after, the registry answers everyone else.
  AIBinder* found = AServiceManager_checkService("test.IEcho/honest");
  ASSERT_NE(found, nullptr);
  int32_t n = 0;
  std::string s;
  EXPECT_EQ(CallEcho(found, 1, "honest", &n, &s), STATUS_OK);
  AIBinder_decStrong(found);
  ASSERT_EQ(kill(stopped.pid(), SIGCONT), 0);
}

}  // namespace
}  // namespace runtime_test

// A lookup in a process of its own: it gets the binder (whatever its owner is doing) and exits.
TEST_CHILD(LookUp) {
  if (argc < 2) return 2;
  AIBinder* binder = AServiceManager_checkService(argv[1]);
  if (binder == nullptr) return 3;
  AIBinder_decStrong(binder);
  return 0;
}
