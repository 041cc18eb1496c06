/*
 * Runs a peer process that keeps binders in numbered slots and, on request, passes them on, pings
 * them or kills itself partway through. A request enters OnTransact, which reads its arguments,
 * checks the slot numbers and works on the slots mostly through Take and Put; what it sends to
 * another peer goes out through Call, which PeerChild uses too. g_mu guards the slots, the
 * destroyed ids and the hold tags, and is released before a call goes out, a reference is dropped
 * or a hook runs. PeerChild spawns such a process, whose main code stands at the end.
 */
#include "handover_peer.h"

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "support/proc_self.h"
#include "support/wait_until.h"

namespace handover_test {
namespace {

// A slot owns one strong reference to its binder. The id is -1 when the slot is empty, and also
// for a binder found by kLookup, whose id is not known.
struct Slot {
  AIBinder* binder = nullptr;
  int32_t id = -1;
};

std::mutex g_mu;
Slot g_slots[kSlots];
// Filled by PeerClass's destroy callback in the order objects die, and not cleared, so a reader
// sees the whole history of the process.
std::vector<int32_t> g_destroyed;
std::atomic<int32_t> g_next_id{1000};
std::atomic<int32_t> g_notes{0};
std::atomic<int32_t> g_deaths{0};
std::atomic<int32_t> g_holds{0};
std::vector<int32_t> g_hold_tags;  // guarded by g_mu
std::atomic<void (*)(int32_t, AIBinder*, int32_t)> g_on_put{nullptr};
std::atomic<bool (*)(int32_t, pid_t)> g_ping_guard{nullptr};

bool ValidSlot(int32_t slot) { return slot >= 0 && slot < kSlots; }

// What a slot holds, with a reference for the caller.
Slot Take(int32_t slot) {
  // The reference is added under the lock; otherwise a Put on another thread could release the
  // last one between the copy and the increment. The slot number must have been checked already.
  std::lock_guard<std::mutex> lock(g_mu);
  Slot s = g_slots[slot];
  if (s.binder != nullptr) AIBinder_incStrong(s.binder);
  return s;
}

// Takes over the caller's reference to `binder`, so the caller must not release it afterwards. A
// null binder empties the slot and forces its id to -1. The slot number must be valid.
void Put(int32_t slot, AIBinder* binder, int32_t id) {
  AIBinder* old;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    old = g_slots[slot].binder;
    g_slots[slot] = {binder, binder != nullptr ? id : -1};
    if (binder != nullptr) AIBinder_incStrong(binder);  // for the hook below
  }
  // The destroy callback locks g_mu itself, and std::mutex is not recursive, so releasing a last
  // reference under the lock would deadlock.
  AIBinder_decStrong(old);  // outside the lock: may be the last reference
  if (binder == nullptr) return;
  // Another thread may already have replaced the slot's content here; the extra reference keeps
  // the binder usable until the hook returns.
  if (auto hook = g_on_put.load()) hook(slot, binder, id);
  AIBinder_decStrong(binder);
}

// One recipient serves every kLinkDeath, so g_deaths counts deaths over all linked binders without
// telling which one died.
AIBinder_DeathRecipient* Recipient() {
  static AIBinder_DeathRecipient* recipient =
      AIBinder_DeathRecipient_new([](void*) { g_deaths.fetch_add(1); });
  return recipient;
}

binder_status_t ReadInts(const AParcel* in, int n, int32_t* out) {
  for (int i = 0; i < n; ++i) {
    binder_status_t st = AParcel_readInt32(in, &out[i]);
    if (st != STATUS_OK) return st;
  }
  return STATUS_OK;
}

// A request that cannot be read or names a bad slot fails the transaction itself. The outcome of a
// further step, such as a call to another peer, is mostly written into the reply as an int32 under
// STATUS_OK, so the caller can tell a failure on its own hop from one on the next.
binder_status_t OnTransact(AIBinder* self, transaction_code_t code, const AParcel* in,
                           AParcel* out) {
  int32_t a[3] = {0, 0, 0};
  int32_t a4[4] = {0, 0, 0, 0};
  switch (code) {
    case kPing: {
      AParcel_writeInt32(out, getpid());
      AParcel_writeInt32(out, *static_cast<int32_t*>(AIBinder_getUserData(self)));
      return AParcel_writeInt32(out, AIBinder_getCallingPid());
    }
    case kHold:
    case kHoldTagged: {
      const int n = code == kHoldTagged ? 3 : 2;
      binder_status_t st = ReadInts(in, n, a);
      AIBinder* binder = nullptr;
      if (st == STATUS_OK) st = AParcel_readStrongBinder(in, &binder);
      if (st != STATUS_OK || !ValidSlot(a[0])) {
        // The binder may have been read before the slot proved invalid, and its reference is ours
        // to release.
        AIBinder_decStrong(binder);
        return st != STATUS_OK ? st : STATUS_BAD_VALUE;
      }
      Put(a[0], binder, a[1]);
      // Counted after Put, so whoever sees the new count through HoldsServed knows that the binder
      // has been stored and the hook has run.
      g_holds.fetch_add(1);
      if (code == kHoldTagged) {
        std::lock_guard<std::mutex> lock(g_mu);
        g_hold_tags.push_back(a[2]);
      }
      return STATUS_OK;
    }
    case kDrop: {
      binder_status_t st = ReadInts(in, 1, a);
      if (st != STATUS_OK || !ValidSlot(a[0])) return st != STATUS_OK ? st : STATUS_BAD_VALUE;
      Put(a[0], nullptr, -1);
      return STATUS_OK;
    }
    case kReturn: {
      binder_status_t st = ReadInts(in, 1, a);
      if (st != STATUS_OK || !ValidSlot(a[0])) return st != STATUS_OK ? st : STATUS_BAD_VALUE;
      Slot s = Take(a[0]);
      AParcel_writeInt32(out, s.id);
      st = AParcel_writeStrongBinder(out, s.binder);
      AIBinder_decStrong(s.binder);
      return st;
    }
    case kGive: {
      binder_status_t st = ReadInts(in, 4, a4);
      if (st != STATUS_OK || !ValidSlot(a4[0]) || !ValidSlot(a4[1])) {
        return st != STATUS_OK ? st : STATUS_BAD_VALUE;
      }
      Slot object = Take(a4[0]);
      Slot to = Take(a4[1]);
      // The arguments are the object's slot, the receiver's slot, the slot to fill over there, and
      // whether to go oneway: {0, 1, 2, 1} sends what slot 0 holds to the peer in slot 1, which
      // stores it in its own slot 2. With FLAG_ONEWAY the status tells of the sending, not of the
      // receiver's handling.
      st = Call(to.binder, kHold, {a4[2], object.id}, object.binder, nullptr, nullptr,
                a4[3] != 0 ? FLAG_ONEWAY : 0);
      AIBinder_decStrong(object.binder);
      AIBinder_decStrong(to.binder);
      return AParcel_writeInt32(out, st);
    }
    case kPingSlot: {
      binder_status_t st = ReadInts(in, 1, a);
      if (st != STATUS_OK || !ValidSlot(a[0])) return st != STATUS_OK ? st : STATUS_BAD_VALUE;
      Slot s = Take(a[0]);
      std::vector<int32_t> answer;
      auto guard = g_ping_guard.load();
      if (s.binder == nullptr) {
        st = STATUS_UNEXPECTED_NULL;
      } else if (guard != nullptr && !guard(s.id, AIBinder_getCallingPid())) {
        st = kSkipped;
      } else {
        st = Call(s.binder, kPing, {}, nullptr, &answer);
      }
      AIBinder_decStrong(s.binder);
      AParcel_writeInt32(out, st);
      // Nothing follows the status unless the ping succeeded; then come the peer's three values:
      // its pid, the object's id and the pid it saw calling.
      for (int32_t v : answer) AParcel_writeInt32(out, v);
      return STATUS_OK;
    }
    case kMake: {
      binder_status_t st = ReadInts(in, 1, a);
      if (st != STATUS_OK || !ValidSlot(a[0])) return st != STATUS_OK ? st : STATUS_BAD_VALUE;
      const int32_t id = g_next_id.fetch_add(1);
      AIBinder* object = NewPeerObject(id);
      AParcel_writeInt32(out, id);
      // Written to the reply before Put, which gives our reference away: after that a kDrop on
      // another thread could destroy the object.
      st = AParcel_writeStrongBinder(out, object);
      Put(a[0], object, id);  // the slot takes our reference
      return st;
    }
    case kLookup: {
      binder_status_t st = ReadInts(in, 1, a);
      std::string name;
      if (st == STATUS_OK) {
        st = AParcel_readString(in, &name, [](void* data, int32_t length, char** buffer) {
          if (length < 1) return false;
          auto* s = static_cast<std::string*>(data);
          s->resize(static_cast<size_t>(length) - 1);
          *buffer = s->data();
          return true;
        });
      }
      if (st != STATUS_OK || !ValidSlot(a[0])) return st != STATUS_OK ? st : STATUS_BAD_VALUE;
      AIBinder* found = nullptr;
      st = ABinderHost_findService(name.c_str(), 10000, &found);
      // A failed lookup leaves the slot as it was.
      if (st == STATUS_OK) Put(a[0], found, -1);
      return AParcel_writeInt32(out, st);
    }
    case kDestroyed: {
      std::vector<int32_t> ids = DestroyedIds();
      AParcel_writeInt32(out, static_cast<int32_t>(ids.size()));
      for (int32_t id : ids) AParcel_writeInt32(out, id);
      return STATUS_OK;
    }
    case kNote:
      g_notes.fetch_add(1);
      return STATUS_OK;
    case kNotes:
      return AParcel_writeInt32(out, g_notes.load());
    case kNoteThenDie: {
      binder_status_t st = ReadInts(in, 3, a);
      if (st != STATUS_OK || !ValidSlot(a[0])) return st != STATUS_OK ? st : STATUS_BAD_VALUE;
      Slot s = Take(a[0]);
      if (a[2] > 0 && s.binder != nullptr) {
        // Oneway calls on one binder object are handled one at a time in order, so the sleep makes
        // the notes queue up behind it. With {0, 5, 200} the peer in slot 0 gets a 200 ms sleep
        // and then five notes, which can still be waiting when this process dies.
        Call(s.binder, kSleep, {a[2]}, nullptr, nullptr, nullptr, FLAG_ONEWAY);
      }
      for (int32_t i = 0; i < a[1] && s.binder != nullptr; ++i) {
        Call(s.binder, kNote, {}, nullptr, nullptr, nullptr, FLAG_ONEWAY);
      }
      // SIGKILL cannot be caught, so no cleanup runs: the references taken above are still held at
      // death, and the caller gets no reply.
      raise(SIGKILL);
      return STATUS_OK;
    }
    case kGiveThenDie: {
      binder_status_t st = ReadInts(in, 3, a);
      if (st != STATUS_OK || !ValidSlot(a[0]) || !ValidSlot(a[1])) {
        return st != STATUS_OK ? st : STATUS_BAD_VALUE;
      }
      Slot object = Take(a[0]);
      Slot to = Take(a[1]);
      if (to.binder != nullptr) {
        // Sent oneway so that this process can die without waiting for the receiver to take the
        // object.
        Call(to.binder, kHold, {a[2], object.id}, object.binder, nullptr, nullptr, FLAG_ONEWAY);
      }
      raise(SIGKILL);
      return STATUS_OK;
    }
    case kLinkDeath: {
      binder_status_t st = ReadInts(in, 1, a);
      if (st != STATUS_OK || !ValidSlot(a[0])) return st != STATUS_OK ? st : STATUS_BAD_VALUE;
      Slot s = Take(a[0]);
      // The link needs the binder to stay referenced, here by the slot, once our own reference is
      // gone; if the slot is emptied first, the death may go uncounted.
      st = s.binder != nullptr ? AIBinder_linkToDeath(s.binder, Recipient(), nullptr)
                               : STATUS_UNEXPECTED_NULL;
      AIBinder_decStrong(s.binder);
      return AParcel_writeInt32(out, st);
    }
    case kDeaths:
      return AParcel_writeInt32(out, g_deaths.load());
    case kHangups:
      AParcel_writeInt32(out, OpenDescriptors());
      return AParcel_writeInt32(out, HungUpSockets());
    case kIsAlive: {
      binder_status_t st = ReadInts(in, 1, a);
      if (st != STATUS_OK || !ValidSlot(a[0])) return st != STATUS_OK ? st : STATUS_BAD_VALUE;
      Slot s = Take(a[0]);
      const bool alive = s.binder != nullptr && AIBinder_isAlive(s.binder);
      AIBinder_decStrong(s.binder);
      return AParcel_writeInt32(out, alive ? 1 : 0);
    }
    case kSame: {
      binder_status_t st = ReadInts(in, 2, a);
      if (st != STATUS_OK || !ValidSlot(a[0]) || !ValidSlot(a[1])) {
        return st != STATUS_OK ? st : STATUS_BAD_VALUE;
      }
      // Both slots are compared under one lock, so a Put cannot change one between the two reads.
      // Two empty slots do not count as the same.
      std::lock_guard<std::mutex> lock(g_mu);
      const bool same =
          g_slots[a[0]].binder != nullptr && g_slots[a[0]].binder == g_slots[a[1]].binder;
      return AParcel_writeInt32(out, same ? 1 : 0);
    }
    case kSleep: {
      binder_status_t st = ReadInts(in, 1, a);
      // The argument is in milliseconds and usleep takes microseconds: 50 becomes 50000. Zero or
      // less returns at once.
      if (st == STATUS_OK && a[0] > 0) usleep(static_cast<useconds_t>(a[0]) * 1000);
      return st;
    }
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

}  // namespace

// The function-local static defines the class once, even when threads race to it. An object's user
// data is a heap int32 holding its id, which the destroy callback records and then frees.
AIBinder_Class* PeerClass() {
  static AIBinder_Class* clazz = AIBinder_Class_define(
      kPeerDescriptor, [](void* args) { return args; },
      [](void* data) {
        auto* id = static_cast<int32_t*>(data);
        {
          std::lock_guard<std::mutex> lock(g_mu);
          g_destroyed.push_back(*id);
        }
        delete id;
      },
      OnTransact);
  return clazz;
}

AIBinder* NewPeerObject(int32_t id) { return AIBinder_new(PeerClass(), new int32_t(id)); }

// The caller owns the returned reference. For an invalid slot the result is null and *id is left
// untouched.
AIBinder* TakeSlot(int32_t slot, int32_t* id) {
  if (!ValidSlot(slot)) return nullptr;
  Slot s = Take(slot);
  *id = s.id;
  return s.binder;
}

// The reference is used up either way: stored in a valid slot, or released when the slot number is
// out of range.
void PutSlot(int32_t slot, AIBinder* binder, int32_t id) {
  if (ValidSlot(slot)) {
    Put(slot, binder, id);
  } else {
    AIBinder_decStrong(binder);
  }
}

// The binder is read without taking a reference, so it serves for comparison; calling through it
// needs a reference held elsewhere.
SlotView ViewSlot(int32_t slot) {
  if (!ValidSlot(slot)) return {};
  std::lock_guard<std::mutex> lock(g_mu);
  return {g_slots[slot].id, g_slots[slot].binder};
}

int32_t HoldsServed() { return g_holds.load(); }

// The swap empties the shared list under the lock, so each tag is handed out once.
std::vector<int32_t> TakeHoldTags() {
  std::vector<int32_t> tags;
  std::lock_guard<std::mutex> lock(g_mu);
  tags.swap(g_hold_tags);
  return tags;
}

// The hook runs on the thread that fills the slot, after g_mu is released, so it may use the slots
// itself. It borrows the binder for the length of the call; null removes the hook.
void SetOnPut(void (*hook)(int32_t, AIBinder*, int32_t)) { g_on_put.store(hook); }

void SetPingGuard(bool (*may_call)(int32_t, pid_t)) { g_ping_guard.store(may_call); }

void SetIdBase(int32_t base) { g_next_id.store(base); }

std::vector<int32_t> DestroyedIds() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_destroyed;
}

// Writes the int32 arguments first and the binder last, the order in which OnTransact reads them.
// On success `ints` collects the reply's values, and a binder stored in *binder_out carries a
// reference for the caller.
binder_status_t Call(AIBinder* binder, transaction_code_t code, const std::vector<int32_t>& args,
                     AIBinder* object, std::vector<int32_t>* ints, AIBinder** binder_out,
                     binder_flags_t flags) {
  if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
  if (!AIBinder_associateClass(binder, PeerClass())) return STATUS_BAD_TYPE;
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(binder, &in);
  if (st != STATUS_OK) return st;
  for (int32_t v : args) AParcel_writeInt32(in, v);
  // kHold always carries one (null: an empty slot handed on).
  if (object != nullptr || code == kHold || code == kHoldTagged) {
    AParcel_writeStrongBinder(in, object);
  }
  AParcel* out = nullptr;
  st = AIBinder_transact(binder, code, &in, &out, flags | FLAG_PRIVATE_VENDOR);
  if (st == STATUS_OK && out != nullptr) {
    if (ints != nullptr) {
      // kReturn and kMake: an int32, then a binder.
      int32_t v = 0;
      // Reading on past the first int32 would consume the binder's own data as numbers, so these
      // two replies stop after one.
      const bool then_binder = code == kReturn || code == kMake;
      while (AParcel_getDataPosition(out) < AParcel_getDataSize(out) &&
             AParcel_readInt32(out, &v) == STATUS_OK) {
        ints->push_back(v);
        if (then_binder) break;
      }
    }
    if (binder_out != nullptr) {
      // The binder comes after an int32, which has to be read past when the caller did not ask for
      // it.
      if (ints == nullptr) {
        int32_t ignored = 0;
        AParcel_readInt32(out, &ignored);
      }
      st = AParcel_readStrongBinder(out, binder_out);
    }
  }
  AParcel_delete(out);
  return st;
}

binder_status_t CallWithString(AIBinder* binder, transaction_code_t code, int32_t arg,
                               const std::string& s, std::vector<int32_t>* ints) {
  if (!AIBinder_associateClass(binder, PeerClass())) return STATUS_BAD_TYPE;
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(binder, &in);
  if (st != STATUS_OK) return st;
  AParcel_writeInt32(in, arg);
  AParcel_writeString(in, s.data(), static_cast<int32_t>(s.size()));
  AParcel* out = nullptr;
  st = AIBinder_transact(binder, code, &in, &out, FLAG_PRIVATE_VENDOR);
  int32_t v = 0;
  // The status is tested first, so the reply is not touched after a failed call. For kLookup the
  // one value is the status of the search.
  while (st == STATUS_OK && ints != nullptr &&
         AParcel_getDataPosition(out) < AParcel_getDataSize(out) &&
         AParcel_readInt32(out, &v) == STATUS_OK) {
    ints->push_back(v);
  }
  AParcel_delete(out);
  return st;
}

// `fail` stands for both a failed call and an empty reply, so pick a value the request cannot
// answer with.
int32_t IntOf(AIBinder* binder, transaction_code_t code, const std::vector<int32_t>& args,
              int32_t fail) {
  std::vector<int32_t> ints;
  if (Call(binder, code, args, nullptr, &ints) != STATUS_OK || ints.empty()) return fail;
  return ints[0];
}

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with a macro, Clang through __has_feature, so both are tested.
#define HANDOVER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HANDOVER_TSAN 1
#endif
#endif
#ifdef HANDOVER_TSAN
// Declared by hand and just for these builds, since the ThreadSanitizer runtime is what defines
// them.
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

int HungUpSockets() {
#ifdef HANDOVER_TSAN
  // The numbers listed are looked at while the runtime's threads open and close descriptors: a
  // number reused meanwhile is only miscounted for this look, and not a race of the runtime's.
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
  int hung = 0;
  for (int fd : testing_support::OpenFds()) {
    struct stat st {};
    // A descriptor closed since it was listed fails fstat and is passed over.
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // POLLRDHUP is reported only when asked for, while POLLHUP comes unasked; the zero timeout
    // makes poll a look without waiting.
    pollfd pfd = {fd, POLLRDHUP, 0};
    if (poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLRDHUP | POLLHUP)) != 0) ++hung;
  }
#ifdef HANDOVER_TSAN
  AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
  return hung;
}

int OpenDescriptors() { return static_cast<int>(testing_support::OpenFds().size()); }

PeerChild::PeerChild(const PeerOptions& options) {
  // The order must match argv[1] to argv[4] in the child below.
  const std::vector<std::string> args = {std::to_string(options.id_base),
                                         std::to_string(options.max_threads), options.register_as,
                                         options.connect_parent ? "parent" : "alone"};
  if (!options.connect_parent) {
    // No socketpair is made here and binder_ is not set, so such a peer has to be reached another
    // way, such as by its registered name.
    child_ = testing_support::ChildProcess::Spawn("HandoverPeer", args);
    return;
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
  child_ = testing_support::ChildProcess::Spawn("HandoverPeer", args, {fds[1]});
  // While our copy stayed open, the child's death would not hang up fds[0].
  close(fds[1]);
  if (ABinderHost_connectSocket(fds[0], 10000, &binder_) != STATUS_OK) binder_ = nullptr;
  if (binder_ != nullptr) AIBinder_associateClass(binder_, PeerClass());
}

PeerChild::~PeerChild() { AIBinder_decStrong(binder_); }

// The reply leads with a count, which is dropped: {2, 1001, 1003} gives {1001, 1003}. A result of
// {-1} means the peer did not answer, as opposed to an empty list for nothing destroyed.
std::vector<int32_t> PeerChild::Destroyed() const {
  std::vector<int32_t> ints;
  if (Call(binder_, kDestroyed, {}, nullptr, &ints) != STATUS_OK || ints.empty()) return {-1};
  return std::vector<int32_t>(ints.begin() + 1, ints.end());
}

bool PeerChild::IsDestroyed(int32_t id) const {
  for (int32_t d : Destroyed()) {
    if (d == id) return true;
  }
  return false;
}

// Each round asks the peer again. A peer that has died keeps yielding {-1}, so the wait for an
// ordinary id then ends in false at the timeout.
bool PeerChild::WaitDestroyed(int32_t id, int timeout_ms) const {
  return testing_support::WaitUntil([&] { return IsDestroyed(id); },
                                    std::chrono::milliseconds(timeout_ms));
}

}  // namespace handover_test

// The child: serves a peer object as its context object on fd 3 (and in the registry, when
// named) until killed. argv: id base, pool limit, registry name ("" for none), "parent" when
// fd 3 is a session to the test.
TEST_CHILD(HandoverPeer) {
  // The program name and four arguments; an empty registry name still takes its place.
  if (argc < 5) return 2;
  const int32_t base = atoi(argv[1]);
  const int max_threads = atoi(argv[2]);
  // The context object takes the base itself, so kMake counts from the next number: with base 2000
  // the first object made is 2001.
  handover_test::SetIdBase(base + 1);
  if (max_threads > 0)
    ABinderProcess_setThreadPoolMaxThreadCount(static_cast<uint32_t>(max_threads));
  AIBinder* self = handover_test::NewPeerObject(base);
  // The object is published and the pool started before the process registers or connects, because
  // calls may arrive as soon as others can reach it.
  ABinderHost_setContextObject(self);
  ABinderProcess_startThreadPool();
  if (argv[3][0] != '\0' && AServiceManager_addService(self, argv[3]) != EX_NONE) return 1;
  AIBinder_decStrong(self);
  AIBinder* parent = nullptr;
  if (std::string(argv[4]) == "parent" &&
      ABinderHost_connectSocket(3, 10000, &parent) != STATUS_OK) {
    return 1;
  }
  // The pool's threads do the serving; the main thread has only to keep the process from ending.
  pause();
  return 0;
}
