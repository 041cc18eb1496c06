// AStatus_*: construction, getters and descriptions of status objects.
//
// Description format, one line:
//   Status(<exception code>, <exception name>): '<detail>'
// where <detail> is "<service-specific error>: <message>" for EX_SERVICE_SPECIFIC,
// "<status name>: <message>" for EX_TRANSACTION_FAILED (the decimal code when it has no name)
// and the message otherwise; an exception code without a name shows as EX_UNKNOWN. Examples:
//   Status(0, EX_NONE): ''
//   Status(-8, EX_SERVICE_SPECIFIC): '7: message'
//   Status(-129, EX_TRANSACTION_FAILED): 'DEAD_OBJECT: '
//   Status(-3, EX_ILLEGAL_ARGUMENT): 'bad width'
#include "status/astatus.h"

#include <binder_host/binder_host.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <utility>

#include "base/export.h"

namespace binder_host {

AStatus* NewStatus(binder_exception_t exception, int32_t service_specific, binder_status_t status,
                   std::string message) {
  AStatus* out = new (std::nothrow) AStatus;
  if (out == nullptr) return nullptr;
  switch (exception) {
    case EX_NONE:
      return out;
    case EX_SERVICE_SPECIFIC:
      out->service_specific = service_specific;
      break;
    case EX_TRANSACTION_FAILED:
      // A failed transaction that claimed STATUS_OK would write an empty reply and read as OK.
      out->status = status == STATUS_OK ? STATUS_FAILED_TRANSACTION : status;
      break;
    default:
      break;
  }
  out->exception = exception;
  out->message = std::move(message);
  return out;
}

AStatus* NewStatus(binder_exception_t exception, int32_t service_specific, binder_status_t status,
                   const char* message) {
  return NewStatus(exception, service_specific, status,
                   message != nullptr ? std::string(message) : std::string());
}

const char* StatusCodeName(binder_status_t status) {
  switch (status) {
    case STATUS_OK:
      return "OK";
    case STATUS_UNKNOWN_ERROR:
      return "UNKNOWN_ERROR";
    case STATUS_NO_MEMORY:
      return "NO_MEMORY";
    case STATUS_INVALID_OPERATION:
      return "INVALID_OPERATION";
    case STATUS_BAD_VALUE:
      return "BAD_VALUE";
    case STATUS_BAD_TYPE:
      return "BAD_TYPE";
    case STATUS_NAME_NOT_FOUND:
      return "NAME_NOT_FOUND";
    case STATUS_PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case STATUS_NO_INIT:
      return "NO_INIT";
    case STATUS_ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case STATUS_DEAD_OBJECT:
      return "DEAD_OBJECT";
    case STATUS_FAILED_TRANSACTION:
      return "FAILED_TRANSACTION";
    case STATUS_BAD_INDEX:
      return "BAD_INDEX";
    case STATUS_NOT_ENOUGH_DATA:
      return "NOT_ENOUGH_DATA";
    case STATUS_WOULD_BLOCK:
      return "WOULD_BLOCK";
    case STATUS_TIMED_OUT:
      return "TIMED_OUT";
    case STATUS_UNKNOWN_TRANSACTION:
      return "UNKNOWN_TRANSACTION";
    case STATUS_FDS_NOT_ALLOWED:
      return "FDS_NOT_ALLOWED";
    case STATUS_UNEXPECTED_NULL:
      return "UNEXPECTED_NULL";
    default:
      return nullptr;
  }
}

const char* ExceptionCodeName(binder_exception_t exception) {
  switch (exception) {
    case EX_NONE:
      return "EX_NONE";
    case EX_SECURITY:
      return "EX_SECURITY";
    case EX_BAD_PARCELABLE:
      return "EX_BAD_PARCELABLE";
    case EX_ILLEGAL_ARGUMENT:
      return "EX_ILLEGAL_ARGUMENT";
    case EX_NULL_POINTER:
      return "EX_NULL_POINTER";
    case EX_ILLEGAL_STATE:
      return "EX_ILLEGAL_STATE";
    case EX_NETWORK_MAIN_THREAD:
      return "EX_NETWORK_MAIN_THREAD";
    case EX_UNSUPPORTED_OPERATION:
      return "EX_UNSUPPORTED_OPERATION";
    case EX_SERVICE_SPECIFIC:
      return "EX_SERVICE_SPECIFIC";
    case EX_PARCELABLE:
      return "EX_PARCELABLE";
    case EX_HAS_REPLY_HEADER:
      return "EX_HAS_REPLY_HEADER";
    case EX_TRANSACTION_FAILED:
      return "EX_TRANSACTION_FAILED";
    default:
      return nullptr;
  }
}

}  // namespace binder_host

using binder_host::NewStatus;

// A null status (caller misuse) reads as a failed transaction with STATUS_UNEXPECTED_NULL, so
// that nobody takes it for success.
namespace {
const AStatus kNullStatus{EX_TRANSACTION_FAILED, 0, STATUS_UNEXPECTED_NULL, std::string()};
const AStatus& Deref(const AStatus* status) { return status != nullptr ? *status : kNullStatus; }
}  // namespace

extern "C" {

// NOLINTBEGIN(readability-identifier-naming): the C API, spelled as its headers declare it.

BH_EXPORT AStatus* AStatus_newOk(void) { return NewStatus(EX_NONE, 0, STATUS_OK, nullptr); }

BH_EXPORT AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
  return NewStatus(exception, 0, STATUS_OK, nullptr);
}

BH_EXPORT AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception,
                                                        const char* message) {
  return NewStatus(exception, 0, STATUS_OK, message);
}

BH_EXPORT AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific) {
  return NewStatus(EX_SERVICE_SPECIFIC, serviceSpecific, STATUS_OK, nullptr);
}

BH_EXPORT AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                               const char* message) {
  return NewStatus(EX_SERVICE_SPECIFIC, serviceSpecific, STATUS_OK, message);
}

BH_EXPORT AStatus* AStatus_fromStatus(binder_status_t status) {
  if (status == STATUS_OK) return NewStatus(EX_NONE, 0, STATUS_OK, nullptr);
  return NewStatus(EX_TRANSACTION_FAILED, 0, status, nullptr);
}

BH_EXPORT bool AStatus_isOk(const AStatus* status) { return Deref(status).exception == EX_NONE; }

BH_EXPORT binder_exception_t AStatus_getExceptionCode(const AStatus* status) {
  return Deref(status).exception;
}

BH_EXPORT int32_t AStatus_getServiceSpecificError(const AStatus* status) {
  return Deref(status).service_specific;
}

BH_EXPORT binder_status_t AStatus_getStatus(const AStatus* status) {
  const AStatus& s = Deref(status);
  switch (s.exception) {
    case EX_NONE:
      return STATUS_OK;
    case EX_TRANSACTION_FAILED:
      return s.status;
    default:
      // As on a device: an exception or a service-specific error is not a transport status.
      return STATUS_OK;
  }
}

BH_EXPORT const char* AStatus_getMessage(const AStatus* status) {
  return Deref(status).message.c_str();
}

BH_EXPORT const char* AStatus_getDescription(const AStatus* status) {
  const AStatus& s = Deref(status);
  const char* ex_name = binder_host::ExceptionCodeName(s.exception);
  std::string text = "Status(" + std::to_string(s.exception) + ", " +
                     (ex_name != nullptr ? ex_name : "EX_UNKNOWN") + "): '";
  if (s.exception == EX_SERVICE_SPECIFIC) {
    text += std::to_string(s.service_specific) + ": ";
  } else if (s.exception == EX_TRANSACTION_FAILED) {
    const char* name = binder_host::StatusCodeName(s.status);
    text += (name != nullptr ? std::string(name) : std::to_string(s.status)) + ": ";
  }
  text += s.message;
  text += "'";
  // malloc'd so that C callers and AStatus_deleteDescription agree on the allocator.
  return strdup(text.c_str());
}

BH_EXPORT void AStatus_deleteDescription(const char* description) {
  free(const_cast<char*>(description));
}

BH_EXPORT void AStatus_delete(AStatus* status) { delete status; }
// NOLINTEND(readability-identifier-naming)

}  // extern "C"

extern "C" BH_EXPORT const char* ABinderHost_statusName(binder_status_t status) {
  return binder_host::StatusCodeName(status);
}
