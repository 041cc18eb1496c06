#include "runtime/ipc_thread.h"

#include <unistd.h>

#include "runtime/connection.h"
#include "runtime/session.h"

namespace binder_host {

IpcThread& IpcThread::Self() {
  thread_local IpcThread self;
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
