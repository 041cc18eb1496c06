/*
 * Runs a service registry in a child process on a unix socket and opens separate connections to
 * it. The constructor binds and listens before it spawns the child, so a client can connect at
 * once and wait in the backlog until the child accepts. If the directory or the socket cannot be
 * made, it returns early with no child started.
 */
#include "support/registry_process.h"

#include <binder_host/binder_host.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace testing_support {
namespace {

bool AddressOf(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  // The path needs room for its terminating null: with Linux's 108-byte sun_path, 107 characters
  // fit and 108 are refused rather than cut short.
  if (path.size() >= sizeof(addr->sun_path)) return false;
  snprintf(addr->sun_path, sizeof(addr->sun_path), "%s", path.c_str());
  return true;
}

int ListenOn(const std::string& path) {
  sockaddr_un addr;
  if (!AddressOf(path, &addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

RegistryProcess::RegistryProcess(const std::vector<uid_t>& allow_uids) {
  const std::string dir = MakeTempDir("offlinealgo-test");
  if (dir.empty()) return;
  path_ = dir + "/servicemanager";
  int fd = ListenOn(path_);
  if (fd < 0) return;
  std::vector<std::string> args;
  for (uid_t uid : allow_uids) args.push_back(std::to_string(uid));
  child_ = ChildProcess::Spawn("Registry", args, {fd});
  // From here the child alone keeps the socket listening, so connects fail once it has died
  // instead of queueing unanswered.
  close(fd);
  setenv("BINDER_SERVICE_MANAGER", path_.c_str(), 1);
}

AIBinder* RegistryProcess::ConnectDirectly() const {
  sockaddr_un addr;
  if (!AddressOf(path_, &addr)) return nullptr;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return nullptr;
  }
  AIBinder* registry = nullptr;
  if (ABinderHost_connectSocket(fd, 10000, &registry) != STATUS_OK) return nullptr;
  return registry;
}

}  // namespace testing_support

// The registry child: serves on the listening socket it is given as fd 3, accepting the uids
// its arguments name too.
TEST_CHILD(Registry) {
  // The constructor's uids arrive as decimal strings from argv[1] on; one refused ends the child
  // with 2 before it serves.
  for (int i = 1; i < argc; ++i) {
    if (ABinderHost_allowUid(static_cast<uid_t>(atoi(argv[i]))) != STATUS_OK) return 2;
  }
  return ABinderHost_serveServiceManager(3) == STATUS_OK ? 0 : 1;
}
