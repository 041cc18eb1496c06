// Calls in progress on each thread, and the caller's identity that the C API reports.
#include "runtime/ipc_thread.h"

#include <android/binder_ibinder.h>
#include <unistd.h>

#include "base/export.h"

namespace binder_host {

IpcThread& IpcThread::Self() {
  // initial-exec: a direct TLS access instead of a call into the dynamic loader on every
  // transaction. The object is small enough for glibc's static TLS reserve, so a program may
  // still dlopen() a library that links us.
  static thread_local IpcThread self __attribute__((tls_model("initial-exec")));
  return self;
}

Connection* IpcThread::NestedConnection(const Session* session) const {
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    if (it->session == session) return it->connection;
  }
  return nullptr;
}

pid_t IpcThread::CallingPid() {
  const auto& frames = Self().frames_;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->incoming) return it->calling_pid;
  }
  return getpid();
}

uid_t IpcThread::CallingUid() {
  const auto& frames = Self().frames_;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->incoming) return it->calling_uid;
  }
  return geteuid();
}

}  // namespace binder_host

extern "C" {

BH_EXPORT uid_t AIBinder_getCallingUid(void) { return binder_host::IpcThread::CallingUid(); }

BH_EXPORT pid_t AIBinder_getCallingPid(void) { return binder_host::IpcThread::CallingPid(); }

}  // extern "C"
