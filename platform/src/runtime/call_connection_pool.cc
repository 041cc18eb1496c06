#include "runtime/call_connection_pool.h"

#include "runtime/identity.h"
#include "runtime/ipc_thread.h"
#include "runtime/limits.h"
#include "runtime/session.h"
#include "runtime/thread_connections.h"
#include "transport/transport.h"

namespace binder_host {

Result<CallConnectionPool::Lease> CallConnectionPool::Take() {
  using Leased = Result<Lease>;
  using Kind = Lease::Kind;
  if (Connection* nested = IpcThread::Self().NestedConnection(&session_)) {
    std::shared_ptr<Connection> connection = session_.FindConnection(nested);
    if (connection == nullptr) return Leased::Error(STATUS_DEAD_OBJECT);
    return Lease(this, std::move(connection), Kind::kNested);
  }
  ThreadConnections& kept = ThreadConnections::Self();
  const uintptr_t token = kept.token();
  // The steady caller: its own connection, no lock.
  if (std::shared_ptr<Connection> mine = kept.Find(&session_)) {
    if (!mine->retired() && mine->Claim(token)) {
      if (!session_.dead()) return Lease(this, std::move(mine), Kind::kKept);
      mine->set_holder(0);
    }
  }
  kept.Forget(&session_);
  std::shared_ptr<Connection> control;
  std::shared_ptr<Connection> taken;
  bool timed_out = false;
  {
    MutexLock lock(mu_);
    // Read without the session's lock: Close and Wake take ours after the session says so.
    auto over = [this] { return session_.dead() || session_.hung_up(); };
    // The peer takes at most kMaxCallConnectionsPerPeer of ours: beyond that a caller waits
    // for one of them to come back (or takes one another thread keeps unused) rather than
    // announce one more.
    if (idle_.empty() && !over() && control_ != nullptr &&
        CountLocked() >= kMaxCallConnectionsPerPeer) {
      cap_waiters_.fetch_add(1, std::memory_order_seq_cst);
      std::shared_ptr<Connection> parked;
      while (idle_.empty() && !over() && control_ != nullptr &&
             CountLocked() >= kMaxCallConnectionsPerPeer &&
             (parked = TakeParkedLocked()) == nullptr) {
        changed_.Wait(mu_);
      }
      cap_waiters_.fetch_sub(1, std::memory_order_seq_cst);
      taken = std::move(parked);
    }
    if (over()) return Leased::Error(STATUS_DEAD_OBJECT);
    if (taken == nullptr && !idle_.empty()) {
      taken = std::move(idle_.back());
      idle_.pop_back();
    }
    // A session we learned of before its socket reached us: the socket is a message away.
    auto deadline = std::chrono::steady_clock::now() + kAwaitConnectionTimeout;
    while (taken == nullptr && control_ == nullptr && !over() && !timed_out) {
      timed_out =
          !changed_.WaitUntil(mu_, deadline) && std::chrono::steady_clock::now() >= deadline;
    }
    control = control_;
    // Counted from here until it joins calls_, so that callers racing past the cap check
    // together never announce more than the peer takes.
    if (taken == nullptr && control != nullptr) ++announcing_;
  }
  if (taken != nullptr) return LeaseFor(std::move(taken));
  if (control == nullptr) {
    if (timed_out) session_.Die();
    return Leased::Error(STATUS_DEAD_OBJECT);
  }
  return Announce(control);
}

CallConnectionPool::Lease CallConnectionPool::LeaseFor(std::shared_ptr<Connection> connection) {
  // Taken for this call, and kept for the thread's next ones where a slot is free.
  ThreadConnections& kept = ThreadConnections::Self();
  connection->set_holder(kept.token() | 1);
  if (kept.Keep(&session_, connection))
    return Lease(this, std::move(connection), Lease::Kind::kKept);
  connection->set_holder(0);
  return Lease(this, std::move(connection), Lease::Kind::kPooled);
}

Result<CallConnectionPool::Lease> CallConnectionPool::Announce(
    const std::shared_ptr<Connection>& control) {
  using Leased = Result<Lease>;
  struct Announced {
    CallConnectionPool* pool;
    ~Announced() {
      {
        MutexLock lock(pool->mu_);
        --pool->announcing_;
      }
      pool->changed_.Broadcast();  // a caller at the cap may go on
    }
  } announced{this};
  if (session_.dead()) return Leased::Error(STATUS_DEAD_OBJECT);
  CallConnectionOffer offer;
  if (OfferCallConnection(&offer) != STATUS_OK) {
    return Leased::Error(STATUS_NO_MEMORY);  // out of descriptors here; the session is fine
  }
  auto connection = std::make_shared<Connection>(std::move(offer.channel), Connection::Role::kCall,
                                                 session_.services().identity.NextConnectionId(),
                                                 session_.shared_from_this());
  WireHeader header{};
  header.type = static_cast<uint16_t>(MessageType::kAddConnection);
  header.flags = session_.HeaderFlags();
  header.body_size = offer.body_size;
  iovec body = {&offer.body, offer.body_size};
  int fds[2] = {offer.fds[0].get(), offer.fds[1].get()};
  binder_status_t sent =
      control->channel().Send(header, &body, offer.body_size > 0 ? 1 : 0, fds, offer.fd_count);
  // Commands that found the connection busy with this announcement go now.
  session_.FlushCommands();
  if (sent != STATUS_OK) {
    // Refused with nothing sent: the session is as good as before.
    if (sent == STATUS_NO_MEMORY) return Leased::Error(sent);
    if (sent == STATUS_DEAD_OBJECT) {
      session_.PeerHungUp(nullptr, /*drained=*/false);
    } else {
      session_.Die();
    }
    return Leased::Error(STATUS_DEAD_OBJECT);
  }
  // The session's (it shuts it when it ends), registered for hang-ups; then ours.
  if (!session_.AddCallConnection(connection)) return Leased::Error(STATUS_DEAD_OBJECT);
  {
    MutexLock lock(mu_);
    if (closed_) return Leased::Error(STATUS_DEAD_OBJECT);
    calls_.push_back(connection);
  }
  return LeaseFor(std::move(connection));
}

void CallConnectionPool::Adopt(const std::shared_ptr<Connection>& connection) {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    calls_.push_back(connection);
    idle_.push_back(connection);
  }
  changed_.Broadcast();
}

void CallConnectionPool::Return(std::shared_ptr<Connection> connection) {
  connection->set_holder(0);
  {
    MutexLock lock(mu_);
    if (closed_ || session_.dead() || connection->retired()) return;
    idle_.push_back(std::move(connection));
  }
  changed_.Broadcast();  // a caller may wait for one (the per-peer cap)
}

void CallConnectionPool::EndKeptCall(std::shared_ptr<Connection> connection) {
  ThreadConnections& kept = ThreadConnections::Self();
  if (session_.dead() || connection->retired() || !kept.Keeps(&session_, connection.get())) {
    if (kept.Keeps(&session_, connection.get())) kept.Forget(&session_);
    Return(std::move(connection));
    return;
  }
  const uintptr_t token = kept.token();
  connection->Park(token);
  // Read after parking (both sequentially consistent): a caller that began waiting before
  // this looked either took it parked, or is counted here and gets it back.
  if (cap_waiters_.load(std::memory_order_seq_cst) == 0) return;
  if (!connection->Unpark(token)) return;  // a waiter has it already
  kept.Forget(&session_);
  Return(std::move(connection));
}

std::shared_ptr<Connection> CallConnectionPool::TakeParkedLocked() {
  for (const auto& c : calls_) {
    if (!c->retired() && c->Unpark(0)) return c;
  }
  return nullptr;
}

binder_status_t CallConnectionPool::Lost(Connection* connection) {
  std::shared_ptr<Connection> control;
  {
    MutexLock lock(mu_);
    control = control_;
  }
  // A peer that died closes its control connection too, at once; give it a moment to show.
  constexpr int kGraceMs = 100;
  if (connection->role() == Connection::Role::kCall && !connection->answered() &&
      control != nullptr && !control->channel().WaitHangup(kGraceMs) && !session_.dead()) {
    Drop(connection);
    return STATUS_NO_MEMORY;
  }
  // Nothing more comes on it; the session ends once the rest of what the peer sent is read.
  session_.PeerHungUp(connection, /*drained=*/true);
  return STATUS_DEAD_OBJECT;
}

void CallConnectionPool::Drop(Connection* connection) {
  connection->retire();
  std::shared_ptr<Connection> ours;  // dropped after the lock
  {
    MutexLock lock(mu_);
    for (auto it = calls_.begin(); it != calls_.end(); ++it) {
      if (it->get() == connection) {
        ours = std::move(*it);
        calls_.erase(it);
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
  changed_.Broadcast();  // a caller waiting under the per-peer cap may make a new one
  session_.RemoveConnection(connection);
}

void CallConnectionPool::SetControl(const std::shared_ptr<Connection>& control) {
  {
    MutexLock lock(mu_);
    if (closed_ || control_ != nullptr) return;
    control_ = control;
  }
  changed_.Broadcast();
}

void CallConnectionPool::Wake() {
  {
    MutexLock lock(mu_);  // a caller waiting for a connection sees the peer gone
  }
  changed_.Broadcast();
}

void CallConnectionPool::Close() {
  std::vector<std::shared_ptr<Connection>> calls;  // dropped after the lock
  std::vector<std::shared_ptr<Connection>> idle;
  std::shared_ptr<Connection> control;
  {
    MutexLock lock(mu_);
    closed_ = true;
    calls.swap(calls_);
    idle.swap(idle_);
    control = std::move(control_);
  }
  changed_.Broadcast();
}

}  // namespace binder_host
