// The registry daemon and its client, across real processes.
#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "support/registry_process.h"

namespace runtime_test {
namespace {

using testing_support::ChildProcess;

// A registry on a private socket, in its own process, for one test.
class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registry_.ok()); }

  const std::string& path() const { return registry_.socket_path(); }

  testing_support::RegistryProcess registry_;
};

TEST_F(RegistryFixture, AddCheckAndTheNamesOfADeadServiceGo) {
  EXPECT_EQ(AServiceManager_checkService("test.IEcho/a"), nullptr);
  ChildProcess service = ChildProcess::Spawn("RegisteredEcho", {"test.IEcho/a"});
  // Waiting, not checking, covers the time the child needs to start and register.
  AIBinder* echo = AServiceManager_waitForService("test.IEcho/a");
  ASSERT_NE(echo, nullptr);
  int32_t n = 0;
  std::string s;
  ASSERT_EQ(CallEcho(echo, 1, "via registry", &n, &s), STATUS_OK);
  EXPECT_EQ(s, "via registry");

  struct Seen {
    std::string name;
    pid_t pid = 0;
  } seen;
  // The callback overwrites `seen` for each entry, so the checks below depend on this name being
  // the last one reported.
  ASSERT_EQ(ABinderHost_listServices(
                [](void* cookie, const char* name, pid_t pid, uid_t) {
                  auto* out = static_cast<Seen*>(cookie);
                  out->name = name;
                  out->pid = pid;
                },
                &seen),
            STATUS_OK);
  EXPECT_EQ(seen.name, "test.IEcho/a");
  EXPECT_EQ(seen.pid, service.pid());

  service.Kill(SIGKILL);
  service.Wait();
  // The registry learns of the death on its own time, so the lookup is repeated. Each successful
  // lookup hands out a reference, which is given back before the next try; after that the pointer
  // is only compared with null.
  EXPECT_TRUE(WaitFor([] {
    AIBinder* gone = AServiceManager_checkService("test.IEcho/a");
    AIBinder_decStrong(gone);
    return gone == nullptr;
  }));
  AIBinder_decStrong(echo);
}

TEST_F(RegistryFixture, AWaiterWakesWhenTheNameAppears) {
  AIBinder* found = nullptr;
  std::thread waiter([&] { found = AServiceManager_waitForService("test.IEcho/late"); });
  // The waiter is blocked inside the registry before the service exists.
  ChildProcess service = ChildProcess::Spawn("RegisteredEcho", {"test.IEcho/late"});
  // Joining first makes it safe to read `found`, which the other thread writes.
  waiter.join();
  ASSERT_NE(found, nullptr);
  int32_t n = 0;
  std::string s;
  EXPECT_EQ(CallEcho(found, 5, "late", &n, &s), STATUS_OK);
  EXPECT_EQ(n, 6);
  AIBinder_decStrong(found);
}

// More waiters than the registry lets one client park: the extra ones are told to come back,
// and every one of them still wakes when the name appears.
TEST_F(RegistryFixture, MoreWaitersThanTheCapAllWake) {
  constexpr int kWaiters = 12;  // the registry parks at most 8 per client
  std::vector<AIBinder*> found(kWaiters, nullptr);
  std::vector<std::thread> waiters;
  std::atomic<int> started{0};
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      started.fetch_add(1);
      found[i] = AServiceManager_waitForService("test.IEcho/many");
    });
  }
  // Not an ASSERT: only the registration below ends the waits.
  EXPECT_TRUE(WaitFor([&] { return started.load() == kWaiters; }));
  ChildProcess service = ChildProcess::Spawn("RegisteredEcho", {"test.IEcho/many"});
  for (auto& waiter : waiters) waiter.join();
  for (AIBinder* binder : found) {
    EXPECT_NE(binder, nullptr);
    EXPECT_EQ(binder, found[0]);  // one proxy per remote object
    AIBinder_decStrong(binder);
  }
}

TEST_F(RegistryFixture, BadNamesAndNullBindersAreRefused) {
  AIBinder* echo = NewEcho();
  EXPECT_EQ(AServiceManager_addService(echo, ""), EX_ILLEGAL_ARGUMENT);
  EXPECT_EQ(AServiceManager_addService(echo, "has space"), EX_ILLEGAL_ARGUMENT);
  // Names of 256 bytes are accepted, so 300 is refused for its length alone.
  EXPECT_EQ(AServiceManager_addService(echo, std::string(300, 'a').c_str()), EX_ILLEGAL_ARGUMENT);
  EXPECT_EQ(AServiceManager_addService(nullptr, "x/y"), EX_NULL_POINTER);
  EXPECT_EQ(AServiceManager_checkService(nullptr), nullptr);
  AIBinder_decStrong(echo);
}

TEST_F(RegistryFixture, AGarbageSendingPeerIsDroppedAndOthersGoOn) {
  AIBinder* before = AServiceManager_checkService("none/none");  // our session is up
  EXPECT_EQ(before, nullptr);
  int raw = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path().c_str());
  ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const char garbage[] = "this is not a hello message at all, not even close";
  ASSERT_EQ(send(raw, garbage, sizeof(garbage), MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof(garbage)));
  char buf[16];
  EXPECT_EQ(recv(raw, buf, sizeof(buf), 0), 0);  // the registry hung up on it
  close(raw);
  AIBinder* echo = NewEcho();
  EXPECT_EQ(AServiceManager_addService(echo, "test.IEcho/still"), EX_NONE);
  AIBinder* back = AServiceManager_checkService("test.IEcho/still");
  EXPECT_EQ(back, echo);  // our own object comes home
  AIBinder_decStrong(back);
  AIBinder_decStrong(echo);
}

// Needs no fixture, since nothing may listen at this path. Even waitForService has to return null
// here: it waits for a missing name, not for a registry it cannot reach.
TEST(RegistryClient, AnUnreachableRegistryIsAnErrorNotAHang) {
  setenv("BINDER_SERVICE_MANAGER", "/tmp/binder-test-none/servicemanager", 1);
  EXPECT_EQ(AServiceManager_checkService("any/thing"), nullptr);
  EXPECT_EQ(AServiceManager_waitForService("any/thing"), nullptr);
  AIBinder* echo = NewEcho();
  EXPECT_EQ(AServiceManager_addService(echo, "any/thing"), EX_TRANSACTION_FAILED);
  AIBinder_decStrong(echo);
}

// Where a process looks for the registry when nothing names it: what every program of the
// project relies on to agree on one socket, also in a shell without a login session.
TEST(RegistryClient, TheSocketIsFoundFromTheEnvironmentAndFallsBackToTmp) {
  const std::string tmp = "/tmp/binder-" + std::to_string(getuid()) + "/servicemanager";
  struct Case {
    const char* name;
    const char* binder_service_manager;  // null: unset
    const char* xdg_runtime_dir;
    std::string expected;
  } cases[] = {
      {"named", "/some/where/sm", "/run/user/7", "/some/where/sm"},
      {"a login session", nullptr, "/run/user/7", "/run/user/7/binder/servicemanager"},
      {"no session (su -, cron)", nullptr, nullptr, tmp},
      {"an empty runtime dir", nullptr, "", tmp},
      {"an empty name", "", nullptr, tmp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ChildProcess child = testing_support::ChildProcess::Spawn(
        "SocketPathIs", {c.expected, c.binder_service_manager ? c.binder_service_manager : "-",
                         c.xdg_runtime_dir ? c.xdg_runtime_dir : "-"});
    EXPECT_EQ(child.Wait(), 0);
  }
}

}  // namespace
}  // namespace runtime_test

// argv: the expected path, then $BINDER_SERVICE_MANAGER and $XDG_RUNTIME_DIR to set ("-":
// unset); exits 0 when the runtime chose the expected path.
TEST_CHILD(SocketPathIs) {
  if (argc < 4) return 2;
  const std::string named = argv[2], xdg = argv[3];
  if (named == "-")
    unsetenv("BINDER_SERVICE_MANAGER");
  else
    setenv("BINDER_SERVICE_MANAGER", named.c_str(), 1);
  if (xdg == "-")
    unsetenv("XDG_RUNTIME_DIR");
  else
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  return std::string(ABinderHost_serviceManagerSocketPath()) == argv[1] ? 0 : 1;
}

TEST_CHILD(RegisteredEcho) {
  if (argc < 2) return 2;
  // Started before the name is published, so a thread is ready for a client that calls as soon as
  // it finds the name.
  ABinderProcess_startThreadPool();
  AIBinder* echo = runtime_test::NewEcho();
  if (AServiceManager_addService(echo, argv[1]) != EX_NONE) return 1;
  // The name lasts only as long as this process, so it stays until a signal ends it.
  pause();
  return 0;
}
