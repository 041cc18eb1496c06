// The status object behind AStatus: an exception code with its service-specific error or plain
// binder status, and a message. One owner each; immutable once built.
//
// Invariants kept by NewStatus (every constructor goes through it):
// - EX_NONE carries no message, no service-specific error and STATUS_OK;
// - only EX_SERVICE_SPECIFIC carries a service-specific error;
// - only EX_TRANSACTION_FAILED carries a plain status, and that status is never STATUS_OK, so
//   a failed transaction can never be mistaken for success.
//
// Memory: every call makes one or two (the reply's status, the service's return), so they
// come from a per-thread cache of status-sized blocks (base/block_cache.h), like parcels.
#pragma once

#include <android/binder_status.h>
#include <stdint.h>
#include <stdlib.h>

#include <new>
#include <string>

#include "base/block_cache.h"

struct AStatus {
  binder_exception_t exception = EX_NONE;
  int32_t service_specific = 0;
  binder_status_t status = STATUS_OK;
  std::string message;

  static void* operator new(size_t bytes, const std::nothrow_t&) noexcept;
  static void* operator new(size_t bytes);
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
};

namespace binder_host {
// Four statuses per thread: a call has a couple alive at once.
struct StatusCachePolicy {
  static constexpr size_t kMaxBlocks = 4;
  static constexpr size_t kMaxKeptBytes = sizeof(AStatus);
};
using StatusCache = ThreadBlockCache<StatusCachePolicy>;
}  // namespace binder_host

inline void* AStatus::operator new(size_t bytes, const std::nothrow_t&) noexcept {
  binder_host::HeapBlock block = binder_host::StatusCache::Take(bytes);
  return block.data != nullptr ? block.data : malloc(bytes);
}
inline void* AStatus::operator new(size_t bytes) {
  void* p = operator new(bytes, std::nothrow);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
inline void AStatus::operator delete(void* p) noexcept {
  binder_host::StatusCache::Release({p, sizeof(AStatus)});
}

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
