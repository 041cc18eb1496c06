// The registry's record of who registered a name when the name is registered again, and its
// waiters: a registration wakes every waiter it parked, and a client's count of parked waits
// comes back down after each one, however many it makes in sequence.
//
// The waits are made by hand, one call each, without the client library's retries: the one
// call's answer shows whether the registration woke it.
#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "registry_calls.h"
#include "runtime_fixture.h"
#include "support/registry_process.h"

namespace runtime_test {
namespace {

using testing_support::ChildProcess;
using testing_support::RegistryProcess;

constexpr int kWaitersPerClient = 8;       // the registry parks this many waits of one client
constexpr int32_t kLongestSliceMs = 1000;  // and holds each for at most this long
class RegistryWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry_process_.ok());
    registry_ = registry_process_.ConnectDirectly();
    ASSERT_NE(registry_, nullptr);
    ASSERT_TRUE(AIBinder_associateClass(registry_, RegistryClass()));
  }
  void TearDown() override { AIBinder_decStrong(registry_); }

  // Parks as many waits for `name` as the registry allows us, then registers the name: each
  // of them, asked only once for its longest slice, must come back with the object. A probe
  // (a wait of 1 ms) is refused only while every one of them is parked; a waiter that a probe
  // crowded out asks again.
  void ParkAllThenRegister(const std::string& name) {
    AIBinder* object = NewEcho();
    std::vector<RegistryAnswer> answers(kWaitersPerClient);
    std::vector<std::thread> waiters;
    for (RegistryAnswer& answer : answers) {
      waiters.emplace_back([this, &name, out = &answer] {
        do {
          AIBinder_decStrong(out->binder);
          *out = AskRegistry(registry_, kRegistryWait, name, nullptr, kLongestSliceMs);
        } while (out->status == STATUS_OK && out->exception == EX_ILLEGAL_STATE);
      });
    }
    EXPECT_TRUE(WaitFor([&] {
      RegistryAnswer probe = AskRegistry(registry_, kRegistryWait, name, nullptr, 1);
      AIBinder_decStrong(probe.binder);
      return probe.status == STATUS_OK && probe.exception == EX_ILLEGAL_STATE;
    })) << "the waits were never all parked";
    RegistryAnswer added = AskRegistry(registry_, kRegistryAdd, name, object, 0);
    EXPECT_EQ(added.status, STATUS_OK);
    EXPECT_EQ(added.exception, EX_NONE);
    for (auto& waiter : waiters) waiter.join();
    for (const RegistryAnswer& answer : answers) {
      EXPECT_EQ(answer.status, STATUS_OK);
      EXPECT_EQ(answer.exception, EX_NONE);
      EXPECT_EQ(answer.binder, object) << "a parked wait was not woken by the registration";
      AIBinder_decStrong(answer.binder);
    }
    AIBinder_decStrong(object);
  }

  RegistryProcess registry_process_;
  AIBinder* registry_ = nullptr;
};

TEST_F(RegistryWaits, ARegistrationWakesEveryParkedWaiterWithinItsOneSlice) {
  ParkAllThenRegister("test.IEcho/woken");
}

TEST_F(RegistryWaits, AClientMayParkMoreWaitsInSequenceThanItsCap) {
  // Each wait parks for its millisecond and comes back empty, never refused.
  for (int i = 0; i < 2 * kWaitersPerClient + 1; ++i) {
    SCOPED_TRACE("wait " + std::to_string(i));
    RegistryAnswer answer = AskRegistry(registry_, kRegistryWait, "test.IEcho/absent", nullptr, 1);
    EXPECT_EQ(answer.status, STATUS_OK);
    EXPECT_EQ(answer.exception, EX_NONE);
    EXPECT_EQ(answer.binder, nullptr);
  }
  // And a full set parked and woken, again and again.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ParkAllThenRegister("test.IEcho/round" + std::to_string(round));
  }
}

// Who the registry lists for a name: exactly the name, the process that registered what it
// serves, and that process's uid.
struct Listed {
  int count = 0;
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
};

Listed ListedAs(const char* name) {
  struct Visit {
    const char* name;
    Listed listed;
  } visit{name, {}};
  EXPECT_EQ(ABinderHost_listServices(
                [](void* cookie, const char* instance, pid_t pid, uid_t uid) {
                  auto* v = static_cast<Visit*>(cookie);
                  if (std::string(instance) != v->name) return;
                  ++v->listed.count;
                  v->listed.pid = pid;
                  v->listed.uid = uid;
                },
                &visit),
            STATUS_OK);
  return visit.listed;
}

TEST(RegistryReplace, RegisteringANameAgainServesTheNewObjectAndReleasesTheOld) {
  RegistryProcess registry;
  ASSERT_TRUE(registry.ok());
  constexpr char kName[] = "test.IEcho/again";
  const int destroyed_before = DestroyedEchoCount();
  AIBinder* first = NewEcho();
  AIBinder* second = NewEcho();
  ASSERT_EQ(AServiceManager_addService(first, kName), EX_NONE);
  ASSERT_EQ(AServiceManager_addService(second, kName), EX_NONE);
  AIBinder* served = AServiceManager_checkService(kName);
  EXPECT_EQ(served, second);  // our own object comes home
  AIBinder_decStrong(served);
  const Listed listed = ListedAs(kName);
  EXPECT_EQ(listed.count, 1);
  EXPECT_EQ(listed.pid, getpid());
  EXPECT_EQ(listed.uid, getuid());
  // The registry gave its reference to the first object back: ours was the last one.
  AIBinder_decStrong(first);
  EXPECT_TRUE(WaitFor([&] { return DestroyedEchoCount() == destroyed_before + 1; }));
  AIBinder_decStrong(second);
}

// Another process registers a name we hold. Whether the registry lets it take the name or
// keeps ours, what it lists must be the owner of what it serves, never a mix of the two.
TEST(RegistryReplace, TheListedOwnerIsAlwaysTheOwnerOfTheServedObject) {
  RegistryProcess registry;
  ASSERT_TRUE(registry.ok());
  constexpr char kName[] = "test.IEcho/contested";
  AIBinder* ours = NewEcho();
  ASSERT_EQ(AServiceManager_addService(ours, kName), EX_NONE);
  int result[2];
  ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
  ChildProcess other = ChildProcess::Spawn("RegisterAndStay", {kName}, {result[1]});
  close(result[1]);
  char answered = 0;
  ASSERT_EQ(read(result[0], &answered, 1), 1);  // the other's registration has been answered
  close(result[0]);

  AIBinder* served = AServiceManager_checkService(kName);
  ASSERT_NE(served, nullptr);
  const Listed listed = ListedAs(kName);
  EXPECT_EQ(listed.count, 1);
  EXPECT_EQ(listed.uid, getuid());
  if (served == ours) {
    EXPECT_EQ(listed.pid, getpid());
  } else {
    int32_t n = 0;
    std::string s;
    EXPECT_EQ(CallEcho(served, 1, "theirs", &n, &s), STATUS_OK);  // the other's object
    EXPECT_EQ(listed.pid, other.pid());
  }
  AIBinder_decStrong(served);
  AIBinder_decStrong(ours);
}

}  // namespace
}  // namespace runtime_test

// Registers an echo object of its own as argv[1], writes one byte on fd 3 once answered, and
// stays (its names go when it dies).
TEST_CHILD(RegisterAndStay) {
  if (argc < 2) return 2;
  ABinderProcess_startThreadPool();
  AIBinder* echo = runtime_test::NewEcho();
  AServiceManager_addService(echo, argv[1]);
  const char byte = 'a';
  if (write(3, &byte, 1) != 1) return 1;
  pause();
  return 0;
}
