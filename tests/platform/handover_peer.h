// A peer for hand-over tests: one class of object that every process of a test serves, each
// object named by an id, and a process-wide table of slots in which a process keeps the objects
// it holds (its own and others'). Every object answers every code below, acting for its whole
// process: handing what a slot holds to another process, calling it, letting go of it, making
// new objects, dying right after a last message. The owner of an object records its id when
// the object is destroyed, so that a test sees lifetimes in the owner itself.
//
// The helpers run in whichever process calls them (the test, or a child); the slot table and
// the records have their own lock; any thread.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace handover_test {

inline constexpr char kPeerDescriptor[] = "test.handover.IPeer";
inline constexpr int kSlots = 64;

enum PeerCode : transaction_code_t {
  kPing = FIRST_CALL_TRANSACTION,  // -> int32 pid of the object's process, int32 its id, int32
                                   //   the calling pid it saw
  kHold,         // int32 slot, int32 id, binder -> nothing: the slot keeps it (null: empties it)
  kDrop,         // int32 slot -> nothing
  kReturn,       // int32 slot -> int32 id, binder (null when empty)
  kGive,         // int32 slot, int32 to (a slot holding the receiver), int32 to_slot, int32
                 //   oneway -> int32 status of to.kHold(to_slot, what the slot holds)
  kPingSlot,     // int32 slot -> int32 status, then what the held object's kPing answered
  kMake,         // int32 slot -> int32 id, binder: a new object of this process, kept in the slot
  kLookup,       // int32 slot, string name -> int32 status: the registry's answer, kept in slot
  kDestroyed,    // -> int32 n, n int32 ids of this process's objects destroyed so far
  kNote,         // (one-way) -> nothing: counts one note
  kNotes,        // -> int32 notes counted
  kNoteThenDie,  // int32 slot, int32 n, int32 ms -> no answer: one-way to the slot's object a
                 //   kSleep(ms) (when ms > 0) and n kNotes, then the process kills itself
  kGiveThenDie,  // int32 slot, int32 to (a slot holding the receiver), int32 to_slot -> no
                 //   answer: one-way to.kHold(to_slot, what slot holds), then the process dies
  kLinkDeath,    // int32 slot -> int32 status of linking a death recipient to the slot's object
  kDeaths,       // -> int32 death notifications this process received so far
  kHangups,      // -> int32 open descriptors, int32 sockets among them whose peer hung up
  kIsAlive,      // int32 slot -> int32 1 when the slot's object is alive, 0 when dead or empty
  kSame,         // int32 slot, int32 slot -> int32 1 when both hold the very same AIBinder*
  kSleep,        // int32 ms -> nothing, that much later
  kHoldTagged,   // int32 slot, int32 id, int32 tag, binder -> as kHold; the tag is recorded
};

// The class and objects of this process. Ids: the context object has the id the process was
// started with; each new object the next one up.
AIBinder_Class* PeerClass();
AIBinder* NewPeerObject(int32_t id);
// Sets this process's first id (before any object is made).
void SetIdBase(int32_t base);
std::vector<int32_t> DestroyedIds();

// Direct access to this process's slots (a reference for the caller from TakeSlot; PutSlot
// takes over the caller's). ViewSlot: the id and the AIBinder* (identity only) a slot holds.
AIBinder* TakeSlot(int32_t slot, int32_t* id);
void PutSlot(int32_t slot, AIBinder* binder, int32_t id);
struct SlotView {
  int32_t id = -1;
  const void* binder = nullptr;
};
SlotView ViewSlot(int32_t slot);
// How many kHold calls this process served; the tags of the kHoldTagged ones since the last
// call.
int32_t HoldsServed();
std::vector<int32_t> TakeHoldTags();
// Called after a slot takes a binder (kHold, PutSlot), with no lock held.
void SetOnPut(void (*hook)(int32_t slot, AIBinder* binder, int32_t id));
// Asked before kPingSlot calls what a slot holds: false answers kSkipped instead (a call that
// nobody could serve). `caller` is the calling pid.
inline constexpr binder_status_t kSkipped = STATUS_INVALID_OPERATION;
void SetPingGuard(bool (*may_call)(int32_t id, pid_t caller));

// Calls `code` on `binder` with the int32 `args` (and `object` written after them when not
// null); the reply's int32s go to *ints (as many as it has), a binder in it to *binder (counted,
// the caller's) when asked for. The call's status.
binder_status_t Call(AIBinder* binder, transaction_code_t code, const std::vector<int32_t>& args,
                     AIBinder* object = nullptr, std::vector<int32_t>* ints = nullptr,
                     AIBinder** binder_out = nullptr, binder_flags_t flags = 0);
// The same with a string argument after the ints (kLookup).
binder_status_t CallWithString(AIBinder* binder, transaction_code_t code, int32_t arg,
                               const std::string& s, std::vector<int32_t>* ints);
// The first int32 of the reply of `code` (args as above), or `fail` when the call failed.
int32_t IntOf(AIBinder* binder, transaction_code_t code, const std::vector<int32_t>& args = {},
              int32_t fail = INT32_MIN);

// Sockets of this process whose peer hung up (a session that should be gone), and how many
// descriptors it has open.
int HungUpSockets();
int OpenDescriptors();

// A child process serving a peer object as its context object, on a socketpair to this process.
struct PeerOptions {
  int32_t id_base = 1000;
  int max_threads = 0;         // the pool's limit (0: the default)
  std::string register_as;     // also registers its context object in the registry under this name
  bool connect_parent = true;  // false: no session with this process (reached by its name only)
};
class PeerChild {
 public:
  explicit PeerChild(const PeerOptions& options);
  explicit PeerChild(int32_t id_base = 1000) : PeerChild(Options(id_base)) {}
  ~PeerChild();
  PeerChild(const PeerChild&) = delete;
  PeerChild& operator=(const PeerChild&) = delete;
  // Its context object (null without a session with this process).
  AIBinder* binder() const { return binder_; }
  pid_t pid() const { return child_.pid(); }
  testing_support::ChildProcess& process() { return child_; }
  // The ids of its objects destroyed so far (kDestroyed), or {-1} when the call failed.
  std::vector<int32_t> Destroyed() const;
  // Waits until the object `id` is among the destroyed ones; false after the timeout.
  bool WaitDestroyed(int32_t id, int timeout_ms = 10000) const;
  bool IsDestroyed(int32_t id) const;

 private:
  static PeerOptions Options(int32_t id_base) {
    PeerOptions options;
    options.id_base = id_base;
    return options;
  }
  testing_support::ChildProcess child_;
  AIBinder* binder_ = nullptr;
};

}  // namespace handover_test
