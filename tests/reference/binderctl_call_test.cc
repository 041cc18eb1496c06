// binderctl describe and call across processes: against the reference service, against
// services of interfaces binderctl was not built with (described by themselves, or not at all),
// and against peers that describe their methods wrongly. Also the description parser alone.
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgoCallback.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <android/binder_status.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "binderctl/signatures.h"
#include "reference/programs.h"
#include "support/child_process.h"

namespace reference_test {
namespace {

namespace oa = aidl::vendor::vaurn::hardware::offlinealgo;
using nlohmann::json;

json Parse(const std::string& text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(doc.is_discarded()) << "not JSON: " << text;
  return doc.is_discarded() ? json() : doc;
}

// What each kind of peer started by PeerService answers to the method-description query.
constexpr char kCustomDescriptor[] = "test.ICounter";
constexpr char kCustomMethods[] =
    "1 add(int a, int b) -> int\n"
    "2 greet(String who) -> String\n"
    "3 both(boolean yes, long n, byte b, double d) -> boolean\n"
    "4 reset() -> void\n"
    "5 take(ICallback callback) -> void\n"
    "6 blob() -> Blob\n";

class BinderctlCall : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SharedStack::Get().ok()); }

  ProgramResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), kBinderctl);
    return RunProgram(args, {SharedStack::Get().Env()}, std::chrono::seconds(20));
  }

  // A peer of kind `mode` (see PeerService) registered under `name`, running until the test ends.
  testing_support::ChildProcess Peer(const std::string& name, const std::string& mode) {
    testing_support::ChildProcess child =
        testing_support::ChildProcess::Spawn("PeerService", {name, mode});
    EXPECT_EQ(Run({"--timeout", "10", "wait", name}).exit_code, 0) << mode;
    return child;
  }
};

// Plain values in, the result out, typed as the reference service describes its methods.
TEST_F(BinderctlCall, CallsTheReferenceServiceWithPlainValues) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"QueryAblity", "blur", "param:radius"}, "true\n"},
      {{"QueryAblity", "grayscale", "multi-frame"}, "false\n"},
      // The session goes with binderctl's process, as every client's does.
      {{"InitAlg", "grayscale", "binderctl-call"}, "0\n"},
      {{"getInterfaceVersion"}, "1\n"},
      {{"getInterfaceHash"}, "3f0c9a7e12b84d6650e1ab7c9d2f4e8813c7a5b0\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"call", kInstance};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult result = Run(args);
    EXPECT_EQ(result.exit_code, 0) << c.args[0] << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.args[0];
    EXPECT_EQ(result.err, "") << c.args[0];
  }
  // A list of records this package defines is shown one per line.
  ProgramResult versions = Run({"call", kInstance, "GetVersion"});
  ASSERT_EQ(versions.exit_code, 0) << versions.err;
  EXPECT_EQ(versions.out.rfind("offlinealgo-service ", 0), 0u) << versions.out;
  EXPECT_NE(versions.out.find("\nblur 1.0\n"), std::string::npos) << versions.out;

  ProgramResult json_call = Run({"--json", "call", kInstance, "QueryAblity", "blur", "x"});
  ASSERT_EQ(json_call.exit_code, 0) << json_call.err;
  EXPECT_EQ(Parse(json_call.out), json({{"name", kInstance},
                                        {"method", "QueryAblity"},
                                        {"returns", "boolean"},
                                        {"result", false}}));
  json listed = Parse(Run({"--json", "call", kInstance, "GetVersion"}).out);
  ASSERT_TRUE(listed["result"].is_array());
  EXPECT_EQ(listed["result"][0]["text1"], "offlinealgo-service");
}

// Everything call refuses, before or after sending: one line, the exit code of its kind.
TEST_F(BinderctlCall, RefusalsAreOneLineWithTheirExitCode) {
  testing_support::ChildProcess custom = Peer("test.ICounter/refusals", "describes");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* err;
  } cases[] = {
      {"service refuses",
       {kInstance, "InitAlg", "sharpen", "s"},
       1,
       "InitAlg of vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/default failed: "
       "service-specific error 1: "},
      {"too few",
       {kInstance, "InitAlg", "grayscale"},
       2,
       "InitAlg(String str1, String str2) -> int takes 2 arguments, got 1"},
      {"too many", {kInstance, "getInterfaceVersion", "1"}, 2, "takes 0 arguments, got 1"},
      {"an option after NAME",
       {kInstance, "InitAlg", "a", "b", "--json"},
       2,
       "; options go before NAME"},
      {"a record argument",
       {kInstance, "Process", "a", "b", "c"},
       2,
       "Process takes inout VnOffLineAlgoData data: call passes only plain values"},
      {"an interface argument",
       {kInstance, "unregisterListener", "x", "1"},
       2,
       "takes IOfflineAlgoListener listener"},
      {"no such method",
       {kInstance, "Frobnicate"},
       2,
       "has no method 'Frobnicate' (see: binderctl describe "},
      {"not an int",
       {"test.ICounter/refusals", "add", "1", "two"},
       2,
       "argument 2 of add (int b) takes a 32-bit integer, not 'two'"},
      {"int out of range",
       {"test.ICounter/refusals", "add", "2147483648", "1"},
       2,
       "argument 1 of add (int a) takes a 32-bit integer, not '2147483648'"},
      {"not a boolean",
       {"test.ICounter/refusals", "both", "maybe", "1", "1", "1"},
       2,
       "takes true or false, not 'maybe'"},
      {"byte out of range",
       {"test.ICounter/refusals", "both", "true", "1", "300", "1"},
       2,
       "takes an integer from -128 to 127, not '300'"},
      {"a result call cannot show",
       {"test.ICounter/refusals", "blob"},
       2,
       "blob returns Blob, which call cannot show"},
      {"no service", {"no.such/service", "x"}, 3, "no service named"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"call"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult result = Run(args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << c.name << ": " << result.err;
    EXPECT_EQ(result.err.rfind("binderctl: ", 0), 0u) << c.name << ": " << result.err;
    EXPECT_EQ(result.ErrLines(), 1) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.name;
  }
  // The refused calls sent nothing: the peer counted none (reset answers how many it served).
  ProgramResult count = Run({"call", "test.ICounter/refusals", "add", "0", "0"});
  EXPECT_EQ(count.out, "0\n") << count.err;
}

// An interface binderctl was not built with, described by its own service: describe shows its
// methods, and call passes each plain type through to the other process and back.
TEST_F(BinderctlCall, AServiceOfAnUnknownInterfaceIsDescribedAndCalledFromItsOwnDescription) {
  const std::string name = "test.ICounter/described";
  testing_support::ChildProcess peer = Peer(name, "describes");
  ProgramResult described = Run({"--json", "describe", name});
  ASSERT_EQ(described.exit_code, 0) << described.err;
  json doc = Parse(described.out);
  EXPECT_EQ(doc["descriptor"], kCustomDescriptor);
  EXPECT_EQ(doc["known"], false);
  EXPECT_EQ(doc["version"], 3);
  EXPECT_EQ(doc["hash"], "counter-hash");
  EXPECT_EQ(doc["methods_from"], "service");
  ASSERT_EQ(doc["methods"].size(), 6u);
  EXPECT_EQ(doc["methods"][1]["signature"], "greet(String who) -> String");
  EXPECT_EQ(doc.count("built_version"), 0u);

  ProgramResult text = Run({"describe", name});
  EXPECT_NE(text.out.find("           1  add(int a, int b) -> int\n"), std::string::npos)
      << text.out;

  struct Case {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"add", "40", "2"}, "42\n"},
      {{"add", "-7", "-2147483648"}, "2147483641\n"},  // the peer adds with wrap-around
      {{"greet", "wörld, with spaces"}, "hello wörld, with spaces\n"},
      {{"greet", ""}, "hello \n"},
      {{"both", "true", "-9000000000", "-5", "0.25"}, "true\n"},
      {{"both", "false", "1", "1", "1"}, "false\n"},
      {{"reset"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"call", name};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult result = Run(args);
    EXPECT_EQ(result.exit_code, 0) << c.args[0] << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.args[0];
  }
  // What "both" received, as the peer saw it: each value arrived as sent.
  ProgramResult seen = Run({"call", name, "greet", "?"});
  EXPECT_EQ(seen.out, "hello false 1 1 1\n");
  EXPECT_EQ(Parse(Run({"--json", "call", name, "reset"}).out)["result"], json());
}

// Peers that do not describe themselves, or describe themselves wrongly.
TEST_F(BinderctlCall, PeersWithoutOrWithABadDescription) {
  // A service of a known interface built before the description: binderctl falls back to what
  // its own headers say, and says so.
  testing_support::ChildProcess old =
      Peer("vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/old", "silent-known");
  ProgramResult fallback =
      Run({"--json", "describe", "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/old"});
  ASSERT_EQ(fallback.exit_code, 0) << fallback.err;
  json doc = Parse(fallback.out);
  EXPECT_EQ(doc["methods_from"], "binderctl");
  EXPECT_EQ(doc["methods"].size(), 12u);
  EXPECT_EQ(doc["version"], 1);
  ProgramResult text = Run({"describe", "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/old"});
  EXPECT_NE(text.out.find("methods (the service does not describe them; as binderctl was built)"),
            std::string::npos)
      << text.out;
  ProgramResult called =
      Run({"call", "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/old", "QueryAblity", "a", "b"});
  EXPECT_EQ(called.exit_code, 0) << called.err;
  EXPECT_EQ(called.out, "true\n");

  // An unknown interface that answers nothing about itself: no methods, nothing to call.
  testing_support::ChildProcess mute = Peer("test.IMute/x", "mute");
  ProgramResult nothing = Run({"describe", "test.IMute/x"});
  ASSERT_EQ(nothing.exit_code, 0) << nothing.err;
  EXPECT_NE(nothing.out.find("version    (not answered)"), std::string::npos) << nothing.out;
  EXPECT_NE(nothing.out.find("does not describe its methods and binderctl does not know them"),
            std::string::npos)
      << nothing.out;
  EXPECT_EQ(Parse(Run({"--json", "describe", "test.IMute/x"}).out)["methods_from"], json());
  ProgramResult uncallable = Run({"call", "test.IMute/x", "anything"});
  EXPECT_EQ(uncallable.exit_code, 1);
  EXPECT_NE(uncallable.err.find("nothing to call"), std::string::npos) << uncallable.err;

  // A malformed description is refused in one line, not printed.
  testing_support::ChildProcess liar = Peer("test.ILiar/x", "malformed");
  for (const char* command : {"describe", "call"}) {
    std::vector<std::string> args = {command, "test.ILiar/x"};
    if (std::string(command) == "call") args.push_back("x");
    ProgramResult refused = Run(args);
    EXPECT_EQ(refused.exit_code, 1) << command;
    EXPECT_NE(refused.err.find("answered a malformed description of its methods (line 2: "),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.ErrLines(), 1) << refused.err;
    EXPECT_EQ(refused.out, "") << command;
  }
}

// The parser takes what the interface headers say and refuses, by line, what they never would.
TEST(MethodDescriptions, ParseTheHeadersAndRefuseMalformedLines) {
  for (const char* text :
       {oa::IOfflineAlgo::methodSignatures, oa::IOfflineAlgoListener::methodSignatures,
        oa::IOfflineAlgoCallback::methodSignatures, kCustomMethods}) {
    std::vector<binderctl::MethodSignature> methods;
    std::string why;
    ASSERT_TRUE(binderctl::ParseSignatures(text, &methods, &why)) << why << " in " << text;
    std::string again;
    for (const auto& m : methods) again += std::to_string(m.code) + " " + m.Text() + "\n";
    EXPECT_EQ(again, text);  // nothing lost or reworded
  }
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"InitAlg(String a) -> int\n", "line 1: the code is not a number"},
      {"1 add(int a, int b) -> int\nx", "line 2: no code before the method"},
      {"0 add() -> int", "line 1: the code is out of range"},
      {"4294967296 add() -> int", "line 1: the code is out of range"},
      {"1 add(int a -> int", "line 1: no argument list"},
      {"1 a\x1b[2J() -> int", "line 1: the method's name is not a name"},
      {"1 add() int", "line 1: no ' -> TYPE' after the arguments"},
      {"1 add() -> in\x07t", "line 1: no ' -> TYPE' after the arguments"},
      {"1 add(int) -> int", "line 1: an argument without a type and a name"},
      {"1 add(int a, int a) -> int", "line 1: two arguments named a"},
      {"1 add(void a) -> int", "line 1: argument 'a' is not 'TYPE NAME'"},
      {"1 add(int a,) -> int", "line 1: an argument without a type and a name"},
      {"1 add() -> int\n1 sub() -> int", "line 2: a second method with code 1 or name sub"},
      {"1 add() -> int\n2 add() -> int", "line 2: a second method with code 2 or name add"},
  };
  for (const Case& c : cases) {
    std::vector<binderctl::MethodSignature> methods(1);
    std::string why;
    EXPECT_FALSE(binderctl::ParseSignatures(c.text, &methods, &why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
    EXPECT_EQ(methods.size(), 1u) << "touched on failure: " << c.text;
  }
  std::string many;
  for (int i = 1; i <= 1025; ++i)
    many += std::to_string(i) + " m" + std::to_string(i) + "() -> int\n";
  std::vector<binderctl::MethodSignature> methods;
  std::string why;
  EXPECT_FALSE(binderctl::ParseSignatures(many, &methods, &why));
  EXPECT_EQ(why, "more than 1024 methods");
  EXPECT_FALSE(binderctl::ParseSignatures(std::string(70000, ' '), &methods, &why));
  EXPECT_NE(why.find("above the 65536 taken"), std::string::npos) << why;
}

}  // namespace
}  // namespace reference_test

namespace {

// What the "describes" peer last received in "both", for greet("?") to tell, and how many
// calls it served, for add(0, 0) to tell. Calls come on any of its binder threads.
std::mutex g_mu;
std::string g_both_seen = "nothing";
int g_served = 0;

binder_status_t WriteOk(AParcel* out) {
  AStatus* ok = AStatus_newOk();
  binder_status_t status = AParcel_writeStatusHeader(out, ok);
  AStatus_delete(ok);
  return status;
}

binder_status_t WriteString(AParcel* out, const std::string& text) {
  return AParcel_writeString(out, text.data(), static_cast<int32_t>(text.size()));
}

bool StdString(void* data, int32_t length, char** buffer) {
  if (length < 1) return false;
  auto* text = static_cast<std::string*>(data);
  text->resize(static_cast<size_t>(length) - 1);
  *buffer = text->data();
  return true;
}

// The method-description and version queries a peer of `mode` answers; STATUS_OK with the
// reply written, or STATUS_UNKNOWN_TRANSACTION.
binder_status_t AnswerMeta(const std::string& mode, transaction_code_t code, AParcel* out) {
  if (mode == "mute") return STATUS_UNKNOWN_TRANSACTION;
  if (code == 16777215) {
    WriteOk(out);
    return AParcel_writeInt32(out, mode == "silent-known" ? 1 : 3);
  }
  if (code == 16777214) {
    WriteOk(out);
    return WriteString(
        out, mode == "silent-known" ? "3f0c9a7e12b84d6650e1ab7c9d2f4e8813c7a5b0" : "counter-hash");
  }
  if (code == 16777213 && mode != "silent-known") {
    WriteOk(out);
    return WriteString(out, mode == "malformed" ? "1 fine() -> void\nnot a method\n"
                                                : reference_test::kCustomMethods);
  }
  return STATUS_UNKNOWN_TRANSACTION;
}

}  // namespace

// Serves one object under argv[1] whose kind is argv[2]:
//   describes     test.ICounter, answering its methods' description and the methods
//   silent-known  an IOfflineAlgo of a build without the description (QueryAblity: true)
//   mute          test.IMute, answering nothing but ping
//   malformed     test.ILiar, whose description has a line that is no method
TEST_CHILD(PeerService) {
  if (argc < 3) return 2;
  static std::string mode;
  mode = argv[2];
  const char* descriptor = mode == "describes" ? "test.ICounter"
                           : mode == "silent-known"
                               ? "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo"
                           : mode == "mute" ? "test.IMute"
                                            : "test.ILiar";
  AIBinder_Class* clazz = AIBinder_Class_define(
      descriptor, [](void* args) { return args; }, [](void*) {},
      [](AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) -> binder_status_t {
        if (code >= 16777213) return AnswerMeta(mode, code, out);
        if (mode == "silent-known" && code == 6) {
          WriteOk(out);
          return AParcel_writeBool(out, true);
        }
        if (mode != "describes") return STATUS_UNKNOWN_TRANSACTION;
        switch (code) {
          case 1: {
            int32_t a = 0, b = 0;
            if (AParcel_readInt32(in, &a) != STATUS_OK || AParcel_readInt32(in, &b) != STATUS_OK) {
              return STATUS_BAD_VALUE;
            }
            std::lock_guard<std::mutex> lock(g_mu);
            const bool count = a == 0 && b == 0;
            WriteOk(out);
            return AParcel_writeInt32(out, count ? g_served
                                                 : static_cast<int32_t>(static_cast<uint32_t>(a) +
                                                                        static_cast<uint32_t>(b)));
          }
          case 2: {
            std::string who;
            if (AParcel_readString(in, &who, StdString) != STATUS_OK) return STATUS_BAD_VALUE;
            std::lock_guard<std::mutex> lock(g_mu);
            WriteOk(out);
            ++g_served;
            return WriteString(out, "hello " + (who == "?" ? g_both_seen : who));
          }
          case 3: {
            bool yes = false;
            int64_t n = 0;
            int8_t b = 0;
            double d = 0;
            if (AParcel_readBool(in, &yes) != STATUS_OK || AParcel_readInt64(in, &n) != STATUS_OK ||
                AParcel_readByte(in, &b) != STATUS_OK || AParcel_readDouble(in, &d) != STATUS_OK) {
              return STATUS_BAD_VALUE;
            }
            char real[32];
            snprintf(real, sizeof(real), "%g", d);
            std::lock_guard<std::mutex> lock(g_mu);
            g_both_seen = std::string(yes ? "true" : "false") + " " + std::to_string(n) + " " +
                          std::to_string(b) + " " + real;
            ++g_served;
            WriteOk(out);
            return AParcel_writeBool(out, yes);
          }
          case 4: {
            std::lock_guard<std::mutex> lock(g_mu);
            ++g_served;
            return WriteOk(out);
          }
          default:
            return STATUS_UNKNOWN_TRANSACTION;
        }
      });
  ABinderProcess_startThreadPool();
  AIBinder* binder = AIBinder_new(clazz, nullptr);
  if (AServiceManager_addService(binder, argv[1]) != EX_NONE) return 3;
  pause();
  return 0;
}
