// The real offlinealgo-service and a registry that goes away in the middle of the service's
// first registration: after its hello reached the registry, or its registration did, and
// before either was answered. A stand-in registry (a child of this test) vanishes at exactly
// that step, so the window is hit every time; the real servicemanager then comes up on the
// same socket.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "manager/registry_protocol.h"
#include "reference/programs.h"
#include "support/child_process.h"
#include "support/read_to_end.h"

namespace reference_test {
namespace {

using testing_support::ChildProcess;

std::string ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text = testing_support::ReadToEnd(fd);
  close(fd);
  return text;
}

int Count(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// The stand-in registry of one case, and what it reports on its pipe: 'r' once it listens,
// 'k' at the moment it kills itself.
class VanishingRegistry {
 public:
  VanishingRegistry(const std::string& socket, const char* when) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;
    report_ = report[0];
    child_ = ChildProcess::Spawn("VanishingRegistry", {socket, when}, {report[1]});
    close(report[1]);
  }
  ~VanishingRegistry() {
    if (report_ >= 0) close(report_);
  }
  VanishingRegistry(const VanishingRegistry&) = delete;
  VanishingRegistry& operator=(const VanishingRegistry&) = delete;

  // The next report: 0 when the stand-in is gone without one.
  char Next() {
    char state = 0;
    return read(report_, &state, 1) == 1 ? state : 0;
  }
  ChildProcess& process() { return child_; }

 private:
  int report_ = -1;
  ChildProcess child_;
};

struct Case {
  const char* name;
  const char* when;  // the stand-in's argument
};

const Case kCases[] = {
    {"gone after the service's hello reached it", "on-hello"},
    {"gone after the service's registration reached it", "on-add"},
};

TEST(ServiceRegistration, ARegistryThatGoesAwayDuringTheFirstRegistrationIsWaitedFor) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = PrivateDir();
    const std::string socket = dir + "/servicemanager";
    const std::string env = "BINDER_SERVICE_MANAGER=" + socket;
    const std::string log = dir + "/service.err";
    VanishingRegistry standin(socket, c.when);
    ASSERT_EQ(standin.Next(), 'r');
    int err = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    Background service =
        Background::Start({kService, "--wait-registry", "20"}, {env}, [err] { dup2(err, 2); });
    close(err);
    // The stand-in dies with the service's step unanswered; the real registry comes after.
    ASSERT_EQ(standin.Next(), 'k');
    EXPECT_EQ(standin.process().Wait(), 128 + SIGKILL);
    Background registry = Background::Start({kServiceManager, "--socket", socket});
    ProgramResult waited = RunProgram({kBinderctl, "--timeout", "20", "wait", kInstance}, {env});
    EXPECT_EQ(waited.exit_code, 0) << waited.err << ReadFile(log);
    EXPECT_TRUE(service.Alive()) << ReadFile(log);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0);
    const std::string text = ReadFile(log);
    EXPECT_EQ(Count(text, "lost the service registry at " + socket + " while registering"), 1)
        << text;
    EXPECT_EQ(Count(text, "serving " + std::string(kInstance)), 1) << text;
    registry.Signal(SIGTERM);
    EXPECT_EQ(registry.Wait(), 0);
  }
}

// The outage that begins during the registration is waited for as long as --wait-registry
// says, and then reported as an unreachable registry.
TEST(ServiceRegistration, ARegistryThatStaysAwayIsGivenUpAfterTheWait) {
  const std::string dir = PrivateDir();
  const std::string socket = dir + "/servicemanager";
  const std::string log = dir + "/service.err";
  VanishingRegistry standin(socket, "on-add");
  ASSERT_EQ(standin.Next(), 'r');
  int err = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  Background service =
      Background::Start({kService, "--wait-registry", "0.5"}, {"BINDER_SERVICE_MANAGER=" + socket},
                        [err] { dup2(err, 2); });
  close(err);
  ASSERT_EQ(standin.Next(), 'k');
  EXPECT_EQ(service.Wait(std::chrono::seconds(30)), 6);
  const std::string text = ReadFile(log);
  EXPECT_EQ(Count(text, "lost the service registry at " + socket + " while registering"), 1)
      << text;
  EXPECT_EQ(Count(text, "gave up waiting"), 1) << text;
}

}  // namespace
}  // namespace reference_test

// argv[1]: the socket to listen on, argv[2]: when to die ("on-hello": once a connection
// sends its first bytes; "on-add": once a registration arrives, before it is answered).
// fd 3: 'r' once listening, 'k' right before it kills itself.
TEST_CHILD(VanishingRegistry) {
  if (argc < 3) return 2;
  const std::string path = argv[1];
  const bool on_add = strcmp(argv[2], "on-add") == 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return 2;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 16) != 0) {
    return 1;
  }
  if (on_add) {
    // The registry's object as a peer sees it; it answers nothing.
    AIBinder_Class* clazz = AIBinder_Class_define(
        binder_host::kRegistryDescriptor, [](void* args) { return args; }, [](void*) {},
        [](AIBinder*, transaction_code_t code, const AParcel*, AParcel*) {
          if (code == binder_host::kRegistryAdd) {
            (void)!write(3, "k", 1);
            raise(SIGKILL);
          }
          return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
        });
    AIBinder* registry = AIBinder_new(clazz, nullptr);
    ABinderHost_setContextObject(registry);
    AIBinder_decStrong(registry);
    ABinderProcess_startThreadPool();
  }
  if (write(3, "r", 1) != 1) return 1;
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The service looks first with a connection that hangs up without a word.
    pollfd pfd = {fd, POLLIN, 0};
    char byte;
    if (poll(&pfd, 1, -1) != 1 || recv(fd, &byte, 1, MSG_PEEK) <= 0) {
      close(fd);
      continue;
    }
    if (!on_add) {
      (void)!write(3, "k", 1);
      raise(SIGKILL);
    }
    AIBinder* peer = nullptr;
    if (ABinderHost_connectSocket(fd, 5000, &peer) == STATUS_OK) AIBinder_decStrong(peer);
  }
}
