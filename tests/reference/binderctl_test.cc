// binderctl against a real registry and service: what it prints and the exit code of each
// outcome.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "reference/programs.h"
#include "support/child_process.h"

namespace reference_test {
namespace {

class Binderctl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SharedStack::Get().ok()); }

  ProgramResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), kBinderctl);
    env.insert(env.begin(), SharedStack::Get().Env());
    return RunProgram(args, env, std::chrono::seconds(20));
  }
};

TEST_F(Binderctl, ListShowsEachServiceWithItsPidAndUid) {
  const std::string pid = std::to_string(SharedStack::Get().service_pid());
  const std::string uid = std::to_string(getuid());
  ProgramResult table = Run({"list"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out.rfind("NAME", 0), 0u);
  EXPECT_NE(table.out.find(kInstance), std::string::npos);
  EXPECT_NE(table.out.find(" " + pid + " "), std::string::npos);

  ProgramResult json = Run({"list", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, "[{\"name\": \"" + std::string(kInstance) + "\", \"pid\": " + pid +
                          ", \"uid\": " + uid + "}]\n");
}

TEST_F(Binderctl, PingDumpAndShellReachTheService) {
  ProgramResult ping = Run({"ping", kInstance});
  ASSERT_EQ(ping.exit_code, 0) << ping.err;
  EXPECT_NE(ping.out.find("alive"), std::string::npos);

  ProgramResult dump = Run({"dump", kInstance});
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  for (const char* part : {"serving ", "sessions: ", "listeners: ", "calls:\n"}) {
    EXPECT_NE(dump.out.find(part), std::string::npos) << part << " in " << dump.out;
  }

  ProgramResult stats = Run({"shell", kInstance, "stats"});
  ASSERT_EQ(stats.exit_code, 0) << stats.err;
  EXPECT_NE(stats.out.find("Process calls="), std::string::npos);
  ProgramResult list = Run({"shell", kInstance, "list"});
  EXPECT_NE(list.out.find("average 1.0"), std::string::npos);
  // Flags after the name belong to the service's command.
  ProgramResult help = Run({"shell", kInstance, "--help"});
  EXPECT_NE(help.out.find("offlinealgo-service commands"), std::string::npos);

  ProgramResult bad = Run({"shell", kInstance, "frobnicate"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("unknown command 'frobnicate'"), std::string::npos);
}

TEST_F(Binderctl, EachFailureHasItsExitCodeAndOneLine) {
  const std::string none = "BINDER_SERVICE_MANAGER=" + PrivateDir() + "/servicemanager";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_code;
    const char* err;
  } cases[] = {
      {"ping of a missing name", {"ping", "no.such/service"}, {}, 3, "no service named"},
      {"dump of a missing name", {"dump", "no.such/service"}, {}, 3, "no service named"},
      {"wait that times out",
       {"--timeout", "0.3", "wait", "no.such/service"},
       {},
       5,
       "timed out after 0.3 s"},
      {"list without a registry", {"list"}, {none}, 6, "no service registry at"},
      {"ping without a registry", {"ping", kInstance}, {none}, 6, "no service registry at"},
      {"wait without a registry",
       {"--timeout", "0.3", "wait", kInstance},
       {none},
       5,
       "gave up waiting"},
      {"--socket overrides the environment",
       {"--socket", "/nonexistent/sm", "list"},
       {},
       6,
       "/nonexistent/sm"},
      {"no command", {}, {}, 2, "usage: binderctl"},
      {"unknown command", {"frobnicate"}, {}, 2, "unknown command"},
      {"ping without a name", {"ping"}, {}, 2, "needs a service name"},
      {"bad timeout", {"--timeout", "soon", "list"}, {}, 2, "--timeout takes seconds"},
  };
  for (const Case& c : cases) {
    ProgramResult result = Run(c.args, c.env);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << c.name << ": " << result.err;
    if (c.exit_code != 2) {
      EXPECT_EQ(result.ErrLines(), 1) << c.name << ": " << result.err;
    }
    EXPECT_EQ(result.out, "") << c.name;
  }
  ProgramResult help = Run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("exit codes:"), std::string::npos);
}

// wait outlasts a registry that is not up yet and a name that comes later.
TEST_F(Binderctl, WaitWaitsForTheRegistryAndThenTheName) {
  const std::string socket = PrivateDir() + "/servicemanager";
  const std::string env = "BINDER_SERVICE_MANAGER=" + socket;
  const std::string name = "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/late";
  ProgramResult waited;
  std::thread waiter([&] {
    waited = RunProgram({kBinderctl, "--timeout", "20", "wait", name}, {env});
  });
  Background registry = Background::Start({kServiceManager}, {env});
  ASSERT_TRUE(WaitUntil([&] { return RunProgram({kBinderctl, "list"}, {env}).exit_code == 0; }));
  Background service = Background::Start({kService, "--name", name}, {env});
  waiter.join();
  EXPECT_EQ(waited.exit_code, 0) << waited.err;
  EXPECT_EQ(waited.out, name + "\n");
}

// A service that dies, or never answers, while it runs a shell command.
TEST_F(Binderctl, AServiceThatDiesOrHangsGivesDeadObjectOrTimeout) {
  struct Case {
    const char* mode;
    const char* timeout;
    int exit_code;
    const char* err;
  } cases[] = {{"die", "20", 4, "died during shell command"},
               {"hang", "0.5", 5, "timed out after 0.5 s"}};
  for (const Case& c : cases) {
    const std::string name = std::string("test.IOdd/") + c.mode;
    testing_support::ChildProcess odd =
        testing_support::ChildProcess::Spawn("OddService", {name, c.mode});
    ASSERT_EQ(Run({"--timeout", "10", "wait", name}).exit_code, 0);
    ProgramResult result = Run({"--timeout", c.timeout, "shell", name, "anything"});
    EXPECT_EQ(result.exit_code, c.exit_code) << c.mode << ": " << result.err;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << c.mode << ": " << result.err;
    EXPECT_EQ(result.ErrLines(), 1) << result.err;
  }
}

}  // namespace
}  // namespace reference_test

namespace {
bool g_die = false;
}  // namespace

// Serves one binder under argv[1] whose shell command exits the process (argv[2] "die") or
// never returns ("hang").
TEST_CHILD(OddService) {
  if (argc < 3) return 2;
  g_die = std::string(argv[2]) == "die";
  AIBinder_Class* clazz = AIBinder_Class_define(
      "test.IOdd", [](void* args) { return args; }, [](void*) {},
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
        return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
      });
  AIBinder_Class_setHandleShellCommand(
      clazz, [](AIBinder*, int, int, int, const char**, uint32_t) -> binder_status_t {
        if (g_die) _exit(0);
        pause();
        return STATUS_OK;
      });
  ABinderProcess_startThreadPool();
  AIBinder* binder = AIBinder_new(clazz, nullptr);
  if (AServiceManager_addService(binder, argv[1]) != EX_NONE) return 3;
  pause();
  return 0;
}
