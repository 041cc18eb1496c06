// What the registry client and the registry speak: calls on the registry's context object.
#pragma once

#include <android/binder_ibinder.h>

#include <cstddef>

namespace binder_host {

inline constexpr char kRegistryDescriptor[] = "android.os.IServiceManager";

enum RegistryCode : transaction_code_t {
  kRegistryAdd = FIRST_CALL_TRANSACTION,  // string name, binder -> status header
  kRegistryCheck,                         // string name -> status header, binder (nullable)
  kRegistryWait,  // string name, int32 timeout_ms -> status header, binder (null on timeout)
  kRegistryList,  // -> status header, int32 n, n x (string name, int32 pid, int32 uid)
};

// Limits that keep one client from exhausting the registry.
inline constexpr size_t kMaxInstanceName = 256;
inline constexpr size_t kMaxNamesPerClient = 256;
inline constexpr size_t kMaxWaitersPerClient = 8;
inline constexpr int kMaxWaitSliceMs = 1000;

bool IsValidInstanceName(const char* name, size_t length);

}  // namespace binder_host
