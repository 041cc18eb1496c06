// The process's binder state: the one object that owns the runtime's tables and threads, wires
// them to each other, and holds the entry points the C API and the registry use.
//
//   identity.h       our token, node ids, connection ids
//   proxy_table.h    our proxies, one per remote object
//   watcher.h        the thread that sees hang-ups; it reports them here
//   thread_pool.h    the pool, its shared queue, the registered connections, listeners
//   session_table.h  our sessions, one per peer, each made with session_services.h
//   handover.h       both sides of a hand-over, and our own endpoint
//   handshake.h      the hello, ConnectSocket, the context object
// Each part is handed the others it needs, as narrow interfaces where it would otherwise reach
// back up (a session, the pool, the watcher, the introductions' expiry); only the C API and the
// registry call Get().
//
// Made on first use and never destroyed (pool threads and late reference drops may outlive
// static destructors). Threads: any; the parts have their own locks (lock_order.h). Nothing
// here runs user code or drops a last reference under a lock.
#pragma once

#include <android/binder_ibinder.h>
#include <stdint.h>

#include <memory>

#include "base/unique_fd.h"
#include "runtime/handover.h"
#include "runtime/handshake.h"
#include "runtime/identity.h"
#include "runtime/proxy_table.h"
#include "runtime/session_services.h"
#include "runtime/session_table.h"
#include "runtime/thread_pool.h"
#include "runtime/watcher.h"
#include "transport/wire_format.h"

struct AIBinder;

namespace binder_host {

class ProcessState final : public WatcherReport, public HelloHandler {
 public:
  static ProcessState& Get();

  // The object offered as node kContextNode to every peer; held for the process's life.
  void SetContextObject(AIBinder* binder) { handshake_.SetContextObject(binder); }
  AIBinder* context_object() const { return handshake_.context_object(); }

  // A listening socket (the registry's): accepted connections become sessions.
  void AddListener(UniqueFd listener) { (void)pool_.AddListener(std::move(listener)); }

  // Thread pool.
  bool SetMaxThreads(uint32_t count) { return pool_.SetMaxThreads(count); }
  void StartThreadPool() { pool_.Start(); }
  bool thread_pool_started() const { return pool_.started(); }
  void JoinThreadPool() { pool_.Join(); }

  // Starts a session on a connected socket whose peer runs the same handshake (handshake.h).
  binder_status_t ConnectSocket(UniqueFd socket, int timeout_ms, AIBinder** peer_context) {
    return handshake_.ConnectSocket(std::move(socket), timeout_ms, peer_context);
  }

  // WatcherReport: a hang-up ends the connection's session once what the peer sent before is
  // read (session.h); the sweep goes to the pool.
  void ConnectionHungUp(uint64_t connection_id) override;
  void SweepDue() override { pool_.ExpireOverdue(); }

  // HelloHandler: the pool's hellos go to the handshake.
  bool AcceptHello(const std::shared_ptr<Connection>& connection,
                   ReceivedMessage& message) override {
    return handshake_.AcceptHello(connection, message);
  }

 private:
  ProcessState() = default;

  // In the order they are made: each is handed only parts made before it, but for the plain
  // references that Handover and SessionTable keep to the handshake and to services_, which
  // they use only once connections come.
  ProcessIdentity identity_;
  ProxyTable proxies_;
  Watcher watcher_{*this};
  ThreadPool pool_{watcher_, identity_, *this};
  SessionTable sessions_{services_};
  Handover handover_{identity_, sessions_, handshake_, pool_, services_};
  Handshake handshake_{identity_, sessions_, proxies_, pool_, handover_};
  const SessionServices services_{identity_, pool_, sessions_, proxies_, handover_};
};

}  // namespace binder_host
