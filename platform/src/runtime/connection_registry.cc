#include "runtime/connection_registry.h"

namespace binder_host {

void ConnectionRegistry::Add(const std::shared_ptr<Connection>& connection,
                             const Session* session) {
  MutexLock lock(mu_);
  registered_[connection->id()] = connection;
  if (connection->role() == Connection::Role::kIncoming && session != nullptr) {
    ++incoming_by_session_[session];
  }
}

ConnectionRegistry::Removed ConnectionRegistry::Remove(const Connection& connection,
                                                       const Session* session) {
  Removed removed;
  MutexLock lock(mu_);
  auto it = registered_.find(connection.id());
  if (it == registered_.end()) return removed;
  removed.connection = std::move(it->second);
  registered_.erase(it);
  if (connection.role() == Connection::Role::kIncoming && session != nullptr) {
    auto counted = incoming_by_session_.find(session);
    if (counted != incoming_by_session_.end() && --counted->second == 0) {
      incoming_by_session_.erase(counted);
    }
  }
  auto held = in_flight_.find(connection.id());
  if (held != in_flight_.end()) {
    removed.in_flight = std::move(held->second);
    in_flight_.erase(held);
  }
  return removed;
}

std::shared_ptr<Connection> ConnectionRegistry::Lookup(uint64_t id) const {
  MutexLock lock(mu_);
  auto it = registered_.find(id);
  return it == registered_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Connection>> ConnectionRegistry::Snapshot() const {
  std::vector<std::shared_ptr<Connection>> all;
  MutexLock lock(mu_);
  all.reserve(registered_.size());
  for (const auto& [id, connection] : registered_) all.push_back(connection);
  return all;
}

uint32_t ConnectionRegistry::IncomingConnections(const Session* session) const {
  MutexLock lock(mu_);
  auto it = incoming_by_session_.find(session);
  return it == incoming_by_session_.end() ? 0 : it->second;
}

bool ConnectionRegistry::NoteInFlight(const Connection& connection, pid_t pid, uid_t uid,
                                      size_t fds) {
  PeerCharge gone;  // given back after the lock
  MutexLock lock(mu_);
  if (registered_.count(connection.id()) == 0) return true;  // already gone
  auto held = in_flight_.find(connection.id());
  if (fds == 0) {
    if (held != in_flight_.end()) {
      gone = std::move(held->second);
      in_flight_.erase(held);
    }
    return true;
  }
  if (held != in_flight_.end()) return held->second.Resize(PeerResource::kInFlightFds, fds);
  PeerCharge charge = PeerBudget::Get().Charge(pid, uid, PeerResource::kInFlightFds, fds);
  if (!charge.ok()) return false;
  in_flight_.emplace(connection.id(), std::move(charge));
  return true;
}

}  // namespace binder_host
