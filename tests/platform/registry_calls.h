// The registry's protocol spoken by hand, one call at a time and without the client library's
// retries, on a session of the test's own (RegistryProcess::ConnectDirectly): so that a test
// sees exactly what the registry answered to one call.
//
// Free functions; any thread.
#pragma once

#include <android/binder_ibinder.h>

#include <string>

namespace runtime_test {

inline constexpr transaction_code_t kRegistryAdd = FIRST_CALL_TRANSACTION;
inline constexpr transaction_code_t kRegistryWait = FIRST_CALL_TRANSACTION + 2;

struct RegistryAnswer {
  binder_status_t status = STATUS_UNKNOWN_ERROR;
  binder_exception_t exception = EX_NONE;
  AIBinder* binder = nullptr;  // counted
};

// The class a registry proxy must be associated with before it can be called.
AIBinder_Class* RegistryClass();

// One call: kRegistryAdd registers `binder` as `name`; kRegistryWait waits up to wait_ms for
// `name` (its binder in the answer, null when none came).
RegistryAnswer AskRegistry(AIBinder* registry, transaction_code_t code, const std::string& name,
                           AIBinder* binder, int32_t wait_ms);

}  // namespace runtime_test
