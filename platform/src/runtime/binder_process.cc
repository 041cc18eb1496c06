// ABinderProcess_*: the thread pool, and the host-only session setup.
#include <android/binder_process.h>
#include <binder_host/binder_host.h>

#include "base/export.h"
#include "binder/ibinder.h"
#include "runtime/process_state.h"

using binder_host::ProcessState;

extern "C" {

// NOLINTBEGIN(readability-identifier-naming): the C API, spelled as its headers declare it.

BH_EXPORT void ABinderProcess_startThreadPool(void) { ProcessState::Get().StartThreadPool(); }

BH_EXPORT bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
  return ProcessState::Get().SetMaxThreads(numThreads);
}

BH_EXPORT bool ABinderProcess_isThreadPoolStarted(void) {
  return ProcessState::Get().thread_pool_started();
}

BH_EXPORT void ABinderProcess_joinThreadPool(void) { ProcessState::Get().JoinThreadPool(); }

BH_EXPORT binder_status_t ABinderHost_setContextObject(AIBinder* binder) {
  // The null test comes first because the next one dereferences the pointer. An object with no
  // local side, such as a proxy for another process's object, is refused like null.
  if (binder == nullptr || binder->AsLocal() == nullptr) return STATUS_BAD_VALUE;
  // Once a context object is set, a later call fails here and leaves it in place; a bad argument
  // still gets STATUS_BAD_VALUE, being tested earlier.
  if (ProcessState::Get().context_object() != nullptr) return STATUS_INVALID_OPERATION;
  ProcessState::Get().SetContextObject(binder);
  return STATUS_OK;
}

BH_EXPORT binder_status_t ABinderHost_connectSocket(int fd, int timeoutMs, AIBinder** peerContext) {
  // Owns `fd` before any check, so the caller has given it up even when STATUS_BAD_VALUE comes
  // back.
  binder_host::UniqueFd socket(fd);
  if (peerContext == nullptr || !socket.ok()) return STATUS_BAD_VALUE;
  return ProcessState::Get().ConnectSocket(std::move(socket), timeoutMs, peerContext);
}
// NOLINTEND(readability-identifier-naming)

}  // extern "C"
