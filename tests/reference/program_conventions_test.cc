// What the four programs do alike, run as real processes: -V and --version, the wording and
// quoting of command-line mistakes, the JSON error document of a failure under --json (also
// when the timeout watchdog ends the program), durations with their precision, and instance
// names for --name and --service.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libcli/version.h"
#include "reference/programs.h"
#include "support/child_process.h"

namespace reference_test {
namespace {

using nlohmann::json;

struct Program {
  const char* path;
  const char* name;
  const char* needs_value;  // an option that takes a value
};

const Program kPrograms[] = {
    {kServiceManager, "servicemanager", "--socket"},
    {kService, "offlinealgo-service", "--threads"},
    {kBinderctl, "binderctl", "--timeout"},
    {kClient, "offlinealgo", "--wait"},
};

TEST(ProgramConventions, EveryProgramAnswersVersionAndHelpAlike) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    const std::string first_line = std::string(p.name) + " " + binder_cli::kProjectVersion + "\n";
    for (const char* flag : {"-V", "--version"}) {
      ProgramResult result = RunProgram({p.path, flag});
      EXPECT_EQ(result.exit_code, 0) << flag << ": " << result.err;
      EXPECT_EQ(result.out.substr(0, first_line.size()), first_line) << flag;
      EXPECT_EQ(result.err, "") << flag;
    }
    for (const char* flag : {"-h", "--help"}) {
      ProgramResult result = RunProgram({p.path, flag});
      EXPECT_EQ(result.exit_code, 0) << flag;
      EXPECT_EQ(result.out.rfind(std::string("usage: ") + p.name, 0), 0u) << flag;
    }
  }
}

// One wording and one quoting for what the user typed wrong, in every program.
TEST(ProgramConventions, OptionMistakesAreWordedAndQuotedAlike) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    const struct {
      std::vector<std::string> args;
      std::string says;
    } cases[] = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--frobnicate=1"}, "unknown option '--frobnicate'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--help=1"}, "option '--help' takes no value"},
        {{p.needs_value}, "option '" + std::string(p.needs_value) + "' needs a value"},
    };
    for (const auto& c : cases) {
      std::vector<std::string> argv = {p.path};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      ProgramResult result = RunProgram(argv);
      EXPECT_EQ(result.exit_code, 2) << c.args[0];
      EXPECT_EQ(result.err, std::string(p.name) + ": " + c.says + " (see --help)\n") << c.args[0];
      EXPECT_EQ(result.out, "") << c.args[0];
    }
  }
  ProgramResult ambiguous = RunProgram({kClient, "--s", "x", "list"});
  EXPECT_EQ(ambiguous.exit_code, 2);
  EXPECT_NE(ambiguous.err.find("option '--s' is ambiguous (--service, --socket, --size, --seed)"),
            std::string::npos)
      << ambiguous.err;
}

json ParseOne(const std::string& text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(doc.is_discarded()) << "not one JSON document: " << text;
  return doc.is_discarded() ? json() : doc;
}

// Under --json a failure is a JSON document on stdout too, with the line's message and the
// exit code, so that a script reading stdout always gets JSON; a usage error is not.
TEST(ProgramConventions, FailuresUnderJsonAreAJsonErrorDocument) {
  ASSERT_TRUE(SharedStack::Get().ok());
  const std::string none = "BINDER_SERVICE_MANAGER=" + PrivateDir() + "/servicemanager";
  const std::string stack = SharedStack::Get().Env();
  testing_support::ChildProcess hang =
      testing_support::ChildProcess::Spawn("OddService", {"test.IOdd/json-hang", "hang"});
  ASSERT_EQ(
      RunProgram({kBinderctl, "--timeout", "10", "wait", "test.IOdd/json-hang"}, {stack}).exit_code,
      0);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string env;
    int exit_code;
    const char* error;  // in the document's "error" and in the one line on stderr
  } cases[] = {
      {"binderctl without a registry",
       {kBinderctl, "--json", "list"},
       none,
       6,
       "no service registry at"},
      {"binderctl, a missing name",
       {kBinderctl, "ping", "--json", "no.such/name"},
       stack,
       3,
       "no service named no.such/name"},
      {"binderctl, a wait that times out",
       {kBinderctl, "--json", "--timeout", "0.25", "wait", "no.such/name"},
       stack,
       5,
       "timed out after 0.25 s"},
      {"binderctl, the watchdog ends a call",
       {kBinderctl, "--json", "--timeout", "0.3", "shell", "test.IOdd/json-hang", "x"},
       stack,
       5,
       "timed out after 0.3 s waiting for test.IOdd/json-hang to answer"},
      {"binderctl, a refused call",
       {kBinderctl, "--json", "call", kInstance, "InitAlg", "sharpen", "s"},
       stack,
       1,
       "service-specific error 1"},
      {"offlinealgo without a registry",
       {kClient, "version", "--json"},
       none,
       6,
       "no service registry at"},
      {"offlinealgo, no such service",
       {kClient, "--json", "--wait", "0.05", "--service", "none", "version"},
       stack,
       5,
       "no service named vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/none appeared within "
       "0.05 s"},
      {"offlinealgo, no --out-dir",
       {kClient, "--json", "process", "blur", "a.png", "-o", "/nonexistent/dir"},
       stack,
       7,
       "--out-dir /nonexistent/dir: does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult result = RunProgram(c.argv, {c.env}, std::chrono::seconds(20));
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.ErrLines(), 1) << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    json doc = ParseOne(result.out);
    EXPECT_EQ(doc["exit_code"], c.exit_code) << result.out;
    ASSERT_TRUE(doc["error"].is_string()) << result.out;
    EXPECT_NE(doc["error"].get<std::string>().find(c.error), std::string::npos) << result.out;
    // The document's message is the line's, without the program's name.
    EXPECT_NE(result.err.find(": " + doc["error"].get<std::string>() + "\n"), std::string::npos);
  }
  for (const char* program : {kBinderctl, kClient}) {
    ProgramResult usage = RunProgram({program, "--json", "--frobnicate", "list"});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_EQ(usage.out, "") << program;
  }
}

// --name and --service take an instance of the interface, as "default" is; a name with a '/'
// is taken whole.
TEST(ProgramConventions, AnInstanceNameIsAnInstanceOfTheInterface) {
  ASSERT_TRUE(SharedStack::Get().ok());
  const std::string env = SharedStack::Get().Env();
  const std::string full = "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/conventions";
  Background service = Background::Start({kService, "--name", "conventions"}, {env});
  ProgramResult waited = RunProgram({kBinderctl, "--timeout", "10", "wait", full}, {env});
  ASSERT_EQ(waited.exit_code, 0) << waited.err;
  for (const std::string& name : {std::string("conventions"), full}) {
    ProgramResult version = RunProgram({kClient, "--service", name, "version"}, {env});
    EXPECT_EQ(version.exit_code, 0) << name << ": " << version.err;
  }
  ProgramResult bare = RunProgram({kBinderctl, "ping", "conventions"}, {env});
  EXPECT_EQ(bare.exit_code, 3) << "the bare instance is no registered name";
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

}  // namespace
}  // namespace reference_test
