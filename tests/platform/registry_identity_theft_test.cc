// The identity theft a hand-over once allowed, end to end against the registry: an attacker
// that a victim of another uid talks to hands it an object with a socket the attacker connected
// to the registry (and keeps), hoping the victim's credentialed hello binds that session to the
// victim; a name the attacker then registers must still be listed under the attacker. Needs
// root, to run the victim under a uid of its own.
#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>

#include "runtime_fixture.h"
#include "runtime_raw_peer.h"
#include "support/registry_process.h"

namespace runtime_test {
namespace {

constexpr uid_t kVictimUid = 65534;

using Listing = std::map<std::string, std::pair<pid_t, uid_t>>;

Listing ListRegistry() {
  Listing listing;
  ABinderHost_listServices(
      [](void* cookie, const char* name, pid_t pid, uid_t uid) {
        (*static_cast<Listing*>(cookie))[name] = {pid, uid};
      },
      &listing);
  return listing;
}

int ConnectToPath(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(RegistryIdentityTheft, ANameTheAttackerRegistersIsListedUnderTheAttacker) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the victim under another uid";
  testing_support::RegistryProcess registry;
  ASSERT_TRUE(registry.ok());
  // For this test only: the victim's uid may reach the private registry socket.
  const std::string dir = registry.socket_path().substr(0, registry.socket_path().rfind('/'));
  ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
  ASSERT_EQ(chmod(registry.socket_path().c_str(), 0666), 0);
  testing_support::ChildProcess victim_process =
      testing_support::ChildProcess::Spawn("VictimOfAnotherUid", {"trust.IEcho/victim"});
  AIBinder* victim = AServiceManager_waitForService("trust.IEcho/victim");
  ASSERT_NE(victim, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(victim, EchoClass()));

  // The attacker (this process, root) has a session of its own with the victim and hands it an
  // object with the registry connection attached, keeping its copy.
  RawPeer attacker;
  ASSERT_TRUE(ConnectRawPeer(victim, {0x7be7f000u, 1}, &attacker));
  int stolen = ConnectToPath(registry.socket_path());
  ASSERT_GE(stolen, 0);
  ProcessToken made_up{0x7be7f000u, 2};
  EXPECT_FALSE(HandOver(attacker, made_up, registry.pid(), 16, stolen));
  // The victim took it for the malformed message it is: the attacker is cut off, nothing was
  // kept, and the victim never spoke on the socket (a hello would wait here unread otherwise:
  // the registry's answer to it).
  pollfd pfd = {stolen, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 200), 0);
  close(stolen);
  AParcel* out = nullptr;
  int32_t held = 0;
  ASSERT_EQ(CallSimple(victim, kPingHeld, &out), STATUS_OK);
  AParcel_readInt32(out, &held);
  AParcel_delete(out);
  EXPECT_EQ(held, STATUS_UNEXPECTED_NULL);

  // What the attacker registers is its own; the victim's name stays the victim's.
  AIBinder* mine = NewEcho();
  ASSERT_EQ(AServiceManager_addService(mine, "trust.IEcho/attacker"), EX_NONE);
  Listing listing = ListRegistry();
  EXPECT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing["trust.IEcho/victim"], std::make_pair(victim_process.pid(), kVictimUid));
  EXPECT_EQ(listing["trust.IEcho/attacker"], std::make_pair(getpid(), uid_t{0}));
  // And the victim answers honest callers throughout.
  int32_t n = 0;
  std::string s;
  EXPECT_EQ(CallEcho(victim, 1, "honest", &n, &s), STATUS_OK);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(ABinderHost_removeService("trust.IEcho/attacker"), STATUS_OK);
  AIBinder_decStrong(mine);
  AIBinder_decStrong(victim);
}

}  // namespace
}  // namespace runtime_test

// A service under uid 65534 (and its group), registered by name.
TEST_CHILD(VictimOfAnotherUid) {
  if (argc < 2) return 2;
  if (setgid(65534) != 0 || setuid(65534) != 0) return 4;
  ABinderProcess_startThreadPool();
  AIBinder* echo = runtime_test::NewEcho();
  if (AServiceManager_addService(echo, argv[1]) != EX_NONE) return 1;
  pause();
  return 0;
}
