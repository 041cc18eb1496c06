// The status object behind AStatus: an exception code with its service-specific error or plain
// binder status, and a message. One owner each; immutable once built.
//
// Invariants kept by NewStatus (every constructor goes through it):
// - EX_NONE carries no message, no service-specific error and STATUS_OK;
// - only EX_SERVICE_SPECIFIC carries a service-specific error;
// - only EX_TRANSACTION_FAILED carries a plain status, and that status is never STATUS_OK, so
//   a failed transaction can never be mistaken for success.
#pragma once

#include <android/binder_status.h>
#include <stdint.h>

#include <string>

struct AStatus {
  binder_exception_t exception = EX_NONE;
  int32_t service_specific = 0;
  binder_status_t status = STATUS_OK;
  std::string message;
};

namespace binder_host {

// Null when out of memory. message may be null (no message).
AStatus* NewStatus(binder_exception_t exception, int32_t service_specific, binder_status_t status,
                   const char* message);
AStatus* NewStatus(binder_exception_t exception, int32_t service_specific, binder_status_t status,
                   std::string message);

// "OK", "DEAD_OBJECT", ...; null for a code without a name.
const char* StatusCodeName(binder_status_t status);
// "EX_NONE", "EX_SERVICE_SPECIFIC", ...; null for a code without a name.
const char* ExceptionCodeName(binder_exception_t exception);

}  // namespace binder_host
