// A token proves nothing by itself: every process's token is the name of its endpoint, which
// every user reads in /proc/net/unix. A process presenting a victim's token, before the victim
// ever used it, must get nothing under it and cost the victim nothing, at the registry and at
// a service. The runtime does not hold this yet (the first to present a token keeps it), so
// the cases are disabled until the hand-over binds a token to its owner's endpoint.
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reference/programs.h"
#include "reference/raw_wire.h"
#include "support/child_process.h"

namespace reference_test {
namespace {

using testing_support::ChildProcess;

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
  std::string socket;
  Background registry;
  Background service;
};

bool StartStack(Stack* stack) {
  stack->socket = PrivateDir() + "/sm/servicemanager";
  setenv("BINDER_SERVICE_MANAGER", stack->socket.c_str(), 1);
  stack->registry = Background::Start({kServiceManager, "--socket", stack->socket});
  stack->service = Background::Start({kService, "--socket", stack->socket});
  return WaitUntil(
      [&] {
        ProgramResult listed =
            RunProgram({kBinderctl, "--socket", stack->socket, "--timeout", "3", "list"});
        return listed.exit_code == 0 && listed.out.find(kInstance) != std::string::npos;
      },
      std::chrono::seconds(20));
}

// Presents `token` at the registry in a session of our own, held while `keep` is.
bool PresentAtRegistry(const std::string& socket, const binder_host::ProcessToken& token,
                       std::vector<int>* keep) {
  int registry = Connect(socket);
  if (registry < 0) return false;
  keep->push_back(registry);
  return SayHello(registry, token, keep) && Answered(registry);
}

// The victim's token was presented at the registry first: the victim still registers its name,
// finds names, and its name is listed under its own pid.
// Must hold: a registry session under a token is only ever the token's owner's (an impostor's
// hello is refused, or does not keep the owner from its own session).
TEST(TrustToken, AVictimsTokenPresentedAtTheRegistryGetsNothingAndCostsItNothing) {
  Stack stack;
  ASSERT_TRUE(StartStack(&stack));
  Victim victim;
  StartVictim(&victim, "register", "trust.token/victim");
  binder_host::ProcessToken token;
  ASSERT_TRUE(TokenOfEndpoint(EndpointNameOf(victim.process.pid()), &token));
  std::vector<int> keep;
  PresentAtRegistry(stack.socket, token, &keep);  // taken or refused: either is fine here
  EXPECT_EQ(VictimGoes(&victim), 'y') << "the victim's registration and lookup";
  ProgramResult listed =
      RunProgram({kBinderctl, "--socket", stack.socket, "--timeout", "3", "--json", "list"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.out.find("\"pid\":" + std::to_string(victim.process.pid()) + ","),
            std::string::npos)
      << listed.out;
  for (int fd : keep) close(fd);
}

// The victim's token was presented at the service first (a lookup in a registry session under
// it, then a hello at the service's endpoint): all the victim's calls are answered.
// Must hold: a service session under a token is only ever the token's owner's, so an impostor
// cannot keep the owner from its own session with the service.
TEST(TrustToken, AVictimsTokenPresentedAtAServiceGetsNothingAndCostsItNothing) {
  Stack stack;
  ASSERT_TRUE(StartStack(&stack));
  const std::string endpoint = "@" + EndpointNameOf(stack.service.pid());
  ASSERT_NE(endpoint, "@");
  Victim victim;
  StartVictim(&victim, "call", kInstance);
  binder_host::ProcessToken token;
  ASSERT_TRUE(TokenOfEndpoint(EndpointNameOf(victim.process.pid()), &token));
  std::vector<int> keep;
  if (PresentAtRegistry(stack.socket, token, &keep)) {
    int call = AnnounceSocketCall(keep.front());
    if (call >= 0) {
      keep.push_back(call);
      if (LookUp(call, kInstance)) {
        int service = Connect(endpoint);
        if (service >= 0) {
          keep.push_back(service);
          SayHello(service, token, &keep);
          Answered(service, 1000);
        }
      }
    }
  }
  EXPECT_EQ(VictimGoes(&victim), 'y') << "the victim's three calls to the service";
  EXPECT_TRUE(stack.service.Alive());
  for (int fd : keep) close(fd);
}

}  // namespace
}  // namespace reference_test

// argv[1] what to do once told (fd 4): "register" NAME (register an object under NAME, then
// look it up), or "call" NAME (look the service up and ping it three times). fd 3: 'e' once
// the endpoint exists, then 'y' when all of it worked, 'n' when not.
TEST_CHILD(TokenVictim) {
  if (argc < 3) return 2;
  const std::string how = argv[1];
  const std::string name = argv[2];
  ABinderProcess_startThreadPool();  // the binder state, its endpoint and token, exist now
  if (write(3, "e", 1) != 1) return 1;
  char go = 0;
  if (read(4, &go, 1) != 1) return 1;
  bool ok = false;
  if (how == "register") {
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
  if (write(3, ok ? "y" : "n", 1) != 1) return 1;
  pause();
  return 0;
}
