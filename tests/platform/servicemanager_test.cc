// The servicemanager executable: where it puts its socket, what it refuses, how it stops.
#include <android/binder_manager.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "runtime_fixture.h"
#include "support/die_with_parent.h"
#include "support/read_to_end.h"
#include "support/temp_dir.h"

namespace runtime_test {
namespace {

using testing_support::ChildProcess;

// Runs `servicemanager args...` with stderr captured; returns its pid.
pid_t StartRegistry(const std::vector<std::string>& args, int* stderr_fd) {
  int err[2];
  // Both ends close on exec; only the copy made on fd 2 stays open in the registry.
  if (pipe2(err, O_CLOEXEC) != 0) return -1;
  // Built before fork: the child may only make async-signal-safe calls.
  std::vector<char*> argv = {const_cast<char*>(SERVICEMANAGER_PATH)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    testing_support::DieWithParent(parent);
    dup2(err[1], 2);
    execv(SERVICEMANAGER_PATH, argv.data());
    _exit(127);
  }
  // Our copy of the write end has to go, or ReadAll would never see the end of the pipe.
  close(err[1]);
  *stderr_fd = err[0];
  return pid;
}

// Blocks until the child ends. The tests call it before ReadAll, so the text is complete and its
// writer gone.
int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a pipe gave until its writers were gone; the read end is closed after.
std::string ReadAll(int fd) {
  std::string text = testing_support::ReadToEnd(fd);
  close(fd);
  return text;
}

std::string FreshDir() { return testing_support::MakeTempDir("binder-sm"); }

// One row of the refusal test: name labels a failure, prepare sets up the place, and message is
// the part of the error text that must show up on stderr.
struct Refusal {
  const char* name;
  // Prepares the directory; returns the socket path to pass.
  std::string (*prepare)(const std::string& base);
  const char* message;
};

// The 120 characters alone exceed sun_path, which holds 108 bytes on Linux, however short the base
// is.
const Refusal kRefusals[] = {
    {"a directory others can read",
     [](const std::string& base) {
       mkdir((base + "/open").c_str(), 0755);
       // mkdir applies the umask: under 077 the directory would come out as 0700, closed to
       // others, and the case would test nothing.
       chmod((base + "/open").c_str(), 0755);
       return base + "/open/servicemanager";
     },
     "must belong to uid"},
    {"a path too long for a socket address",
     [](const std::string& base) { return base + "/" + std::string(120, 'p'); },
     "socket path too long"},
    {"a relative path", [](const std::string&) { return std::string("relative/sm"); },
     "must be absolute"},
};

TEST(ServiceManagerBinary, RefusesUnsafeOrImpossibleSocketPlacesWithAClearMessage) {
  for (const Refusal& refusal : kRefusals) {
    SCOPED_TRACE(refusal.name);
    std::string base = FreshDir();
    std::string path = refusal.prepare(base);
    int err = -1;
    pid_t pid = StartRegistry({"--socket", path}, &err);
    ASSERT_GT(pid, 0);
    // 1 is the registry's own refusal; a failed exec would give 127, a crash 128 plus the signal.
    EXPECT_EQ(WaitExit(pid), 1);
    std::string text = ReadAll(err);
    EXPECT_NE(text.find(refusal.message), std::string::npos) << text;
  }
}

TEST(ServiceManagerBinary, RefusesADirectoryOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
  std::string dir = FreshDir() + "/theirs";
  // Mode 0700 leaves the owner as the only thing wrong with this directory.
  mkdir(dir.c_str(), 0700);
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  int err = -1;
  pid_t pid = StartRegistry({"--socket", dir + "/servicemanager"}, &err);
  EXPECT_EQ(WaitExit(pid), 1);
  EXPECT_NE(ReadAll(err).find("refusing " + dir), std::string::npos);
}

// True only when something listens at the path. A missing file and a socket file left without a
// listener both make connect fail, so this shows readiness where looking for the file would not.
bool Connectable(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

TEST(ServiceManagerBinary, TakesOverAStaleSocketRefusesASecondRegistryAndStopsOnSigterm) {
  std::string path = FreshDir() + "/sm/servicemanager";
  // Creates the parent of the socket path, closed to others as the registry demands.
  mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
  {
    // What a crashed registry leaves behind: a socket file nobody listens on.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Closing does not unlink: the socket file stays, with no listener behind it.
    close(fd);
  }
  int err = -1;
  pid_t pid = StartRegistry({"--socket", path}, &err);
  ASSERT_TRUE(WaitFor([&] { return Connectable(path); }));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int err2 = -1;
  // The first registry still listens here, so this time the socket is not stale and the newcomer
  // must give way.
  pid_t second = StartRegistry({"--socket", path}, &err2);
  EXPECT_EQ(WaitExit(second), 1);
  EXPECT_NE(ReadAll(err2).find("another registry"), std::string::npos);

  kill(pid, SIGTERM);
  // Exit code 0 shows that the registry handled the signal; dying from it would give 128 + 15 =
  // 143.
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // it removed its socket
  close(err);
}

TEST(ServiceManagerBinary, ServesTheDefaultPathUnderXdgRuntimeDir) {
  std::string runtime_dir = FreshDir();
  // Set in the test process, this serves both sides: the registry inherits the environment through
  // execv, and the addService and checkService calls below find the same path.
  setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
  // Other tests in this file set this variable, and it would point our own calls at their
  // registry.
  unsetenv("BINDER_SERVICE_MANAGER");
  int err = -1;
  pid_t pid = StartRegistry({}, &err);
  std::string path = runtime_dir + "/binder/servicemanager";
  ASSERT_TRUE(WaitFor([&] { return Connectable(path); }));
  struct stat st;
  ASSERT_EQ(stat((runtime_dir + "/binder").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  AIBinder* echo = NewEcho();
  EXPECT_EQ(AServiceManager_addService(echo, "test.IEcho/xdg"), EX_NONE);
  AIBinder* back = AServiceManager_checkService("test.IEcho/xdg");
  // The object lives in this process, so the lookup gives back the very same pointer, with a
  // reference of its own to drop.
  EXPECT_EQ(back, echo);
  AIBinder_decStrong(back);
  AIBinder_decStrong(echo);
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
  // It made the directory, so it leaves the runtime directory as it found it.
  EXPECT_NE(access((runtime_dir + "/binder").c_str(), F_OK), 0);
  close(err);
}

TEST(ServiceManagerBinary, CapsTheNamesOfOneClient) {
  std::string path = FreshDir() + "/sm/servicemanager";
  mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
  int err = -1;
  pid_t pid = StartRegistry({"--socket", path}, &err);
  ASSERT_TRUE(WaitFor([&] { return Connectable(path); }));
  // The registry got its path as an argument; this is for the calls made from this process.
  setenv("BINDER_SERVICE_MANAGER", path.c_str(), 1);
  AIBinder* echo = NewEcho();
  int accepted = 0;
  binder_exception_t last = EX_NONE;
  // 300 tries are more than the cap, so the refusal ends the loop: n0 to n255 are accepted, n256
  // is refused, and last keeps the exception that came with it.
  for (int i = 0; i < 300 && last == EX_NONE; ++i) {
    last = AServiceManager_addService(echo, ("test.IEcho/n" + std::to_string(i)).c_str());
    if (last == EX_NONE) ++accepted;
  }
  EXPECT_EQ(accepted, 256);
  EXPECT_EQ(last, EX_ILLEGAL_STATE);
  AIBinder_decStrong(echo);
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
  close(err);
}

// A process whose registry is not there is told so (the check ends; it does not wait for a
// registry to come), with one line that names the socket.
TEST(ServiceManagerClient, AnUnreachableRegistryIsOneLineNamingThePath) {
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  setenv("BINDER_SERVICE_MANAGER", "/tmp/binder-nobody-here/servicemanager", 1);
  // The pipe's write end arrives in the child as fd 3, where CheckOnce picks it up.
  ChildProcess child = ChildProcess::Spawn("CheckOnce", {}, {err[1]});
  // Without this the read below would wait forever on our own copy of the write end.
  close(err[1]);
  EXPECT_EQ(child.Wait(), 0);
  std::string text = ReadAll(err[0]);
  // Counting newlines catches a message repeated by retries as well as one that is missing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("/tmp/binder-nobody-here/servicemanager"), std::string::npos) << text;
}

}  // namespace
}  // namespace runtime_test

// Runs in the child process of the test above. stderr is pointed at the pipe before the lookup, so
// whatever the lookup reports lands there; exit code 0 means that it returned null.
TEST_CHILD(CheckOnce) {
  dup2(3, 2);
  return AServiceManager_checkService("any/thing") == nullptr ? 0 : 1;
}
