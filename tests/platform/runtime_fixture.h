// A small service for runtime tests, written on the raw C API, and the plumbing to run it in
// a child process connected to the test by a socketpair.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/proc_self.h"
#include "support/wait_until.h"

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

// Helpers for requests on an echo binder.
binder_status_t CallEcho(AIBinder* binder, int32_t n, const std::string& s, int32_t* out_n,
                         std::string* out_s, int32_t* pid = nullptr);

bool ReadString(const AParcel* parcel, std::string* out);

// Calls `code` with no arguments; the reply (if any) goes to *out (owned by the caller).
binder_status_t CallSimple(AIBinder* binder, transaction_code_t code, AParcel** out,
                           AIBinder* argument = nullptr);
// Lets `service`'s process open exactly `extra` more descriptors (kLimitFds; 0: back
// to what it was).
binder_status_t LimitFds(AIBinder* service, int32_t extra);
// The strong binder the reply to `code` (called with no arguments) carries, one reference of
// it the caller's; null when the call failed or carried none.
AIBinder* ReadBinderReply(AIBinder* from, transaction_code_t code);
// The `index`th int32 of the reply to `code` called with no arguments; STATUS_UNKNOWN_ERROR,
// which is no count, pid or STATUS_OK (nor one more than any of them), when the call failed.
int32_t IntReply(AIBinder* from, transaction_code_t code, int index = 0);
// Waits up to 10 s for pred(); true when it held.
bool WaitFor(const std::function<bool()>& pred);

// A child process serving an echo object as its context object on a socketpair.
class EchoChild {
 public:
  // pool: whether the child starts its thread pool.
  // max_threads: the child's pool limit (0: leave the default).
  explicit EchoChild(bool pool = true, int max_threads = 0);
  ~EchoChild();
  AIBinder* binder() const { return binder_; }
  testing_support::ChildProcess& process() { return child_; }

 private:
  testing_support::ChildProcess child_;
  AIBinder* binder_ = nullptr;
};

}  // namespace runtime_test
