// The service registry client.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// The registry this process uses is ABinderHost_serviceManagerSocketPath(); it is used only
// when it can be trusted (see binder_host.h). These functions print one line on stderr when
// the registry cannot be used.

// EX_NONE on success; the registry holds a strong reference while the owner lives. A name
// held by another live process is refused with EX_SECURITY; the holder may replace its own.
// Registered names are registered again by this process whenever a new registry comes up on
// the same socket (the binder is kept for that until ABinderHost_removeService or the end of
// the process).
binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance);
// A counted binder or null, at once.
AIBinder* AServiceManager_checkService(const char* instance);
// Waits up to five seconds for the registry and the service, then gives up with null.
AIBinder* AServiceManager_getService(const char* instance);
// Blocks until the service is registered, waiting through registry restarts; null at once
// when no registry can be reached when it starts, or the registry is not trusted.
AIBinder* AServiceManager_waitForService(const char* instance);
#ifdef __cplusplus
}  // extern "C"
#endif
