// A session: everything between this process and one peer process, and the runtime's side of
// the binder layer's RemotePeer (what a proxy on the peer's objects calls).
//
// Owns its connections, the peer's identity, its flags and its death; its other jobs are parts
// of their own, which this class ties together:
//   call_path.h              the call/reply protocol and serving what a connection carries
//   call_connection_pool.h   our call connections, and which one a call goes on
//   session_introductions.h  the hand-overs it takes part in (as middle and as owner)
//   export_table.h           references the peer holds on our objects
//   command_queue.h          introductions and references we owe the peer, in order
//   object_codec.h           binders in a parcel <-> objects on the wire (for the call path)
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
// The end: a protocol violation ends the session at once. A peer that hangs up (its process
// died, or its side of the session ended) ends it once what it sent before is read and has
// taken effect on every connection that someone reads (the pool's, and ours a caller waits on),
// or once kHangupDrainMs passed without any of it being read, whichever comes first; meanwhile
// new calls fail with STATUS_DEAD_OBJECT.
//
// Made with the parts of the process it needs (session_services.h), which it reaches only
// through them.
//
// Threads: any thread may call any method. `mu_` guards the connections (second in
// lock_order.h: it may be taken under the session table's lock); the parts have their own leaf
// locks, never held with `mu_`. No user code runs and no last reference drops under `mu_`.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "binder/remote_peer.h"
#include "runtime/call_connection_pool.h"
#include "runtime/call_path.h"
#include "runtime/command_queue.h"
#include "runtime/connection.h"
#include "runtime/export_table.h"
#include "runtime/introduced_peer.h"
#include "runtime/session_introductions.h"
#include "runtime/session_services.h"
#include "transport/wire_format.h"

namespace binder_host {

class Session final : public RemotePeer, public std::enable_shared_from_this<Session> {
 public:
  Session(ProcessToken peer_token, const SessionServices& services);
  ~Session() override;
  // A session that is dead from the start (an owner that could not be reached): proxies on
  // it answer STATUS_DEAD_OBJECT.
  static std::shared_ptr<Session> NewDead(ProcessToken peer_token, const SessionServices& services);

  // The parts of the process this session was made with.
  const SessionServices& services() const { return services_; }
  // The flags of every message we send (whether our pool runs).
  uint16_t HeaderFlags() const {
    return services_.connections.pool_started() ? kFlagSenderHasPool : 0;
  }

  const ProcessToken& peer_token() const { return peer_token_; }
  // Unique among the process's sessions for its whole life (a key that outlives the session).
  uint64_t serial() const { return serial_; }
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
  // We opened this session to the peer's endpoint (a hand-over's receiver): a hello of the same
  // process on our own endpoint, sent while it opened one to us, joins it.
  void MarkOpenedToEndpoint() { opened_to_endpoint_.store(true, std::memory_order_release); }
  bool opened_to_endpoint() const { return opened_to_endpoint_.load(std::memory_order_acquire); }
  // Our connect to that endpoint found the very process the session names listening there
  // (SO_PEERCRED): only then may the peer's own open join the session.
  void MarkEndpointVerified() { endpoint_verified_.store(true, std::memory_order_release); }
  bool joinable() const {
    return opened_to_endpoint() && endpoint_verified_.load(std::memory_order_acquire);
  }
  // Whether `peer` is the process this session proved.
  bool Is(const IntroducedPeer& peer) const {
    return peer.token == peer_token_ && peer.pid == peer_pid() && peer.uid == peer_uid();
  }
  IntroducedPeer peer() const { return {peer_token_, peer_pid(), peer_uid()}; }

  // RemotePeer.
  bool dead() const override { return dead_.load(std::memory_order_acquire); }
  bool going() const override { return dead() || hung_up(); }
  binder_status_t Transact(uint64_t node, transaction_code_t code, std::unique_ptr<AParcel> in,
                           AParcel** out, binder_flags_t flags) override {
    return call_path_.Transact(node, code, std::move(in), out, flags);
  }
  void ProxyGone(ProxyBinder* proxy) override;

  // Adds a connection; registers it with the thread pool (for hang-ups, and for reading when
  // the pool serves it) unless register_it is false (the caller registered it already).
  void AddConnection(const std::shared_ptr<Connection>& connection, bool register_it = true);
  // Our control connection. The first one stays the one our commands go on; one that comes
  // later (a simultaneous open joined) is only kept and watched, since the peer reads both.
  void SetControl(const std::shared_ptr<Connection>& connection);
  // A call connection of ours just announced: the session's from now on, registered for
  // hang-ups (the pool never reads it). False when the session ended meanwhile.
  bool AddCallConnection(const std::shared_ptr<Connection>& connection) EXCLUDES(mu_);
  // Takes `connection` out of the session, which goes on: shut, and no longer registered.
  void RemoveConnection(Connection* connection) EXCLUDES(mu_);
  // The session's own reference to `connection`, or to its connection `id`; null once the
  // connection left it (or the session ended).
  std::shared_ptr<Connection> FindConnection(const Connection* connection) EXCLUDES(mu_);
  std::shared_ptr<Connection> FindConnection(uint64_t id) EXCLUDES(mu_);

  // The parts.
  CallConnectionPool& call_connections() { return call_connections_; }
  SessionIntroductions& introductions() { return introductions_; }
  ExportTable& exports() { return exports_; }

  // What a reader took off one of our connections (call_path.h). False when the session must
  // end.
  bool HandleIncoming(Connection* connection, struct ReceivedMessage& message) {
    return call_path_.HandleIncoming(connection, message);
  }
  bool HandleUnreceivable(Connection* connection, struct ReceivedMessage& message) {
    return call_path_.HandleUnreceivable(connection, message);
  }
  // The reply of a call on our connection `connection_id` whose handler deferred it
  // (deferred_reply.h). STATUS_DEAD_OBJECT when the session is over (its connections with it).
  binder_status_t SendDeferredReply(uint64_t connection_id, binder_status_t status,
                                    const AParcel* reply) {
    return call_path_.SendDeferredReply(connection_id, status, reply);
  }
  // One of our call connections hung up before the peer ever answered on it: see
  // CallConnectionPool::Lost.
  void DropCallConnection(Connection* connection) { call_connections_.Drop(connection); }
  // A thread gives back a call connection it kept (it exits, or needs the slot).
  void GiveBackCallConnection(std::shared_ptr<Connection> connection) {
    call_connections_.Return(std::move(connection));
  }

  // References of the peer's object `node` that we give back.
  void QueueRelease(uint64_t node, uint32_t count);
  // Objects of the peer's that went home to it in a message that left (kReceiverNode).
  void CountSentHome(uint32_t n) { home_sent_.fetch_add(n, std::memory_order_acq_rel); }

  // Ends the session: wakes every waiter, drops the peer's references, tells death recipients,
  // and tells the owners we introduced the peer to that it is gone. Idempotent.
  void Die();
  // The peer broke the protocol: one log line, then Die().
  void Disconnect(const char* why);
  // The peer hung up on `connection` (drained: its reader read all it had and then the end).
  // The session ends once every connection someone reads is drained (see above).
  void PeerHungUp(Connection* connection, bool drained) EXCLUDES(mu_);
  bool hung_up() const { return hung_up_ms_.load(std::memory_order_acquire) != 0; }
  // A message of a peer that hung up was read: its drain goes on (kHangupDrainMs from now).
  void NoteDrainProgress() {
    if (hung_up()) hung_up_ms_.store(SteadyMs(), std::memory_order_release);
  }
  static int64_t SteadyMs();
  // The watcher's sweep: ends a session whose drain made no progress for kHangupDrainMs, sends
  // commands that had to wait, applies releases whose objects sent home never came.
  void Sweep(int64_t now_ms) EXCLUDES(mu_);

  // Tells the peer, one-way and without ever blocking, that `to` receives its object `node`
  // from us (kIntroduce): see handover.h. Queued before the object leaves, ahead of our own
  // reference given back later on the same connection, so that the object outlives the trip;
  // sent at once unless the peer does not read (then it goes when the peer does). Anything but
  // STATUS_OK: the peer cannot be told (gone, or too much waits for it already), and the
  // receiver's binder is dead.
  binder_status_t SendIntroduction(const IntroducedPeer& to, uint64_t node) EXCLUDES(mu_);
  // Tells the peer that `receiver`, whom we introduced to its objects, is gone (kWithdraw).
  void SendWithdrawal(const IntroducedPeer& receiver) EXCLUDES(mu_);
  // Sends the commands that wait, if the control connection takes them now.
  void FlushCommands() EXCLUDES(mu_);

 private:
  // Whether every connection that someone reads has been read to its end: those of the
  // session, and `also` (the one whose hang-up was just seen), which may not have been added
  // yet while the hello that made the session is still being handled.
  bool DrainedLocked(const Connection* also) const REQUIRES(mu_);
  // Whether someone still reads `connection` to its end.
  static bool StillRead(const Connection& connection, bool pool_reads_calls);
  // Registers `connection`, unless the session died meanwhile (then it is shut and forgotten).
  void RegisterLive(const std::shared_ptr<Connection>& connection, bool pool_reads) EXCLUDES(mu_);

  const ProcessToken peer_token_;
  const SessionServices services_;
  const uint64_t serial_;
  std::atomic<pid_t> peer_pid_{-1};
  std::atomic<uid_t> peer_uid_{static_cast<uid_t>(-1)};
  std::atomic<bool> dead_{false};
  std::atomic<bool> opened_to_endpoint_{false};
  std::atomic<bool> endpoint_verified_{false};
  // When (steady ms) the peer first hung up, or its session last read something of what came
  // before; 0 while it has not hung up.
  std::atomic<int64_t> hung_up_ms_{0};
  // Objects of the peer's we sent home, modulo 2^32 (ReleaseEntry::home_sent).
  std::atomic<uint32_t> home_sent_{0};

  Mutex mu_;
  std::vector<std::shared_ptr<Connection>> connections_ GUARDED_BY(mu_);
  std::shared_ptr<Connection> control_ GUARDED_BY(mu_);

  ExportTable exports_;
  CommandQueue commands_;
  CallPath call_path_{*this};
  CallConnectionPool call_connections_{*this};
  SessionIntroductions introductions_{*this};
};

}  // namespace binder_host
