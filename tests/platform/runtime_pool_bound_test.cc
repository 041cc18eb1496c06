// The thread pool's upper bound, shown with rendezvous and never with a clock: a pool capped at
// N never runs more than N threads however many calls queue up, and while N connections to it
// are open a new client is still served.
//
// The service here is a gate: each call reports its entry on a pipe and leaves only when the
// test writes a byte for it on another, so the test knows exactly how many calls are inside.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"

namespace runtime_test {
namespace {

constexpr char kGateDescriptor[] = "test.runtime.IGate";
// In the gate's process: where calls report their entry, where they wait to leave.
constexpr int kEnteredFd = 4;
constexpr int kLeaveFd = 5;

enum GateCode : transaction_code_t {
  kPass = FIRST_CALL_TRANSACTION,  // reports its entry, then waits for its byte to leave
  kReport,  // -> int32 most calls inside at once, int32 most threads seen, int32 idle threads
  kAdopt,   // fd -> nothing: starts a session on it (the peer runs ABinderHost_connectSocket)
  kPid,     // -> int32 the gate's pid
};

std::mutex g_mu;
int g_inside = 0;
int g_most_inside = 0;
int g_most_threads = 0;
int g_idle_threads = 0;  // threads of the gate's process before any call arrived

binder_status_t OnGate(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
  switch (code) {
    case kPass: {
      {
        std::lock_guard<std::mutex> lock(g_mu);
        g_most_inside = std::max(g_most_inside, ++g_inside);
        g_most_threads = std::max(g_most_threads, testing_support::CountThreads());
      }
      char byte = 'e';
      if (write(kEnteredFd, &byte, 1) != 1 || read(kLeaveFd, &byte, 1) != 1) {
        return STATUS_UNKNOWN_ERROR;
      }
      std::lock_guard<std::mutex> lock(g_mu);
      --g_inside;
      return STATUS_OK;
    }
    case kReport: {
      std::lock_guard<std::mutex> lock(g_mu);
      g_most_threads = std::max(g_most_threads, testing_support::CountThreads());
      AParcel_writeInt32(out, g_most_inside);
      AParcel_writeInt32(out, g_most_threads);
      return AParcel_writeInt32(out, g_idle_threads);
    }
    case kAdopt: {
      int fd = -1;
      binder_status_t st = AParcel_readParcelFileDescriptor(in, &fd);
      if (st != STATUS_OK) return st;
      AIBinder* peer = nullptr;
      st = ABinderHost_connectSocket(fd, 10000, &peer);
      AIBinder_decStrong(peer);
      return st;
    }
    case kPid:
      return AParcel_writeInt32(out, getpid());
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

AIBinder_Class* GateClass() {
  static AIBinder_Class* clazz = AIBinder_Class_define(
      kGateDescriptor, [](void* args) { return args; }, [](void*) {}, OnGate);
  return clazz;
}

binder_status_t CallGate(AIBinder* gate, transaction_code_t code, AParcel** reply = nullptr,
                         int fd = -1) {
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(gate, &in);
  if (st != STATUS_OK) return st;
  if (fd >= 0) AParcel_writeParcelFileDescriptor(in, fd);
  AParcel* out = nullptr;
  st = AIBinder_transact(gate, code, &in, &out, FLAG_PRIVATE_VENDOR);
  if (reply != nullptr) {
    *reply = out;
  } else {
    AParcel_delete(out);
  }
  return st;
}

// The gate in a child process with a pool capped at `cap`, and the two pipes to it.
class GateChild {
 public:
  explicit GateChild(int cap) {
    int sockets[2];
    int entered[2];
    int leave[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return;
    if (pipe2(entered, O_CLOEXEC) != 0 || pipe2(leave, O_CLOEXEC) != 0) return;
    child_ = testing_support::ChildProcess::Spawn("Gate", {std::to_string(cap)},
                                                  {sockets[1], entered[1], leave[0]});
    close(sockets[1]);
    close(entered[1]);
    close(leave[0]);
    entered_ = entered[0];
    leave_ = leave[1];
    if (ABinderHost_connectSocket(sockets[0], 10000, &binder_) != STATUS_OK) binder_ = nullptr;
    if (binder_ != nullptr && !AIBinder_associateClass(binder_, GateClass())) {
      AIBinder_decStrong(binder_);
      binder_ = nullptr;
    }
    // The gate counts its idle threads before it reports ready: no call of ours is in them.
    char ready = 0;
    if (read(entered_, &ready, 1) != 1) ready = 0;
    if (ready != 'r') {
      AIBinder_decStrong(binder_);
      binder_ = nullptr;
    }
  }
  ~GateChild() {
    AIBinder_decStrong(binder_);
    if (entered_ >= 0) close(entered_);
    if (leave_ >= 0) close(leave_);
  }

  AIBinder* binder() const { return binder_; }
  pid_t pid() const { return child_.pid(); }
  // Blocks until `n` more calls have entered the gate.
  bool AwaitEntered(int n) {
    char byte;
    for (int i = 0; i < n; ++i) {
      if (read(entered_, &byte, 1) != 1) return false;
    }
    return true;
  }
  // Lets `n` calls leave.
  bool Release(int n) {
    const std::string bytes(static_cast<size_t>(n), 'l');
    return write(leave_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

 private:
  testing_support::ChildProcess child_;
  AIBinder* binder_ = nullptr;
  int entered_ = -1;
  int leave_ = -1;
};

struct Report {
  int32_t most_inside = -1;
  int32_t most_threads = -1;
  int32_t idle_threads = -1;
};

Report GetReport(AIBinder* gate) {
  Report report;
  AParcel* out = nullptr;
  if (CallGate(gate, kReport, &out) == STATUS_OK) {
    AParcel_readInt32(out, &report.most_inside);
    AParcel_readInt32(out, &report.most_threads);
    AParcel_readInt32(out, &report.idle_threads);
  }
  AParcel_delete(out);
  return report;
}

// `callers` calls through the gate at once, each from its own thread (so each on its own
// connection); returns once all are done. `cap` of them are let in first and must all be in
// before any leaves: the rest queue behind them.
void PassAtOnce(GateChild* gate, int callers, int cap) {
  std::vector<binder_status_t> status(static_cast<size_t>(callers), STATUS_UNKNOWN_ERROR);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back(
        [&, i] { status[static_cast<size_t>(i)] = CallGate(gate->binder(), kPass); });
  }
  EXPECT_TRUE(gate->AwaitEntered(cap));
  EXPECT_TRUE(gate->Release(callers));
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(gate->AwaitEntered(callers - cap));
  for (binder_status_t st : status) EXPECT_EQ(st, STATUS_OK);
}

// Once the pool has spawned what it will for `cap` calls inside, the extra calls queued behind
// them find no thread to start: the number of threads and of calls inside stay within the cap.
// (The pool needs one thread while idle, so cap - 1 more at most beyond that.)
TEST(RuntimePoolBound, APoolOfNRunsAtMostNThreadsAndNCallsHoweverManyQueue) {
  for (int cap : {1, 2, 4}) {
    SCOPED_TRACE("cap " + std::to_string(cap));
    GateChild gate(cap);
    ASSERT_NE(gate.binder(), nullptr);
    PassAtOnce(&gate, cap + 3, cap);
    const Report report = GetReport(gate.binder());
    EXPECT_EQ(report.most_inside, cap);
    ASSERT_GT(report.idle_threads, 0);
    EXPECT_LE(report.most_threads - report.idle_threads, cap - 1);
  }
}

// N connections stay open after N calls at once (each may keep a thread of its own); a client
// that comes after them must still find a thread for its session and its call.
TEST(RuntimePoolBound, ANewClientIsServedWhileNConnectionsAreHeldOpen) {
  for (int cap : {2, 4}) {
    SCOPED_TRACE("cap " + std::to_string(cap));
    GateChild gate(cap);
    ASSERT_NE(gate.binder(), nullptr);
    PassAtOnce(&gate, cap, cap);
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets), 0);
    testing_support::ChildProcess client = testing_support::ChildProcess::Spawn(
        "GateClient", {std::to_string(gate.pid())}, {sockets[1]});
    close(sockets[1]);
    EXPECT_EQ(CallGate(gate.binder(), kAdopt, nullptr, sockets[0]), STATUS_OK);
    close(sockets[0]);
    EXPECT_EQ(client.Wait(), 0);
  }
}

}  // namespace
}  // namespace runtime_test

// The gate: its pool capped at argv[1]; fd 3 the session, fd 4 and 5 the pipes.
TEST_CHILD(Gate) {
  if (argc < 2) return 2;
  ABinderProcess_setThreadPoolMaxThreadCount(static_cast<uint32_t>(atoi(argv[1])));
  AIBinder* gate = AIBinder_new(runtime_test::GateClass(), nullptr);
  ABinderHost_setContextObject(gate);
  AIBinder_decStrong(gate);
  ABinderProcess_startThreadPool();
  AIBinder* parent = nullptr;
  if (ABinderHost_connectSocket(3, 10000, &parent) != STATUS_OK) return 1;
  {
    std::lock_guard<std::mutex> lock(runtime_test::g_mu);
    runtime_test::g_idle_threads = testing_support::CountThreads();
  }
  const char ready = 'r';
  if (write(runtime_test::kEnteredFd, &ready, 1) != 1) return 1;
  pause();
  return 0;
}

// A client that meets the gate on fd 3 and calls it once: 0 when the gate answered.
TEST_CHILD(GateClient) {
  if (argc < 2) return 2;
  ABinderProcess_startThreadPool();
  AIBinder* gate = nullptr;
  if (ABinderHost_connectSocket(3, 10000, &gate) != STATUS_OK || gate == nullptr) return 1;
  if (!AIBinder_associateClass(gate, runtime_test::GateClass())) return 1;
  AParcel* out = nullptr;
  int32_t pid = -1;
  if (runtime_test::CallGate(gate, runtime_test::kPid, &out) == STATUS_OK) {
    AParcel_readInt32(out, &pid);
  }
  AParcel_delete(out);
  AIBinder_decStrong(gate);
  return pid == atoi(argv[1]) ? 0 : 1;
}
