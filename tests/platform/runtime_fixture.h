// A small service for runtime tests, written on the raw C API, and the plumbing to run it in
// a child process connected to the test by a socketpair.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"

namespace runtime_test {

inline constexpr char kEchoDescriptor[] = "test.runtime.IEcho";

enum EchoCode : transaction_code_t {
  kEcho = FIRST_CALL_TRANSACTION,  // int32 n, string s -> int32 n + 1, string s, pid, uid
  kFdRoundTrip,   // fd -> int32 length of its contents, fd of a memfd "reply:" + contents
  kCallBack,      // binder cb, int32 depth -> int32 what cb answered to kEcho(depth)
  kDieNow,        // the service's process kills itself mid-call
  kHold,          // binder -> nothing; the service keeps it
  kDrop,          // the service drops what it keeps
  kMakeObject,    // -> a new object of the service's process
  kPingHeld,      // -> int32 status of a kEcho on the kept binder
};

AIBinder_Class* EchoClass();
// A new echo object (one strong reference for the caller).
AIBinder* NewEcho();
// How many echo objects of this process have been destroyed.
int DestroyedEchoCount();

// Helpers for requests on an echo binder.
binder_status_t CallEcho(AIBinder* binder, int32_t n, const std::string& s, int32_t* out_n,
                         std::string* out_s, int32_t* pid = nullptr);

bool ReadString(const AParcel* parcel, std::string* out);

// A child process serving an echo object as its context object on a socketpair.
class EchoChild {
 public:
  // pool: whether the child starts its thread pool.
  explicit EchoChild(bool pool = true);
  ~EchoChild();
  AIBinder* binder() const { return binder_; }
  testing_support::ChildProcess& process() { return child_; }

 private:
  testing_support::ChildProcess child_;
  AIBinder* binder_ = nullptr;
};

}  // namespace runtime_test
