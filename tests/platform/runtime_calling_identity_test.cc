// A callback sees the kernel-checked identity of the process that sent it, on every message,
// the first message of a peer met moments ago included, whatever the state of the pool.
//
// Three real processes: the test (A) calls a prober (B); B looks a callee (C) up in a registry
// and calls it with a callback object of its own; while B waits, C calls the callback, which
// records AIBinder_getCallingPid(). B answers A with what its callback saw.
#include <android/binder_manager.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "support/registry_process.h"

namespace runtime_test {
namespace {

using testing_support::ChildProcess;

constexpr char kProbeDescriptor[] = "test.runtime.IIdentityProbe";
// string name -> int32 status of the call to the callee, int32 pid the callback saw
constexpr transaction_code_t kProbe = FIRST_CALL_TRANSACTION;

// The callback: answers kEcho as the echo object does (the callee's kCallBack reads that
// reply) and records who called it in the pid its creator gave it.
binder_status_t CallbackTransact(AIBinder* self, transaction_code_t code, const AParcel* in,
                                 AParcel* out) {
  if (code != kEcho) return STATUS_UNKNOWN_TRANSACTION;
  int32_t n = 0;
  std::string s;
  binder_status_t st = AParcel_readInt32(in, &n);
  if (st == STATUS_OK && !ReadString(in, &s)) st = STATUS_BAD_VALUE;
  if (st != STATUS_OK) return st;
  *static_cast<pid_t*>(AIBinder_getUserData(self)) = AIBinder_getCallingPid();
  AParcel_writeInt32(out, n + 1);
  AParcel_writeString(out, s.data(), static_cast<int32_t>(s.size()));
  AParcel_writeInt32(out, AIBinder_getCallingPid());
  return AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingUid()));
}

AIBinder_Class* CallbackClass() {
  static AIBinder_Class* clazz = AIBinder_Class_define(
      kEchoDescriptor, [](void* args) { return args; }, [](void*) {}, CallbackTransact);
  return clazz;
}

binder_status_t Probe(const AParcel* in, AParcel* out) {
  std::string name;
  if (!ReadString(in, &name)) return STATUS_BAD_VALUE;
  AIBinder* callee = AServiceManager_waitForService(name.c_str());
  if (callee == nullptr) return STATUS_NAME_NOT_FOUND;
  pid_t seen = 0;
  AIBinder* callback = AIBinder_new(CallbackClass(), &seen);
  binder_status_t st = AIBinder_associateClass(callee, EchoClass()) ? STATUS_OK : STATUS_BAD_TYPE;
  AParcel* request = nullptr;
  if (st == STATUS_OK) st = AIBinder_prepareTransaction(callee, &request);
  if (st == STATUS_OK) st = AParcel_writeStrongBinder(request, callback);
  if (st == STATUS_OK) st = AParcel_writeInt32(request, 1);
  AParcel* reply = nullptr;
  if (st == STATUS_OK) st = AIBinder_transact(callee, kCallBack, &request, &reply, 0);
  AParcel_delete(request);
  AParcel_delete(reply);
  AIBinder_decStrong(callback);
  AIBinder_decStrong(callee);
  AParcel_writeInt32(out, st);
  return AParcel_writeInt32(out, seen);
}

AIBinder_Class* ProbeClass() {
  static AIBinder_Class* clazz = AIBinder_Class_define(
      kProbeDescriptor, [](void* args) { return args; }, [](void*) {},
      [](AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
        return code == kProbe ? Probe(in, out) : STATUS_UNKNOWN_TRANSACTION;
      });
  return clazz;
}

// A prober in a child process, connected to the test on a socketpair.
struct Prober {
  ChildProcess process;
  AIBinder* binder = nullptr;
  ~Prober() { AIBinder_decStrong(binder); }
};

// max_threads 0 leaves the default pool.
std::unique_ptr<Prober> StartProber(int max_threads) {
  auto prober = std::make_unique<Prober>();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return prober;
  prober->process = ChildProcess::Spawn("IdentityProber", {std::to_string(max_threads)}, {fds[1]});
  close(fds[1]);
  if (ABinderHost_connectSocket(fds[0], 10000, &prober->binder) != STATUS_OK) {
    prober->binder = nullptr;
  }
  return prober;
}

struct ProbeResult {
  binder_status_t transport = STATUS_UNKNOWN_ERROR;  // of the test's call to the prober
  int32_t call = STATUS_UNKNOWN_ERROR;               // of the prober's call to the callee
  int32_t seen = 0;
};

ProbeResult RunProbe(AIBinder* prober, const std::string& name) {
  ProbeResult result;
  AParcel* in = nullptr;
  result.transport = AIBinder_prepareTransaction(prober, &in);
  if (result.transport != STATUS_OK) return result;
  AParcel_writeString(in, name.data(), static_cast<int32_t>(name.size()));
  AParcel* out = nullptr;
  result.transport = AIBinder_transact(prober, kProbe, &in, &out, 0);
  if (result.transport == STATUS_OK) {
    AParcel_readInt32(out, &result.call);
    AParcel_readInt32(out, &result.seen);
  }
  AParcel_delete(out);
  return result;
}

class CallingIdentity : public ::testing::Test {
 protected:
  // Every process started from here on uses the registry: RegistryProcess points
  // $BINDER_SERVICE_MANAGER at it.
  void SetUp() override { ASSERT_TRUE(registry_.ok()); }

  // A callee that registers itself under `name`; the prober waits for the name. (The test
  // itself stays off the registry: its registry client would outlive this test's registry.)
  ChildProcess StartCallee(const std::string& name) {
    return ChildProcess::Spawn("RegisteredEcho", {name});
  }

  testing_support::RegistryProcess registry_;
};

// The shape in which the identity used to be missing every time: the prober's only pool
// thread serves the test's call, so nobody reads the callee's greeting before its callback.
TEST_F(CallingIdentity, ACallbackFromAPeerMetMomentsAgoSeesItsPidWithAPoolOfOne) {
  ChildProcess callee = StartCallee("test.identity/one");
  std::unique_ptr<Prober> prober = StartProber(/*max_threads=*/1);
  ASSERT_NE(prober->binder, nullptr);
  AIBinder_associateClass(prober->binder, ProbeClass());
  ProbeResult result = RunProbe(prober->binder, "test.identity/one");
  ASSERT_EQ(result.transport, STATUS_OK);
  ASSERT_EQ(result.call, STATUS_OK);
  EXPECT_EQ(result.seen, callee.pid());
  // And on the calls after it, on the session now established.
  result = RunProbe(prober->binder, "test.identity/one");
  ASSERT_EQ(result.call, STATUS_OK);
  EXPECT_EQ(result.seen, callee.pid());
}

// The default pool, many first meetings at once, several rounds each with a fresh prober.
TEST_F(CallingIdentity, EveryCallbackSeesItsSenderWithTheDefaultPoolUnderLoad) {
  constexpr int kCallees = 6;
  constexpr int kRounds = 3;
  constexpr int kCallsPerThread = 5;
  std::vector<ChildProcess> callees;
  std::vector<std::string> names;
  for (int i = 0; i < kCallees; ++i) {
    names.push_back("test.identity/load" + std::to_string(i));
    callees.push_back(StartCallee(names.back()));
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::unique_ptr<Prober> prober = StartProber(/*max_threads=*/0);
    ASSERT_NE(prober->binder, nullptr);
    AIBinder_associateClass(prober->binder, ProbeClass());
    std::vector<std::vector<ProbeResult>> results(kCallees);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallees; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < kCallsPerThread; ++k) {
          results[i].push_back(RunProbe(prober->binder, names[i]));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kCallees; ++i) {
      for (const ProbeResult& result : results[i]) {
        ASSERT_EQ(result.transport, STATUS_OK);
        ASSERT_EQ(result.call, STATUS_OK);
        EXPECT_EQ(result.seen, callees[i].pid()) << names[i];
      }
    }
  }
}

}  // namespace
}  // namespace runtime_test

// The prober: its probe object as the context object; its main thread stays out of the pool.
TEST_CHILD(IdentityProber) {
  AIBinder* probe = AIBinder_new(runtime_test::ProbeClass(), nullptr);
  ABinderHost_setContextObject(probe);
  AIBinder_decStrong(probe);
  int max_threads = argc > 1 ? atoi(argv[1]) : 0;
  if (max_threads > 0)
    ABinderProcess_setThreadPoolMaxThreadCount(static_cast<uint32_t>(max_threads));
  ABinderProcess_startThreadPool();
  AIBinder* parent = nullptr;
  if (ABinderHost_connectSocket(3, 10000, &parent) != STATUS_OK) return 1;
  pause();
  return 0;
}
