// binderctl against a real registry and service: its command line, what it prints (JSON parsed
// back), the exit code of each outcome, describe, and the live monitor watching known calls.
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "libcli/services.h"
#include "libcli/version.h"
#include "reference/programs.h"
#include "support/child_process.h"
#include "support/die_with_parent.h"
#include "support/proc_task.h"
#include "support/read_to_end.h"

namespace reference_test {
namespace {

namespace oa = aidl::vendor::vaurn::hardware::offlinealgo;
using nlohmann::json;

// Parses one JSON document; a parse failure fails the test and gives null.
json Parse(const std::string& text) {
  // With exceptions off, bad input gives a discarded value instead of a throw. Turning that into
  // null matters to the callers: indexing a discarded value by key would throw, while a null one
  // yields null members, so later checks fail normally.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(doc.is_discarded()) << "not JSON: " << text;
  return doc.is_discarded() ? json() : doc;
}

// A program kept running with its stdout and stderr read line by line as they come. Killed and
// reaped when it goes out of scope.
class Streaming {
 public:
  explicit Streaming(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    // The vectors are copied because execve takes writable char pointers. The pointer arrays below
    // point into these strings, so args and envs must not change once the pointers are collected.
    std::vector<std::string> args = argv;
    std::vector<std::string> envs = env;
    // The caller's variables come before the inherited ones, so a lookup that takes the first
    // match, as getenv usually does, sees the caller's value when a name occurs twice.
    for (char** e = environ; *e != nullptr; ++e) envs.push_back(*e);
    std::vector<char*> arg_ptrs, env_ptrs;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    for (auto& e : envs) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the started program; the dup2 copies on 1
    // and 2 do not carry the flag. When a pipe cannot be made, pid_ and fds_ stay -1, so ReadLine
    // returns false and the destructor has nothing to do.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    // Taken before the fork, since getpid() in the child would give the child's own id.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      testing_support::DieWithParent(parent);
      // Standard input is /dev/null, so a program that reads it gets end of file instead of the
      // test's own input.
      int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
      // Reached only when execve fails. _exit leaves out the exit handlers and buffered output
      // that the child copied from the test process; 127 is the shell's code for a command that
      // was not found.
      _exit(127);
    }
    // The parent must drop its write ends: while one stays open, read would never report end of
    // file after the child exits, and ReadLine would run to its deadline.
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  ~Streaming() {
    // Wait sets pid_ to -1 once it has reaped the child, so this cannot signal a process id that
    // the system has reused. SIGKILL cannot be caught, so the blocking waitpid that follows comes
    // to an end.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  // A copy would kill the same process and close the same descriptors a second time.
  Streaming(const Streaming&) = delete;
  Streaming& operator=(const Streaming&) = delete;

  // The next line of stdout (which = 0) or stderr (1), without its newline; false at end of
  // file or after 10 s.
  bool ReadLine(int which, std::string* line) {
    // One deadline covers the whole call, so output that trickles in without a newline cannot
    // extend the 10 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // Buffered text is searched before any read. If one read brings "a\nb\n", this call returns
      // "a" and keeps "b\n", and the next call returns "b" without polling.
      size_t end = pending_[which].find('\n');
      if (end != std::string::npos) {
        *line = pending_[which].substr(0, end);
        pending_[which].erase(0, end + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fds_[which] < 0) return false;
      pollfd p = {fds_[which], POLLIN, 0};
      // Zero means that the time ran out and a negative result may be an interrupting signal. Both
      // go back to the top, where the deadline decides.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t got = read(fds_[which], buf, sizeof(buf));
      // At end of file, an unfinished last line stays in pending_ and is not returned.
      if (got <= 0) return false;
      pending_[which].append(buf, static_cast<size_t>(got));
    }
  }
  // The exit code, or -1 when it does not end within 10 s.
  int Wait() {
    // 1000 rounds of 10 ms make the 10 s limit. WNOHANG makes waitpid return 0 while the child
    // still runs, so the loop goes on to sleep.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Marks the child as reaped, so the destructor neither kills nor waits for it again.
        pid_ = -1;
        // Death by signal is reported in the shell's way: SIGKILL, number 9, gives 137, which a
        // normal exit code of this program is unlikely to be confused with.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  // Bytes read but not yet returned, held per stream, so that reading stderr first loses nothing
  // of stdout.
  std::string pending_[2];
};

// Runs binderctl as a separate process against the one stack that the tests share. SetUp fails a
// test before its body when that stack is not up. As the registry is shared, names that a test
// adds to it must be gone again before a test that counts services.
class Binderctl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SharedStack::Get().ok()); }

  ProgramResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // The program path goes first as argv[0], so tests pass only what a user would type after
    // "binderctl".
    args.insert(args.begin(), kBinderctl);
    // The stack's entry goes in front of the test's own. The failure tests pass a different
    // registry path this way and rely on theirs taking effect.
    env.insert(env.begin(), SharedStack::Get().Env());
    return RunProgram(args, env, std::chrono::seconds(20));
  }
};

// list names the process and user behind each name: the kernel's name of the process (its
// comm, at most 15 bytes) and the user's login name.
TEST_F(Binderctl, ListShowsEachServiceWithItsProcessAndUser) {
  const pid_t pid = SharedStack::Get().service_pid();
  const std::string user = binder_cli::UserName(getuid());
  // "offlinealgo-service" has 19 characters, so the expected process name is "offlinealgo-ser".
  const std::string process = std::string("offlinealgo-service").substr(0, 15);
  ProgramResult table = Run({"list"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // rfind with position 0 can match only at the start, so this is a prefix test; the result 0
  // means that the text begins with "NAME".
  EXPECT_EQ(table.out.rfind("NAME", 0), 0u);
  for (const char* column : {" PID ", " PROCESS ", " UID ", " USER\n"}) {
    EXPECT_NE(table.out.find(column), std::string::npos) << column << " in " << table.out;
  }
  // Cutting at the instance name leaves the header out of the search. The text runs to the end of
  // the output, which is one row as long as only one service is registered.
  const std::string row = table.out.substr(table.out.find(kInstance));
  EXPECT_NE(row.find(" " + std::to_string(pid) + " " + process + " "), std::string::npos) << row;
  // A user id without a login name shows as "-" in the table and as null in the JSON below.
  EXPECT_NE(row.find(" " + std::to_string(getuid()) + " " + (user.empty() ? "-" : user) + "\n"),
            std::string::npos)
      << row;

  // The same shape as offlinealgo list --json: one kind of data, one shape.
  ProgramResult listed = Run({"list", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  json doc = Parse(listed.out);
  ASSERT_TRUE(doc["services"].is_array()) << listed.out;
  // Exactly one entry is expected, so a service left behind on the shared registry by another test
  // would fail this.
  ASSERT_EQ(doc["services"].size(), 1u);
  // The whole object is compared, so a missing key, an extra key or a pid printed as a string
  // fails too.
  EXPECT_EQ(doc["services"][0], json({{"name", kInstance},
                                      {"pid", pid},
                                      {"uid", getuid()},
                                      {"process", process},
                                      {"user", user.empty() ? json() : json(user)}}));
  ProgramResult client = RunProgram({kClient, "list", "--json"}, {SharedStack::Get().Env()});
  ASSERT_EQ(client.exit_code, 0) << client.err;
  // Parsed documents are compared, so spacing and key order may differ between the two programs,
  // but the data may not.
  EXPECT_EQ(Parse(client.out), doc);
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

  // A command the service refuses: its own line says why, and nothing is added to it.
  ProgramResult bad = Run({"shell", kInstance, "frobnicate"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("unknown command 'frobnicate'"), std::string::npos);
  EXPECT_EQ(bad.ErrLines(), 1) << bad.err;
  EXPECT_EQ(bad.out, "");
}

// Good and bad forms of the command line: GNU conventions, one line naming what is wrong.
TEST_F(Binderctl, ArgumentFormsFollowGnuConventions) {
  // Each row is one command line with its exit code and a substring of the output. Some rows mark
  // boundaries: "--" ends the options, so a following "--json" is read as a command name, and in
  // "--timeout -1" the "-1" is the option's value, not an option of its own.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* out;  // in stdout (good forms) or stderr (bad forms)
  } cases[] = {
      {{"list", "--json"}, 0, "\"name\""},
      {{"--json", "list"}, 0, "\"name\""},
      {{"--json", "--", "list"}, 0, "\"name\""},
      {{"--timeout=5", "ping", kInstance}, 0, "alive"},
      {{"--timeout", "5", "ping", kInstance}, 0, "alive"},
      {{"ping", kInstance, "--timeout=5"}, 0, "alive"},
      {{"ping", "--json", kInstance}, 0, "\"alive\": true"},
      {{"--socket=" + SharedStack::Get().socket(), "list"}, 0, kInstance},
      {{"--socket", SharedStack::Get().socket(), "list"}, 0, kInstance},
      {{"--jso", "list"}, 0, "\"name\""},  // a unique prefix, as getopt_long allows
      // After NAME, options belong to the service's command.
      {{"shell", kInstance, "--help"}, 0, "offlinealgo-service commands"},
      {{"--help"}, 0, "usage: binderctl"},
      {{"list", "-h"}, 0, "usage: binderctl"},
      {{"--version"}, 0, binder_cli::kInterfaceHash},
      {{"-V"}, 0, binder_cli::kProjectVersion},

      {{}, 2, "no command given"},
      {{"--timeout"}, 2, "option '--timeout' needs a value"},
      {{"list", "--socket"}, 2, "option '--socket' needs a value"},
      {{"--socket=", "list"}, 2, "--socket needs a path"},
      {{"--timeout=soon", "list"}, 2, "bad value 'soon' for --timeout: it takes seconds"},
      {{"--timeout", "-1", "list"}, 2, "bad value '-1' for --timeout"},
      {{"--json=yes", "list"}, 2, "option '--json' takes no value"},
      {{"--frobnicate", "list"}, 2, "unknown option '--frobnicate'"},
      {{"-x", "list"}, 2, "unknown option '-x'"},
      {{"list", "--frobnicate=1"}, 2, "unknown option '--frobnicate'"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"--", "--json"}, 2, "unknown command '--json'"},
      {{"list", "extra"}, 2, "list takes no arguments (extra: 'extra')"},
      {{"ping"}, 2, "ping needs a service name"},
      {{"ping", "a", "b"}, 2, "ping takes one service name (extra: 'b')"},
      {{"describe"}, 2, "describe needs a service name"},
      {{"wait", "a", "b"}, 2, "wait takes one service name"},
      {{"--count=0", "monitor"},
       2,
       "bad value '0' for --count: it takes a number of calls above 0"},
      {{"--count", "x", "monitor"}, 2, "bad value 'x' for --count"},
      {{"--count=3", "list"}, 2, "--count is for monitor only"},
  };
  for (const Case& c : cases) {
    // The arguments are joined for the failure messages, since the checks in the loop are the same
    // for each row and would not tell which one failed.
    std::string shown;
    for (const std::string& arg : c.args) shown += " " + arg;
    ProgramResult result = Run(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << shown << ": " << result.err;
    if (c.exit_code == 0) {
      EXPECT_NE(result.out.find(c.out), std::string::npos) << shown << ": " << result.out;
      // Good forms leave stderr empty and bad forms leave stdout empty, so a script that reads
      // stdout never takes an error for data.
      EXPECT_EQ(result.err, "") << shown;
    } else {
      EXPECT_NE(result.err.find(c.out), std::string::npos) << shown << ": " << result.err;
      EXPECT_EQ(result.err.rfind("binderctl: ", 0), 0u) << shown << ": " << result.err;
      EXPECT_EQ(result.ErrLines(), 1) << shown << ": " << result.err;
      EXPECT_EQ(result.out, "") << shown;
    }
  }
}

// Every command that prints data prints one JSON document under --json, of the documented shape.
TEST_F(Binderctl, JsonOfEachCommandParsesBack) {
  ProgramResult ping = Run({"--json", "ping", kInstance});
  ASSERT_EQ(ping.exit_code, 0) << ping.err;
  json doc = Parse(ping.out);
  EXPECT_EQ(doc["name"], kInstance);
  EXPECT_EQ(doc["alive"], true);
  // The time differs from run to run, so only its type is checked.
  EXPECT_TRUE(doc["ms"].is_number());

  ProgramResult wait = Run({"--json", "wait", kInstance});
  ASSERT_EQ(wait.exit_code, 0) << wait.err;
  EXPECT_EQ(Parse(wait.out), json({{"name", kInstance}, {"registered", true}}));

  ProgramResult dump = Run({"--json", "dump", kInstance});
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  doc = Parse(dump.out);
  EXPECT_EQ(doc["name"], kInstance);
  ASSERT_TRUE(doc["dump"].is_string());
  // The newline before "calls:" shows that the heading starts its own line, and that line breaks
  // survive the escaping into a JSON string and back.
  EXPECT_NE(doc["dump"].get<std::string>().find("\ncalls:\n"), std::string::npos);

  ProgramResult stats = Run({"--json", "shell", kInstance, "stats"});
  ASSERT_EQ(stats.exit_code, 0) << stats.err;
  doc = Parse(stats.out);
  EXPECT_EQ(doc["status"], "OK");
  // Code 0 is the numeric value of STATUS_OK, which the "status" member gives by name.
  EXPECT_EQ(doc["code"], 0);
  EXPECT_NE(doc["out"].get<std::string>().find("Process calls="), std::string::npos);
  EXPECT_EQ(doc["err"], "");

  // A refused command is data too: its status and what it said, and nothing on our stderr.
  ProgramResult refused = Run({"--json", "shell", kInstance, "frobnicate"});
  // --json changes where the refusal is reported, not the exit code: it is 1 as in the text form.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "");
  doc = Parse(refused.out);
  EXPECT_NE(doc["status"], "OK");
  EXPECT_NE(doc["err"].get<std::string>().find("unknown command 'frobnicate'"), std::string::npos);
}

// describe asks the service for its own description of its methods: each with its code, its
// argument types and names and its result, as the interface header gives them.
TEST_F(Binderctl, DescribeGivesTheInterfaceVersionHashAndTypedMethods) {
  ProgramResult described = Run({"describe", "--json", kInstance});
  ASSERT_EQ(described.exit_code, 0) << described.err;
  json doc = Parse(described.out);
  EXPECT_EQ(doc["name"], kInstance);
  EXPECT_EQ(doc["descriptor"], oa::IOfflineAlgo::descriptor);
  EXPECT_EQ(doc["known"], true);
  EXPECT_EQ(doc["version"], oa::IOfflineAlgo::version);
  EXPECT_EQ(doc["hash"], oa::IOfflineAlgo::hash);
  EXPECT_EQ(doc["methods_from"], "service");
  // A map makes the order of the listing irrelevant, and comparing it whole below catches missing
  // and added methods alike. A name listed twice would keep only its last code.
  std::map<std::string, uint32_t> methods;
  json process;
  for (const json& m : doc["methods"]) {
    methods[m["name"]] = m["code"];
    if (m["name"] == "Process") process = m;
  }
  // The codes come from the generated interface constants, so they follow a renumbering. A method
  // added to the interface needs a row here.
  const std::map<std::string, uint32_t> expected = {
      {"InitAlg", oa::IOfflineAlgo::TRANSACTION_InitAlg},
      {"DeInitAlg", oa::IOfflineAlgo::TRANSACTION_DeInitAlg},
      {"Process", oa::IOfflineAlgo::TRANSACTION_Process},
      {"GetParam", oa::IOfflineAlgo::TRANSACTION_GetParam},
      {"SetParam", oa::IOfflineAlgo::TRANSACTION_SetParam},
      {"QueryAblity", oa::IOfflineAlgo::TRANSACTION_QueryAblity},
      {"registerListener", oa::IOfflineAlgo::TRANSACTION_registerListener},
      {"unregisterListener", oa::IOfflineAlgo::TRANSACTION_unregisterListener},
      {"GetVersion", oa::IOfflineAlgo::TRANSACTION_GetVersion},
      {"getInterfaceMethods", oa::IOfflineAlgo::TRANSACTION_getInterfaceMethods},
      {"getInterfaceVersion", oa::IOfflineAlgo::TRANSACTION_getInterfaceVersion},
      {"getInterfaceHash", oa::IOfflineAlgo::TRANSACTION_getInterfaceHash},
  };
  EXPECT_EQ(methods, expected);
  EXPECT_EQ(process["signature"],
            "Process(String str1, String str2, inout VnOffLineAlgoData data) -> int");
  EXPECT_EQ(process["returns"], "int");
  // Fatal on a wrong count, because the next check reads index 2.
  ASSERT_EQ(process["arguments"].size(), 3u);
  EXPECT_EQ(process["arguments"][2],
            json({{"name", "data"}, {"type", "VnOffLineAlgoData"}, {"inout", true}}));

  ProgramResult text = Run({"describe", kInstance});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find(std::string("interface  ") + oa::IOfflineAlgo::descriptor),
            std::string::npos);
  EXPECT_NE(text.out.find("  methods:\n"), std::string::npos) << text.out;
  // Here the code is a literal 6 with its padding, unlike the constants above, so a change in
  // method numbering or column width needs an edit here.
  EXPECT_NE(text.out.find("           6  QueryAblity(String str1, String str2) -> boolean\n"),
            std::string::npos)
      << text.out;

  ProgramResult missing = Run({"describe", "no.such/service"});
  // An unregistered name gives the same code, 3, as it does for ping, dump and monitor.
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_EQ(missing.ErrLines(), 1);
}

// The monitor against the real service: calls made after it attached, in order, with their
// method names, the caller and the outcome.
TEST_F(Binderctl, MonitorShowsEachCallAsItHappens) {
  // The proxy is fetched before the monitor starts, so that transactions made while getting it are
  // not among the five counted calls. checkService does not wait for a name, hence the null check.
  std::shared_ptr<oa::IOfflineAlgo> algo =
      oa::IOfflineAlgo::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(kInstance)));
  ASSERT_NE(algo, nullptr);
  // The count must equal the number of calls made below: after the fifth event the monitor exits
  // by itself, which the final Wait checks. Adding a call means changing the count and the
  // expected table too.
  Streaming monitor({kBinderctl, "monitor", "--json", "--count=5", kInstance},
                    {SharedStack::Get().Env()});
  std::string line;
  // This stderr line is the signal that the monitor is attached. Calls made before it has been
  // read could go unseen and shift the events.
  ASSERT_TRUE(monitor.ReadLine(1, &line));
  EXPECT_EQ(line, "binderctl: monitoring " + std::string(kInstance) + " (pid " +
                      std::to_string(SharedStack::Get().service_pid()) + ")");

  std::vector<oa::OfflineAlgoVersionResult> versions;
  ASSERT_TRUE(algo->GetVersion(&versions).isOk());
  int32_t result = 0;
  ASSERT_TRUE(algo->InitAlg("grayscale", "monitored", &result).isOk());
  // A deliberate service error: the client sees a failed status, yet the monitor still reports the
  // transaction as OK.
  EXPECT_FALSE(algo->InitAlg("no-such-algorithm", "x", &result).isOk());
  // Releases what the first InitAlg set up under the same two strings, as the service is shared
  // with other tests.
  ASSERT_TRUE(algo->DeInitAlg("grayscale", "monitored", &result).isOk());
  ASSERT_EQ(AIBinder_ping(algo->asBinder().get()), STATUS_OK);

  struct Expected {
    const char* method;
    bool ok;
  } expected[] = {{"GetVersion", true},
                  {"InitAlg", true},
                  {"InitAlg", false},
                  {"DeInitAlg", true},
                  {"ping", true}};
  // The calls were synchronous and came from one thread, so the events must arrive in exactly this
  // order.
  for (const Expected& e : expected) {
    ASSERT_TRUE(monitor.ReadLine(0, &line)) << e.method;
    json event = Parse(line);
    SCOPED_TRACE(line);
    EXPECT_EQ(event["method"], e.method);
    EXPECT_EQ(event["service"], kInstance);
    EXPECT_EQ(event["pid"], SharedStack::Get().service_pid());
    // The calls were made from the test process itself through the proxy, so the caller is this
    // pid and user.
    EXPECT_EQ(event["caller"]["pid"], getpid());
    EXPECT_EQ(event["caller"]["uid"], getuid());
    EXPECT_EQ(event["interface"], oa::IOfflineAlgo::descriptor);
    EXPECT_EQ(event["oneway"], false);
    EXPECT_TRUE(event["time"].is_string());
    EXPECT_TRUE(event["duration_us"].is_number());
    EXPECT_EQ(event["dropped_before"], 0);
    // A service error travels in the reply; the transaction itself succeeds.
    EXPECT_EQ(event["status"], "OK");
    EXPECT_EQ(event["request"]["fds"], 0);
    // A ping carries no payload, so its sizes may be 0; the text form below shows it as 0B each
    // way.
    if (std::string(e.method) != "ping") {
      EXPECT_GT(event["request"]["bytes"], 0);
      EXPECT_GT(event["reply"]["bytes"], 0);
    }
  }
  EXPECT_EQ(monitor.Wait(), 0);
}

// The text form: one line per call, and a line on stderr when the service goes.
TEST_F(Binderctl, MonitorTextLineAndTheEndOfTheService) {
  // An instance of its own, because this test kills the service and the shared one must survive.
  const std::string name = "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/monitored";
  const std::string env = SharedStack::Get().Env();
  Background service = Background::Start({kService, "--name", name}, {env});
  // Starting the process does not mean that the name is registered yet, and a monitor of a missing
  // name would exit with 3 at once.
  ASSERT_EQ(Run({"--timeout", "10", "wait", name}).exit_code, 0);
  Streaming monitor({kBinderctl, "monitor", name}, {env});
  std::string line;
  ASSERT_TRUE(monitor.ReadLine(1, &line));
  ASSERT_NE(line.find("monitoring " + name), std::string::npos) << line;
  // The column header comes first on stdout and has to be consumed here, or the next ReadLine
  // would return it in place of the ping.
  ASSERT_TRUE(monitor.ReadLine(0, &line));
  EXPECT_EQ(line.rfind("TIME ", 0), 0u) << line;
  ASSERT_EQ(Run({"ping", name}).exit_code, 0);
  ASSERT_TRUE(monitor.ReadLine(0, &line));
  EXPECT_NE(line.find(" -> " + name + " IOfflineAlgo.ping('_PNG') in 0B/0fd out 0B/0fd "),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("ms OK"), std::string::npos) << line;
  // SIGKILL leaves the service no chance to say goodbye, so the monitor must notice the death by
  // itself. Waiting then reaps the process.
  service.Signal(SIGKILL);
  service.Wait();
  ASSERT_TRUE(monitor.ReadLine(1, &line));
  EXPECT_NE(line.find(name + " (pid "), std::string::npos) << line;
  EXPECT_NE(line.find("is gone"), std::string::npos) << line;
  // 4 is also the code for a service that dies during a shell command.
  EXPECT_EQ(monitor.Wait(), 4);
}

TEST_F(Binderctl, EachFailureHasItsExitCodeAndOneLine) {
  // A socket path in a private directory where this test starts no registry.
  const std::string none = "BINDER_SERVICE_MANAGER=" + PrivateDir() + "/servicemanager";
  // The rows fix the meaning of the codes: 3 for an unregistered name, 5 for time running out, 6
  // for no registry. wait without a registry gives 5, not 6, because it keeps trying until its
  // timeout.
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
      {"monitor of a missing name", {"monitor", "no.such/service"}, {}, 3, "no service named"},
      {"monitor without a registry", {"monitor"}, {none}, 6, "no service registry at"},
  };
  for (const Case& c : cases) {
    // An empty env leaves the shared stack's registry in force, so those rows fail for the name or
    // the time, not for want of a registry.
    ProgramResult result = Run(c.args, c.env);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << c.name << ": " << result.err;
    EXPECT_EQ(result.ErrLines(), 1) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.name;
  }
}

// wait outlasts a registry that is not up yet and a name that comes later.
TEST_F(Binderctl, WaitWaitsForTheRegistryAndThenTheName) {
  const std::string socket = PrivateDir() + "/servicemanager";
  const std::string env = "BINDER_SERVICE_MANAGER=" + socket;
  const std::string name = "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/late";
  const std::string out = PrivateDir() + "/wait.out";
  int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  // The hook makes the file the waiter's stdout. The descriptor from dup2 stays open across exec,
  // while out_fd itself is close-on-exec.
  Background waiter = Background::Start({kBinderctl, "--timeout", "20", "wait", name}, {env},
                                        [out_fd] { dup2(out_fd, 1); });
  close(out_fd);
  // Asleep between attempts: it found no registry, and waits for one.
  ASSERT_TRUE(WaitUntil([&] { return testing_support::Sleeping(waiter.pid(), waiter.pid()); }));
  Background registry = Background::Start({kServiceManager}, {env});
  // list succeeds as soon as the registry answers, even with no service registered, so it serves
  // as the readiness check.
  ASSERT_TRUE(WaitUntil([&] { return RunProgram({kBinderctl, "list"}, {env}).exit_code == 0; }));
  // Still waiting, now for the name.
  EXPECT_TRUE(waiter.Alive());
  Background service = Background::Start({kService, "--name", name}, {env});
  // 30 s is longer than the waiter's own 20 s timeout, so a waiter that gives up is seen with its
  // own exit code.
  EXPECT_EQ(waiter.Wait(std::chrono::seconds(30)), 0);
  int in = open(out.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  EXPECT_EQ(testing_support::ReadToEnd(in), name + "\n");
  close(in);
}

// A service that dies, or never answers, while it runs a shell command.
TEST_F(Binderctl, AServiceThatDiesOrHangsGivesDeadObjectOrTimeout) {
  // The "die" row has a generous 20 s timeout, so that its code 4 comes from the death and not
  // from the clock; "hang" has 0.5 s to keep the test short.
  struct Case {
    const char* mode;
    const char* timeout;
    int exit_code;
    const char* err;
  } cases[] = {{"die", "20", 4, "died during shell command"},
               {"hang", "0.5", 5, "timed out after 0.5 s"}};
  for (const Case& c : cases) {
    const std::string name = std::string("test.IOdd/") + c.mode;
    // The name selects the TEST_CHILD of the same name at the end of the file, which reads the two
    // strings as argv[1] and argv[2]. Being declared in the loop, the object lasts for one round.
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
// A global because the shell handler is a plain function pointer and its lambda can capture
// nothing. It is set before the thread pool starts, so handler threads only read it.
bool g_die = false;
}  // namespace

// Serves one binder under argv[1] whose shell command exits the process (argv[2] "die") or
// never returns ("hang").
TEST_CHILD(OddService) {
  // Setup failures have their own exit codes: 2 for missing arguments, 3 for a refused
  // registration.
  if (argc < 3) return 2;
  g_die = std::string(argv[2]) == "die";
  AIBinder_Class* clazz = AIBinder_Class_define(
      "test.IOdd", [](void* args) { return args; }, [](void*) {},
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
        // Ordinary transactions are refused, as only the shell command matters to the test.
        return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
      });
  AIBinder_Class_setHandleShellCommand(
      clazz, [](AIBinder*, int, int, int, const char**, uint32_t) -> binder_status_t {
        // Called on the thread that serves the command, _exit ends the whole process before a
        // reply is sent. The caller sees a dead binder even though the exit status is 0.
        if (g_die) _exit(0);
        // Blocks without using the processor, so no reply is sent and the caller's timeout has to
        // end the command.
        pause();
        return STATUS_OK;
      });
  // The pool runs before the name is published, so a caller that finds the name also finds a
  // thread to serve it.
  ABinderProcess_startThreadPool();
  AIBinder* binder = AIBinder_new(clazz, nullptr);
  if (AServiceManager_addService(binder, argv[1]) != EX_NONE) return 3;
  // The pool threads do the serving; returning from here would end the process and take the
  // service with it.
  pause();
  return 0;
}
