// A session's life: connections joining it, the peer's identity and flags, and its end.
#include "runtime/session.h"

#include <syslog.h>

#include "binder/proxy_binder.h"
#include "runtime/process_state.h"
#include "transport/channel.h"

namespace binder_host {

Session::Session(ProcessToken peer_token) : peer_token_(peer_token) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::NewDead(ProcessToken peer_token) {
  auto session = std::make_shared<Session>(peer_token);
  session->dead_.store(true, std::memory_order_release);
  return session;
}

void Session::SetPeerIdentity(pid_t pid, uid_t uid) {
  peer_pid_.store(pid, std::memory_order_relaxed);
  peer_uid_.store(uid, std::memory_order_relaxed);
}

bool Session::SentByPeer(const ReceivedMessage& message) const {
  // A transport that could not attach an identity attributes the message to the session.
  if (!message.has_credentials) return true;
  return message.pid == peer_pid() && message.uid == peer_uid();
}

bool Session::ControlReadable() {
  std::shared_ptr<Connection> control;
  {
    MutexLock lock(mu_);
    control = control_;
  }
  return control != nullptr && control->channel().WaitReadable(0) == STATUS_OK;
}

void Session::NotePeerFlags(uint16_t flags) {
  // Read first: every message carries the flag, and an exchange would write the session's
  // shared line on each one.
  bool has_pool = (flags & kFlagSenderHasPool) != 0;
  if (has_pool && !peer_has_pool() && !peer_has_pool_.exchange(true, std::memory_order_relaxed)) {
    // The peer can read commands now: give back what we held on to.
    std::shared_ptr<Connection> control;
    {
      MutexLock lock(mu_);
      control = control_;
    }
    if (control != nullptr) (void)FlushReleases(control.get(), /*may_block=*/false);
  }
}

void Session::AddConnection(const std::shared_ptr<Connection>& connection, bool register_it) {
  {
    MutexLock lock(mu_);
    if (dead()) {
      connection->channel().Shutdown();
      return;
    }
    connections_.push_back(connection);
    if (connection->role() == Connection::Role::kCall) idle_.push_back(connection);
  }
  if (!register_it) return;
  ThreadPool& pool = ProcessState::Get().pool();
  if (connection->role() == Connection::Role::kIncoming) {
    // Registered for hang-ups first, so that the session's death always finds it.
    pool.Register(connection, /*pool_reads=*/false);
    if (!pool.TryHome(connection)) pool.AddToQueue(*connection);
    return;
  }
  pool.Register(connection);
}

void Session::SetControl(const std::shared_ptr<Connection>& connection) {
  {
    MutexLock lock(mu_);
    if (dead()) {
      connection->channel().Shutdown();
      return;
    }
    connections_.push_back(connection);
    control_ = connection;
  }
  connected_.Broadcast();
  ProcessState::Get().pool().Register(connection);
}

void Session::QueueRelease(uint64_t node, uint32_t count) {
  if (dead()) return;
  releases_.Add(node, count);
  // A peer without a pool reads nothing unasked: the releases wait for our next message to it.
  // Dropping a reference must never block, whatever the peer is doing.
  if (!peer_has_pool()) return;
  std::shared_ptr<Connection> control;
  {
    MutexLock lock(mu_);
    control = control_;
  }
  if (control != nullptr) (void)FlushReleases(control.get(), /*may_block=*/false);
}

void Session::ProxyGone(ProxyBinder* proxy) {
  uint32_t refs = ProcessState::Get().proxies().Forget(peer_token_, proxy);
  if (refs > 0) QueueRelease(proxy->node(), refs);
}

void Session::Disconnect(const char* why) {
  if (!dead()) {
    syslog(LOG_WARNING, "binder: disconnecting peer pid %d: %s", static_cast<int>(peer_pid()), why);
  }
  Die();
}

void Session::Die() {
  if (dead_.exchange(true, std::memory_order_acq_rel)) return;
  {
    MutexLock lock(mu_);  // a caller waiting for the session's socket sees it dead
  }
  connected_.Broadcast();
  std::vector<std::shared_ptr<Connection>> connections;
  {
    MutexLock lock(mu_);
    connections.swap(connections_);
    idle_.clear();
    control_.reset();
  }
  // Taken now, so that no call finds them any more; dropped last.
  std::unordered_map<uint64_t, StrongBinder> exports = exports_.TakeAll();
  releases_.Clear();
  ProcessState& process = ProcessState::Get();
  for (const auto& connection : connections) {
    connection->channel().Shutdown();  // wakes a thread blocked on it with "peer gone"
    process.pool().Unregister(*connection);
  }
  process.sessions().Forget(this);
  // Death recipients run here, on whichever thread found the peer gone: the watcher, a pool
  // thread, or a caller whose call failed.
  for (const StrongBinder& proxy : process.proxies().ProxiesOf(this)) {
    proxy.get()->AsProxy()->NotifyDeath();
  }
  // Last: the peer's references on our objects, which may run their onDestroy.
  exports.clear();
}

}  // namespace binder_host
