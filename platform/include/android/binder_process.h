// The process's binder state: its thread pool.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts the pool's first thread; more are started on demand up to the maximum.
void ABinderProcess_startThreadPool(void);
// The most pool threads that serve calls at once (threads that join are extra). Only before
// the pool starts; false afterwards.
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);
bool ABinderProcess_isThreadPoolStarted(void);
// The calling thread serves incoming calls; returns only if the process's binder state fails.
void ABinderProcess_joinThreadPool(void);

#ifdef __cplusplus
}  // extern "C"
#endif
