// (1) Which connection a call goes on: the thread's own nested one with this peer, the one
// the thread keeps for this peer, an idle one of the session (or, at the per-peer cap, one
// another thread keeps unused), or a new one announced on the control connection.
#include <chrono>

#include "runtime/identity.h"
#include "runtime/ipc_thread.h"
#include "runtime/limits.h"
#include "runtime/session.h"
#include "runtime/thread_connections.h"
#include "transport/transport.h"

namespace binder_host {

Result<Session::CallLease> Session::TakeCallConnection() {
  using Lease = Result<CallLease>;
  using Kind = CallLease::Kind;
  if (Connection* nested = IpcThread::Self().NestedConnection(this)) {
    MutexLock lock(mu_);
    for (const auto& c : connections_) {
      if (c.get() == nested) return CallLease(this, c, Kind::kNested);
    }
    return Lease::Error(STATUS_DEAD_OBJECT);
  }
  ThreadConnections& kept = ThreadConnections::Self();
  const uintptr_t token = kept.token();
  // The steady caller: its own connection, no lock.
  if (std::shared_ptr<Connection> mine = kept.Find(this)) {
    if (!mine->retired() && mine->Claim(token)) {
      if (!dead()) return CallLease(this, std::move(mine), Kind::kKept);
      mine->set_holder(0);
    }
  }
  kept.Forget(this);
  // Takes `c` for this call and keeps it for the next ones where a slot is free.
  auto lease = [&](std::shared_ptr<Connection> c) {
    c->set_holder(token | 1);
    if (kept.Keep(this, c)) return CallLease(this, std::move(c), Kind::kKept);
    c->set_holder(0);
    return CallLease(this, std::move(c), Kind::kPooled);
  };
  std::shared_ptr<Connection> control;
  std::shared_ptr<Connection> taken;
  bool timed_out = false;
  {
    MutexLock lock(mu_);
    // The peer takes at most kMaxCallConnectionsPerPeer of ours: beyond that a caller waits
    // for one of them to come back (or takes one another thread keeps unused) rather than
    // announce one more.
    if (idle_.empty() && !dead() && !hung_up() && control_ != nullptr &&
        CallConnectionsLocked() >= kMaxCallConnectionsPerPeer) {
      cap_waiters_.fetch_add(1, std::memory_order_seq_cst);
      std::shared_ptr<Connection> parked;
      while (idle_.empty() && !dead() && !hung_up() && control_ != nullptr &&
             CallConnectionsLocked() >= kMaxCallConnectionsPerPeer &&
             (parked = TakeParkedLocked()) == nullptr) {
        connected_.Wait(mu_);
      }
      cap_waiters_.fetch_sub(1, std::memory_order_seq_cst);
      taken = std::move(parked);
    }
    if (dead() || hung_up()) return Lease::Error(STATUS_DEAD_OBJECT);
    if (taken == nullptr && !idle_.empty()) {
      taken = std::move(idle_.back());
      idle_.pop_back();
    }
    // A session we learned of before its socket reached us: the socket is a message away.
    auto deadline = std::chrono::steady_clock::now() + kAwaitConnectionTimeout;
    while (taken == nullptr && control_ == nullptr && !dead() && !hung_up() && !timed_out) {
      timed_out =
          !connected_.WaitUntil(mu_, deadline) && std::chrono::steady_clock::now() >= deadline;
    }
    control = control_;
    // Counted from here until it joins connections_, so that callers racing past the cap
    // check together never announce more than the peer takes.
    if (taken == nullptr && control != nullptr) ++announcing_;
  }
  if (taken != nullptr) return lease(std::move(taken));
  struct Announced {
    Session* session;
    bool counted;
    ~Announced() {
      if (!counted) return;
      {
        MutexLock lock(session->mu_);
        --session->announcing_;
      }
      session->connected_.Broadcast();  // a caller at the cap may go on
    }
  } announced{this, control != nullptr};
  if (control == nullptr) {
    if (timed_out) Die();
    return Lease::Error(STATUS_DEAD_OBJECT);
  }
  if (dead()) return Lease::Error(STATUS_DEAD_OBJECT);
  CallConnectionOffer offer;
  if (OfferCallConnection(&offer) != STATUS_OK) {
    return Lease::Error(STATUS_NO_MEMORY);  // out of descriptors here; the session is fine
  }
  auto connection =
      std::make_shared<Connection>(std::move(offer.channel), Connection::Role::kCall,
                                   services_.identity.NextConnectionId(), shared_from_this());
  WireHeader header{};
  header.type = static_cast<uint16_t>(MessageType::kAddConnection);
  header.flags = HeaderFlags();
  header.body_size = offer.body_size;
  iovec body = {&offer.body, offer.body_size};
  int fds[2] = {offer.fds[0].get(), offer.fds[1].get()};
  binder_status_t sent =
      control->channel().Send(header, &body, offer.body_size > 0 ? 1 : 0, fds, offer.fd_count);
  // Commands that found the connection busy with this announcement go now.
  FlushCommands();
  if (sent != STATUS_OK) {
    // Refused with nothing sent: the session is as good as before.
    if (sent == STATUS_NO_MEMORY) return Lease::Error(sent);
    if (sent == STATUS_DEAD_OBJECT) {
      PeerHungUp(nullptr, /*drained=*/false);
    } else {
      Die();
    }
    return Lease::Error(STATUS_DEAD_OBJECT);
  }
  {
    MutexLock lock(mu_);
    if (dead()) return Lease::Error(STATUS_DEAD_OBJECT);
    connections_.push_back(connection);
  }
  RegisterLive(connection, /*pool_reads=*/true);  // for hang-ups only: the pool never reads it
  return lease(std::move(connection));
}

void Session::ReturnCallConnection(std::shared_ptr<Connection> connection) {
  connection->set_holder(0);
  {
    MutexLock lock(mu_);
    if (dead() || connection->retired()) return;
    idle_.push_back(std::move(connection));
  }
  connected_.Broadcast();  // a caller may wait for one (the per-peer cap)
}

void Session::EndKeptCall(std::shared_ptr<Connection> connection) {
  ThreadConnections& kept = ThreadConnections::Self();
  if (dead() || connection->retired() || !kept.Keeps(this, connection.get())) {
    if (kept.Keeps(this, connection.get())) kept.Forget(this);
    ReturnCallConnection(std::move(connection));
    return;
  }
  const uintptr_t token = kept.token();
  connection->Park(token);
  // Read after parking (both sequentially consistent): a caller that began waiting before
  // this looked either took it parked, or is counted here and gets it back.
  if (cap_waiters_.load(std::memory_order_seq_cst) == 0) return;
  if (!connection->Unpark(token)) return;  // a waiter has it already
  kept.Forget(this);
  ReturnCallConnection(std::move(connection));
}

std::shared_ptr<Connection> Session::TakeParkedLocked() {
  for (const auto& c : connections_) {
    if (c->role() == Connection::Role::kCall && !c->retired() && c->Unpark(0)) return c;
  }
  return nullptr;
}

binder_status_t Session::CallConnectionLost(Connection* connection) {
  std::shared_ptr<Connection> control;
  {
    MutexLock lock(mu_);
    control = control_;
  }
  // A peer that died closes its control connection too, at once; give it a moment to show.
  constexpr int kGraceMs = 100;
  if (connection->role() == Connection::Role::kCall && !connection->answered() &&
      control != nullptr && !control->channel().WaitHangup(kGraceMs) && !dead()) {
    DropCallConnection(connection);
    return STATUS_NO_MEMORY;
  }
  // Nothing more comes on it; the session ends once the rest of what the peer sent is read.
  PeerHungUp(connection, /*drained=*/true);
  return STATUS_DEAD_OBJECT;
}

void Session::DropCallConnection(Connection* connection) {
  std::shared_ptr<Connection> dropped;
  {
    MutexLock lock(mu_);
    connection->retire();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->get() == connection) {
        dropped = std::move(*it);
        connections_.erase(it);
        break;
      }
    }
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->get() == connection) {
        idle_.erase(it);
        break;
      }
    }
  }
  connected_.Broadcast();  // a caller waiting under the per-peer cap may make a new one
  if (dropped == nullptr) return;
  dropped->channel().Shutdown();
  services_.connections.Unregister(*dropped);
}

uint32_t Session::CallConnectionsLocked() const {
  uint32_t count = announcing_;
  for (const auto& c : connections_) count += c->role() == Connection::Role::kCall ? 1 : 0;
  return count;
}

}  // namespace binder_host
