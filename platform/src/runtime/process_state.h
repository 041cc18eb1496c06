// The process's binder state: the one object that owns the runtime's tables and threads, and
// the entry points the C API and the registry use.
//
//   identity.h       our token, node ids, connection ids
//   session_table.h  our sessions, one per peer
//   proxy_table.h    our proxies, one per remote object
//   thread_pool.h    the pool, its shared queue, the registered connections, listeners
//   watcher.h        the thread that ends sessions whose peer hung up
//   introduction_table.h  what a hand-over leaves waiting, with deadlines
//   handshake.cc     ConnectSocket; introduction.cc: both sides of a hand-over
// It also listens on the process's own endpoint (transport/process_endpoint.h) from the start,
// before our token leaves the process.
//
// Made on first use and never destroyed (pool threads and late reference drops may outlive
// static destructors). Threads: any; the parts have their own locks (lock_order.h). Nothing
// here runs user code or drops a last reference under a lock.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/unique_fd.h"
#include "runtime/identity.h"
#include "runtime/introduction_table.h"
#include "runtime/proxy_table.h"
#include "runtime/session_table.h"
#include "runtime/thread_pool.h"
#include "runtime/watcher.h"
#include "transport/wire_format.h"

struct AIBinder;

namespace binder_host {

class Connection;
class Session;
struct ReceivedMessage;

class ProcessState {
 public:
  static ProcessState& Get();

  ProcessIdentity& identity() { return identity_; }
  SessionTable& sessions() { return sessions_; }
  ProxyTable& proxies() { return proxies_; }
  ThreadPool& pool() { return pool_; }
  IntroductionTable& introductions() { return introductions_; }

  const ProcessToken& token() const { return identity_.token(); }

  // A new session with the peer `token`, proved as pid/uid by the hello it just sent; null
  // when a live session has that token already.
  std::shared_ptr<Session> InstallSession(const ProcessToken& token, pid_t pid, uid_t uid);

  // Hand-over, receiver's side (introduction.cc): the session to a third process's object's
  // owner, as the sender described it. Our live session with it, or (when may_connect) a new
  // one on the owner's endpoint; a dead one when the owner cannot be reached or proves to be
  // someone else. *connected: a new connection was made.
  std::shared_ptr<Session> ResolveOwner(const IntroducedPeer& owner, bool may_connect,
                                        bool* connected);
  // Hand-over, owner's side: `middle`, which holds our `binder` as `node`, introduced
  // `receiver` to it.
  void ServeIntroduction(Session& middle, const IntroducedPeer& receiver, uint64_t node,
                         StrongBinder binder);
  // Counts `count` references to our `binder` (`node`) for `session`'s peer, and serves the
  // introductions that peer made of it before the count came.
  void CountFor(Session& session, uint64_t node, const StrongBinder& binder, uint32_t count = 1);
  // A hello on our endpoint: accepted only against an introduction naming its sender.
  bool AcceptIntroducedHello(const std::shared_ptr<Connection>& connection,
                             ReceivedMessage& message);

  // The object offered as node kContextNode to every peer; held for the process's life.
  void SetContextObject(AIBinder* binder);
  AIBinder* context_object() const { return context_object_.load(std::memory_order_acquire); }

  // A listening socket (the registry's): accepted connections become sessions.
  void AddListener(UniqueFd listener) { (void)pool_.AddListener(std::move(listener)); }
  // A middle says `receiver` is gone: whatever it sent us before it went (a hello on our
  // endpoint) is taken first, then what the middle introduced it to goes.
  void Withdraw(Session& middle, const IntroducedPeer& receiver);

  // Thread pool.
  bool SetMaxThreads(uint32_t count) { return pool_.SetMaxThreads(count); }
  void StartThreadPool() { pool_.Start(); }
  bool thread_pool_started() const { return pool_.started(); }
  void JoinThreadPool() { pool_.Join(); }
  uint16_t HeaderFlags() const { return thread_pool_started() ? kFlagSenderHasPool : 0; }

  // Starts a session on a connected socket whose peer runs the same handshake (tests, tools,
  // the registry client). Blocks until the peer's hello arrives or timeout_ms passes.
  // *peer_context: the peer's context object, or null when it offers none.
  binder_status_t ConnectSocket(UniqueFd socket, int timeout_ms, AIBinder** peer_context);

 private:
  ProcessState();
  // Find-or-install, offering our context object to a new session.
  SessionTable::Claim ClaimSession(const ProcessToken& token, SessionTable::Reuse reuse, pid_t pid,
                                   uid_t uid, bool opened_to_endpoint = false);
  // Makes the session of an introduced hello (`grants` are its introductions) and answers it.
  // `registered`: the connection is registered with the pool already.
  bool CompleteIntroducedHello(const std::shared_ptr<Connection>& connection,
                               ReceivedMessage& message,
                               std::vector<IntroductionTable::Grant> grants, bool registered);
  // A hello on our endpoint from the process of `session`, which we are opening to that
  // process's endpoint ourselves: its connection and reverse socket join the session, and it
  // is answered.
  bool JoinOpen(const std::shared_ptr<Session>& session,
                const std::shared_ptr<Connection>& connection, ReceivedMessage& message,
                bool registered);
  // JoinOpen for a hello of `session`'s peer parked here, if there is one.
  void JoinParked(const std::shared_ptr<Session>& session);
  // A hello of the process we are opening `session` to, before our connect proved who listens
  // there: set aside until it did (then JoinParked takes it). False when it cannot be.
  bool ParkUntilVerified(const std::shared_ptr<Session>& session,
                         const std::shared_ptr<Connection>& connection, ReceivedMessage& message,
                         bool registered);
  // Counts for `session` every pending introduction of its peer.
  void GrantPending(Session& session);

  ProcessIdentity identity_;
  SessionTable sessions_;
  ProxyTable proxies_;
  Watcher watcher_;
  ThreadPool pool_{watcher_};
  IntroductionTable introductions_;
  std::atomic<AIBinder*> context_object_{nullptr};
  // Our endpoint's id on the pool's queue; kNoEndpoint when it could not be made.
  static constexpr uint64_t kNoEndpoint = ~uint64_t{0};
  uint64_t endpoint_id_ = kNoEndpoint;
};

}  // namespace binder_host
