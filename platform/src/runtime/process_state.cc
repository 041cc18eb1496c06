#include "runtime/process_state.h"

#include "runtime/connection.h"
#include "runtime/session.h"

namespace binder_host {

ProcessState& ProcessState::Get() {
  // Never destroyed: pool threads and late reference drops may outlive static destructors.
  static ProcessState* state = new ProcessState();
  return *state;
}

void ProcessState::ConnectionHungUp(uint64_t connection_id) {
  std::shared_ptr<Connection> connection = pool_.Lookup(connection_id);
  if (connection == nullptr) return;
  // The peer closed or died: the whole session goes. Only a call connection of ours that the
  // peer never answered on may go alone: its socket may have been dropped by the kernel
  // because the peer is out of descriptors (the peer's death shows on its control connection
  // too).
  if (std::shared_ptr<Session> session = connection->session()) {
    if (connection->role() == Connection::Role::kCall && !connection->answered()) {
      session->DropCallConnection(connection.get());
    } else {
      // Seen once: what the peer sent before is read first (session.h), then it ends.
      watcher_.Forget(*connection);
      session->PeerHungUp(connection.get(), /*drained=*/false);
    }
  } else if (connection->expects_hello()) {
    // Accepted, its hello not handled yet: that hello, and what its sender sent after it
    // before it went, are the pool's to read first; the pool drops it at its end.
    watcher_.Forget(*connection);
  } else {
    pool_.Unregister(*connection);
  }
}

}  // namespace binder_host
