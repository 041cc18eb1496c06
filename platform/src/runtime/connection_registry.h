// The connections registered by the pool: every connection of a session while the session
// lives, and every accepted one waiting for its hello, by id (the watcher's and the queue's
// key). With each, what the pool needs to know without asking the session: how many of a
// session's connections are the peer's call connections, and the descriptors a connection
// holds in a message begun and not finished, charged to its peer until the message is whole
// or the connection goes.
//
// Owned by the thread pool. `mu_` (a leaf, see lock_order.h; only the peer budget's lock is
// taken under it) guards the table; any thread. A connection's last reference, and the charge
// it held, go after the lock.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "runtime/connection.h"
#include "runtime/peer_budget.h"

namespace binder_host {

class Session;

class ConnectionRegistry {
 public:
  // Registers `connection`, which belongs to `session` (null: accepted, no hello yet).
  void Add(const std::shared_ptr<Connection>& connection, const Session* session) EXCLUDES(mu_);
  // Takes `connection` out, if it is in. What it held (its table entry and its in-flight
  // charge) goes when the result goes, after the lock; null when it was not registered.
  struct Removed {
    std::shared_ptr<Connection> connection;
    PeerCharge in_flight;
  };
  Removed Remove(const Connection& connection, const Session* session) EXCLUDES(mu_);
  // The registered connection `id`, or null.
  std::shared_ptr<Connection> Lookup(uint64_t id) const EXCLUDES(mu_);
  // Every registered connection (the sweep's look).
  std::vector<std::shared_ptr<Connection>> Snapshot() const EXCLUDES(mu_);
  // The peer's call connections registered for `session` (kIncoming).
  uint32_t IncomingConnections(const Session* session) const EXCLUDES(mu_);
  // `connection` now holds `fds` descriptors in an incomplete message, charged to the process
  // pid/uid; false when that passes its budget of descriptors in flight (per pid, per uid, in
  // all). True, charging nothing, for a connection no longer registered.
  bool NoteInFlight(const Connection& connection, pid_t pid, uid_t uid, size_t fds) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> registered_ GUARDED_BY(mu_);
  std::unordered_map<const Session*, uint32_t> incoming_by_session_ GUARDED_BY(mu_);
  // Descriptors held in incomplete messages read from the shared queue, by connection id.
  std::unordered_map<uint64_t, PeerCharge> in_flight_ GUARDED_BY(mu_);
};

}  // namespace binder_host
