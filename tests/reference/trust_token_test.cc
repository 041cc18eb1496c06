// A token proves nothing by itself: every process's token is the name of its endpoint, which
// every user reads in /proc/net/unix. A process presenting a victim's token, before the victim
// ever used it, gets nothing under it and costs the victim nothing, at the registry and at a
// service, whether it runs as our user or as another one the registry and the service let in
// (that case needs root). Judged by the impostor (no hello under the token is answered), the
// victim (its registration, lookups and calls all work), honest clients (`binderctl list` and
// `offlinealgo version` answer) and the registry's and the service's descriptors.
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "reference/programs.h"
#include "reference/raw_wire.h"
#include "support/child_process.h"

namespace reference_test {
namespace {

using testing_support::ChildProcess;

// The other user of the cross-user cases.
constexpr uid_t kOtherUid = 1001;
// Descriptors the registry or the service may hold beyond twice its baseline while the attack
// stands: the impostor's own session (and a connection being refused this moment).
constexpr int kFdMargin = 16;

// A victim process whose binder state (and so its endpoint and token) exists, that waits on
// its fd 4 before it goes to the registry or the service; it says 'e' on fd 3 once its
// endpoint is there, and then one byte of what it saw.
struct Victim {
  ChildProcess process;
  int report = -1;
  int go = -1;
  ~Victim() {
    if (report >= 0) close(report);
    if (go >= 0) close(go);
    process.Kill(SIGKILL);
    process.Wait();
  }
};

void StartVictim(Victim* victim, const std::string& how, const std::string& name) {
  int report[2];
  int go[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  victim->process = ChildProcess::Spawn("TokenVictim", {how, name}, {report[1], go[0]});
  close(report[1]);
  close(go[0]);
  victim->report = report[0];
  victim->go = go[1];
  char state = 0;
  ASSERT_EQ(read(victim->report, &state, 1), 1);
  ASSERT_EQ(state, 'e');
}

char VictimGoes(Victim* victim) {
  char state = 0;
  if (write(victim->go, "g", 1) != 1 || read(victim->report, &state, 1) != 1) return 0;
  return state;
}

struct Stack {
  std::string dir;
  std::string socket;
  Background registry;
  Background service;
  std::string Env() const { return "BINDER_SERVICE_MANAGER=" + socket; }
};

// A registry and a service; with `other_user`, both let kOtherUid in, and the registry's socket
// is reachable by it.
bool StartStack(Stack* stack, bool other_user) {
  stack->dir = PrivateDir();
  stack->socket = stack->dir + "/sm/servicemanager";
  if (other_user && chmod(stack->dir.c_str(), 0711) != 0) return false;
  setenv("BINDER_SERVICE_MANAGER", stack->socket.c_str(), 1);
  std::vector<std::string> allow;
  if (other_user) allow = {"--allow-uid", std::to_string(kOtherUid)};
  std::vector<std::string> registry = {kServiceManager, "--socket", stack->socket};
  registry.insert(registry.end(), allow.begin(), allow.end());
  std::vector<std::string> service = {kService, "--socket", stack->socket};
  service.insert(service.end(), allow.begin(), allow.end());
  stack->registry = Background::Start(registry);
  stack->service = Background::Start(service);
  return WaitUntil(
      [&] {
        ProgramResult listed =
            RunProgram({kBinderctl, "--socket", stack->socket, "--timeout", "3", "list"});
        return listed.exit_code == 0 && listed.out.find(kInstance) != std::string::npos;
      },
      std::chrono::seconds(20));
}

// What an honest client sees: a listing with the service in it, and the service's version.
// (How long each took is recorded, not judged: a loaded machine is no fault of the runtime.)
void ExpectHonestClientsAnswered(const Stack& stack) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  ProgramResult listed =
      RunProgram({kBinderctl, "--socket", stack.socket, "--timeout", "3", "list"});
  const Clock::time_point between = Clock::now();
  ProgramResult version = RunProgram({kClient, "--timeout", "3", "version"}, {stack.Env()});
  const Clock::time_point end = Clock::now();
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find(kInstance), std::string::npos);
  EXPECT_EQ(version.exit_code, 0) << version.err;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  testing::Test::RecordProperty(
      "list_ms", static_cast<int>(duration_cast<milliseconds>(between - start).count()));
  testing::Test::RecordProperty(
      "version_ms", static_cast<int>(duration_cast<milliseconds>(end - between).count()));
}

// The registry's and the service's descriptors once honest clients came and went.
struct Baseline {
  int registry = 0;
  int service = 0;
};

Baseline Settle(const Stack& stack) {
  ExpectHonestClientsAnswered(stack);
  Baseline base;
  WaitUntil(
      [&] {
        Baseline now{OpenFds(stack.registry.pid()), OpenFds(stack.service.pid())};
        const bool same = now.registry == base.registry && now.service == base.service;
        base = now;
        usleep(100000);
        return same;
      },
      std::chrono::seconds(10));
  return base;
}

void ExpectVictimsHeld(const Stack& stack, const Baseline& base) {
  ASSERT_TRUE(stack.registry.Alive());
  ASSERT_TRUE(stack.service.Alive());
  EXPECT_LE(OpenFds(stack.registry.pid()), 2 * base.registry + kFdMargin) << "registry";
  EXPECT_LE(OpenFds(stack.service.pid()), 2 * base.service + kFdMargin) << "service";
}

std::string Hex(const binder_host::ProcessToken& token) {
  char text[33];
  snprintf(text, sizeof(text), "%016llx%016llx", static_cast<unsigned long long>(token.hi),
           static_cast<unsigned long long>(token.lo));
  return text;
}

// A process that presents the victim's token (TokenImpostor); 'r' on its fd 3 once it tried all
// it could, then whether any hello under the token was answered ('a'), none ('n'), or it never
// reached the service ('x').
struct Impostor {
  ChildProcess process;
  int report = -1;
  ~Impostor() {
    if (report >= 0) close(report);
    process.Kill(SIGKILL);
    process.Wait();
  }
};

// Starts the impostor and waits until it tried: what it got under the token.
char Impersonate(Impostor* impostor, bool other_user, const std::string& where, const Stack& stack,
                 const binder_host::ProcessToken& token) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return 0;
  const std::string endpoint = "@" + EndpointNameOf(stack.service.pid());
  impostor->process = ChildProcess::Spawn(
      "TokenImpostor",
      {other_user ? std::to_string(kOtherUid) : "-", where, stack.socket, Hex(token), endpoint},
      {report[1]});
  close(report[1]);
  impostor->report = report[0];
  char state = 0;
  if (read(impostor->report, &state, 1) != 1 || state != 'r') return 0;
  if (read(impostor->report, &state, 1) != 1) return 0;
  return state;
}

// The victim's token is presented at the registry first: the impostor's hello is refused, the
// victim still registers its name and finds names, and its name is listed under its own pid.
void TokenPresentedAtTheRegistry(bool other_user) {
  Stack stack;
  ASSERT_TRUE(StartStack(&stack, other_user));
  const Baseline base = Settle(stack);
  Victim victim;
  StartVictim(&victim, "register", "trust.token/victim");
  binder_host::ProcessToken token;
  ASSERT_TRUE(TokenOfEndpoint(EndpointNameOf(victim.process.pid()), &token));
  Impostor impostor;
  EXPECT_EQ(Impersonate(&impostor, other_user, "registry", stack, token), 'n')
      << "a hello under the victim's token was answered";
  EXPECT_EQ(VictimGoes(&victim), 'y') << "the victim's registration and lookup";
  ProgramResult listed =
      RunProgram({kBinderctl, "--socket", stack.socket, "--timeout", "3", "--json", "list"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.out.find("\"pid\":" + std::to_string(victim.process.pid()) + ","),
            std::string::npos)
      << listed.out;
  ExpectHonestClientsAnswered(stack);
  ExpectVictimsHeld(stack, base);
}

// The victim's token is presented at the service first (after a lookup in a registry session
// under it, or, refused there, under the impostor's own token, a hello at the service's endpoint
// under the victim's): the hello is refused, and all the victim's calls are answered.
void TokenPresentedAtAService(bool other_user) {
  Stack stack;
  ASSERT_TRUE(StartStack(&stack, other_user));
  const Baseline base = Settle(stack);
  ASSERT_NE(EndpointNameOf(stack.service.pid()), "");
  Victim victim;
  StartVictim(&victim, "call", kInstance);
  binder_host::ProcessToken token;
  ASSERT_TRUE(TokenOfEndpoint(EndpointNameOf(victim.process.pid()), &token));
  Impostor impostor;
  EXPECT_EQ(Impersonate(&impostor, other_user, "service", stack, token), 'n')
      << "a hello under the victim's token was answered";
  EXPECT_EQ(VictimGoes(&victim), 'y') << "the victim's three calls to the service";
  ExpectHonestClientsAnswered(stack);
  ExpectVictimsHeld(stack, base);
}

// A fork of the victim (which has its token in its copy of the victim's memory, and even its
// listening endpoint) presents it at the registry before the victim used it: refused, since the
// process listening there is the victim; the victim registers and finds its name as before.
TEST(TrustToken, AVictimsTokenPresentedByItsForkGetsNothingAndCostsItNothing) {
  Stack stack;
  ASSERT_TRUE(StartStack(&stack, /*other_user=*/false));
  const Baseline base = Settle(stack);
  Victim victim;
  StartVictim(&victim, "fork-then-register", "trust.token/forked");
  EXPECT_EQ(VictimGoes(&victim), 'y') << "its fork was answered, or its own registration failed";
  ExpectHonestClientsAnswered(stack);
  ExpectVictimsHeld(stack, base);
}

TEST(TrustToken, AVictimsTokenPresentedAtTheRegistryGetsNothingAndCostsItNothing) {
  TokenPresentedAtTheRegistry(/*other_user=*/false);
}

TEST(TrustToken, AVictimsTokenPresentedAtAServiceGetsNothingAndCostsItNothing) {
  TokenPresentedAtAService(/*other_user=*/false);
}

TEST(TrustToken, AVictimsTokenPresentedByAnotherUserAtTheRegistryGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the impostor under another uid";
  TokenPresentedAtTheRegistry(/*other_user=*/true);
}

TEST(TrustToken, AVictimsTokenPresentedByAnotherUserAtAServiceGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the impostor under another uid";
  TokenPresentedAtAService(/*other_user=*/true);
}

}  // namespace
}  // namespace reference_test

// argv[1] what to do once told (fd 4): "register" NAME (register an object under NAME, then
// look it up), "fork-then-register" NAME (first a fork of ours presents our token by hand in a
// registry session, which must not be answered; then as "register"), or "call" NAME (look the
// service up and ping it three times). fd 3: 'e' once the endpoint exists, then 'y' when all
// of it worked, 'n' when not.
TEST_CHILD(TokenVictim) {
  if (argc < 3) return 2;
  const std::string how = argv[1];
  const std::string name = argv[2];
  ABinderProcess_startThreadPool();  // the binder state, its endpoint and token, exist now
  if (write(3, "e", 1) != 1) return 1;
  char go = 0;
  if (read(4, &go, 1) != 1) return 1;
  bool ok = false;
  bool fork_refused = true;
  if (how == "fork-then-register") {
    binder_host::ProcessToken mine;
    if (!reference_test::TokenOfEndpoint(reference_test::EndpointNameOf(getpid()), &mine)) return 1;
    const char* socket = getenv("BINDER_SERVICE_MANAGER");
    if (socket == nullptr) return 2;
    const pid_t fork_pid = fork();
    if (fork_pid == 0) {
      // Only raw socket calls here: the runtime's threads are not in this copy.
      std::vector<int> keep;
      const int registry = reference_test::Connect(socket);
      const bool answered = registry >= 0 && reference_test::SayHello(registry, mine, &keep) &&
                            reference_test::Answered(registry);
      _exit(answered ? 1 : 0);
    }
    int status = 0;
    fork_refused = fork_pid > 0 && waitpid(fork_pid, &status, 0) == fork_pid && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0;
  }
  if (how == "register" || how == "fork-then-register") {
    static AIBinder_Class* clazz = AIBinder_Class_define(
        "trust.IToken", [](void*) -> void* { return nullptr; }, [](void*) {},
        [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
          return STATUS_OK;
        });
    AIBinder* object = AIBinder_new(clazz, nullptr);
    ok = AServiceManager_addService(object, name.c_str()) == EX_NONE;
    ndk::SpAIBinder found(AServiceManager_checkService(name.c_str()));
    ok = ok && found.get() != nullptr;
  } else if (how == "call") {
    ndk::SpAIBinder service(AServiceManager_checkService(name.c_str()));
    int answered = 0;
    for (int i = 0; service.get() != nullptr && i < 3; ++i) {
      answered += AIBinder_ping(service.get()) == STATUS_OK ? 1 : 0;
    }
    ok = answered == 3;
  }
  if (write(3, ok && fork_refused ? "y" : "n", 1) != 1) return 1;
  pause();
  return 0;
}

// argv: UID ("-": ours) WHERE SOCKET TOKEN ENDPOINT. As UID, presents TOKEN (hex) in a registry
// session at SOCKET; with WHERE "service", it then looks the service up (in that session, or,
// refused there, in a session under a token of its own) and says a hello under TOKEN at the
// service's ENDPOINT. fd 3: 'r' once done, then 'a' if any hello under TOKEN was answered, 'n'
// if none, 'x' if it never got as far as the service; it holds everything until killed.
TEST_CHILD(TokenImpostor) {
  namespace rt = reference_test;
  if (argc < 6) return 2;
  const std::string uid = argv[1];
  const std::string where = argv[2];
  const std::string socket = argv[3];
  const std::string endpoint = argv[5];
  binder_host::ProcessToken token;
  if (!rt::TokenOfEndpoint(std::string("binder-host/") + argv[4], &token)) return 2;
  if (uid != "-") {
    const uid_t other = static_cast<uid_t>(atoi(uid.c_str()));
    if (setgroups(0, nullptr) != 0 || setgid(other) != 0 || setuid(other) != 0) return 4;
  }
  std::vector<int> keep;
  bool answered = false;
  bool said_at_service = false;
  // A registry session under `as`: its socket, or -1 when it was not answered.
  auto registry_session = [&](const binder_host::ProcessToken& as) {
    int registry = rt::Connect(socket);
    if (registry < 0) return -1;
    keep.push_back(registry);
    return rt::SayHello(registry, as, &keep) && rt::Answered(registry) ? registry : -1;
  };
  int registry = registry_session(token);
  answered = registry >= 0;
  if (where == "service") {
    if (registry < 0) {
      const binder_host::ProcessToken own = {0x1a7057e5, static_cast<uint64_t>(getpid())};
      registry = registry_session(own);
    }
    int call = registry >= 0 ? rt::AnnounceSocketCall(registry) : -1;
    if (call >= 0) {
      keep.push_back(call);
      if (rt::LookUp(call, rt::kInstance)) {
        int service = rt::Connect(endpoint);
        if (service >= 0) {
          keep.push_back(service);
          said_at_service = rt::SayHello(service, token, &keep);
          answered = (said_at_service && rt::Answered(service, 1000)) || answered;
        }
      }
    }
  }
  if (write(3, "r", 1) != 1) return 1;
  const char* verdict = answered ? "a" : where == "service" && !said_at_service ? "x" : "n";
  if (write(3, verdict, 1) != 1) return 1;
  pause();
  return 0;
}
