// The process's binder state: its identity, its sessions with other processes, the table of
// proxies, the thread pool and the watcher of hang-ups.
//
// Threads: any thread; `mu_` guards the tables. Lock order: `mu_` before a session's lock.
// Nothing here runs user code or drops a last reference with `mu_` held.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "runtime/connection.h"
#include "transport/socket_channel.h"
#include "transport/wire_format.h"

struct AIBinder;

namespace binder_host {

class LocalBinder;
class ProxyBinder;
class Session;

// Node numbers with a meaning of their own.
inline constexpr uint64_t kRuntimeNode = 0;  // the runtime itself: introductions
inline constexpr uint64_t kContextNode = 1;  // the object a process offers on new sessions
inline constexpr uint64_t kFirstObjectNode = 16;

// Codes of the runtime node.
inline constexpr transaction_code_t kIntroduceCode = 1;

class ProcessState {
 public:
  static ProcessState& Get();

  const ProcessToken& token() const { return token_; }

  // Sessions. Find returns null for an unknown or dead peer.
  std::shared_ptr<Session> FindSession(const ProcessToken& token) EXCLUDES(mu_);
  // A session that starts on `connection` (which carried the peer's hello). Replaces a dead one.
  std::shared_ptr<Session> InstallSession(const ProcessToken& token) EXCLUDES(mu_);
  void ForgetSession(Session* session) EXCLUDES(mu_);
  // A session that is dead from the start: proxies on it answer STATUS_DEAD_OBJECT.
  std::shared_ptr<Session> DeadSession(const ProcessToken& token);
  // The live session with `token`, or a new one that waits for its socket (it arrives in
  // another message, from a third process that introduced us; see AdoptIntroduced).
  // *created tells whether it is new.
  std::shared_ptr<Session> FindOrAwaitSession(const ProcessToken& token, bool* created = nullptr)
      EXCLUDES(mu_);
  // A session to `owner` on a socket that a third process made for us (see Introduce): the
  // session already waiting for it, if there is one.
  std::shared_ptr<Session> AdoptIntroduced(const ProcessToken& owner, UniqueFd socket);
  // Tells every proxy of `session` that its owner is gone.
  void NotifyDeath(Session* session) EXCLUDES(mu_);

  // Proxies: one per remote object. Counts one more reference received from the owner.
  // `counted` is false for a peer's context object, which nobody counts for us.
  AIBinder* ReceiveProxy(const std::shared_ptr<Session>& session, uint64_t node,
                         const std::string& descriptor, bool counted = true) EXCLUDES(mu_);
  void ReleaseProxy(ProxyBinder* proxy) EXCLUDES(mu_);

  uint64_t NodeIdOf(LocalBinder* binder);
  uint64_t NextConnectionId() { return next_connection_id_.fetch_add(1); }

  // The object offered as node kContextNode to every peer; held for the process's life.
  void SetContextObject(AIBinder* binder);
  AIBinder* context_object() const { return context_object_.load(std::memory_order_acquire); }

  // Pool registration of connections the pool reads, and of the watcher for every connection.
  void Register(const std::shared_ptr<Connection>& connection, bool pool_reads = true)
      EXCLUDES(mu_);
  // Gives a peer's call connection a pool thread of its own, which blocks reading it: two
  // system calls per call served instead of four, and no shared wake-up queue. False when the
  // pool is not running or has no thread to spare (one always stays on the shared queue).
  bool TryHome(const std::shared_ptr<Connection>& connection) EXCLUDES(mu_);
  void Unregister(Connection* connection) EXCLUDES(mu_);
  // Puts a registered connection on the pool's shared queue.
  void AddToPool(Connection* connection);
  // Re-arms a pool connection after a thread finished with the message it read.
  void Rearm(Connection* connection);

  // A listening socket (the registry's): accepted connections become sessions.
  void AddListener(UniqueFd listener);

  // Thread pool.
  bool SetMaxThreads(uint32_t count);
  void StartThreadPool();
  bool thread_pool_started() const { return pool_started_.load(std::memory_order_acquire); }
  void JoinThreadPool();
  uint16_t HeaderFlags() const { return thread_pool_started() ? kFlagSenderHasPool : 0; }

  // Starts a session on a connected socket whose peer runs the same handshake (tests, tools,
  // the registry client). Blocks until the peer's hello arrives or timeout_ms passes.
  // *peer_context: the peer's context object, or null when it offers none.
  binder_status_t ConnectSocket(UniqueFd socket, int timeout_ms, AIBinder** peer_context);
  // Answers a hello that arrived on a connection of no session yet (accepted or introduced).
  bool AcceptHello(const std::shared_ptr<Connection>& connection, struct ReceivedMessage& hello);
  // Sends our hello; with a reverse socket when the peer should make it its control.
  binder_status_t SendHello(SocketChannel* channel, UniqueFd reverse);

 private:
  ProcessState();
  // Which session of `token` a caller may keep instead of a new one: none, any live one, or a
  // live one still waiting for its socket.
  enum class Reuse { kNever, kLive, kAwaiting };
  std::shared_ptr<Session> ClaimSession(const ProcessToken& token, Reuse reuse, bool* created)
      EXCLUDES(mu_);
  void PoolLoop(bool spawned);
  void HomeLoop(const std::shared_ptr<Connection>& connection);
  void SpawnPoolThreadIfNeeded() EXCLUDES(mu_);
  void WatchLoop();
  void EnsureWatcher();
  void ServeReady(uint64_t id);
  void Accept(int listener);
  void OfferContext(Session* session);

  ProcessToken token_;
  std::atomic<uint64_t> next_node_{kFirstObjectNode};
  std::atomic<uint64_t> next_connection_id_{1};
  std::atomic<AIBinder*> context_object_{nullptr};

  UniqueFd epoll_;  // connections the pool reads, and listeners
  UniqueFd watch_;  // every connection, for hang-ups only

  Mutex mu_;
  std::map<ProcessToken, std::shared_ptr<Session>> sessions_ GUARDED_BY(mu_);
  std::map<std::pair<ProcessToken, uint64_t>, ProxyBinder*> proxies_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> registered_ GUARDED_BY(mu_);
  std::vector<UniqueFd> listeners_ GUARDED_BY(mu_);
  bool watcher_started_ GUARDED_BY(mu_) = false;

  std::atomic<bool> pool_started_{false};
  uint32_t max_threads_ GUARDED_BY(mu_) = 15;
  uint32_t spawned_ GUARDED_BY(mu_) = 0;
  uint32_t idle_ GUARDED_BY(mu_) = 0;
  uint32_t homed_ GUARDED_BY(mu_) = 0;  // pool threads that each serve one connection
};

}  // namespace binder_host
