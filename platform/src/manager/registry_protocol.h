// What the registry client and the registry speak: calls on the registry's context object.
#pragma once

#include <android/binder_ibinder.h>

#include <cstddef>

namespace binder_host {

inline constexpr char kRegistryDescriptor[] = "android.os.IServiceManager";

enum RegistryCode : transaction_code_t {
  // string name, binder -> status header. A name held by another live process is refused
  // (EX_SECURITY, the message names the holder); the holder may replace its own.
  kRegistryAdd = FIRST_CALL_TRANSACTION,
  kRegistryCheck,  // string name -> status header, binder (nullable)
  kRegistryWait,   // string name, int32 timeout_ms -> status header, binder (null on timeout)
  // string after -> status header, int32 n, n x (string name, int32 pid, int32 uid), bool more:
  // the names after `after` (all from the start when it is empty) in name order, one page.
  kRegistryList,
  // string name -> status header: drops the name if the caller holds it (EX_SECURITY when
  // another process does; EX_NONE when nobody does).
  kRegistryRemove,
};

// Limits that keep one user from exhausting the registry. Counted per uid: a user can start as
// many processes as it likes.
inline constexpr size_t kMaxInstanceName = 256;
inline constexpr size_t kMaxNamesPerUid = 256;
inline constexpr size_t kMaxWaitersPerUid = 8;
inline constexpr int kMaxWaitSliceMs = 1000;
// A page of `list` stays far below the message limit whatever the names are.
inline constexpr size_t kListPageBytes = size_t{64} << 10;

bool IsValidInstanceName(const char* name, size_t length);

}  // namespace binder_host
