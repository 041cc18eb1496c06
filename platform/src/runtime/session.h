// A session: everything between this process and one peer process.
//
// Reference counting across processes. When we send one of our objects to the peer we count
// one more reference held by the peer (`exports_`) before the message leaves, and hold a strong
// reference on the object while the count is above zero. The peer gives references back in
// kRelease messages; when the peer dies, all of them go at once. An object of the peer that we
// hold is a ProxyBinder; its references go back when the proxy dies (`QueueRelease`).
//
// Call/reply protocol, numbered at every site:
//  (1) the caller takes a kCall connection for itself (its own nested one, an idle one, or a
//      new one announced on the control connection) and sends kTransaction;
//  (2) the peer's reader of that connection dispatches on its own thread;
//  (3) calls back from the peer during the dispatch arrive on the same connection and are
//      served by the waiting caller, which then waits again;
//  (4) the peer sends kReply on the same connection; the caller reads it and gives the
//      connection back.
//
// Threads: any thread may call any method; `mu_` guards the tables. Lock order: the process
// state's lock before `mu_`. No user code and no last reference drop under `mu_`.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "runtime/connection.h"
#include "transport/wire_format.h"

namespace binder_host {

class LocalBinder;
class ProxyBinder;
struct OutgoingBody;

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(ProcessToken peer_token);
  ~Session();

  const ProcessToken& peer_token() const { return peer_token_; }
  pid_t peer_pid() const { return peer_pid_.load(std::memory_order_relaxed); }
  uid_t peer_uid() const { return peer_uid_.load(std::memory_order_relaxed); }
  void SetPeerIdentity(pid_t pid, uid_t uid);
  bool dead() const { return dead_.load(std::memory_order_acquire); }
  bool connected() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return control_ != nullptr;
  }
  bool peer_has_pool() const { return peer_has_pool_.load(std::memory_order_relaxed); }
  void NotePeerFlags(uint16_t flags);

  // Adds a connection; registers it with the pool when the pool serves it.
  void AddConnection(const std::shared_ptr<Connection>& connection, bool register_it = true);
  void SetControl(const std::shared_ptr<Connection>& connection);

  // A two-way (or one-way) call to `node` of the peer; consumes `in`.
  binder_status_t Transact(uint64_t node, transaction_code_t code, std::unique_ptr<AParcel> in,
                           AParcel** out, binder_flags_t flags);

  // Serves one message that a reader took off `connection` (a pool thread, or a caller waiting
  // for its reply). Returns false when the session must end.
  bool HandleIncoming(Connection* connection, struct ReceivedMessage& message);

  // Exported objects.
  void AddExport(LocalBinder* binder, uint64_t node, uint32_t count);
  // The exported object `node` if the peer holds it (a strong reference for the caller).
  LocalBinder* FindExport(uint64_t node);
  void ReleaseExport(uint64_t node, uint32_t count);

  // References of the peer's object `node` that we give back.
  void QueueRelease(uint64_t node, uint32_t count);

  // Ends the session: wakes every waiter, drops the peer's references, tells death recipients.
  // Idempotent.
  void Die();
  // The peer broke the protocol: one log line, then Die().
  void Disconnect(const char* why);

  // The introduction of `peer` to our object `node`, asked by the peer of this session (which
  // holds it), when it forwards the object: see process_state.cc.
  binder_status_t Introduce(const ProcessToken& to, pid_t to_pid, uint64_t node,
                            UniqueFd* session_fd_for_receiver);
  // The runtime node's side of an introduction.
  binder_status_t ServeIntroduce(const AParcel* in, AParcel* out);

 private:
  friend class ProcessState;

  std::shared_ptr<Connection> TakeCallConnection(bool* owned, binder_status_t* error) EXCLUDES(mu_);
  void ReturnCallConnection(std::shared_ptr<Connection> connection) EXCLUDES(mu_);
  binder_status_t SendParcel(Connection* connection, WireHeader header, const AParcel* parcel);
  // may_block false: a full socket leaves the releases pending instead of waiting.
  binder_status_t FlushReleases(Connection* connection, bool may_block) EXCLUDES(mu_);
  std::unique_ptr<AParcel> ReceiveParcel(struct ReceivedMessage& message, bool* ok);
  void ServeTransaction(Connection* connection, struct ReceivedMessage& message);
  binder_status_t WaitForReply(Connection* connection, AParcel** out);

  // How long a call waits for the socket of a session it learned of through a third process.
  static constexpr std::chrono::seconds kAwaitConnectionTimeout{5};

  const ProcessToken peer_token_;
  std::atomic<pid_t> peer_pid_{-1};
  std::atomic<uid_t> peer_uid_{static_cast<uid_t>(-1)};
  std::atomic<bool> dead_{false};
  std::atomic<bool> peer_has_pool_{false};
  std::atomic<bool> releases_pending_{false};

  Mutex mu_;
  std::vector<std::shared_ptr<Connection>> connections_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Connection>> idle_ GUARDED_BY(mu_);
  std::shared_ptr<Connection> control_ GUARDED_BY(mu_);
  CondVar connected_;  // signalled when control_ is set or the session dies
  struct Export {
    LocalBinder* binder;  // one strong reference while count > 0
    uint32_t count;
  };
  std::unordered_map<uint64_t, Export> exports_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, uint32_t> pending_releases_ GUARDED_BY(mu_);
};

}  // namespace binder_host
