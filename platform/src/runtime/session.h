// A session: everything between this process and one peer process, and the runtime's side of
// the binder layer's RemotePeer (what a proxy on the peer's objects calls).
//
// The session's jobs live in files of their own; this class only ties them together:
//   session.cc               life: connections joining, identity, death
//   call_path.cc             the call/reply protocol and serving what a connection carries
//   call_connection_pool.cc  which connection a call goes on
//   object_codec.cc          binders in a parcel <-> objects on the wire
//   introduction.cc          handing objects between processes (all three sides)
//   export_table.h           references the peer holds on our objects
//   release_queue.h          references we owe the peer
//
// Call/reply protocol, numbered at every site:
//  (1) the caller takes a kCall connection for itself (its own nested one, the one its thread
//      keeps for this peer, an idle one, or a new one announced on the control connection)
//      and sends kTransaction;
//  (2) the peer's reader of that connection dispatches on its own thread;
//  (3) calls back from the peer during the dispatch arrive on the same connection and are
//      served by the waiting caller, which then waits again;
//  (4) the peer sends kReply on the same connection; the caller reads it and gives the
//      connection back.
//
// Threads: any thread may call any method. `mu_` guards the connections (second in
// lock_order.h: taken under the session table's lock); the export table and release queue
// have their own leaf locks. No user code runs and no last reference drops under `mu_`.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "binder/remote_peer.h"
#include "runtime/connection.h"
#include "runtime/export_table.h"
#include "runtime/release_queue.h"
#include "transport/wire_format.h"

namespace binder_host {

class LocalBinder;

class Session final : public RemotePeer, public std::enable_shared_from_this<Session> {
 public:
  explicit Session(ProcessToken peer_token);
  ~Session() override;
  // A session that is dead from the start (an owner that could not be reached): proxies on
  // it answer STATUS_DEAD_OBJECT.
  static std::shared_ptr<Session> NewDead(ProcessToken peer_token);

  const ProcessToken& peer_token() const { return peer_token_; }
  pid_t peer_pid() const { return peer_pid_.load(std::memory_order_relaxed); }
  uid_t peer_uid() const { return peer_uid_.load(std::memory_order_relaxed); }
  // Set once, when the session is made, from the kernel identity that proved its hello.
  void SetPeerIdentity(pid_t pid, uid_t uid);
  // Whether the kernel stamped `message` with the session's identity: anything else (a copy
  // of the socket in another process) ends the session.
  bool SentByPeer(const struct ReceivedMessage& message) const;
  bool connected() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return control_ != nullptr;
  }
  // Whether a message (or a hang-up) waits on our control connection.
  bool ControlReadable() EXCLUDES(mu_);
  bool peer_has_pool() const { return peer_has_pool_.load(std::memory_order_relaxed); }
  void NotePeerFlags(uint16_t flags);

  // RemotePeer.
  bool dead() const override { return dead_.load(std::memory_order_acquire); }
  binder_status_t Transact(uint64_t node, transaction_code_t code, std::unique_ptr<AParcel> in,
                           AParcel** out, binder_flags_t flags) override;
  void ProxyGone(ProxyBinder* proxy) override;

  // Adds a connection; registers it with the thread pool (for hang-ups, and for reading when
  // the pool serves it) unless register_it is false (the caller registered it already).
  void AddConnection(const std::shared_ptr<Connection>& connection, bool register_it = true);
  void SetControl(const std::shared_ptr<Connection>& connection);

  // Sends the reply of a call on `connection` whose handler deferred it (deferred_reply.h),
  // without waiting on the peer; a peer with no room for it is disconnected.
  // STATUS_DEAD_OBJECT when the session is over.
  binder_status_t SendDeferredReply(Connection* connection, binder_status_t status,
                                    const AParcel* reply);

  // Serves one message that a reader took off `connection` (a pool thread, or a caller waiting
  // for its reply). Returns false when the session must end.
  bool HandleIncoming(Connection* connection, struct ReceivedMessage& message);
  // A message that came whole but without its descriptors (we are at our descriptor limit):
  // a call is answered STATUS_NO_MEMORY, anything else is dropped; the session goes on.
  // Returns false when the session must end.
  bool HandleUnreceivable(Connection* connection, struct ReceivedMessage& message);

  ExportTable& exports() { return exports_; }
  // References of the peer's object `node` that we give back.
  void QueueRelease(uint64_t node, uint32_t count);

  // Ends the session: wakes every waiter, drops the peer's references, tells death recipients.
  // Idempotent.
  void Die();
  // The peer broke the protocol: one log line, then Die().
  void Disconnect(const char* why);

  // Tells the peer, one-way and without ever blocking, that `to` receives its object `node`
  // from us (kIntroduce): see introduction.cc. Sent before the object leaves, so that our own
  // reference, given back later on the same connection, keeps the object alive until then.
  // Anything but STATUS_OK: the peer could not be told, and the receiver's binder is dead.
  binder_status_t SendIntroduction(const ProcessToken& to, pid_t to_pid, uid_t to_uid,
                                   uint64_t node) EXCLUDES(mu_);

 private:
  // A connection taken for one call (1): the thread's nested one (nothing to give back), the
  // one this thread keeps for the session (parked again when the lease ends), or one of the
  // session's, which goes back to idle_ when the lease ends (unless the session died).
  class CallLease {
   public:
    enum class Kind { kNested, kKept, kPooled };
    CallLease(Session* session, std::shared_ptr<Connection> connection, Kind kind)
        : session_(session), connection_(std::move(connection)), kind_(kind) {}
    CallLease(CallLease&& other) noexcept
        : session_(other.session_), connection_(std::move(other.connection_)), kind_(other.kind_) {}
    CallLease& operator=(CallLease&&) = delete;
    ~CallLease() {
      if (connection_ == nullptr) return;
      if (kind_ == Kind::kKept) session_->EndKeptCall(std::move(connection_));
      if (kind_ == Kind::kPooled) session_->ReturnCallConnection(std::move(connection_));
    }
    Connection* get() const { return connection_.get(); }

   private:
    Session* session_;
    std::shared_ptr<Connection> connection_;
    Kind kind_;
  };

  // Call path (call_path.cc).
  // may_block false: only a message that can go at once and whole (no descriptors, one
  // packet), or STATUS_WOULD_BLOCK / STATUS_FAILED_TRANSACTION with nothing sent.
  binder_status_t SendParcel(Connection* connection, WireHeader header, const AParcel* parcel,
                             bool may_block = true);
  void ServeTransaction(Connection* connection, struct ReceivedMessage& message);
  // A kIntroduce from the peer (introduction.cc). False for a malformed one.
  bool ServeIntroduce(const struct ReceivedMessage& message);
  binder_status_t WaitForReply(Connection* connection, AParcel** out);
  // may_block false: a full socket leaves the releases pending instead of waiting.
  binder_status_t FlushReleases(Connection* connection, bool may_block);

  // Call-connection pool (call_connection_pool.cc).
  Result<CallLease> TakeCallConnection() EXCLUDES(mu_);
  void ReturnCallConnection(std::shared_ptr<Connection> connection) EXCLUDES(mu_);
  // A call on the thread's kept connection ended: parks it, or gives it back when callers
  // wait at the per-peer cap (or it can no longer be used).
  void EndKeptCall(std::shared_ptr<Connection> connection) EXCLUDES(mu_);
  // A caller at the cap takes a connection parked by some thread for itself.
  std::shared_ptr<Connection> TakeParkedLocked() REQUIRES(mu_);
  uint32_t CallConnectionsLocked() const REQUIRES(mu_);

 public:
  // One of our call connections hung up or could not be written. When the peer never
  // answered on it and its control connection stays up, the peer never got the socket (it was
  // out of descriptors): that connection goes, STATUS_NO_MEMORY. Otherwise the session ends:
  // STATUS_DEAD_OBJECT.
  binder_status_t CallConnectionLost(Connection* connection) EXCLUDES(mu_);
  // Takes one call connection out of the session, which goes on.
  void DropCallConnection(Connection* connection) EXCLUDES(mu_);
  // A thread gives back a call connection it kept (it exits, or needs the slot).
  void GiveBackCallConnection(std::shared_ptr<Connection> connection) EXCLUDES(mu_) {
    ReturnCallConnection(std::move(connection));
  }

 private:
  // How long a call waits for a session's control connection (an accepted session between
  // its hello and the socket it carried).
  static constexpr std::chrono::seconds kAwaitConnectionTimeout{5};
  // How long a call or release naming an object the peer does not hold yet waits for the
  // introduction that counts it (the middle's message and the peer's race on two sockets).
  static constexpr std::chrono::milliseconds kAwaitIntroductionTimeout{2000};
  // How long telling an owner of a hand-over may try for our turn on its control connection.
  static constexpr std::chrono::milliseconds kIntroduceRetry{50};

  const ProcessToken peer_token_;
  std::atomic<pid_t> peer_pid_{-1};
  std::atomic<uid_t> peer_uid_{static_cast<uid_t>(-1)};
  std::atomic<bool> dead_{false};
  std::atomic<bool> peer_has_pool_{false};
  // Callers waiting at the per-peer cap (written under mu_, read by keepers ending a call).
  std::atomic<uint32_t> cap_waiters_{0};

  Mutex mu_;
  std::vector<std::shared_ptr<Connection>> connections_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Connection>> idle_ GUARDED_BY(mu_);
  std::shared_ptr<Connection> control_ GUARDED_BY(mu_);
  // New call connections being announced, not yet in connections_ (they count against the cap).
  uint32_t announcing_ GUARDED_BY(mu_) = 0;
  // Signalled when control_ is set, when a call connection goes back to idle_, or when the
  // session dies.
  CondVar connected_;

  ExportTable exports_;
  ReleaseQueue releases_;
};

}  // namespace binder_host
