// Threads that keep their call connection to a peer between calls: the per-peer cap still
// holds and never strands a caller, exiting threads give theirs back, a peer's death fails a
// kept connection at once, calls nest on kept connections, and objects served through them
// go when their last holder lets go.
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/limits.h"
#include "runtime_fixture.h"

namespace runtime_test {
namespace {

using binder_host::kMaxCallConnectionsPerPeer;

int ChildFds(AIBinder* child) {
  AParcel* out = nullptr;
  int32_t count = -1;
  if (CallSimple(child, kCountOpenFds, &out) == STATUS_OK) AParcel_readInt32(out, &count);
  AParcel_delete(out);
  return count;
}

binder_status_t Echo(AIBinder* child) {
  int32_t n = 0;
  std::string s;
  binder_status_t st = CallEcho(child, 7, "kept", &n, &s);
  if (st == STATUS_OK && (n != 8 || s != "kept")) return STATUS_BAD_VALUE;
  return st;
}

// Threads that each make one call, then wait until released, then run `after`.
class Keepers {
 public:
  ~Keepers() { Release(); }
  // Starts one keeper and returns once its first call is answered.
  binder_status_t Add(AIBinder* child, std::function<binder_status_t()> after) {
    std::atomic<int> first{1};
    threads_.emplace_back([this, child, after, &first] {
      first = Echo(child);
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++called_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      }
      binder_status_t st = after();
      std::lock_guard<std::mutex> lock(mu_);
      after_.push_back(st);
    });
    std::unique_lock<std::mutex> lock(mu_);
    size_t want = threads_.size();
    cv_.wait(lock, [&] { return called_ == want; });
    return first;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  std::vector<binder_status_t> after() const { return after_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t called_ = 0;
  bool released_ = false;
  std::vector<std::thread> threads_;
  std::vector<binder_status_t> after_;
};

// Every connection the cap allows is kept by a thread that is not calling: newcomers take
// parked ones and are answered, the keepers are answered again after, and no connection
// beyond the cap was ever made.
TEST(RuntimeThreadConnection, CallersBeyondTheCapAreServedWhileOthersKeepTheirs) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  const int before = ChildFds(child.binder());  // this thread's connection is one of them
  ASSERT_GT(before, 0);
  Keepers keepers;
  for (uint32_t i = 1; i < kMaxCallConnectionsPerPeer; ++i) {
    ASSERT_EQ(keepers.Add(child.binder(), [&] { return Echo(child.binder()); }), STATUS_OK) << i;
  }
  // The child's descriptors settle a moment after the last connection is answered.
  const int at_cap = before + static_cast<int>(kMaxCallConnectionsPerPeer) - 1;
  EXPECT_TRUE(WaitFor([&] { return ChildFds(child.binder()) == at_cap; }))
      << ChildFds(child.binder()) << " vs " << at_cap;

  constexpr int kNewcomers = 8;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> newcomers;
  for (int i = 0; i < kNewcomers; ++i) {
    newcomers.emplace_back([&] {
      for (int call = 0; call < 20; ++call) {
        if (Echo(child.binder()) != STATUS_OK) ++failed;
      }
      ++done;
    });
  }
  // Bounded, so that a stranded caller fails the test rather than hanging it.
  EXPECT_TRUE(WaitFor([&] { return done == kNewcomers; }));
  keepers.Release();
  for (auto& t : newcomers) t.join();
  EXPECT_EQ(failed, 0);
  for (binder_status_t st : keepers.after()) EXPECT_EQ(st, STATUS_OK);
  EXPECT_LE(ChildFds(child.binder()), before + static_cast<int>(kMaxCallConnectionsPerPeer) - 1);
}

// Many threads at once from nothing: those racing past the cap check together never announce
// more connections than the peer takes (one more would end the session).
TEST(RuntimeThreadConnection, ARaceOfNewCallersStaysWithinTheCap) {
  EchoChild child(true, 4);
  ASSERT_NE(child.binder(), nullptr);
  constexpr int kThreads = 2 * kMaxCallConnectionsPerPeer;
  std::atomic<int> failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int call = 0; call < 5; ++call) {
        if (Echo(child.binder()) != STATUS_OK) ++failed;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(AIBinder_isAlive(child.binder()));
}

// A thread that exits gives its connection back: one after another, threads share one.
TEST(RuntimeThreadConnection, AThreadThatExitsGivesItsConnectionBack) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  const int before = ChildFds(child.binder());
  ASSERT_GT(before, 0);
  for (int i = 0; i < 10; ++i) {
    binder_status_t st = STATUS_UNKNOWN_ERROR;
    std::thread([&] { st = Echo(child.binder()); }).join();
    ASSERT_EQ(st, STATUS_OK) << i;
  }
  EXPECT_LE(ChildFds(child.binder()), before + 1);
}

// The peer dies while threads keep connections to it: each next call is STATUS_DEAD_OBJECT,
// and so is the one after (the kept connection went with the session).
TEST(RuntimeThreadConnection, APeersDeathFailsEveryKeptConnection) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  Keepers keepers;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(keepers.Add(child.binder(),
                          [&] {
                            binder_status_t first = Echo(child.binder());
                            binder_status_t second = Echo(child.binder());
                            return first == second ? first : STATUS_UNKNOWN_ERROR;
                          }),
              STATUS_OK);
  }
  child.process().Kill(SIGKILL);
  keepers.Release();
  for (binder_status_t st : keepers.after()) EXPECT_EQ(st, STATUS_DEAD_OBJECT);
  EXPECT_FALSE(AIBinder_isAlive(child.binder()));
}

binder_status_t Bounce(AIBinder* peer, AIBinder* self, int32_t depth, int32_t* reached) {
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(peer, &in);
  if (st != STATUS_OK) return st;
  AParcel_writeStrongBinder(in, self);
  AParcel_writeInt32(in, depth);
  AParcel_writeInt32(in, -1);
  AParcel* out = nullptr;
  st = AIBinder_transact(peer, kBounce, &in, &out, FLAG_PRIVATE_VENDOR);
  if (st == STATUS_OK) st = AParcel_readInt32(out, reached);
  AParcel_delete(out);
  return st;
}

// Calls back and forth from several threads, each on the connection it keeps, between plain
// calls on the same one.
TEST(RuntimeThreadConnection, NestedCallsBackAndForthOnKeptConnections) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  AIBinder* self = NewEcho();
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        int32_t reached = -1;
        if (Bounce(child.binder(), self, 6, &reached) != STATUS_OK || reached != 0) ++failed;
        if (Echo(child.binder()) != STATUS_OK) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  AIBinder_decStrong(self);
}

// An object of ours that the peer called back on several kept connections moments ago is
// destroyed as soon as the peer lets go of it: nothing that served those calls holds it.
TEST(RuntimeThreadConnection, AnObjectCalledMomentsAgoGoesWithItsLastHolder) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  AIBinder* mine = NewEcho();
  AParcel* out = nullptr;
  ASSERT_EQ(CallSimple(child.binder(), kHold, &out, mine), STATUS_OK);
  AParcel_delete(out);
  const int destroyed = DestroyedEchoCount();
  AIBinder_decStrong(mine);  // the peer holds the only reference now
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int call = 0; call < 10; ++call) {
        AParcel* reply = nullptr;
        int32_t st = -1;
        if (CallSimple(child.binder(), kPingHeld, &reply) == STATUS_OK) {
          AParcel_readInt32(reply, &st);
        }
        AParcel_delete(reply);
        if (st != STATUS_OK) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failed, 0);
  EXPECT_EQ(DestroyedEchoCount(), destroyed);
  ASSERT_EQ(CallSimple(child.binder(), kDrop, &out), STATUS_OK);
  AParcel_delete(out);
  // The peer gives its reference back with its next message to us.
  EXPECT_TRUE(WaitFor([&] {
    (void)Echo(child.binder());
    return DestroyedEchoCount() == destroyed + 1;
  }));
}

}  // namespace
}  // namespace runtime_test
