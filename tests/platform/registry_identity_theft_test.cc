// The identity theft a hand-over once allowed, end to end against the registry: an attacker
// that a victim of another uid talks to hands it an object with a socket the attacker connected
// to the registry (and keeps), hoping the victim's credentialed hello binds that session to the
// victim; a name the attacker then registers must still be listed under the attacker. And a
// fork of the victim writing a registration on its copy of the victim's registry connection
// gets nothing listed under the victim. Needs
// root, to run the victim under a uid of its own.
#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>

#include "runtime_fixture.h"
#include "runtime_raw_peer.h"
#include "support/registry_process.h"
#include "transport/wire_format.h"

namespace runtime_test {
namespace {

constexpr uid_t kVictimUid = 65534;

void Word(std::vector<uint8_t>* data, uint32_t w) {
  data->resize(data->size() + 4);
  memcpy(data->data() + data->size() - 4, &w, 4);
}
void Text(std::vector<uint8_t>* data, const std::string& text) {
  Word(data, static_cast<uint32_t>(text.size()));
  size_t at = data->size();
  data->resize(at + binder_host::WirePad(text.size()), 0);
  memcpy(data->data() + at, text.data(), text.size());
}

// In a fork of the victim: writes, on its copy of the victim's control connection to the
// registry, a new call connection and on it a registration of "trust.IEcho/forged" naming the
// registry's own object. The kernel stamps the fork's own pid on both.
void WriteForgedRegistration() {
  const std::string registry = getenv("BINDER_SERVICE_MANAGER");
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_un peer{};
    socklen_t length = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        registry != peer.sun_path) {
      continue;
    }
    int call[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, call) != 0) return;
    int on = 1;
    setsockopt(call[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    WireHeader add = Header(binder_host::MessageType::kAddConnection, 0);
    add.fd_count = 1;
    SendWithCreds(fd, add, nullptr, 0, call[1]);
    close(call[1]);
    std::vector<uint8_t> body;
    Text(&body, "android.os.IServiceManager");
    Text(&body, "trust.IEcho/forged");
    const uint32_t offset = static_cast<uint32_t>(body.size());
    Word(&body, 1);
    Word(&body, 0);
    const uint32_t data_size = static_cast<uint32_t>(body.size());
    binder_host::WireObject object{};
    // The registry's own object: nothing of the victim's that the registry could call.
    object.kind = static_cast<uint32_t>(binder_host::ObjectKind::kReceiverNode);
    object.offset = offset;
    object.node = 1;
    object.descriptor_size = sizeof(kEchoDescriptor) - 1;
    size_t at = body.size();
    body.resize(at + sizeof(object) + binder_host::WirePad(object.descriptor_size), 0);
    memcpy(body.data() + at, &object, sizeof(object));
    memcpy(body.data() + at + sizeof(object), kEchoDescriptor, object.descriptor_size);
    WireHeader h =
        Header(binder_host::MessageType::kTransaction, static_cast<uint32_t>(body.size()));
    h.data_size = data_size;
    h.object_count = 1;
    h.node = 1;                       // the registry's object
    h.code = FIRST_CALL_TRANSACTION;  // add
    SendWithCreds(call[0], h, body.data(), body.size(), -1);
    pollfd pfd = {call[0], POLLIN, 0};
    poll(&pfd, 1, 5000);  // its answer, or the hang-up of a session that ended
    return;
  }
}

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
  if (fd >= 0 && testing_support::ConnectAsPeer(fd, reinterpret_cast<sockaddr*>(&address),
                                                sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(RegistryIdentityTheft, ANameTheAttackerRegistersIsListedUnderTheAttacker) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the victim under another uid";
  // For this test only: the victim's uid may reach the private registry socket, and the
  // registry accepts it.
  testing_support::RegistryProcess registry({kVictimUid});
  ASSERT_TRUE(registry.ok());
  const std::string dir = registry.socket_path().substr(0, registry.socket_path().rfind('/'));
  ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
  ASSERT_EQ(chmod(registry.socket_path().c_str(), 0666), 0);
  int forked[2];
  ASSERT_EQ(pipe2(forked, O_CLOEXEC), 0);
  testing_support::ChildProcess victim_process = testing_support::ChildProcess::Spawn(
      "VictimOfAnotherUid", {"trust.IEcho/victim"}, {forked[1]});
  close(forked[1]);
  // Its fork has written a registration on its copy of the victim's registry connection.
  char done = 0;
  ASSERT_EQ(read(forked[0], &done, 1), 1);
  close(forked[0]);
  AIBinder* victim = AServiceManager_waitForService("trust.IEcho/victim");
  ASSERT_NE(victim, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(victim, EchoClass()));

  // The attacker (a process of root's: we have a session with the victim already) has a
  // session of its own with the victim and hands it an object with a registry connection it
  // made attached, keeping its copy.
  testing_support::RawSpeaker attacker_process;
  ASSERT_TRUE(attacker_process.ok());
  testing_support::SpeakAs as(attacker_process);
  RawPeer attacker;
  ASSERT_TRUE(ConnectRawPeer(victim, {0x7be7f000u, 1}, &attacker));
  int stolen = ConnectToPath(registry.socket_path());
  ASSERT_GE(stolen, 0);
  ProcessToken made_up{0x7be7f000u, 2};
  EXPECT_FALSE(HandOver(attacker, made_up, registry.pid(), 16, stolen));
  // The victim took it for the malformed message it is: the attacker is cut off, nothing was
  // kept, and the victim never spoke on the socket (the registry would answer a hello on it;
  // a hang-up, its deadline for a hello that never came, is all it may do).
  pollfd pfd = {stolen, POLLIN, 0};
  if (poll(&pfd, 1, 200) == 1) {
    char byte;
    EXPECT_LE(recv(stolen, &byte, 1, MSG_DONTWAIT), 0);
  }
  close(stolen);
  AParcel* out = nullptr;
  int32_t held = 0;
  ASSERT_EQ(CallSimple(victim, kPingHeld, &out), STATUS_OK);
  AParcel_readInt32(out, &held);
  AParcel_delete(out);
  EXPECT_EQ(held, STATUS_UNEXPECTED_NULL);

  // What a process of the attacker's user registers is its own; the victim's name stays the
  // victim's.
  AIBinder* mine = NewEcho();
  ASSERT_EQ(AServiceManager_addService(mine, "trust.IEcho/attacker"), EX_NONE);
  // The victim's registry session ended when its fork spoke on it (as it must), and the
  // victim registers its name again: wait for both names to be there.
  Listing listing;
  EXPECT_TRUE(WaitFor([&] {
    listing = ListRegistry();
    return listing.count("trust.IEcho/victim") == 1 && listing.count("trust.IEcho/attacker") == 1;
  }));
  EXPECT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing.count("trust.IEcho/forged"), 0u)
      << "listed under pid " << listing["trust.IEcho/forged"].first << " (the victim is "
      << victim_process.pid() << ")";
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

// A service under uid 65534 (and its group), registered by name, whose fork then writes a
// registration of its own on a copy of the registry connection; descriptor 3 hears when.
TEST_CHILD(VictimOfAnotherUid) {
  if (argc < 2) return 2;
  if (setgid(65534) != 0 || setuid(65534) != 0) return 4;
  ABinderProcess_startThreadPool();
  AIBinder* echo = runtime_test::NewEcho();
  if (AServiceManager_addService(echo, argv[1]) != EX_NONE) return 1;
  pid_t copy = fork();
  if (copy == 0) {
    runtime_test::WriteForgedRegistration();
    _exit(0);
  }
  waitpid(copy, nullptr, 0);
  (void)!write(3, "f", 1);
  close(3);
  pause();
  return 0;
}
