// Calls on an echo object (echo_service.h) from the test side, each returning the call's
// status and reading its reply.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include <functional>
#include <string>

#include "echo_service.h"

namespace runtime_test {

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

}  // namespace runtime_test
