// Status codes, exception codes and the AStatus object of the host binder runtime.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t binder_status_t;
typedef int32_t binder_exception_t;

// Plain binder status codes. Errno-style values are negative errno numbers.
enum {
  STATUS_OK = 0,
  STATUS_UNKNOWN_ERROR = (-2147483647 - 1),
  STATUS_NO_MEMORY = -12,          // -ENOMEM
  STATUS_INVALID_OPERATION = -38,  // -ENOSYS
  STATUS_BAD_VALUE = -22,          // -EINVAL
  STATUS_BAD_TYPE = (STATUS_UNKNOWN_ERROR + 1),
  STATUS_NAME_NOT_FOUND = -2,     // -ENOENT
  STATUS_PERMISSION_DENIED = -1,  // -EPERM
  STATUS_NO_INIT = -19,           // -ENODEV
  STATUS_ALREADY_EXISTS = -17,    // -EEXIST
  STATUS_DEAD_OBJECT = -32,       // -EPIPE
  STATUS_FAILED_TRANSACTION = (STATUS_UNKNOWN_ERROR + 2),
  STATUS_BAD_INDEX = -75,            // -EOVERFLOW
  STATUS_NOT_ENOUGH_DATA = -61,      // -ENODATA
  STATUS_WOULD_BLOCK = -11,          // -EWOULDBLOCK
  STATUS_TIMED_OUT = -110,           // -ETIMEDOUT
  STATUS_UNKNOWN_TRANSACTION = -74,  // -EBADMSG
  STATUS_FDS_NOT_ALLOWED = (STATUS_UNKNOWN_ERROR + 7),
  STATUS_UNEXPECTED_NULL = (STATUS_UNKNOWN_ERROR + 8),
};

// Exception codes carried by a status header.
enum {
  EX_NONE = 0,
  EX_SECURITY = -1,
  EX_BAD_PARCELABLE = -2,
  EX_ILLEGAL_ARGUMENT = -3,
  EX_NULL_POINTER = -4,
  EX_ILLEGAL_STATE = -5,
  EX_NETWORK_MAIN_THREAD = -6,
  EX_UNSUPPORTED_OPERATION = -7,
  EX_SERVICE_SPECIFIC = -8,
  EX_PARCELABLE = -9,
  EX_HAS_REPLY_HEADER = -128,
  // A plain binder status (AStatus_getStatus) rather than an exception.
  EX_TRANSACTION_FAILED = -129,
};

typedef struct AStatus AStatus;

AStatus* AStatus_newOk(void);
AStatus* AStatus_fromExceptionCode(binder_exception_t exception);
AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message);
AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific);
AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message);
// STATUS_OK gives an OK status; any other code an EX_TRANSACTION_FAILED status carrying it.
AStatus* AStatus_fromStatus(binder_status_t status);

bool AStatus_isOk(const AStatus* status);
binder_exception_t AStatus_getExceptionCode(const AStatus* status);
int32_t AStatus_getServiceSpecificError(const AStatus* status);
binder_status_t AStatus_getStatus(const AStatus* status);
// Never null; empty when the status has no message. Lives as long as the status.
const char* AStatus_getMessage(const AStatus* status);
// A readable description; release it with AStatus_deleteDescription.
const char* AStatus_getDescription(const AStatus* status);
void AStatus_deleteDescription(const char* description);
// Accepts null.
void AStatus_delete(AStatus* status);

#ifdef __cplusplus
}  // extern "C"
#endif
