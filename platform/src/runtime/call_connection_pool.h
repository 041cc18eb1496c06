// Our call connections to one peer, and which one a call goes on (step (1) of the call/reply
// protocol, session.h): the thread's own nested one with this peer, the one the thread keeps
// for this peer (thread_connections.h), an idle one (or, at the per-peer cap, one another
// thread keeps unused), or a new one announced on the session's control connection.
//
// Owns the idle connections, our call connections (also the session's: it shuts them when it
// ends), the count of those being announced, and the callers waiting at the cap. Owned by its
// session, which tells it when its control connection comes (SetControl), when its peer hung up
// (Wake) and when it ended (Close).
//
// Threads: any. `mu_` (a leaf, see lock_order.h: the session never holds its own lock while it
// calls in here, nor this one while it calls the session's) guards the lists; callers waiting
// for a connection wait on `changed_`. No last reference drops under `mu_`.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "runtime/connection.h"

namespace binder_host {

class Session;

class CallConnectionPool {
 public:
  // A connection taken for one call (1): the thread's nested one (nothing to give back), the
  // one this thread keeps for the session (parked again when the lease ends), or one of the
  // pool's, which goes back to the idle ones when the lease ends (unless the session died).
  class Lease {
   public:
    enum class Kind { kNested, kKept, kPooled };
    Lease(CallConnectionPool* pool, std::shared_ptr<Connection> connection, Kind kind)
        : pool_(pool), connection_(std::move(connection)), kind_(kind) {}
    Lease(Lease&& other) noexcept
        : pool_(other.pool_), connection_(std::move(other.connection_)), kind_(other.kind_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (connection_ == nullptr) return;
      if (kind_ == Kind::kKept) pool_->EndKeptCall(std::move(connection_));
      if (kind_ == Kind::kPooled) pool_->Return(std::move(connection_));
    }
    Connection* get() const { return connection_.get(); }

   private:
    CallConnectionPool* pool_;
    std::shared_ptr<Connection> connection_;
    Kind kind_;
  };

  explicit CallConnectionPool(Session& session) : session_(session) {}

  // (1) A connection for one call. STATUS_DEAD_OBJECT when the session is over (or its peer
  // hung up); STATUS_NO_MEMORY when a new one cannot be made here (out of descriptors), the
  // session fine.
  Result<Lease> Take() EXCLUDES(mu_);
  // A call connection of ours, made by someone else (the session's own), idle from now on.
  void Adopt(const std::shared_ptr<Connection>& connection) EXCLUDES(mu_);
  // Back to the idle ones (a lease ended, or a thread gives back one it kept).
  void Return(std::shared_ptr<Connection> connection) EXCLUDES(mu_);

  // One of our call connections hung up or could not be written. When the peer never
  // answered on it and its control connection stays up, the peer never got the socket (it was
  // out of descriptors): that connection goes, STATUS_NO_MEMORY. Otherwise the session ends:
  // STATUS_DEAD_OBJECT.
  binder_status_t Lost(Connection* connection) EXCLUDES(mu_);
  // Takes one call connection out of the session, which goes on.
  void Drop(Connection* connection) EXCLUDES(mu_);

  // The session's control connection, on which new connections are announced, came.
  void SetControl(const std::shared_ptr<Connection>& control) EXCLUDES(mu_);
  // The peer hung up: callers waiting for a connection give up.
  void Wake() EXCLUDES(mu_);
  // The session ended: nothing is handed out any more; its connections are the session's to
  // shut. Idempotent.
  void Close() EXCLUDES(mu_);

 private:
  // How long a call waits for a session's control connection (an accepted session between
  // its hello and the socket it carried).
  static constexpr std::chrono::seconds kAwaitConnectionTimeout{5};

  // A call on the thread's kept connection ended: parks it, or gives it back when callers
  // wait at the per-peer cap (or it can no longer be used).
  void EndKeptCall(std::shared_ptr<Connection> connection) EXCLUDES(mu_);
  // A caller at the cap takes a connection parked by some thread for itself.
  std::shared_ptr<Connection> TakeParkedLocked() REQUIRES(mu_);
  uint32_t CountLocked() const REQUIRES(mu_) {
    return announcing_ + static_cast<uint32_t>(calls_.size());
  }
  // A new connection, announced on `control`.
  Result<Lease> Announce(const std::shared_ptr<Connection>& control) EXCLUDES(mu_);
  Lease LeaseFor(std::shared_ptr<Connection> connection);

  Session& session_;
  // Callers waiting at the per-peer cap (written under mu_, read by keepers ending a call).
  std::atomic<uint32_t> cap_waiters_{0};

  Mutex mu_;
  // Signalled when the control connection comes, when a call connection goes back to the idle
  // ones or out of the count, or when the session dies or its peer hangs up.
  CondVar changed_;
  std::shared_ptr<Connection> control_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Connection>> calls_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Connection>> idle_ GUARDED_BY(mu_);
  // New call connections being announced, not yet in calls_ (they count against the cap).
  uint32_t announcing_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace binder_host
