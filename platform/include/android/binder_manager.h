// The service registry client.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// EX_NONE on success; the registry holds a strong reference while the owner lives.
binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance);
// A counted binder or null, at once.
AIBinder* AServiceManager_checkService(const char* instance);
// Waits a few seconds for the service, then gives up with null.
AIBinder* AServiceManager_getService(const char* instance);
// Blocks until the service is registered; null only when the registry cannot be reached.
AIBinder* AServiceManager_waitForService(const char* instance);

#ifdef __cplusplus
}  // extern "C"
#endif
