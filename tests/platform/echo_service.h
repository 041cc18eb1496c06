// The echo service of the runtime tests, written on the raw C API: its class, its codes (what
// each takes and answers) and what its process counts. The codes run on whatever process
// serves an echo object: the test's own, or a child (echo_child.h).
//
// Threads: any; the service's state (the held binder, counters, the bounce statuses) is behind
// mutexes of its own, and no lock is held while a call goes out.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include <vector>

namespace runtime_test {

inline constexpr char kEchoDescriptor[] = "test.runtime.IEcho";

enum EchoCode : transaction_code_t {
  kEcho = FIRST_CALL_TRANSACTION,  // int32 n, string s -> int32 n + 1, string s, pid, uid
  kFdRoundTrip,     // fd -> int32 length of its contents, fd of a memfd "reply:" + contents
  kCallBack,        // binder cb, int32 depth -> int32 what cb answered to kEcho(depth)
  kDieNow,          // the service's process kills itself mid-call
  kHold,            // binder -> nothing; the service keeps it
  kDrop,            // the service drops what it keeps
  kMakeObject,      // -> a new object of the service's process
  kPingHeld,        // -> int32 status, int32 caller pid seen by a kEcho on the kept binder
  kReturnHeld,      // -> the kept binder
  kCountDestroyed,  // -> int32 how many echo objects of the service's process were destroyed
  kCountFds,        // int32 n, n fds -> int32 n; counts calls that got here
  kBlock,           // int32 n -> int32 most calls seen running at once, after n have entered
  kCallCount,       // -> int32 how many kCountFds calls arrived
  // binder other, int32 depth, int32 die_at -> int32 depth reached: calls other.kBounce(self,
  // depth - 1, die_at) until depth 0; the process kills itself when depth == die_at.
  kBounce,
  kAdoptSocket,  // fd -> nothing: starts a session on it (the peer's hello must be waiting)
  // -> int32 open descriptors but the runtime's momentary ones (IsMomentaryRuntimeFd), int32 of
  // them without close-on-exec (beyond 0-2), int32 ring memfds open (mapped ones are closed)
  kCountOpenFds,
  kGrab,      // int32 n -> nothing: takes n objects from the kept binder and registers one
              // of its own with it (kHold), keeping them all
  kPassHeld,  // binder other -> int32 status of other.kHold(kept binder)
  kLimitFds,  // int32 extra -> nothing: exactly `extra` more descriptors may open (0: restore)
};

// Status of each nested kBounce transaction made by this process, innermost first.
std::vector<binder_status_t> BounceStatuses();
void ClearBounceStatuses();

AIBinder_Class* EchoClass();
// A new echo object (one strong reference for the caller).
AIBinder* NewEcho();
// How many echo objects of this process have been destroyed.
int DestroyedEchoCount();

}  // namespace runtime_test
