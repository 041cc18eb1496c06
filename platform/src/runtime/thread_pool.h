// The thread pool: the threads that read the process's connections and serve what they carry,
// when threads are spawned and when one stays with a connection of its own, and the sweep of
// deadlines that the watcher asks for.
//
// A peer's call connection gets a pool thread of its own while the pool has one to spare: it
// blocks reading that connection, runs the dispatch itself and writes the reply (two system
// calls per call served, no hand-off). One that found none spare when it came is served from
// the shared queue until a spawned queue thread, having served it, finds the pool able to
// spare one: that thread then stays with it (at most half of those for one peer process, over
// all its sessions). Every other connection the pool reads (control
// connections, connections beyond the spare threads, listeners) is on one shared queue (a
// Poller, one-shot), and whichever pool thread wakes serves the message and re-arms it.
// Someone always stays on the queue: a thread that takes a message spawns another when none
// is idle, up to the limit.
//
// No peer can hold the pool (limits.h): the shared queue reads only what has arrived and never
// waits for the rest of a message; a peer's connections get at most half the spare threads
// of their own, and all peers' together half the pool, so that the queue (hellos, commands,
// the connections beyond the homed ones) always has threads free to take what comes; a
// control connection is read to the end, up to kControlMessagesPerTurn, in one turn; a
// listener accepts only whom admission.h admits (the accept policy, and their process's and
// user's budget of connections and pending hellos), and a connection's descriptors in flight
// count against that budget too (connection_registry.h); and the watcher's sweep
// (ExpireOverdue) ends connections whose hello or message is late.
//
// A process without a started pool still reads its commands: a thread of the runtime's own
// (binder:cmd), started with the first connection, reads the shared queue and serves what
// carries no calls (hellos, control connections, listeners); a peer's call connection that
// becomes readable is set aside until the pool starts (then the pool serves it), so that only
// the thread that waits in a call serves calls meanwhile (nested on its own connections).
//
// Every connection of a session is registered here while the session lives (the registry,
// connection_registry.h; its hang-ups are found through it, and the pool registers it with the
// watcher). Sessions reach the pool only as their SessionConnections (session_services.h); the
// pool hands each hello it reads to a HelloHandler (the handshake, through the process state).
// Owned by the process state, with the registry and admission. `mu_` (a leaf, see
// lock_order.h) guards the listeners, the homed threads per peer and the thread counts; any
// thread.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "runtime/admission.h"
#include "runtime/connection.h"
#include "runtime/connection_registry.h"
#include "runtime/session_services.h"
#include "transport/listener.h"
#include "transport/poller.h"

namespace binder_host {

class ProcessIdentity;
class Session;
class Watcher;

// Who answers a hello the pool read on a connection waiting for one.
class HelloHandler {
 public:
  virtual ~HelloHandler() = default;
  // False when the hello is not acceptable: the pool ends the connection.
  virtual bool AcceptHello(const std::shared_ptr<Connection>& connection,
                           ReceivedMessage& message) = 0;
};

class ThreadPool final : public SessionConnections {
 public:
  // `identity` numbers accepted connections; `watcher` watches what is registered here.
  ThreadPool(Watcher& watcher, ProcessIdentity& identity, HelloHandler& hellos)
      : watcher_(watcher), hellos_(hellos), admission_(identity) {}

  // Registers `connection` for hang-ups, and on the shared queue when the pool reads it (and
  // pool_reads is true).
  void Register(const std::shared_ptr<Connection>& connection, bool pool_reads) override
      EXCLUDES(mu_);
  void Unregister(const Connection& connection) override EXCLUDES(mu_);
  // A peer's call connection: a thread of its own if one can be spared, else the queue.
  void ServeCalls(const std::shared_ptr<Connection>& connection) override EXCLUDES(mu_) {
    if (!TryHome(connection)) AddToQueue(*connection);
  }
  // The registered connection `id`, or null.
  std::shared_ptr<Connection> Lookup(uint64_t id) { return registry_.Lookup(id); }
  // Gives a peer's call connection a pool thread of its own. False when the pool is not
  // running or has no thread to spare (one always stays on the shared queue).
  bool TryHome(const std::shared_ptr<Connection>& connection) EXCLUDES(mu_);
  // Puts a registered connection on the shared queue.
  void AddToQueue(const Connection& connection);

  // A listening socket: accepted connections wait for their hello on the queue. Returns its id
  // on the queue.
  uint64_t AddListener(UniqueFd listener) EXCLUDES(mu_);
  // Accepts, now, what waits on listener `id` (as its readiness would).
  void AcceptNow(uint64_t id) EXCLUDES(mu_) { Accept(id); }
  // Who knows whether a process's hello waits unread (hand-overs ask).
  HelloWaits& hello_waits() { return admission_; }

  // The peer's call connections registered for `session` (kIncoming).
  uint32_t IncomingConnections(const Session* session) override {
    return registry_.IncomingConnections(session);
  }
  // Ends accepted connections whose hello is late and connections holding a message begun
  // too long ago, and sweeps the sessions (Session::Sweep); the watcher calls it every
  // kDeadlineSweepMs.
  void ExpireOverdue() EXCLUDES(mu_);

  bool SetMaxThreads(uint32_t count) EXCLUDES(mu_);
  void Start() EXCLUDES(mu_);
  void Join();
  bool started() const { return started_.load(std::memory_order_acquire); }
  bool pool_started() const override { return started(); }

 private:
  void PoolLoop(bool spawned) EXCLUDES(mu_);
  // The command reader of a process whose pool has not started.
  void CommandLoop() EXCLUDES(mu_);
  void StartCommandReader() EXCLUDES(mu_);
  // The pool started: the call connections set aside meanwhile are armed again.
  void ArmWaitingForPool() EXCLUDES(mu_);
  void HomeLoop(const std::shared_ptr<Connection>& connection) EXCLUDES(mu_);
  void SpawnIfNeeded() EXCLUDES(mu_);
  // Serves what is ready on `id`. Returns a connection this thread is to serve as its home
  // from now on (may_home: it is a spawned thread), else null.
  std::shared_ptr<Connection> ServeReady(uint64_t id, bool may_home) EXCLUDES(mu_);
  // Counts a homed thread for this peer's connection if the pool and the peer's share allow;
  // the thread that serves it now stays with it.
  bool HomeHere(const std::shared_ptr<Connection>& connection) EXCLUDES(mu_);
  bool TakeHomeShareLocked(const Session* session) REQUIRES(mu_);
  uint32_t Cap() const REQUIRES(mu_) { return max_threads_ > 0 ? max_threads_ : 1; }
  void Accept(uint64_t id) EXCLUDES(mu_);
  // Records that `connection` now holds `fds` descriptors in an incomplete message, charged to
  // the session's peer or, before there is a session, to whoever connected; false when that
  // passes its peer's budget of descriptors in flight (per pid, per uid, in all).
  bool NoteInFlight(const Connection& connection, const Session* session, size_t fds);

  Watcher& watcher_;
  HelloHandler& hellos_;
  ConnectionRegistry registry_;
  Admission admission_;
  Poller queue_;  // connections the pool reads, and listeners
  std::atomic<bool> started_{false};

  Mutex mu_;
  std::vector<std::unique_ptr<Listener>> listeners_ GUARDED_BY(mu_);
  std::vector<uint64_t> paused_listeners_ GUARDED_BY(mu_);  // out of descriptors: re-armed
                                                            // by the next sweep
  uint32_t max_threads_ GUARDED_BY(mu_) = 15;
  uint32_t spawned_ GUARDED_BY(mu_) = 0;
  uint32_t idle_ GUARDED_BY(mu_) = 0;
  uint32_t homed_ GUARDED_BY(mu_) = 0;  // pool threads that each serve one connection
  bool command_reader_ GUARDED_BY(mu_) = false;
  // Call connections that became readable before the pool started (queue ids).
  std::vector<uint64_t> waiting_for_pool_ GUARDED_BY(mu_);
  // Threads homed on a peer's connections, by the peer's pid.
  std::unordered_map<pid_t, uint32_t> homed_by_pid_ GUARDED_BY(mu_);
};

}  // namespace binder_host
