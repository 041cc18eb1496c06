// One connection of a session: a transport channel and the role it plays.
//
// Roles, seen from this process:
//  - kCall: we create it (announcing it on our control connection) and our threads make calls
//    on it, one call at a time; the peer's pool serves it. Calls back from the peer made while
//    one of ours waits arrive on it and run on the waiting thread.
//  - kIncoming: the peer's kCall connection; our pool serves it.
//  - kControl: ours, for commands only (new connections, released references); the peer's pool
//    reads it. Never carries calls, so a command is never stuck behind a slow call.
//  - kIncomingControl: the peer's control connection; our pool reads it.
//
// Who holds references: the session (until it dies), the thread pool's table while the
// connection is registered, and any thread using it.
//
// Threads: any. The session is set once, when the connection joins one; an accepted
// connection is registered (and visible to the watcher and the pool) before its hello names
// the session, so `mu_` (a leaf, see lock_order.h) guards it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "base/mutex.h"
#include "runtime/export_table.h"
#include "runtime/limits.h"
#include "runtime/peer_budget.h"
#include "transport/channel.h"

namespace binder_host {

class Session;

class Connection {
 public:
  enum class Role { kCall, kIncoming, kControl, kIncomingControl };

  Connection(std::unique_ptr<Channel> channel, Role role, uint64_t id,
             std::shared_ptr<Session> session)
      : channel_(std::move(channel)),
        role_(role),
        id_(id),
        created_(std::chrono::steady_clock::now()),
        session_(std::move(session)) {
    // What we send on a connection we serve (replies, calls back, our hello) must not wait for
    // a peer that stopped reading.
    if (served_by_pool()) channel_->BoundSends(kServedSendTimeoutMs);
  }

  Channel& channel() const { return *channel_; }
  Role role() const { return role_; }
  uint64_t id() const { return id_; }  // key of the thread pool's table
  std::chrono::steady_clock::time_point created() const { return created_; }
  bool served_by_pool() const {
    return role_ == Role::kIncoming || role_ == Role::kIncomingControl;
  }

  // Null until the connection joins a session (an accepted one, before the peer's hello).
  std::shared_ptr<Session> session() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return session_;
  }
  // Joins `session`, once; false if the connection already belongs to one.
  bool JoinSession(std::shared_ptr<Session> session) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (session_ != nullptr) return false;
    session_ = std::move(session);
    return true;
  }

  // A call connection the peer has sent something on: it surely got the socket. Until then a
  // hang-up may only mean that the kernel dropped the announced socket because the peer was
  // out of descriptors.
  bool answered() const { return answered_.load(std::memory_order_acquire); }
  void set_answered() { answered_.store(true, std::memory_order_release); }
  // Taken out of its session (a call connection lost alone): never goes back to the idle ones.
  bool retired() const { return retired_.load(std::memory_order_acquire); }
  void retire() { retired_.store(true, std::memory_order_release); }

  // Its reader read everything the peer sent on it and then the end (the peer hung up).
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  void set_finished() { finished_.store(true, std::memory_order_release); }
  // Callers reading it for a reply right now (a kCall connection, or one nested on).
  int readers() const { return readers_.load(std::memory_order_acquire); }
  void BeginRead() { readers_.fetch_add(1, std::memory_order_acq_rel); }
  void EndRead() { readers_.fetch_sub(1, std::memory_order_acq_rel); }

  // Which thread keeps this call connection between its calls (thread_connections.h): 0 for
  // none (idle in the session, or leased for one call), a thread's token while parked with it,
  // the token | 1 while that thread calls on it. Written by the keeper on its own connection
  // (no line another thread writes), and by a caller at the per-peer cap taking a parked one.
  uintptr_t holder() const { return holder_.load(std::memory_order_acquire); }
  void set_holder(uintptr_t holder) { holder_.store(holder, std::memory_order_release); }
  // The keeper starts a call: false if the connection was taken from it meanwhile.
  bool Claim(uintptr_t token) {
    uintptr_t parked = token;
    return holder_.compare_exchange_strong(parked, token | 1, std::memory_order_acq_rel);
  }
  // The keeper's call ended. Sequentially consistent with the session's count of callers
  // waiting at the cap: either such a caller sees it parked, or the keeper sees the caller.
  void Park(uintptr_t token) { holder_.store(token, std::memory_order_seq_cst); }
  // Takes a parked connection out of its keeper's hands (the keeper's own token, or any
  // keeper's when `token` is 0). False if it is not parked (in a call, or taken already).
  bool Unpark(uintptr_t token) {
    uintptr_t parked = token != 0 ? token : holder_.load(std::memory_order_seq_cst);
    if (parked == 0 || (parked & 1) != 0) return false;
    return holder_.compare_exchange_strong(parked, 0, std::memory_order_seq_cst);
  }

  // The served side's memory of its last object lookup: only the thread serving this
  // connection (one at a time) uses it.
  ExportTable::LookupCache& export_cache() { return export_cache_; }

  // What the peer is charged for this connection (its descriptors, its ring's memory), given
  // back when the connection goes, wherever it went meanwhile (a session, a parked hello).
  // Set once, before the connection is registered or shared.
  void set_charge(PeerCharge charge) { charge_ = std::move(charge); }

  // True while the connection waits for the peer's hello (a session being introduced).
  bool expects_hello() const { return expects_hello_.load(std::memory_order_acquire); }
  void set_expects_hello(bool on) { expects_hello_.store(on, std::memory_order_release); }

 private:
  const std::unique_ptr<Channel> channel_;
  const Role role_;
  const uint64_t id_;
  const std::chrono::steady_clock::time_point created_;
  mutable Mutex mu_;
  std::shared_ptr<Session> session_ GUARDED_BY(mu_);
  std::atomic<bool> expects_hello_{false};
  std::atomic<bool> answered_{false};
  std::atomic<bool> retired_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int> readers_{0};
  std::atomic<uintptr_t> holder_{0};
  ExportTable::LookupCache export_cache_;
  PeerCharge charge_;
};

}  // namespace binder_host
