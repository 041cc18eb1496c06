// The life of the real offlinealgo-service and servicemanager as processes: start order,
// readiness for systemd, a stop in the middle of calls, and their command lines.
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "imaging/memfd_buffer.h"
#include "libcli/registry.h"
#include "libcli/version.h"
#include "reference/programs.h"
#include "support/joining_thread.h"
#include "support/proc_task.h"
#include "support/read_to_end.h"

namespace reference_test {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using imaging::Image;
using imaging::ImageLayout;
using imaging::PackedLayout;
using imaging::PixelFormat;

// A file that can't be opened reads as empty, so a caller looking for text in it fails on its own
// check.
std::string ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text = testing_support::ReadToEnd(fd);
  close(fd);
  return text;
}

// Whether process `pid` runs `program` (it has exec'd it).
bool IsProgram(pid_t pid, const char* program) {
  char exe[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe) - 1);
  char* real = realpath(program, nullptr);
  bool same = n > 0 && real != nullptr && std::string(exe, static_cast<size_t>(n)) == real;
  free(real);
  return same;
}

// The search resumes one character after the start of the last match, so overlapping matches count
// too: "aa" is found twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// A registry and a service of this test alone; this process's registry client uses them.
struct PrivateStack {
  // The order of the members matters twice. Each path is built from the ones above it, and
  // destruction runs backwards, so the service is killed before its registry.
  std::string dir = PrivateDir();
  std::string socket = dir + "/servicemanager";
  std::string env = "BINDER_SERVICE_MANAGER=" + socket;
  Background registry;
  Background service;
};

TEST(ServiceLifecycle, StartedBeforeItsRegistryItWaitsSaysSoOnceAndRegisters) {
  PrivateStack stack;
  const std::string log = stack.dir + "/service.err";
  int err = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  stack.service =
      Background::Start({kService, "--wait-registry", "20"}, {stack.env}, [err] { dup2(err, 2); });
  close(err);
  const std::string waiting = "waiting up to 20 s for the service registry at " + stack.socket;
  // Found no registry and said so: only then does the registry start.
  ASSERT_TRUE(WaitUntil([&] { return Count(ReadFile(log), waiting) == 1; })) << ReadFile(log);
  EXPECT_TRUE(stack.service.Alive());
  stack.registry = Background::Start({kServiceManager, "--socket", stack.socket});
  ProgramResult waited =
      RunProgram({kBinderctl, "--timeout", "20", "wait", kInstance}, {stack.env});
  EXPECT_EQ(waited.exit_code, 0) << waited.err;
  stack.service.Signal(SIGTERM);
  EXPECT_EQ(stack.service.Wait(), 0);
  std::string text = ReadFile(log);
  EXPECT_EQ(Count(text, waiting), 1) << text;
  EXPECT_EQ(Count(text, "serving " + std::string(kInstance)), 1) << text;
  EXPECT_EQ(Count(text, "\n"), 2) << "a clean stop says nothing: " << text;
  stack.registry.Signal(SIGTERM);
  EXPECT_EQ(stack.registry.Wait(), 0);
}

// Plays systemd's part for Type=notify: a datagram socket named by NOTIFY_SOCKET.
TEST(ServiceLifecycle, TellsSystemdItIsReadyOnlyOnceItsNameIsRegistered) {
  PrivateStack stack;
  const std::string notify_path = stack.dir + "/notify";
  int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", notify_path.c_str());
  // The socket is bound before the service starts, so its first datagram has somewhere to go and
  // is queued until receive reads it.
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The lookup further down runs in this process, so its registry client needs the private socket
  // as well, not just the service's environment.
  binder_cli::UseRegistrySocket(stack.socket);
  stack.registry = Background::Start({kServiceManager, "--socket", stack.socket});
  stack.service = Background::Start({kService}, {stack.env, "NOTIFY_SOCKET=" + notify_path});
  // Takes one datagram and waits at most 20 s for it. A timeout or a failed recv gives an empty
  // string, so the checks on the text fail instead of the test hanging.
  auto receive = [notify] {
    pollfd pfd = {notify, POLLIN, 0};
    if (poll(&pfd, 1, 20000) != 1) return std::string();
    char buf[512];
    ssize_t n = recv(notify, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  std::string ready = receive();
  ASSERT_NE(ready.find("READY=1"), std::string::npos) << ready;
  AIBinder* found = nullptr;
  // One lookup with no retry, straight after READY=1. If the service sent that message before it
  // registered its name, this could miss the name, which is the order the test is about.
  EXPECT_EQ(ABinderHost_findService(kInstance, 0, &found), STATUS_OK)
      << ABinderHost_serviceManagerError();
  AIBinder_decStrong(found);
  stack.service.Signal(SIGTERM);
  // receive takes a single datagram, so the message about stopping has to be the very next one
  // after the one that said READY=1.
  EXPECT_NE(receive().find("STOPPING=1"), std::string::npos);
  EXPECT_EQ(stack.service.Wait(), 0);
  close(notify);
}

// Calls keep coming from a few threads; SIGTERM lands while some run. Every call that was
// running gets its reply, the name is gone before the service refuses new calls, and the
// service exits 0.
TEST(ServiceLifecycle, SigtermMidCallRepliesToRunningCallsUnregistersAndExitsZero) {
  PrivateStack stack;
  binder_cli::UseRegistrySocket(stack.socket);
  stack.registry = Background::Start({kServiceManager, "--socket", stack.socket});
  stack.service = Background::Start({kService, "--threads", "4"}, {stack.env});
  ndk::SpAIBinder binder;
  std::string why;
  ASSERT_EQ(binder_cli::FindService(kInstance, std::chrono::seconds(20), &binder, &why),
            binder_cli::Lookup::kFound)
      << why;
  std::shared_ptr<oa::IOfflineAlgo> service = oa::IOfflineAlgo::fromBinder(binder);
  ASSERT_NE(service, nullptr);

  const ImageLayout layout = PackedLayout(640, 480, PixelFormat::kRgba8888, 640 * 4);
  Image frame(640, 480, PixelFormat::kRgba8888);
  for (size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<uint8_t>(i);
  std::atomic<bool> signalled{false};
  std::atomic<int> ok{0};
  std::atomic<int> ok_after_signal{0};
  std::atomic<int> refused_unregistered{0};
  std::vector<std::string> endings(3);
  // A test that stops early kills the service: every caller then returns.
  std::vector<testing_support::JoiningThread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back(
        [&, t] {
          const std::string session = "stop-" + std::to_string(t);
          int32_t ret = 0;
          if (!service->InitAlg("average", session, &ret).isOk()) {
            endings[t] = "InitAlg failed";
            return;
          }
          std::string error;
          std::vector<ndk::ScopedFileDescriptor> fds;
          for (int f = 0; f < 8; ++f) fds.push_back(imaging::ImageToMemfd(frame, layout, &error));
          ndk::ScopedFileDescriptor out = imaging::OutputMemfd(layout, &error);
          for (;;) {
            oa::VnOffLineAlgoData data;
            data.handle1 = imaging::BufferHandle(fds[0], layout);
            data.handle2 = imaging::BufferHandle(out, layout);
            for (int f = 1; f < 8; ++f)
              data.handles.push_back(imaging::BufferHandle(fds[f], layout));
            bool before = signalled.load();
            ndk::ScopedAStatus status = service->Process("average", session, &data, &ret);
            if (status.isOk()) {
              ok.fetch_add(1);
              if (!before && signalled.load()) ok_after_signal.fetch_add(1);
              continue;
            }
            endings[t] = status.getDescription();
            if (status.getExceptionCode() == EX_ILLEGAL_STATE) {
              AIBinder* found = nullptr;
              if (ABinderHost_findService(kInstance, 0, &found) == STATUS_NAME_NOT_FOUND) {
                refused_unregistered.fetch_add(1);
              }
              AIBinder_decStrong(found);
            }
            return;
          }
        },
        [&] { stack.service.Signal(SIGKILL); });
  }
  ASSERT_TRUE(WaitUntil([&] { return ok.load() >= 6; }, std::chrono::seconds(30)));
  signalled.store(true);
  stack.service.Signal(SIGTERM);
  for (auto& caller : callers) caller.Join();
  EXPECT_EQ(stack.service.Wait(), 0);
  for (const std::string& ending : endings) {
    EXPECT_NE(ending.find("the service is stopping"), std::string::npos) << ending;
  }
  EXPECT_GT(ok_after_signal.load(), 0) << "no call was running when the signal came";
  EXPECT_EQ(refused_unregistered.load(), 3);
  stack.registry.Signal(SIGTERM);
  EXPECT_EQ(stack.registry.Wait(), 0);
}

// What an operator does: kill the registry and start it again. The service's name comes back
// by itself; a `binderctl wait` started during the outage and the client afterwards succeed.
// The registry is killed as soon as it lists the name, which may be before the service has its
// answer: the service waits through that too.
TEST(ServiceLifecycle, AfterARegistryRestartTheServiceIsFoundAgainWithoutARestartOfItsOwn) {
  PrivateStack stack;
  binder_cli::UseRegistrySocket(stack.socket);
  stack.registry = Background::Start({kServiceManager, "--socket", stack.socket});
  stack.service = Background::Start({kService}, {stack.env});
  ASSERT_EQ(RunProgram({kBinderctl, "--timeout", "20", "wait", kInstance}, {stack.env}).exit_code,
            0);
  stack.registry.Signal(SIGKILL);
  stack.registry.Wait();
  const std::string log = stack.dir + "/binderctl.err";
  int err = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  Background waiter = Background::Start({kBinderctl, "--timeout", "20", "wait", kInstance},
                                        {stack.env}, [err] { dup2(err, 2); });
  close(err);
  // It found no registry and waits between attempts: the outage is under way for it.
  ASSERT_TRUE(WaitUntil([&] {
    return IsProgram(waiter.pid(), kBinderctl) &&
           testing_support::Sleeping(waiter.pid(), waiter.pid());
  }));
  auto restarted = std::chrono::steady_clock::now();
  stack.registry = Background::Start({kServiceManager, "--socket", stack.socket});
  ASSERT_TRUE(WaitUntil([] {
    AIBinder* found = nullptr;
    binder_status_t status = ABinderHost_findService(kInstance, 0, &found);
    AIBinder_decStrong(found);
    return status == STATUS_OK;
  }));
  double relisted_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - restarted)
          .count();
  RecordProperty("service_restart_to_relisted_ms", std::to_string(relisted_ms));
  printf("registry start to offlinealgo-service found again: %.1f ms\n", relisted_ms);
  EXPECT_EQ(waiter.Wait(std::chrono::seconds(30)), 0) << ReadFile(log);
  ProgramResult version = RunProgram({kClient, "version"}, {stack.env});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_TRUE(stack.service.Alive());
  stack.service.Signal(SIGTERM);
  EXPECT_EQ(stack.service.Wait(), 0);
  stack.registry.Signal(SIGTERM);
  EXPECT_EQ(stack.registry.Wait(), 0);
}

// A registry that accepts but does not answer (stopped here) is an unreachable registry to the
// programs, never a missing service.
TEST(ServiceLifecycle, ASilentRegistryIsUnreachableNotNoSuchService) {
  PrivateStack stack;
  stack.registry = Background::Start({kServiceManager, "--socket", stack.socket});
  ASSERT_TRUE(WaitUntil([&] {
    return RunProgram({kBinderctl, "list"}, {stack.env}).exit_code == 0;
  }));
  stack.registry.Signal(SIGSTOP);
  ASSERT_TRUE(WaitUntil([&] { return testing_support::AllThreadsStopped(stack.registry.pid()); }));
  ProgramResult ping = RunProgram({kBinderctl, "ping", kInstance}, {stack.env});
  ProgramResult version = RunProgram({kClient, "version"}, {stack.env});
  stack.registry.Signal(SIGCONT);
  EXPECT_EQ(ping.exit_code, 6) << ping.err;
  EXPECT_NE(ping.err.find("does not answer"), std::string::npos) << ping.err;
  EXPECT_EQ(version.exit_code, 6) << version.err;
  // Going again, it answers: the name is missing, and said so. (It has a backlog of the
  // connections made while it was stopped to work through first.)
  ProgramResult again;
  EXPECT_TRUE(WaitUntil([&] {
    again = RunProgram({kBinderctl, "ping", kInstance}, {stack.env});
    return again.exit_code != 6;
  }));
  EXPECT_EQ(again.exit_code, 3) << again.err;
}

// One command line and its expected outcome. The program's path is put in front of args as
// argv[0].
struct Form {
  const char* program;
  std::vector<std::string> args;
  int exit_code;
  const char* says;  // in stdout for exit 0, else in the one line on stderr
};

TEST(ProgramArguments, GoodAndBadFormsOfTheRegistryAndTheService) {
  const std::string none = PrivateDir() + "/none";
  const std::string version = binder_cli::kProjectVersion;
  const Form forms[] = {
      {kServiceManager, {"--version"}, 0, "servicemanager "},
      {kServiceManager, {"--help"}, 0, "usage: servicemanager"},
      {kServiceManager, {"--socket"}, 2, "option '--socket' needs a value"},
      {kServiceManager, {"--socket="}, 2, "not an empty value"},
      {kServiceManager, {"--sockets", "x"}, 2, "unknown option '--sockets'"},
      {kServiceManager, {"--", "extra"}, 2, "unexpected argument 'extra'"},
      {kServiceManager, {"--socket=relative/sm"}, 1, "must be absolute"},
      {kServiceManager, {"--socket", "relative/sm"}, 1, "must be absolute"},
      {kServiceManager, {"--allow-uid", "no-such-user-here"}, 2, "no user 'no-such-user-here'"},
      {kServiceManager, {"--allow-group=4294967295"}, 2, "no group '4294967295'"},
      {kServiceManager, {"--allow-uid"}, 2, "option '--allow-uid' needs a value"},
      {kServiceManager, {"--allow-uid", "root", "--socket=relative/sm"}, 1, "must be absolute"},
      {kService,
       {"--version"},
       0,
       "interface vendor.vaurn.hardware.offlinealgo.IOfflineAlgo version 1 hash "},
      {kService, {"--name", ""}, 2, "--name is empty"},
      {kService, {"--name="}, 2, "--name is empty"},
      {kService, {"--name", "has space"}, 2, "--name 'has space'"},
      {kService, {"--threads=0"}, 2, "--threads '0'"},
      {kService, {"--threads"}, 2, "option '--threads' needs a value"},
      {kService, {"--wait-registry", "soon"}, 2, "--wait-registry 'soon'"},
      {kService, {"--frobnicate"}, 2, "unknown option '--frobnicate'"},
      {kService, {"--allow-uid", "-1"}, 2, "no user '-1'"},
      {kService, {"--allow-group", "no-such-group-here"}, 2, "no group 'no-such-group-here'"},
      {kService,
       {"--allow-uid=root", "--allow-group=0", "--wait-registry=0", "--socket=" + none},
       6,
       "no service registry at"},
      {kService, {"--", "extra"}, 2, "unexpected argument 'extra'"},
      {kService, {"extra", "--frobnicate"}, 2, "unexpected argument 'extra'"},
      {kService, {"--wait-registry=0", "--socket=" + none}, 6, "no service registry at"},
      {kService, {"--wait-registry", "0", "--socket", none}, 6, "no service registry at"},
  };
  for (const Form& form : forms) {
    std::vector<std::string> argv = {form.program};
    argv.insert(argv.end(), form.args.begin(), form.args.end());
    std::string shown;
    for (const std::string& a : argv) shown += " '" + a + "'";
    SCOPED_TRACE(shown);
    ProgramResult result = RunProgram(argv);
    EXPECT_EQ(result.exit_code, form.exit_code) << result.err;
    if (form.exit_code == 0) {
      EXPECT_NE(result.out.find(form.says), std::string::npos) << result.out;
    } else {
      EXPECT_EQ(result.ErrLines(), 1) << result.err;
      EXPECT_NE(result.err.find(form.says), std::string::npos) << result.err;
    }
  }
  EXPECT_NE(RunProgram({kService, "--version"}).out.find(version), std::string::npos);
  EXPECT_NE(RunProgram({kServiceManager, "--version"}).out.find(version), std::string::npos);
}

}  // namespace
}  // namespace reference_test
