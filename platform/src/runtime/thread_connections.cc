#include "runtime/thread_connections.h"

#include "runtime/connection.h"
#include "runtime/session.h"

namespace binder_host {

ThreadConnections& ThreadConnections::Self() {
  // initial-exec, as IpcThread: a direct TLS access on every call. A few words per slot.
  static thread_local ThreadConnections self __attribute__((tls_model("initial-exec")));
  return self;
}

ThreadConnections::~ThreadConnections() {
  // The thread is leaving: nothing of its stack calls on these any more.
  for (Slot& slot : slots_) (void)GiveBack(slot);
}

std::shared_ptr<Connection> ThreadConnections::Find(const Session* session) const {
  for (const Slot& slot : slots_) {
    if (slot.session == session) return slot.connection.lock();
  }
  return nullptr;
}

bool ThreadConnections::Keep(const Session* session,
                             const std::shared_ptr<Connection>& connection) {
  Slot* free = nullptr;
  for (Slot& slot : slots_) {
    if (slot.session == session || slot.session == nullptr || slot.connection.expired()) {
      free = &slot;
      break;
    }
  }
  for (size_t i = 0; free == nullptr && i < kSlots; ++i) {
    if (GiveBack(slots_[i])) free = &slots_[i];
  }
  if (free == nullptr) return false;
  free->session = session;
  free->connection = connection;
  return true;
}

void ThreadConnections::Forget(const Session* session) {
  for (Slot& slot : slots_) {
    if (slot.session == session) slot = Slot();
  }
}

bool ThreadConnections::Keeps(const Session* session, const Connection* connection) const {
  for (const Slot& slot : slots_) {
    if (slot.session == session) return slot.connection.lock().get() == connection;
  }
  return false;
}

bool ThreadConnections::GiveBack(Slot& slot) {
  std::shared_ptr<Connection> connection = slot.connection.lock();
  if (connection != nullptr && connection->holder() == (token() | 1)) return false;
  slot = Slot();
  if (connection == nullptr || !connection->Unpark(token())) return true;
  // Parked by us and no one else's yet: back to its session's idle ones (dropped if it died).
  if (std::shared_ptr<Session> session = connection->session()) {
    session->GiveBackCallConnection(std::move(connection));
  }
  return true;
}

}  // namespace binder_host
