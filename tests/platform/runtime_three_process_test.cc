// The caller's identity inside a callback that nests across three processes: A calls B, B
// calls C, C calls back into B. Inside that callback B must see C, the innermost caller, not
// A, who called B first on the same thread.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "runtime_fixture.h"

namespace runtime_test {
namespace {

constexpr char kRelayDescriptor[] = "test.runtime.IRelay";

enum RelayCode : transaction_code_t {
  kWhoCalls = FIRST_CALL_TRANSACTION,  // -> int32 calling pid
  kKeep,                               // binder -> nothing: the relay keeps it (one at a time)
  kAskKept,                            // -> int32 the calling pid the kept object saw in kWhoCalls
  kCallMeBack,                         // binder cb -> int32 the calling pid cb saw in kWhoCalls
  // -> int32 the calling pid seen here, int32 the one a new object of ours saw when the kept
  // object called it back (kCallMeBack), int32 that status
  kNested,
};

AIBinder_Class* RelayClass();

AIBinder* g_kept = nullptr;  // set once per test before the calls that use it

binder_status_t Call(AIBinder* binder, transaction_code_t code, AIBinder* argument,
                     int32_t* answer) {
  if (!AIBinder_associateClass(binder, RelayClass())) return STATUS_BAD_TYPE;
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(binder, &in);
  if (st != STATUS_OK) return st;
  if (argument != nullptr) AParcel_writeStrongBinder(in, argument);
  AParcel* out = nullptr;
  st = AIBinder_transact(binder, code, &in, &out, FLAG_PRIVATE_VENDOR);
  if (st == STATUS_OK && answer != nullptr) st = AParcel_readInt32(out, answer);
  AParcel_delete(out);
  return st;
}

binder_status_t OnRelay(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
  switch (code) {
    case kWhoCalls:
      return AParcel_writeInt32(out, AIBinder_getCallingPid());
    case kKeep:
      AIBinder_decStrong(g_kept);
      g_kept = nullptr;
      return AParcel_readStrongBinder(in, &g_kept);
    case kAskKept: {
      int32_t seen = -1;
      binder_status_t st =
          g_kept != nullptr ? Call(g_kept, kWhoCalls, nullptr, &seen) : STATUS_UNEXPECTED_NULL;
      return st != STATUS_OK ? st : AParcel_writeInt32(out, seen);
    }
    case kCallMeBack: {
      AIBinder* cb = nullptr;
      binder_status_t st = AParcel_readStrongBinder(in, &cb);
      if (st != STATUS_OK || cb == nullptr) return st != STATUS_OK ? st : STATUS_UNEXPECTED_NULL;
      int32_t seen = -1;
      st = Call(cb, kWhoCalls, nullptr, &seen);
      AIBinder_decStrong(cb);
      return st != STATUS_OK ? st : AParcel_writeInt32(out, seen);
    }
    case kNested: {
      const int32_t outer = AIBinder_getCallingPid();
      AIBinder* mine = AIBinder_new(RelayClass(), nullptr);
      int32_t inner = -1;
      binder_status_t st =
          g_kept != nullptr ? Call(g_kept, kCallMeBack, mine, &inner) : STATUS_UNEXPECTED_NULL;
      AIBinder_decStrong(mine);
      AParcel_writeInt32(out, outer);
      AParcel_writeInt32(out, inner);
      return AParcel_writeInt32(out, st);
    }
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

AIBinder_Class* RelayClass() {
  static AIBinder_Class* clazz = AIBinder_Class_define(
      kRelayDescriptor, [](void* args) { return args; }, [](void*) {}, OnRelay);
  return clazz;
}

// A relay in a child process, reached over a socketpair.
class RelayChild {
 public:
  explicit RelayChild(int max_threads) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
    child_ = testing_support::ChildProcess::Spawn("Relay", {std::to_string(max_threads)}, {fds[1]});
    close(fds[1]);
    if (ABinderHost_connectSocket(fds[0], 10000, &binder_) != STATUS_OK) binder_ = nullptr;
  }
  ~RelayChild() { AIBinder_decStrong(binder_); }
  AIBinder* binder() const { return binder_; }
  pid_t pid() const { return child_.pid(); }

 private:
  testing_support::ChildProcess child_;
  AIBinder* binder_ = nullptr;
};

struct Pool {
  const char* name;
  int max_threads;  // of B and C; 0: the default
};

TEST(RuntimeThreeProcesses, ACallbackFromAThirdProcessSeesThatProcessAsItsCaller) {
  for (const Pool& pool : {Pool{"default pool", 0}, Pool{"pool of one", 1}}) {
    SCOPED_TRACE(pool.name);
    RelayChild b(pool.max_threads);
    RelayChild c(pool.max_threads);
    ASSERT_NE(b.binder(), nullptr);
    ASSERT_NE(c.binder(), nullptr);
    // B gets C's object through us, and the two exchange a call both ways first, so that each
    // has met the other before the calls nest.
    ASSERT_EQ(Call(b.binder(), kKeep, c.binder(), nullptr), STATUS_OK);
    int32_t seen = -1;
    ASSERT_EQ(Call(b.binder(), kAskKept, nullptr, &seen), STATUS_OK);
    EXPECT_EQ(seen, b.pid());  // C saw B
    ASSERT_EQ(Call(c.binder(), kKeep, b.binder(), nullptr), STATUS_OK);
    ASSERT_EQ(Call(c.binder(), kAskKept, nullptr, &seen), STATUS_OK);
    EXPECT_EQ(seen, c.pid());  // B saw C

    for (int round = 0; round < 3; ++round) {
      AParcel* in = nullptr;
      ASSERT_EQ(AIBinder_prepareTransaction(b.binder(), &in), STATUS_OK);
      AParcel* out = nullptr;
      ASSERT_EQ(AIBinder_transact(b.binder(), kNested, &in, &out, FLAG_PRIVATE_VENDOR), STATUS_OK);
      int32_t outer = -1;
      int32_t inner = -1;
      int32_t status = -1;
      EXPECT_EQ(AParcel_readInt32(out, &outer), STATUS_OK);
      EXPECT_EQ(AParcel_readInt32(out, &inner), STATUS_OK);
      EXPECT_EQ(AParcel_readInt32(out, &status), STATUS_OK);
      AParcel_delete(out);
      EXPECT_EQ(status, STATUS_OK);
      EXPECT_EQ(outer, getpid());  // B's outer frame: we called it
      EXPECT_EQ(inner, c.pid());   // B's innermost frame: C called it back
    }
  }
}

}  // namespace
}  // namespace runtime_test

// The child: serve a relay as the context object on fd 3 until killed.
TEST_CHILD(Relay) {
  const int max_threads = argc > 1 ? atoi(argv[1]) : 0;
  if (max_threads > 0) ABinderProcess_setThreadPoolMaxThreadCount(max_threads);
  AIBinder* relay = AIBinder_new(runtime_test::RelayClass(), nullptr);
  ABinderHost_setContextObject(relay);
  AIBinder_decStrong(relay);
  ABinderProcess_startThreadPool();
  AIBinder* parent = nullptr;
  if (ABinderHost_connectSocket(3, 10000, &parent) != STATUS_OK) return 1;
  pause();
  return 0;
}
