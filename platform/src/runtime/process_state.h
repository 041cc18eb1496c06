// The process's binder state: the one object that owns the runtime's tables and threads, and
// the entry points the C API and the registry use.
//
//   identity.h       our token, node ids, connection ids
//   session_table.h  our sessions, one per peer
//   proxy_table.h    our proxies, one per remote object
//   thread_pool.h    the pool, its shared queue, the registered connections, listeners
//   watcher.h        the thread that ends sessions whose peer hung up
//   handshake.cc     ConnectSocket; introduction.cc: AdoptIntroduced
//
// Made on first use and never destroyed (pool threads and late reference drops may outlive
// static destructors). Threads: any; the parts have their own locks (lock_order.h). Nothing
// here runs user code or drops a last reference under a lock.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <atomic>
#include <memory>

#include "base/unique_fd.h"
#include "runtime/identity.h"
#include "runtime/proxy_table.h"
#include "runtime/session_table.h"
#include "runtime/thread_pool.h"
#include "runtime/watcher.h"
#include "transport/wire_format.h"

struct AIBinder;

namespace binder_host {

class Session;

class ProcessState {
 public:
  static ProcessState& Get();

  ProcessIdentity& identity() { return identity_; }
  SessionTable& sessions() { return sessions_; }
  ProxyTable& proxies() { return proxies_; }
  ThreadPool& pool() { return pool_; }

  const ProcessToken& token() const { return identity_.token(); }

  // A new session with the peer `token` (which just said hello); replaces any other.
  std::shared_ptr<Session> InstallSession(const ProcessToken& token);
  // The live session with `token`, or a new one that waits for its socket (it arrives in
  // another message, from a third process that introduced us; see AdoptIntroduced).
  SessionTable::Claim FindOrAwaitSession(const ProcessToken& token);
  // A session to `owner` on a socket that a third process made for us (see introduction.cc):
  // the session already waiting for it, if there is one.
  std::shared_ptr<Session> AdoptIntroduced(const ProcessToken& owner, UniqueFd socket);

  // The object offered as node kContextNode to every peer; held for the process's life.
  void SetContextObject(AIBinder* binder);
  AIBinder* context_object() const { return context_object_.load(std::memory_order_acquire); }

  // A listening socket (the registry's): accepted connections become sessions.
  void AddListener(UniqueFd listener) { pool_.AddListener(std::move(listener)); }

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
  SessionTable::Claim ClaimSession(const ProcessToken& token, SessionTable::Reuse reuse);

  ProcessIdentity identity_;
  SessionTable sessions_;
  ProxyTable proxies_;
  Watcher watcher_;
  ThreadPool pool_{watcher_};
  std::atomic<AIBinder*> context_object_{nullptr};
};

}  // namespace binder_host
