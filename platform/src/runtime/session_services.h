// What a session needs of the process it lives in, as narrow interfaces that the process's parts
// implement and hand to each session when it is made (process_state.h wires them; a test can
// hand fakes). A session never reaches the process state itself.
//
//   SessionConnections  the thread pool: registering a session's connections (for hang-ups,
//                       and for reading where the pool reads them), serving the peer's calls
//   SessionDirectory    the session table: a session that ends leaves it
//   ProxyDirectory      the proxy table: one proxy per remote object, the counts owed back
//   HandoverDesk        the process's side of hand-overs (handover.h): what a middle tells
//                       us as owner, and the owner of a third process's object as receiver
//
// Interfaces only: no state. Every implementation outlives the sessions it is handed to (the
// process state is never destroyed) and may be called from any thread, with no lock of the
// session held.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/strong_binder.h"
#include "runtime/introduced_peer.h"
#include "transport/wire_format.h"

namespace binder_host {

class Connection;
class ProcessIdentity;
class ProxyBinder;
class Session;

class SessionConnections {
 public:
  virtual ~SessionConnections() = default;
  // Watches `connection` for hang-ups and, when `pool_reads` and the pool is the connection's
  // reader (a peer's control connection, a hello awaited), reads it on the shared queue.
  virtual void Register(const std::shared_ptr<Connection>& connection, bool pool_reads) = 0;
  // Forgets a connection (its session ended, or it left it); a no-op for one never registered.
  virtual void Unregister(const Connection& connection) = 0;
  // A peer's call connection, registered already: a pool thread of its own, or the queue.
  virtual void ServeCalls(const std::shared_ptr<Connection>& connection) = 0;
  // The peer's call connections registered for `session`.
  virtual uint32_t IncomingConnections(const Session* session) = 0;
  // Whether the pool runs: it then serves the peer's calls (before, they wait for it), and
  // every message we send says so (kFlagSenderHasPool).
  virtual bool pool_started() const = 0;
};

class SessionDirectory {
 public:
  virtual ~SessionDirectory() = default;
  // `session` ended: it leaves the table if it is still the one installed for its peer.
  virtual void Forget(const Session* session) = 0;
};

class ProxyDirectory {
 public:
  virtual ~ProxyDirectory() = default;
  // The proxy for `node` of `session`'s peer, made if needed: a strong reference for the
  // caller (proxy_table.h says what is counted).
  virtual StrongBinder Receive(const std::shared_ptr<Session>& session, uint64_t node,
                               const std::string& descriptor, bool counted) = 0;
  // `proxy` of `owner` lost its last strong reference; returns the references to give back.
  virtual uint32_t Forget(const ProcessToken& owner, ProxyBinder* proxy) = 0;
  // The live proxies on `session`, a strong reference each.
  virtual std::vector<StrongBinder> ProxiesOf(const Session* session) = 0;
};

class HandoverDesk {
 public:
  virtual ~HandoverDesk() = default;
  // Owner: `middle`, which holds our `binder` as `node`, introduced `receiver` to it.
  virtual void ServeIntroduction(Session& middle, const IntroducedPeer& receiver, uint64_t node,
                                 StrongBinder binder) = 0;
  // Owner: `middle` says `receiver` is gone.
  virtual void Withdraw(Session& middle, const IntroducedPeer& receiver) = 0;
  // Receiver: the session to `owner`, a third process whose object a peer sent us: our live
  // session with it, or (when may_connect) a new one on its endpoint, or a dead one.
  // *connected: a new connection was made.
  virtual std::shared_ptr<Session> ResolveOwner(const IntroducedPeer& owner, bool may_connect,
                                                bool* connected) = 0;
};

// The parts a session is made with, by reference.
struct SessionServices {
  ProcessIdentity& identity;
  SessionConnections& connections;
  SessionDirectory& sessions;
  ProxyDirectory& proxies;
  HandoverDesk& handover;
};

}  // namespace binder_host
