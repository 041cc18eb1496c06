// The call connections a thread keeps between its calls: one per session, for a few sessions,
// so that a thread calling the same peer again takes no session lock and writes nothing that
// another thread reads. A kept connection stays the session's (it counts against the per-peer
// cap and the session shuts it when it dies); the thread only holds a weak reference and the
// connection's holder word (Connection::holder) says which thread may call on it:
//  - the thread claims it for a call and parks it again afterwards;
//  - a caller waiting at the per-peer cap may take a parked one for itself (the keeper then
//    finds its claim refused and forgets it), and a thread that finishes a call while callers
//    wait gives its connection back instead of parking it;
//  - a thread that exits, or needs the slot for another session, gives parked ones back.
// A weak reference keeps neither the connection nor its session alive: once the session
// dies, the entry is found expired and forgotten.
//
// Thread-local: only its own thread touches the table, so no lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace binder_host {

class Connection;
class Session;

class ThreadConnections {
 public:
  static ThreadConnections& Self();

  ThreadConnections() = default;
  ThreadConnections(const ThreadConnections&) = delete;
  ThreadConnections& operator=(const ThreadConnections&) = delete;
  // Gives back every parked connection.
  ~ThreadConnections();

  // What this thread writes into a connection's holder word: its own, unique among live
  // threads, and even (the low bit says "in a call").
  uintptr_t token() const { return reinterpret_cast<uintptr_t>(this); }

  // The connection kept for `session`, or null (none, or it is gone).
  std::shared_ptr<Connection> Find(const Session* session) const;
  // Keeps `connection` (claimed by this thread) for `session`. False when every slot holds a
  // connection this thread is calling on right now: the caller then gives it back after use.
  bool Keep(const Session* session, const std::shared_ptr<Connection>& connection);
  // Forgets what is kept for `session`, without touching the connection.
  void Forget(const Session* session);
  // Whether `connection` is the one kept for `session`.
  bool Keeps(const Session* session, const Connection* connection) const;

 private:
  static constexpr size_t kSlots = 4;
  struct Slot {
    const Session* session = nullptr;  // identity only: never dereferenced
    std::weak_ptr<Connection> connection;
  };
  // Gives a parked connection back to its session; false if this thread is calling on it.
  bool GiveBack(Slot& slot);

  Slot slots_[kSlots];
};

}  // namespace binder_host
