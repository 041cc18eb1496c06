// A randomized hand-over torture with real processes. A coordinator (a child of the test, with a
// thread pool, offering a directory of everyone's peer object) runs five participants, three
// with a thread pool and two without, and drives each from several threads at once through
// command sockets of their own: make objects, pass them to each other as arguments (two-way
// and one-way) and as results, pass them on again, let go, take them back, call them directly
// and nested inside a call of their owner's, and now and then die (killed, or right after a
// last one-way hand-over) and come back as a new process.
//
// At every quiet point (all drivers stopped, what was sent delivered) an oracle that knows what
// each op did checks, against what the participants report: every slot holds what the ops
// left there; every object lives exactly while some live process holds it (its destructor
// observed in its owner, once) and goes soon after the last holder lets go or dies; every
// holder can call it (a pool-less owner's object from inside a call of the owner's); one
// object is one AIBinder* per process; death notifications come only for owners that died;
// and no process keeps a socket whose peer is gone.
//
// HANDOVER_TORTURE_SEED and HANDOVER_TORTURE_SECONDS override the fixed seed and the short run
// (tests/soak/handover-torture runs it long); a failure names the seed to replay.
#include <android/binder_ibinder.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "handover_peer.h"
#include "support/child_process.h"

namespace handover_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kParticipants = 5;
constexpr int kPoolLess = 2;  // the last ones
constexpr int kDrivers = 3;
constexpr int kObjectSlots = 6;      // per process; slot s belongs to driver s % kDrivers
constexpr int kFirstObjectSlot = 8;  // slots below hold the participants' peer objects
constexpr int kOpsPerRound = 12;     // per driver

// Object ids: the spawn that owns it (15 bits), whether that spawn has no pool, a counter (15
// bits). A run ends before it needs more spawns.
constexpr int kSpawnShift = 16;
constexpr int32_t kPoolLessBit = 1 << 15;
constexpr int32_t kMaxSpawns = 1 << 15;
int32_t SpawnOf(int32_t id) { return id >> kSpawnShift; }
bool OwnerHasNoPool(int32_t id) { return (id & kPoolLessBit) != 0; }
int32_t IdBase(int32_t spawn, bool pool) {
  return (spawn << kSpawnShift) | (pool ? 0 : kPoolLessBit);
}

// ---- Commands, from the coordinator to a participant's command thread ----

enum Command : int32_t {
  kCmdMake = 1,     // slot -> id
  kCmdDrop,         // slot
  kCmdGive,         // slot, to (index), to_slot, oneway, tag -> status, id given
  kCmdFetch,        // from (index), from_slot, slot -> status, id
  kCmdCall,         // slot -> status, id in the slot, id answered
  kCmdNested,       // to (index), to_slot -> status, then kPingSlot's answer
  kCmdRefresh,      // index -> status: that participant's peer object, from the directory
  kCmdGiveThenDie,  // slot, to, to_slot, -, tag -> id; then the one-way hand-over, then death
  kCmdState,        // -> holds served, hung-up sockets, descriptors, then id, alive and a
                    //    fingerprint of the AIBinder* of each object slot
  kCmdDestroyed,    // -> ids of our objects destroyed since the last ask (at most a reply's)
  kCmdDeaths,       // -> ids whose death was notified since the last ask
  kCmdSetPid,       // spawn, pid
  kCmdTags,         // -> tags of the hand-overs served since the last ask (at most a reply's)
};
// Every hand-over to a slot (kCmdGive, kCmdGiveThenDie) carries the coordinator's tag for it as
// its last argument, recorded by the process that serves it.
struct Request {
  int32_t command;
  int32_t a[5];
};
constexpr int kMaxReply = 60;
struct Reply {
  int32_t n;
  int32_t v[kMaxReply];
};

// ---- The participant ----

struct Me {
  int32_t spawn = 0;
  bool pool = false;
  AIBinder* directory = nullptr;
} g_me;
std::atomic<int32_t> g_next_object{1};
std::atomic<pid_t> g_pids[kMaxSpawns];
std::mutex g_report_mu;
std::vector<int32_t> g_died;  // notified deaths (ids), not yet reported
size_t g_destroyed_reported = 0;

void OnDied(void* cookie) {
  std::lock_guard<std::mutex> lock(g_report_mu);
  g_died.push_back(static_cast<int32_t>(reinterpret_cast<intptr_t>(cookie)));
}

AIBinder_DeathRecipient* DeathRecipient() {
  static AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(OnDied);
  return recipient;
}

void OnPut(int32_t slot, AIBinder* binder, int32_t id) {
  if (slot >= kFirstObjectSlot && AIBinder_isRemote(binder)) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the cookie carries the id, never followed
    AIBinder_linkToDeath(binder, DeathRecipient(), reinterpret_cast<void*>(intptr_t{id}));
  }
}

// A pool-less owner serves only inside its own calls: kPingSlot calls such an object only for
// a call that came from its owner.
bool MayPing(int32_t id, pid_t caller) {
  return !OwnerHasNoPool(id) || g_pids[SpawnOf(id)].load() == caller;
}

void Execute(const Request& r, Reply* out, int fd) {
  auto put = [&](int32_t v) {
    if (out->n < kMaxReply) out->v[out->n++] = v;
  };
  const int32_t* a = r.a;
  auto object_slot = [](int32_t s) { return kFirstObjectSlot + s; };
  switch (r.command) {
    case kCmdMake: {
      const int32_t id = IdBase(g_me.spawn, g_me.pool) | g_next_object.fetch_add(1);
      PutSlot(object_slot(a[0]), NewPeerObject(id), id);
      put(id);
      return;
    }
    case kCmdDrop:
      PutSlot(object_slot(a[0]), nullptr, -1);
      return;
    case kCmdGive:
    case kCmdGiveThenDie: {
      int32_t id = -1;
      int32_t ignored = -1;
      AIBinder* object = TakeSlot(object_slot(a[0]), &id);
      AIBinder* to = TakeSlot(a[1], &ignored);
      if (r.command == kCmdGiveThenDie) {
        // Answered first: the coordinator learns what went, then we go.
        Reply early{1, {id}};
        (void)!send(fd, &early, sizeof(early), MSG_NOSIGNAL);
      }
      const bool oneway = r.command == kCmdGiveThenDie || a[3] != 0;
      binder_status_t st = to != nullptr ? Call(to, kHoldTagged, {object_slot(a[2]), id, a[4]},
                                                object, nullptr, nullptr, oneway ? FLAG_ONEWAY : 0)
                                         : STATUS_UNEXPECTED_NULL;
      if (r.command == kCmdGiveThenDie) raise(SIGKILL);
      AIBinder_decStrong(object);
      AIBinder_decStrong(to);
      put(st);
      put(id);
      return;
    }
    case kCmdFetch: {
      int32_t ignored = -1;
      AIBinder* from = TakeSlot(a[0], &ignored);
      std::vector<int32_t> ints;
      AIBinder* got = nullptr;
      binder_status_t st = from != nullptr
                               ? Call(from, kReturn, {object_slot(a[1])}, nullptr, &ints, &got)
                               : STATUS_UNEXPECTED_NULL;
      AIBinder_decStrong(from);
      const int32_t id = st == STATUS_OK && !ints.empty() ? ints[0] : -1;
      if (st == STATUS_OK) {
        PutSlot(object_slot(a[2]), got, got != nullptr ? id : -1);
      } else {
        AIBinder_decStrong(got);
      }
      put(st);
      put(got != nullptr ? id : -1);
      return;
    }
    case kCmdCall: {
      int32_t id = -1;
      AIBinder* object = TakeSlot(object_slot(a[0]), &id);
      binder_status_t st = STATUS_UNEXPECTED_NULL;
      std::vector<int32_t> ints;
      if (object != nullptr) {
        st = OwnerHasNoPool(id) && SpawnOf(id) != g_me.spawn
                 ? kSkipped
                 : Call(object, kPing, {}, nullptr, &ints);
      }
      AIBinder_decStrong(object);
      put(st);
      put(id);
      put(ints.size() >= 2 ? ints[1] : -1);
      return;
    }
    case kCmdNested: {
      int32_t ignored = -1;
      AIBinder* to = TakeSlot(a[0], &ignored);
      std::vector<int32_t> ints;
      binder_status_t st = to != nullptr ? Call(to, kPingSlot, {object_slot(a[1])}, nullptr, &ints)
                                         : STATUS_UNEXPECTED_NULL;
      AIBinder_decStrong(to);
      put(st);
      for (int32_t v : ints) put(v);
      return;
    }
    case kCmdRefresh: {
      std::vector<int32_t> ints;
      AIBinder* got = nullptr;
      binder_status_t st = Call(g_me.directory, kReturn, {a[0]}, nullptr, &ints, &got);
      if (st == STATUS_OK) {
        PutSlot(a[0], got, ints.empty() ? -1 : ints[0]);
      } else {
        AIBinder_decStrong(got);
      }
      put(st);
      return;
    }
    case kCmdState: {
      put(HoldsServed());
      put(HungUpSockets());
      put(OpenDescriptors());
      for (int32_t s = 0; s < kObjectSlots; ++s) {
        int32_t id = -1;
        AIBinder* object = TakeSlot(object_slot(s), &id);
        put(object != nullptr ? id : -1);
        put(object != nullptr && AIBinder_isAlive(object) ? 1 : 0);
        put(static_cast<int32_t>(reinterpret_cast<uintptr_t>(object) >> 4));
        AIBinder_decStrong(object);
      }
      return;
    }
    case kCmdDestroyed: {
      std::vector<int32_t> ids = DestroyedIds();
      std::lock_guard<std::mutex> lock(g_report_mu);
      while (g_destroyed_reported < ids.size() && out->n < kMaxReply) {
        put(ids[g_destroyed_reported++]);
      }
      return;
    }
    case kCmdDeaths: {
      std::lock_guard<std::mutex> lock(g_report_mu);
      while (!g_died.empty() && out->n < kMaxReply) {
        put(g_died.back());
        g_died.pop_back();
      }
      return;
    }
    case kCmdSetPid:
      if (a[0] >= 0 && a[0] < kMaxSpawns) g_pids[a[0]].store(a[1]);
      return;
    case kCmdTags: {
      static std::vector<int32_t> left;  // only channel 0 asks, one thread
      std::vector<int32_t> more = TakeHoldTags();
      left.insert(left.end(), more.begin(), more.end());
      while (!left.empty() && out->n < kMaxReply) {
        put(left.back());
        left.pop_back();
      }
      return;
    }
    default:
      put(STATUS_UNKNOWN_TRANSACTION);
  }
}

void CommandLoop(int fd) {
  for (;;) {
    Request r{};
    ssize_t n = recv(fd, &r, sizeof(r), 0);
    if (n <= 0) _exit(0);  // the coordinator is gone
    Reply out{};
    Execute(r, &out, fd);
    if (send(fd, &out, sizeof(out), MSG_NOSIGNAL) < 0) _exit(0);
  }
}

// ---- The coordinator ----

// What the coordinator knows of one participant process.
struct Proc {
  int32_t spawn = 0;
  bool pool = false;
  bool alive = false;
  pid_t pid = -1;
  testing_support::ChildProcess child;
  int commands[kDrivers] = {-1, -1, -1};
  std::set<int32_t> expected_tags;  // hand-overs that certainly reach it
  std::set<int32_t> served_tags;    // hand-overs it served
};

struct SlotRecord {
  int32_t start = -1;                 // what the slot held at the last quiet point
  std::map<int, int32_t> last_write;  // by driver: its last certain write this round
  // Certain one-way writes: they land whenever they land, before or after later writes.
  std::set<int32_t> unordered;
  bool uncertain = false;  // an op whose outcome nobody knows wrote it
};

class Torture {
 public:
  Torture(uint64_t seed, int seconds) : seed_(seed), seconds_(seconds) {}
  ~Torture() {
    for (Proc& p : procs_) CloseCommands(p);
  }
  // 0: every check held.
  int Run();

 private:
  bool Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_.empty()) {
      failure_ = what;
      fprintf(stderr, "handover torture FAILED (seed %llu, round %d): %s\n",
              static_cast<unsigned long long>(seed_), round_, what.c_str());
    }
    return false;
  }
  bool failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return !failure_.empty();
  }
  static void CloseCommands(Proc& p) {
    for (int& fd : p.commands) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  // A command on driver channel `k` of participant `i`; false when the process is gone (or
  // did not answer in a long time).
  bool Ask(int i, int k, Command command, std::vector<int32_t> args, Reply* out) {
    const int fd = procs_[i].commands[k];
    if (fd < 0) return false;
    Request r{command, {0, 0, 0, 0, 0}};
    for (size_t j = 0; j < args.size() && j < 5; ++j) r.a[j] = args[j];
    if (send(fd, &r, sizeof(r), MSG_NOSIGNAL) != sizeof(r)) return false;
    pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 60000) != 1) {
      Fail("participant " + std::to_string(i) + " did not answer command " +
           std::to_string(command) + " within 60 s");
      return false;
    }
    *out = Reply{};
    return recv(fd, out, sizeof(*out), 0) == sizeof(*out);
  }

  bool Spawn(int i);
  bool Introduce(int i);  // tells everyone of participant i and gives them its peer object
  void Drive(int k, uint64_t seed);
  bool QuietPoint();
  bool WaitSettled();
  void Kill(int i) {
    procs_[i].child.Kill(SIGKILL);
    MarkDead(i);
  }
  void MarkDead(int i) {
    Proc& p = procs_[i];
    if (!p.alive) return;
    p.child.Wait();
    p.alive = false;
    dead_spawns_.insert(p.spawn);
    CloseCommands(p);
    PutSlot(i, nullptr, -1);  // the directory lets go of its peer object
    ++deaths_;
  }
  bool OwnerAlive(int32_t id) const { return dead_spawns_.count(SpawnOf(id)) == 0; }
  int IndexOfSpawn(int32_t spawn) const {
    for (int i = 0; i < kParticipants; ++i) {
      if (procs_[i].spawn == spawn) return i;
    }
    return -1;
  }
  // A certain write of `value` to slot `s` of participant `i` by driver `k`.
  void Wrote(int i, int s, int k, int32_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    slots_[i][s].last_write[k] = value;
  }
  void WroteOneWay(int i, int s, int32_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    slots_[i][s].unordered.insert(value);
  }
  void Unsure(int i, int s) {
    std::lock_guard<std::mutex> lock(mu_);
    slots_[i][s].uncertain = true;
  }

  const uint64_t seed_;
  const int seconds_;
  Proc procs_[kParticipants];
  int32_t next_spawn_ = 1;
  std::set<int32_t> dead_spawns_;
  std::mutex mu_;  // guards what the drivers write: slots_, procs_[].holds_expected, counts
  SlotRecord slots_[kParticipants][kObjectSlots];
  std::set<int32_t> objects_;    // every object made
  std::set<int32_t> destroyed_;  // as their owners reported
  std::string failure_;
  int round_ = 0;
  std::atomic<int> victim_{-1};  // the participant dying this round, if any
  std::atomic<int32_t> next_tag_{1};
  int die_at_ = 0;             // the op of driver 0 at which this round's victim goes
  bool victim_acted_ = false;  // written by driver 0, read after it joined
  // Figures.
  std::atomic<long> ops_{0};
  std::atomic<long> handovers_{0};
  long deaths_ = 0;
  long quiet_points_ = 0;
  long checks_ = 0;
  long slowest_destroy_ms_ = 0;
  int most_fds_ = 0;
};

bool Torture::Spawn(int i) {
  Proc& p = procs_[i];
  p.spawn = next_spawn_++;
  p.pool = i < kParticipants - kPoolLess;
  p.expected_tags.clear();
  p.served_tags.clear();
  int session[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, session) != 0) return false;
  std::vector<int> fds = {session[1]};
  int theirs[kDrivers];
  for (int k = 0; k < kDrivers; ++k) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    p.commands[k] = pair[0];
    theirs[k] = pair[1];
    fds.push_back(pair[1]);
  }
  p.child = testing_support::ChildProcess::Spawn(
      "TortureParticipant",
      {std::to_string(p.spawn), p.pool ? "pool" : "nopool", std::to_string(i)}, fds);
  close(session[1]);
  for (int fd : theirs) close(fd);
  AIBinder* context = nullptr;
  if (!p.child.running()) return Fail("participant " + std::to_string(i) + " did not start");
  const binder_status_t connected = ABinderHost_connectSocket(session[0], 10000, &context);
  if (connected != STATUS_OK) {
    return Fail("participant " + std::to_string(i) + " (pid " + std::to_string(p.child.pid()) +
                ") did not answer its first connection: status " + std::to_string(connected));
  }
  p.pid = p.child.pid();
  p.alive = true;
  PutSlot(i, context, IdBase(p.spawn, p.pool));  // the directory's entry for it
  for (int s = 0; s < kObjectSlots; ++s) slots_[i][s] = SlotRecord();
  return true;
}

bool Torture::Introduce(int i) {
  Reply reply;
  for (int j = 0; j < kParticipants; ++j) {
    if (!procs_[j].alive) continue;
    // Everyone learns the new pid, and the new one everybody's.
    if (!Ask(j, 0, kCmdSetPid, {procs_[i].spawn, procs_[i].pid}, &reply)) return false;
    if (!Ask(i, 0, kCmdSetPid, {procs_[j].spawn, procs_[j].pid}, &reply)) return false;
  }
  for (int j = 0; j < kParticipants; ++j) {
    if (!procs_[j].alive || j == i) continue;
    // A hand-over each way, with the directory in the middle.
    for (auto [who, whom] : {std::make_pair(j, i), std::make_pair(i, j)}) {
      if (!Ask(who, 0, kCmdRefresh, {whom}, &reply) || reply.v[0] != STATUS_OK) {
        return Fail("participant " + std::to_string(who) + " could not take the peer object of " +
                    std::to_string(whom) + ": " + std::to_string(reply.v[0]));
      }
      handovers_.fetch_add(1);
    }
  }
  return true;
}

void Torture::Drive(int k, uint64_t seed) {
  std::mt19937_64 random(seed);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint64_t>(n)); };
  auto live = [&](bool pool_only) {
    std::vector<int> out;
    for (int i = 0; i < kParticipants; ++i) {
      if (procs_[i].alive && victim_.load() != i && (!pool_only || procs_[i].pool)) {
        out.push_back(i);
      }
    }
    return out;
  };
  // Slots of this driver's own, and any slot (another driver's, for a hand-over that races).
  auto own_slot = [&] { return k + kDrivers * pick(kObjectSlots / kDrivers); };
  auto any_slot = [&] { return pick(4) == 0 ? pick(kObjectSlots) : own_slot(); };
  // Whether an op that involves these participants may fail: one of them is dying this round.
  auto at_risk = [&](std::initializer_list<int> who) {
    for (int i : who) {
      if (i >= 0 && victim_.load() == i) return true;
    }
    return false;
  };
  for (int op = 0; op < kOpsPerRound && !failed(); ++op) {
    std::vector<int> actors = live(false);
    std::vector<int> servers = live(true);
    if (actors.empty() || servers.empty()) return;
    const int x = actors[pick(static_cast<int>(actors.size()))];
    const int y = servers[pick(static_cast<int>(servers.size()))];
    const int s = own_slot();
    Reply reply;
    ops_.fetch_add(1);
    // This round's victim, if any, is left alone by everybody (so that no hand-over of its is
    // half done when it goes) but for its last act: a one-way hand-over, then death.
    const int v = victim_.load();
    if (k == 0 && v >= 0 && op == die_at_) {
      const int u = any_slot();
      const int32_t tag = next_tag_.fetch_add(1);
      victim_acted_ = true;
      if (Ask(v, k, kCmdGiveThenDie, {s, y, u, 0, tag}, &reply) && reply.v[0] >= 0) {
        // It went before the death, to a process that lives: it must arrive.
        WroteOneWay(y, u, reply.v[0]);
        std::lock_guard<std::mutex> lock(mu_);
        procs_[y].expected_tags.insert(tag);
      } else {
        Unsure(y, u);
      }
      continue;
    }
    const int choice = pick(100);
    std::string where = "participant " + std::to_string(x);
    if (choice < 10) {  // make
      if (!Ask(x, k, kCmdMake, {s}, &reply)) {
        if (!at_risk({x})) Fail(where + ": make failed");
        Unsure(x, s);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        objects_.insert(reply.v[0]);
      }
      Wrote(x, s, k, reply.v[0]);
    } else if (choice < 20) {  // let go
      if (!Ask(x, k, kCmdDrop, {s}, &reply)) {
        if (!at_risk({x})) Fail(where + ": drop failed");
        Unsure(x, s);
        continue;
      }
      Wrote(x, s, k, -1);
    } else if (choice < 50) {  // pass it on as an argument, two-way or one-way
      const int u = any_slot();
      const bool oneway = pick(3) == 0;
      const int32_t tag = next_tag_.fetch_add(1);
      const bool ok = Ask(x, k, kCmdGive, {s, y, u, oneway ? 1 : 0, tag}, &reply);
      const binder_status_t st = ok ? reply.v[0] : STATUS_DEAD_OBJECT;
      const int32_t id = ok ? reply.v[1] : -1;
      if (ok && st == STATUS_OK) {
        if (oneway) {
          WroteOneWay(y, u, id);
        } else {
          Wrote(y, u, k, id);
        }
        std::lock_guard<std::mutex> lock(mu_);
        procs_[y].expected_tags.insert(tag);
      } else {
        Unsure(y, u);
        if (!at_risk({x, y})) {
          Fail(where + ": giving slot " + std::to_string(s) + " to " + std::to_string(y) +
               " failed: " + std::to_string(st));
        }
      }
      if (ok && id >= 0 && SpawnOf(id) != procs_[x].spawn && SpawnOf(id) != procs_[y].spawn) {
        handovers_.fetch_add(1);
      }
    } else if (choice < 62) {  // take one back as a result
      const int u = any_slot();
      const bool ok = Ask(x, k, kCmdFetch, {y, u, s}, &reply);
      const binder_status_t st = ok ? reply.v[0] : STATUS_DEAD_OBJECT;
      if (ok && st == STATUS_OK) {
        Wrote(x, s, k, reply.v[1]);
        if (reply.v[1] >= 0 && SpawnOf(reply.v[1]) != procs_[x].spawn &&
            SpawnOf(reply.v[1]) != procs_[y].spawn) {
          handovers_.fetch_add(1);
        }
      } else {
        Unsure(x, s);
        if (!at_risk({x, y})) {
          Fail(where + ": fetching from " + std::to_string(y) + " failed: " + std::to_string(st));
        }
      }
    } else if (choice < 80) {  // call what it holds
      if (!Ask(x, k, kCmdCall, {s}, &reply)) {
        if (!at_risk({x})) Fail(where + ": call failed to run");
        continue;
      }
      const binder_status_t st = reply.v[0];
      const int32_t id = reply.v[1];
      if (st == kSkipped || st == STATUS_UNEXPECTED_NULL || id < 0) continue;
      const int owner = IndexOfSpawn(SpawnOf(id));
      const bool owner_ok = OwnerAlive(id) && owner >= 0 && !at_risk({owner});
      if (owner_ok && (st != STATUS_OK || reply.v[2] != id)) {
        Fail(where + ": calling object " + std::to_string(id) + " of a live owner gave " +
             std::to_string(st) + " (answered as " + std::to_string(reply.v[2]) + ")");
      }
    } else {  // y calls what it holds, inside a call of x's
      const int u = any_slot();
      if (!Ask(x, k, kCmdNested, {y, u}, &reply)) {
        if (!at_risk({x, y})) Fail(where + ": nested call failed to run");
        continue;
      }
      const binder_status_t outer = reply.v[0];
      if (outer != STATUS_OK) {
        if (!at_risk({x, y}))
          Fail(where + ": nested call on " + std::to_string(y) + " gave " + std::to_string(outer));
        continue;
      }
      const binder_status_t inner = reply.n > 1 ? reply.v[1] : STATUS_OK;
      const int32_t id = reply.n > 3 ? reply.v[3] : -1;
      if (inner == STATUS_OK || inner == kSkipped || inner == STATUS_UNEXPECTED_NULL) continue;
      // A failure: acceptable only for an object whose owner is gone (its id is not in the
      // answer then; what the slot holds is checked at the quiet point).
      if (inner != STATUS_DEAD_OBJECT) {
        Fail(where + ": " + std::to_string(y) + " calling what it holds inside our call gave " +
             std::to_string(inner) + " (object " + std::to_string(id) + ")");
      }
    }
  }
}

bool Torture::WaitSettled() {
  // What was sent before a quiet point is delivered, and every session with a dead process is
  // gone (so nothing it sent is still on its way), in every live process and here.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    bool settled = HungUpSockets() == 0;
    for (int i = 0; i < kParticipants && settled; ++i) {
      Proc& p = procs_[i];
      if (!p.alive) continue;
      for (;;) {
        Reply r;
        if (!Ask(i, 0, kCmdTags, {}, &r)) return Fail("participant " + std::to_string(i) + " gone");
        p.served_tags.insert(r.v, r.v + r.n);
        if (r.n < kMaxReply) break;
      }
      settled = std::includes(p.served_tags.begin(), p.served_tags.end(), p.expected_tags.begin(),
                              p.expected_tags.end());
      Reply r;
      if (!Ask(i, 0, kCmdState, {}, &r)) return Fail("participant " + std::to_string(i) + " gone");
      settled = settled && r.v[1] == 0;
    }
    if (settled) return true;
    if (Clock::now() > give_up) {
      std::string what = "not settled after 20 s:";
      what += " here " + std::to_string(HungUpSockets()) + " hung-up sockets;";
      for (int i = 0; i < kParticipants; ++i) {
        Proc& p = procs_[i];
        if (!p.alive) continue;
        std::vector<int32_t> missing;
        std::set_difference(p.expected_tags.begin(), p.expected_tags.end(), p.served_tags.begin(),
                            p.served_tags.end(), std::back_inserter(missing));
        Reply r;
        if (Ask(i, 0, kCmdState, {}, &r)) {
          what += " " + std::to_string(i) + ": " + std::to_string(missing.size()) +
                  " hand-overs never served" +
                  (missing.empty() ? std::string() : " (tag " + std::to_string(missing[0]) + ")") +
                  ", " + std::to_string(r.v[1]) + " hung-up sockets;";
        }
      }
      return Fail(what);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Torture::QuietPoint() {
  ++quiet_points_;
  if (!WaitSettled()) return false;
  // What every slot holds, as its process says.
  struct Held {
    int32_t id;
    bool alive;
    int32_t fingerprint;
  };
  Held truth[kParticipants][kObjectSlots];
  for (int i = 0; i < kParticipants; ++i) {
    if (!procs_[i].alive) continue;
    Reply r;
    if (!Ask(i, 0, kCmdState, {}, &r)) return Fail("state of " + std::to_string(i));
    most_fds_ = std::max(most_fds_, r.v[2]);
    for (int s = 0; s < kObjectSlots; ++s) {
      truth[i][s] = {r.v[3 + 3 * s], r.v[4 + 3 * s] != 0, r.v[5 + 3 * s]};
      // What the ops left there.
      SlotRecord& rec = slots_[i][s];
      const int32_t t = truth[i][s].id;
      bool fits = rec.uncertain || rec.unordered.count(t) != 0;
      if (rec.last_write.empty()) fits = fits || t == rec.start;
      for (const auto& [driver, value] : rec.last_write) fits = fits || t == value;
      if (!fits) {
        return Fail("participant " + std::to_string(i) + " slot " + std::to_string(s) + " holds " +
                    std::to_string(t) + ", which no op left there");
      }
      ++checks_;
    }
  }
  // Destructions and death notifications since the last quiet point.
  auto drain = [&](int i, Command command, const std::function<bool(int32_t)>& each) {
    for (;;) {
      Reply r;
      if (!Ask(i, 0, command, {}, &r)) return false;
      for (int j = 0; j < r.n; ++j) {
        if (!each(r.v[j])) return false;
      }
      if (r.n < kMaxReply) return true;
    }
  };
  auto take_destroyed = [&]() {
    for (int i = 0; i < kParticipants; ++i) {
      if (!procs_[i].alive) continue;
      bool ok = drain(i, kCmdDestroyed, [&](int32_t id) {
        if (!destroyed_.insert(id).second) {
          return Fail("object " + std::to_string(id) + " was destroyed twice");
        }
        return true;
      });
      if (!ok) return false;
    }
    return true;
  };
  if (!take_destroyed()) return false;
  for (int i = 0; i < kParticipants; ++i) {
    if (!procs_[i].alive) continue;
    bool ok = drain(i, kCmdDeaths, [&](int32_t id) {
      if (OwnerAlive(id)) {
        return Fail("participant " + std::to_string(i) + " was told object " + std::to_string(id) +
                    " died, and its owner lives");
      }
      return true;
    });
    if (!ok) return false;
  }
  // Held objects live (and their holders can call them); the others go soon.
  std::set<int32_t> held;
  for (int i = 0; i < kParticipants; ++i) {
    if (!procs_[i].alive) continue;
    std::map<int32_t, int32_t> fingerprints;
    for (int s = 0; s < kObjectSlots; ++s) {
      const Held& h = truth[i][s];
      if (h.id < 0) continue;
      held.insert(h.id);
      auto [it, fresh] = fingerprints.emplace(h.id, h.fingerprint);
      if (!fresh && it->second != h.fingerprint) {
        return Fail("participant " + std::to_string(i) + " holds object " + std::to_string(h.id) +
                    " as two different AIBinder*");
      }
      const int owner = IndexOfSpawn(SpawnOf(h.id));
      if (!OwnerAlive(h.id)) {
        if (h.alive) {
          return Fail("participant " + std::to_string(i) + " holds object " + std::to_string(h.id) +
                      " of a dead owner as alive");
        }
        continue;
      }
      if (destroyed_.count(h.id) != 0) {
        return Fail("object " + std::to_string(h.id) + " was destroyed while participant " +
                    std::to_string(i) + " holds it");
      }
      if (!h.alive) {
        return Fail("participant " + std::to_string(i) + " holds object " + std::to_string(h.id) +
                    " of a live owner as dead");
      }
      Reply r;
      if (!procs_[owner].pool && owner != i) {
        // Served by its owner only inside the owner's own call.
        if (!procs_[i].pool) continue;
        if (!Ask(owner, 0, kCmdNested, {i, s}, &r) || r.v[0] != STATUS_OK || r.n < 4 ||
            r.v[1] != STATUS_OK || r.v[3] != h.id) {
          return Fail("participant " + std::to_string(i) + " cannot call object " +
                      std::to_string(h.id) + " inside a call of its pool-less owner: " +
                      std::to_string(r.v[0]) + "/" + std::to_string(r.n > 1 ? r.v[1] : 0));
        }
      } else if (!Ask(i, 0, kCmdCall, {s}, &r) || r.v[0] != STATUS_OK || r.v[2] != h.id) {
        return Fail("participant " + std::to_string(i) + " cannot call object " +
                    std::to_string(h.id) + ": " + std::to_string(r.v[0]));
      }
      ++checks_;
    }
  }
  const Clock::time_point start = Clock::now();
  for (;;) {
    std::vector<int32_t> lingering;
    for (int32_t id : objects_) {
      if (OwnerAlive(id) && held.count(id) == 0 && destroyed_.count(id) == 0) {
        lingering.push_back(id);
      }
    }
    if (lingering.empty()) break;
    const long waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (waited > 5000) {
      return Fail("object " + std::to_string(lingering[0]) + " (of " +
                  std::to_string(lingering.size()) + ") lives 5 s after the last holder let go");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!take_destroyed()) return false;
    slowest_destroy_ms_ = std::max(slowest_destroy_ms_, waited);
  }
  // Objects of dead owners are nobody's business any more.
  for (auto it = objects_.begin(); it != objects_.end();) {
    it = OwnerAlive(*it) ? std::next(it) : objects_.erase(it);
  }
  for (int i = 0; i < kParticipants; ++i) {
    for (int s = 0; s < kObjectSlots; ++s) {
      slots_[i][s] = SlotRecord();
      slots_[i][s].start = procs_[i].alive ? truth[i][s].id : -1;
    }
  }
  return true;
}

int Torture::Run() {
  fprintf(stderr, "handover torture: seed %llu, %d s\n", static_cast<unsigned long long>(seed_),
          seconds_);
  AIBinder* directory = NewPeerObject(0);
  ABinderHost_setContextObject(directory);
  AIBinder_decStrong(directory);
  ABinderProcess_startThreadPool();
  const int baseline = OpenDescriptors();
  for (int i = 0; i < kParticipants; ++i) {
    if (!Spawn(i)) return 1;
  }
  for (int i = 0; i < kParticipants; ++i) {
    if (!Introduce(i)) return 1;
  }
  std::mt19937_64 random(seed_);
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds_);
  // Each round may spawn a few processes: stop while spawn numbers last.
  while (Clock::now() < end && !failed() && next_spawn_ < kMaxSpawns - 2 * kParticipants) {
    ++round_;
    // The dead come back as new processes, and everybody learns of them.
    for (int i = 0; i < kParticipants; ++i) {
      if (!procs_[i].alive && (!Spawn(i) || !Introduce(i))) return 1;
    }
    // Now and then one of them dies right after a last one-way hand-over.
    const int victim = random() % 6 == 0 ? static_cast<int>(random() % kParticipants) : -1;
    victim_.store(victim >= 0 && procs_[victim].alive ? victim : -1);
    victim_acted_ = false;
    die_at_ = static_cast<int>(random() % kOpsPerRound);
    std::vector<std::thread> drivers;
    const uint64_t round_seed = random();
    for (int k = 0; k < kDrivers; ++k) {
      drivers.emplace_back(
          [this, k, round_seed] { Drive(k, round_seed + static_cast<uint64_t>(k)); });
    }
    for (auto& d : drivers) d.join();
    if (failed()) break;
    // Killed at the stop, with hand-overs of its still settling.
    const int killed = random() % 4 == 0 ? static_cast<int>(random() % kParticipants) : -1;
    if (victim_.load() >= 0) {
      if (victim_acted_) {
        MarkDead(victim_.load());  // it killed itself
      } else {
        Kill(victim_.load());  // its driver stopped early
      }
    }
    if (killed >= 0 && procs_[killed].alive) Kill(killed);
    if (!QuietPoint()) break;
  }
  if (!failed()) {
    // Everybody lets go of everything: every object of a live owner goes, and no session of a
    // dead process stays anywhere.
    for (int i = 0; i < kParticipants; ++i) {
      Reply r;
      for (int s = 0; s < kObjectSlots && procs_[i].alive; ++s) {
        if (Ask(i, 0, kCmdDrop, {s}, &r)) slots_[i][s].last_write[0] = -1;
      }
    }
    QuietPoint();
  }
  for (int i = 0; i < kParticipants; ++i) {
    if (procs_[i].alive) Kill(i);
  }
  if (!failed()) {
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);
    // The system log's socket may have been opened meanwhile, and stays: one descriptor.
    auto clean = [&] { return HungUpSockets() == 0 && OpenDescriptors() <= baseline + 1; };
    while (!clean() && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!clean()) {
      Fail("the coordinator keeps " + std::to_string(OpenDescriptors() - baseline) +
           " descriptors of dead participants");
    }
  }
  fprintf(stderr,
          "handover torture: seed %llu: %d rounds, %ld ops, %ld hand-overs, %ld deaths, %ld quiet "
          "points, %ld checks, slowest destruction %ld ms after a quiet point, at most %d "
          "descriptors in a participant: %s\n",
          static_cast<unsigned long long>(seed_), round_, ops_.load(), handovers_.load(), deaths_,
          quiet_points_, checks_, slowest_destroy_ms_, most_fds_, failed() ? "FAILED" : "no fault");
  return failed() ? 1 : 0;
}

uint64_t EnvOr(const char* name, uint64_t fallback) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? strtoull(value, nullptr, 10) : fallback;
}

TEST(RuntimeHandoverTorture, ObjectsLiveExactlyWhileHeldWhateverTheProcessesDo) {
  const uint64_t seed = EnvOr("HANDOVER_TORTURE_SEED", 20260101);
  const uint64_t seconds = EnvOr("HANDOVER_TORTURE_SECONDS", 3);
  testing_support::ChildProcess coordinator = testing_support::ChildProcess::Spawn(
      "TortureCoordinator", {std::to_string(seed), std::to_string(seconds)});
  ASSERT_TRUE(coordinator.running());
  EXPECT_EQ(coordinator.Wait(std::chrono::seconds(static_cast<int64_t>(seconds) + 120)), 0)
      << "replay with HANDOVER_TORTURE_SEED=" << seed;
}

}  // namespace
}  // namespace handover_test

// The coordinator, in a process of its own (it starts a thread pool). argv: seed, seconds.
TEST_CHILD(TortureCoordinator) {
  if (argc < 3) return 2;
  handover_test::Torture torture(strtoull(argv[1], nullptr, 10), atoi(argv[2]));
  return torture.Run();
}

// A participant. argv: spawn number, "pool" or "nopool", its index. fd 3: a session with the
// coordinator (its context object is the directory); fds 4...: one command socket per driver.
TEST_CHILD(TortureParticipant) {
  if (argc < 4) return 2;
  using namespace handover_test;
  g_me.spawn = atoi(argv[1]);
  g_me.pool = std::string(argv[2]) == "pool";
  SetOnPut(OnPut);
  SetPingGuard(MayPing);
  AIBinder* self = NewPeerObject(IdBase(g_me.spawn, g_me.pool));
  ABinderHost_setContextObject(self);
  PutSlot(atoi(argv[3]), self, IdBase(g_me.spawn, g_me.pool));  // its own entry: itself
  if (g_me.pool) ABinderProcess_startThreadPool();
  if (ABinderHost_connectSocket(3, 10000, &g_me.directory) != STATUS_OK) return 1;
  std::vector<std::thread> threads;
  for (int k = 0; k < kDrivers; ++k) threads.emplace_back([k] { CommandLoop(4 + k); });
  for (auto& t : threads) t.join();
  return 0;
}
