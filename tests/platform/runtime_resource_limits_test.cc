// Peers that try to hold the registry or a service, each in a process of its own speaking the
// wire protocol by hand on real sockets: every attack is cut off by a cap or a deadline, and an
// honest client in yet another process is answered while the attacker holds all it may.
#include <android/binder_manager.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "runtime_raw_peer.h"
#include "servicemanager_process.h"
#include "support/proc_self.h"
#include "support/read_to_end.h"
#include "transport/wire_format.h"

namespace runtime_test {
namespace {

using binder_host::kMaxPacketBody;
using binder_host::MessageType;
using binder_host::WireHeader;
using testing_support::ChildProcess;

// Status of one lookup of a name nobody registered, made by a fresh process (so it makes a
// new connection and hello of its own): STATUS_NAME_NOT_FOUND means the registry answered.
binder_status_t LookUpFromAnotherProcess(const std::string& path,
                                         const std::string& name = "no/such") {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return STATUS_UNKNOWN_ERROR;
  ChildProcess child = ChildProcess::Spawn("LookUpOnce", {path, name}, {out[1]});
  close(out[1]);
  std::string text = testing_support::ReadToEnd(out[0]);
  close(out[0]);
  child.Wait();
  return atoi(text.c_str());
}

// The highest descriptor number open in process `pid`.
int HighestFd(pid_t pid) {
  std::vector<int> fds =
      testing_support::ProcNumbers(("/proc/" + std::to_string(pid) + "/fd").c_str(), false);
  return fds.empty() ? 0 : fds.back();
}

struct RegistryAttack {
  const char* name;
  const char* how;  // the attacker child's argument
};

// One attack per threat to the registry; the attacker reports 'r' once it holds what it
// could take, then 'c' when the registry cut off every connection it attacked with, or 'h'
// when some were still held after 10 s.
const RegistryAttack kRegistryAttacks[] = {
    {"1,100 idle connections", "idle"},
    {"16 hellos that promise 2 MiB and send 64 KiB", "stalled-hello"},
    {"one socket announced 1,000 times", "announce"},
    {"call connections with a message begun and never finished", "stalled-call"},
    {"calls whose replies are never read", "unread-replies"},
    {"253 descriptors held in a message that never ends", "fds-in-flight"},
};

TEST(ResourceLimits, EachAttackOnTheRegistryIsCutOffWhileHonestLookupsAreAnswered) {
  std::string path = PrivateRegistryPath();
  ASSERT_FALSE(path.empty());
  ServiceManagerProcess registry = ServiceManagerProcess::Serve(path);
  ASSERT_TRUE(WaitFor([&] { return LookUpFromAnotherProcess(path) == STATUS_NAME_NOT_FOUND; }));
  for (const RegistryAttack& attack : kRegistryAttacks) {
    SCOPED_TRACE(attack.name);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ChildProcess attacker =
        ChildProcess::Spawn("RegistryAttacker", {path, attack.how}, {report[1]});
    close(report[1]);
    char state = 0;
    ASSERT_EQ(read(report[0], &state, 1), 1);
    ASSERT_EQ(state, 'r');
    // The attacker holds everything it could take: honest lookups are still answered.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(LookUpFromAnotherProcess(path), STATUS_NAME_NOT_FOUND);
    ASSERT_EQ(read(report[0], &state, 1), 1);
    EXPECT_EQ(state, 'c');
    close(report[0]);
    attacker.Kill(SIGKILL);
    attacker.Wait();
  }
  EXPECT_EQ(LookUpFromAnotherProcess(path), STATUS_NAME_NOT_FOUND);
}

// kCountFds with `count` new descriptors; *counted: how many the service got.
binder_status_t SendFds(AIBinder* service, int count, int32_t* counted) {
  AParcel* in = nullptr;
  AIBinder_prepareTransaction(service, &in);
  AParcel_writeInt32(in, count);
  for (int i = 0; i < count; ++i) {
    int fd = memfd_create("sent", MFD_CLOEXEC);
    AParcel_writeParcelFileDescriptor(in, fd);
    close(fd);
  }
  AParcel* out = nullptr;
  binder_status_t st = AIBinder_transact(service, kCountFds, &in, &out, FLAG_PRIVATE_VENDOR);
  if (st == STATUS_OK) AParcel_readInt32(out, counted);
  AParcel_delete(out);
  return st;
}

// A service whose process is at its descriptor limit receives a call with descriptors: that
// call fails with STATUS_NO_MEMORY, the session (and everything else) goes on, and once
// descriptors are free the same call works.
TEST(ResourceLimits, AReceiverAtItsDescriptorLimitFailsThatCallAndKeepsTheSession) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  int32_t n = 0;
  std::string s;
  ASSERT_EQ(CallEcho(child.binder(), 1, "warm", &n, &s), STATUS_OK);  // the call connection
  ASSERT_EQ(LimitFds(child.binder(), 2), STATUS_OK);
  int32_t counted = -1;
  EXPECT_EQ(SendFds(child.binder(), 16, &counted), STATUS_NO_MEMORY);
  // Meanwhile calls without descriptors are served on the same session.
  EXPECT_EQ(CallEcho(child.binder(), 5, "still here", &n, &s), STATUS_OK);
  EXPECT_EQ(n, 6);
  ASSERT_EQ(LimitFds(child.binder(), 0), STATUS_OK);
  EXPECT_EQ(SendFds(child.binder(), 16, &counted), STATUS_OK);
  EXPECT_EQ(counted, 16);
  EXPECT_TRUE(AIBinder_isAlive(child.binder()));
}

// A registered service at its descriptor limit: new clients' connections and calls to it fail
// for now, but it stays registered, its old clients are still served, and once descriptors are
// free a new client finds it and calls it.
TEST(ResourceLimits, AServiceAtItsDescriptorLimitStaysRegisteredAndRecovers) {
  const std::string path = PrivateRegistryPath();
  ASSERT_FALSE(path.empty());
  setenv("BINDER_SERVICE_MANAGER", path.c_str(), 1);
  ServiceManagerProcess registry = ServiceManagerProcess::Serve(path);
  ASSERT_TRUE(WaitFor([] { return ABinderHost_probeServiceManager() == STATUS_OK; }));
  const std::string name = "test.IEcho/limited";
  ChildProcess service = ChildProcess::Spawn("RegisteredEcho", {name});
  ASSERT_TRUE(WaitFor([&] { return Listed(name); }));
  AIBinder* echo = AServiceManager_checkService(name.c_str());
  ASSERT_NE(echo, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(echo, EchoClass()));
  ASSERT_EQ(LimitFds(echo, 1), STATUS_OK);
  int32_t counted = -1;
  EXPECT_EQ(SendFds(echo, 16, &counted), STATUS_NO_MEMORY);
  for (int i = 0; i < 3; ++i) {
    binder_status_t found = LookUpFromAnotherProcess(path, name);
    EXPECT_NE(found, STATUS_NAME_NOT_FOUND);
  }
  int32_t n = 0;
  std::string s;
  EXPECT_EQ(CallEcho(echo, 1, "old client", &n, &s), STATUS_OK);
  EXPECT_TRUE(Listed(name));
  ASSERT_EQ(LimitFds(echo, 0), STATUS_OK);
  EXPECT_TRUE(WaitFor([&] { return LookUpFromAnotherProcess(path, name) == STATUS_OK; }));
  EXPECT_EQ(SendFds(echo, 16, &counted), STATUS_OK);
  EXPECT_TRUE(AIBinder_isAlive(echo));
  AIBinder_decStrong(echo);
}

// The registry out of descriptors (a low limit, and an attacker holding connections up to it):
// connections it cannot take are closed at once, so a client's lookup of a registered name fails
// as an outage, never as a missing name, and once the attacker is gone lookups find it again.
TEST(ResourceLimits, ARegistryOutOfDescriptorsTurnsConnectionsAwayAndRecovers) {
  const std::string path = PrivateRegistryPath();
  ASSERT_FALSE(path.empty());
  setenv("BINDER_SERVICE_MANAGER", path.c_str(), 1);
  ServiceManagerProcess registry = ServiceManagerProcess::Serve(path);
  ASSERT_TRUE(WaitFor([] { return ABinderHost_probeServiceManager() == STATUS_OK; }));
  const std::string name = "test.IEcho/crowded";
  ChildProcess service = ChildProcess::Spawn("RegisteredEcho", {name});
  ASSERT_TRUE(WaitFor([&] { return Listed(name); }));
  // Room for the attacker's first few connections, and then none; once they are gone, room
  // for one lookup's session: its control and reverse sockets and a call connection, whose
  // memory descriptor is held for a moment beside its socket.
  rlimit limit{};
  ASSERT_EQ(prlimit(registry.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  const rlimit restore = limit;
  limit.rlim_cur = static_cast<rlim_t>(HighestFd(registry.pid())) + 5;
  ASSERT_EQ(prlimit(registry.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ChildProcess attacker = ChildProcess::Spawn("RegistryAttacker", {path, "idle"}, {report[1]});
  close(report[1]);
  char state = 0;
  ASSERT_EQ(read(report[0], &state, 1), 1);
  for (int i = 0; i < 3; ++i) {
    binder_status_t found = LookUpFromAnotherProcess(path, name);
    EXPECT_NE(found, STATUS_NAME_NOT_FOUND);
  }
  attacker.Kill(SIGKILL);
  attacker.Wait();
  close(report[0]);
  EXPECT_TRUE(WaitFor([&] { return LookUpFromAnotherProcess(path, name) == STATUS_OK; }));
  ASSERT_EQ(prlimit(registry.pid(), RLIMIT_NOFILE, &restore, nullptr), 0);
  EXPECT_TRUE(Listed(name));
}

}  // namespace
}  // namespace runtime_test

namespace {

using binder_host::kMaxPacketBody;
using binder_host::MessageType;
using binder_host::WireHeader;
using runtime_test::AnnounceCall;
using runtime_test::Header;
using runtime_test::SendRaw;

int ConnectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A session with the registry made by hand: the connected socket (its kIncomingControl), and
// our end of the control socket we gave it. -1 on failure.
int RawSession(const std::string& path, int* control) {
  int fd = ConnectTo(path);
  if (fd < 0) return -1;
  const binder_host::ProcessToken token = {
      0xA77AC4, static_cast<uint64_t>(getpid()) << 16 | static_cast<uint64_t>(fd)};
  if (!runtime_test::SendHello(fd, token, control)) return -1;
  char reply[512];
  if (recv(fd, reply, sizeof(reply), 0) <= 0) return -1;  // the registry's hello
  return fd;
}

// The first packet of a transaction that promises more than it sends, with `fds`.
bool BeginEndlessCall(int call, const std::vector<int>& fds) {
  std::vector<uint8_t> body(kMaxPacketBody, 0);
  WireHeader h = Header(MessageType::kTransaction, binder_host::kMaxMessageBody);
  h.node = 1;
  h.code = 1;
  h.data_size = binder_host::kMaxMessageBody - 4 * static_cast<uint32_t>(fds.size());
  h.fd_count = static_cast<uint32_t>(fds.size());
  h.parcel_fd_count = static_cast<uint32_t>(fds.size());
  return SendRaw(call, &h, sizeof(h), body.data(), body.size(), fds);
}

// True when the far end of every socket in `fds` hung up within 10 s.
bool AllCutOff(const std::vector<int>& fds) {
  for (int i = 0; i < 1000; ++i) {
    bool all = true;
    for (int fd : fds) {
      pollfd pfd = {fd, POLLRDHUP, 0};
      if (poll(&pfd, 1, 0) != 1 || (pfd.revents & (POLLRDHUP | POLLHUP)) == 0) all = false;
    }
    if (all) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace

// argv[1]: the registry's socket, argv[2]: the attack. fd 3: 'r' once the attack holds what
// it could take, then 'c' (all cut off) or 'h' (something still held after 10 s).
TEST_CHILD(RegistryAttacker) {
  if (argc < 3) return 2;
  const std::string path = argv[1];
  const std::string how = argv[2];
  rlimit nofile;
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  std::vector<int> attacked;  // the sockets whose far end must hang up
  std::vector<int> kept;      // ours, kept open so that only the registry can end them
  if (how == "idle") {
    for (int i = 0; i < 1100; ++i) {
      int fd = ConnectTo(path);
      if (fd >= 0) attacked.push_back(fd);
    }
  } else if (how == "stalled-hello") {
    std::vector<uint8_t> body(kMaxPacketBody, 0);
    for (int i = 0; i < 16; ++i) {
      int fd = ConnectTo(path);
      if (fd < 0) continue;
      WireHeader h = Header(MessageType::kHello, binder_host::kMaxMessageBody);
      SendRaw(fd, &h, sizeof(h), body.data(), body.size(), {}, /*creds=*/true);
      attacked.push_back(fd);
    }
  } else {
    int control = -1;
    int session = RawSession(path, &control);
    if (session < 0) return 3;
    kept.push_back(control);
    attacked.push_back(session);
    if (how == "announce") {
      int call[2];
      socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, call);
      WireHeader h = Header(MessageType::kAddConnection, 0);
      h.fd_count = 1;
      for (int i = 0; i < 1000; ++i) {
        if (!SendRaw(session, &h, sizeof(h), nullptr, 0, {call[1]}, false, MSG_DONTWAIT)) break;
      }
      kept.push_back(call[0]);
    } else if (how == "stalled-call" || how == "fds-in-flight") {
      // (Calls with our credentials from the first message, as an honest client's: only the
      // limit under attack may cut them off, not the identity check.)
      std::vector<int> fds;
      if (how == "fds-in-flight") {
        for (int i = 0; i < 253; ++i) fds.push_back(memfd_create("held", MFD_CLOEXEC));
      }
      for (int i = 0; i < 8; ++i) {
        int call = AnnounceCall(session, /*pass_creds=*/true);
        if (call < 0 || !BeginEndlessCall(call, fds)) break;
        kept.push_back(call);
      }
      for (int fd : fds) close(fd);
    } else if (how == "unread-replies") {
      int call = AnnounceCall(session, /*pass_creds=*/true);
      if (call < 0) return 3;
      kept.push_back(call);
      WireHeader h = Header(MessageType::kTransaction, 0);
      h.node = 1;
      h.code = 0x5f504e47;  // PING
      // As many calls as the socket takes, none of whose replies is ever read.
      for (int i = 0; i < 100000; ++i) {
        if (!SendRaw(call, &h, sizeof(h), nullptr, 0, {}, false, MSG_DONTWAIT)) {
          pollfd pfd = {call, POLLOUT, 0};
          if (poll(&pfd, 1, 100) != 1) break;
        }
      }
    } else {
      return 2;
    }
  }
  if (attacked.empty()) return 3;
  if (write(3, "r", 1) != 1) return 1;
  const char result = AllCutOff(attacked) ? 'c' : 'h';
  if (write(3, &result, 1) != 1) return 1;
  pause();  // holds what is left until the test kills it
  return 0;
}
