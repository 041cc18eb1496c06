// Whom the registry client trusts, and what names belong to: a registry socket in a directory
// others control or served by another user is refused before a byte is sent; a live name
// cannot be taken by another process; caps count per user; any number of names can be listed;
// a registry that does not answer is never "no such service".
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "servicemanager_process.h"
#include "support/proc_task.h"
#include "support/read_to_end.h"
#include "support/temp_dir.h"

namespace runtime_test {
namespace {

using testing_support::ChildProcess;

constexpr uid_t kNobody = 65534;

std::string ReadAll(int fd) {
  std::string text = testing_support::ReadToEnd(fd);
  close(fd);
  return text;
}

// Runs a fresh process that looks a name up at `path` once; its status and message.
struct Probe {
  binder_status_t status = 0;
  std::string message;
};
Probe ProbeFromAnotherProcess(const std::string& path, const std::string& name = "any/thing") {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  ChildProcess child = ChildProcess::Spawn("LookUpOnce", {path, name}, {out[1]});
  close(out[1]);
  std::string text = ReadAll(out[0]);
  EXPECT_EQ(child.Wait(), 0) << text;
  Probe probe;
  size_t newline = text.find('\n');
  probe.status = atoi(text.substr(0, newline).c_str());
  probe.message = newline == std::string::npos ? "" : text.substr(newline + 1);
  return probe;
}

bool Pending(int listener) {
  pollfd pfd = {listener, POLLIN, 0};
  return poll(&pfd, 1, 0) == 1;
}

struct Untrusted {
  const char* name;
  bool needs_root;
  // Makes the directory untrusted; returns what the refusal must say.
  std::function<std::string(const std::string& dir)> spoil;
  bool connects;  // whether the client gets as far as connecting (then it must send nothing)
};

TEST(RegistryTrust, AnUntrustedSocketIsRefusedByNameAndNothingIsSent) {
  const Untrusted cases[] = {
      {"a directory others may write", false,
       [](const std::string& dir) {
         chmod(dir.c_str(), 0777);
         return std::string("may be written by other users (mode 0777)");
       },
       false},
      {"a directory of another user", true,
       [](const std::string& dir) {
         EXPECT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
         return "belongs to uid " + std::to_string(kNobody);
       },
       false},
  };
  for (const Untrusted& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) {
      printf("skipped \"%s\": needs root to make files of another user\n", c.name);
      continue;
    }
    const std::string path = PrivateRegistryPath();
    const std::string dir = path.substr(0, path.rfind('/'));
    int listener = ListenAt(path);
    ASSERT_GE(listener, 0);
    const std::string says = c.spoil(dir);
    Probe probe = ProbeFromAnotherProcess(path);
    EXPECT_EQ(probe.status, STATUS_PERMISSION_DENIED);
    EXPECT_NE(probe.message.find("refusing the registry at " + path), std::string::npos)
        << probe.message;
    EXPECT_NE(probe.message.find(says), std::string::npos) << probe.message;
    EXPECT_EQ(Pending(listener), c.connects);
    close(listener);
  }
}

// The socket and its directory are ours, but the process listening on it is another user's.
TEST(RegistryTrust, ARegistryServedByAnotherUserIsRefusedAfterConnectingWithNothingSent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const std::string path = PrivateRegistryPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  int bound = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  chmod(path.c_str(), 0666);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ChildProcess listener = ChildProcess::Spawn("ListenAsNobody", {}, {bound, report[1]});
  close(bound);
  close(report[1]);
  char state = 0;
  ASSERT_EQ(read(report[0], &state, 1), 1);
  ASSERT_EQ(state, 'l');

  Probe probe = ProbeFromAnotherProcess(path);
  EXPECT_EQ(probe.status, STATUS_PERMISSION_DENIED);
  EXPECT_NE(probe.message.find("refusing the registry at " + path), std::string::npos)
      << probe.message;
  EXPECT_NE(probe.message.find("served by uid " + std::to_string(kNobody)), std::string::npos)
      << probe.message;
  // The foreign listener saw a connection that carried nothing.
  ASSERT_EQ(read(report[0], &state, 1), 1);
  EXPECT_EQ(state, '0');
  close(report[0]);
}

// A registry on a private socket, in its own process, for one test.
class OwnedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = PrivateRegistryPath();
    ASSERT_FALSE(path_.empty());
    setenv("BINDER_SERVICE_MANAGER", path_.c_str(), 1);
    registry_ = ServiceManagerProcess::Serve(path_);
    ASSERT_TRUE(WaitFor([] { return ABinderHost_probeServiceManager() == STATUS_OK; }));
  }
  std::string path_;
  ServiceManagerProcess registry_;
};

pid_t HolderOf(const std::string& name) {
  struct Seen {
    std::string name;
    pid_t pid = -1;
  } seen{name};
  ABinderHost_listServices(
      [](void* cookie, const char* instance, pid_t pid, uid_t) {
        auto* s = static_cast<Seen*>(cookie);
        if (s->name == instance) s->pid = pid;
      },
      &seen);
  return seen.pid;
}

TEST_F(OwnedNames, ALiveNameCannotBeTakenByAnotherProcessUntilItsHolderIsGone) {
  ChildProcess holder = ChildProcess::Spawn("HoldsNames", {"test.IEcho/owned"});
  ASSERT_TRUE(WaitFor([] { return Listed("test.IEcho/owned"); }));
  ndk::SpAIBinder echo(NewEcho());
  EXPECT_EQ(AServiceManager_addService(echo.get(), "test.IEcho/owned"), EX_SECURITY);
  EXPECT_NE(std::string(ABinderHost_serviceManagerError())
                .find("held by pid " + std::to_string(holder.pid())),
            std::string::npos)
      << ABinderHost_serviceManagerError();
  EXPECT_EQ(ABinderHost_removeService("test.IEcho/owned"), STATUS_PERMISSION_DENIED);
  EXPECT_EQ(HolderOf("test.IEcho/owned"), holder.pid());
  ndk::SpAIBinder found;
  ASSERT_EQ(ABinderHost_findService("test.IEcho/owned", 0, found.getR()), STATUS_OK);
  EXPECT_NE(found.get(), echo.get());

  holder.Kill(SIGKILL);
  holder.Wait();
  EXPECT_EQ(AServiceManager_addService(echo.get(), "test.IEcho/owned"), EX_NONE);
  EXPECT_EQ(HolderOf("test.IEcho/owned"), getpid());
  EXPECT_EQ(ABinderHost_removeService("test.IEcho/owned"), STATUS_OK);
  EXPECT_FALSE(Listed("test.IEcho/owned"));
}

TEST_F(OwnedNames, TheCapOnNamesCountsPerUserAcrossProcesses) {
  ChildProcess other = ChildProcess::Spawn("HoldsNames", {"--count", "200", "test.IEcho/other"});
  ASSERT_TRUE(WaitFor([] { return Listed("test.IEcho/other199"); }));
  ndk::SpAIBinder echo(NewEcho());
  int accepted = 0;
  binder_exception_t last = EX_NONE;
  for (int i = 0; i < 300 && last == EX_NONE; ++i) {
    last = AServiceManager_addService(echo.get(), ("test.IEcho/mine" + std::to_string(i)).c_str());
    if (last == EX_NONE) ++accepted;
  }
  EXPECT_EQ(accepted, 256 - 200);
  EXPECT_EQ(last, EX_ILLEGAL_STATE);
  EXPECT_NE(std::string(ABinderHost_serviceManagerError()).find("uid"), std::string::npos);
}

TEST_F(OwnedNames, EveryNameIsListedHoweverLongAndMany) {
  ndk::SpAIBinder echo(NewEcho());
  std::vector<std::string> names;
  for (int i = 0; i < 256; ++i) {
    std::string name = "test.IEcho/" + std::to_string(1000 + i);
    name += std::string(256 - name.size(), 'x');
    ASSERT_EQ(AServiceManager_addService(echo.get(), name.c_str()), EX_NONE) << i;
    names.push_back(name);
  }
  // 256 names of 256 bytes do not fit one page of the listing.
  EXPECT_EQ(ListedNames(), names);
}

// Parked waiters are capped per user: two processes of one user with more waiters between
// them than the cap are told to come back, and every one of them still wakes.
TEST_F(OwnedNames, WaitersOfOneUserAcrossProcessesAllWakeUnderTheSharedCap) {
  ChildProcess first = ChildProcess::Spawn("WaitsFor", {"6", "test.IEcho/awaited"});
  ChildProcess second = ChildProcess::Spawn("WaitsFor", {"6", "test.IEcho/awaited"});
  // Every waiter has asked: each waits for the registry's answer or, told to come back, sleeps
  // before it asks again.
  auto asked = [](const ChildProcess& child) {
    return testing_support::ThreadsBlockedIn(
               child.pid(), {SYS_recvmsg, SYS_ppoll, testing_support::kOldPoll, SYS_clock_nanosleep,
                             testing_support::kOldSleep}) >= 6;
  };
  EXPECT_TRUE(WaitFor([&] { return asked(first) && asked(second); }));
  // Handing our binder to the waiters takes a thread of ours to answer the registry.
  ABinderProcess_startThreadPool();
  ndk::SpAIBinder echo(NewEcho());
  ASSERT_EQ(AServiceManager_addService(echo.get(), "test.IEcho/awaited"), EX_NONE);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
}

// A stopped registry accepts connections (the kernel queues them) and answers nothing.
TEST_F(OwnedNames, ARegistryThatDoesNotAnswerIsAnOutageNotAMissingName) {
  registry_.Kill(SIGSTOP);
  // A signal is only queued when kill() returns: stopped once every thread is.
  ASSERT_TRUE(WaitFor([&] { return testing_support::AllThreadsStopped(registry_.pid()); }));
  Probe probe = ProbeFromAnotherProcess(path_);
  registry_.Kill(SIGCONT);
  EXPECT_EQ(probe.status, STATUS_TIMED_OUT) << probe.message;
  EXPECT_NE(probe.message.find("does not answer"), std::string::npos) << probe.message;
  // Going again, it answers (once through the connections queued while it was stopped).
  Probe again;
  EXPECT_TRUE(WaitFor([&] {
    again = ProbeFromAnotherProcess(path_);
    return again.status != STATUS_TIMED_OUT;
  }));
  EXPECT_EQ(again.status, STATUS_NAME_NOT_FOUND) << again.message;
}

}  // namespace
}  // namespace runtime_test

TEST_CHILD(LookUpOnce) {
  if (argc < 3) return 2;
  setenv("BINDER_SERVICE_MANAGER", argv[1], 1);
  AIBinder* found = nullptr;
  binder_status_t status = ABinderHost_findService(argv[2], 0, &found);
  AIBinder_decStrong(found);
  std::string text = std::to_string(status) + "\n" + ABinderHost_serviceManagerError();
  return write(3, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

// fd 3: a bound socket; fd 4: reports 'l' once listening as nobody, then '0' when a connection
// came and carried nothing, 'd' when it carried data.
TEST_CHILD(ListenAsNobody) {
  if (setgid(runtime_test::kNobody) != 0 || setuid(runtime_test::kNobody) != 0) return 1;
  if (listen(3, 4) != 0) return 1;
  if (write(4, "l", 1) != 1) return 1;
  int conn = accept(3, nullptr, nullptr);
  if (conn < 0) return 1;
  char buf[64];
  ssize_t n = recv(conn, buf, sizeof(buf), 0);
  return write(4, n == 0 ? "0" : "d", 1) == 1 ? 0 : 1;
}

// N NAME: N threads wait for NAME; 0 when all of them got it.
TEST_CHILD(WaitsFor) {
  if (argc < 3) return 2;
  std::vector<std::thread> waiters;
  std::atomic<int> found{0};
  for (int i = 0; i < atoi(argv[1]); ++i) {
    waiters.emplace_back([&] {
      AIBinder* binder = AServiceManager_waitForService(argv[2]);
      if (binder != nullptr) found.fetch_add(1);
      AIBinder_decStrong(binder);
    });
  }
  for (auto& waiter : waiters) waiter.join();
  return found.load() == atoi(argv[1]) ? 0 : 1;
}

// [--count N] NAME...: registers each NAME (or NAME0..NAME<N-1>) and waits to be killed.
TEST_CHILD(HoldsNames) {
  ABinderProcess_startThreadPool();
  AIBinder* echo = runtime_test::NewEcho();
  int count = 0;
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "--count") {
    count = atoi(argv[2]);
    first = 3;
  }
  for (int i = first; i < argc; ++i) {
    if (count == 0 && AServiceManager_addService(echo, argv[i]) != EX_NONE) return 1;
    for (int k = 0; k < count; ++k) {
      std::string name = argv[i] + std::to_string(k);
      if (AServiceManager_addService(echo, name.c_str()) != EX_NONE) return 1;
    }
  }
  pause();
  return 0;
}
