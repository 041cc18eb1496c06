#include "runtime/session.h"

#include <syslog.h>

#include <chrono>

#include "binder/proxy_binder.h"
#include "runtime/limits.h"
#include "transport/channel.h"

namespace binder_host {
namespace {

std::atomic<uint64_t> g_next_serial{1};

}  // namespace

int64_t Session::SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Session::Session(ProcessToken peer_token, const SessionServices& services)
    : peer_token_(peer_token),
      services_(services),
      serial_(g_next_serial.fetch_add(1, std::memory_order_relaxed)) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::NewDead(ProcessToken peer_token,
                                          const SessionServices& services) {
  auto session = std::make_shared<Session>(peer_token, services);
  session->dead_.store(true, std::memory_order_release);
  session->exports_.TakeAll();  // closed: nothing is ever counted on it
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

void Session::RegisterLive(const std::shared_ptr<Connection>& connection, bool pool_reads) {
  services_.connections.Register(connection, pool_reads);
  // Die() may have taken the connections between our adding this one and registering it: it
  // then found nothing to unregister, and the registration would outlive the session.
  bool gone;
  {
    MutexLock lock(mu_);
    gone = dead();
  }
  if (gone) {
    connection->channel().Shutdown();
    services_.connections.Unregister(*connection);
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
  }
  if (connection->role() == Connection::Role::kCall) call_connections_.Adopt(connection);
  if (!register_it) return;
  if (connection->role() == Connection::Role::kIncoming) {
    // Registered for hang-ups first, so that the session's death always finds it.
    RegisterLive(connection, /*pool_reads=*/false);
    services_.connections.ServeCalls(connection);
    return;
  }
  RegisterLive(connection, /*pool_reads=*/true);
}

void Session::SetControl(const std::shared_ptr<Connection>& connection) {
  bool first = false;
  {
    MutexLock lock(mu_);
    if (dead()) {
      connection->channel().Shutdown();
      return;
    }
    connections_.push_back(connection);
    first = control_ == nullptr;
    if (first) control_ = connection;
  }
  // Calls waiting for a connection may announce one now.
  if (first) call_connections_.SetControl(connection);
  RegisterLive(connection, /*pool_reads=*/true);
  FlushCommands();  // what waited for a control connection
}

void Session::FlushCommands() {
  if (!commands_.pending() || dead()) return;
  std::shared_ptr<Connection> control;
  {
    MutexLock lock(mu_);
    control = control_;
  }
  // A failure is the peer gone: the watcher ends the session, and its death clears the queue.
  if (control != nullptr) {
    (void)commands_.Flush(control->channel(), HeaderFlags());
  }
}

void Session::QueueRelease(uint64_t node, uint32_t count) {
  if (dead()) return;
  // Dropping a reference never blocks, whatever the peer is doing: what cannot go now waits.
  commands_.AddRelease(node, count, home_sent_.load(std::memory_order_acquire));
  FlushCommands();
}

void Session::ProxyGone(ProxyBinder* proxy) {
  uint32_t refs = services_.proxies.Forget(peer_token_, proxy);
  if (refs > 0) QueueRelease(proxy->node(), refs);
}

bool Session::AddCallConnection(const std::shared_ptr<Connection>& connection) {
  {
    MutexLock lock(mu_);
    if (dead()) return false;
    connections_.push_back(connection);
  }
  RegisterLive(connection, /*pool_reads=*/true);  // for hang-ups only: the pool never reads it
  return true;
}

void Session::RemoveConnection(Connection* connection) {
  std::shared_ptr<Connection> removed;
  {
    MutexLock lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->get() == connection) {
        removed = std::move(*it);
        connections_.erase(it);
        break;
      }
    }
  }
  if (removed == nullptr) return;
  removed->channel().Shutdown();
  services_.connections.Unregister(*removed);
}

std::shared_ptr<Connection> Session::FindConnection(const Connection* connection) {
  MutexLock lock(mu_);
  for (const auto& c : connections_) {
    if (c.get() == connection) return c;
  }
  return nullptr;
}

std::shared_ptr<Connection> Session::FindConnection(uint64_t id) {
  MutexLock lock(mu_);
  for (const auto& c : connections_) {
    if (c->id() == id) return c;
  }
  return nullptr;
}

binder_status_t Session::SendIntroduction(const IntroducedPeer& to, uint64_t node) {
  if (dead() || hung_up()) return STATUS_DEAD_OBJECT;
  IntroduceBody body{};
  body.receiver = to.token;
  body.receiver_pid = to.pid;
  body.receiver_uid = to.uid;
  body.node = node;
  // Queued ahead of anything we send the owner later (our own release of the object above
  // all), and sent now unless the connection is busy: then whoever holds it sends ours next,
  // or, if the owner reads nothing just now (stopped, flooded), it waits for the owner. Never a
  // wait here; only an owner with too much waiting for it already refuses.
  if (!commands_.AddIntroduction(body)) return STATUS_WOULD_BLOCK;
  FlushCommands();
  return STATUS_OK;
}

void Session::SendWithdrawal(const IntroducedPeer& receiver) {
  IntroduceBody body{};
  body.receiver = receiver.token;
  body.receiver_pid = receiver.pid;
  body.receiver_uid = receiver.uid;
  commands_.AddWithdrawal(body);
  FlushCommands();
}

void Session::Disconnect(const char* why) {
  if (!dead()) {
    syslog(LOG_WARNING, "binder: disconnecting peer pid %d: %s", static_cast<int>(peer_pid()), why);
  }
  Die();
}

bool Session::StillRead(const Connection& c, bool pool_reads_calls) {
  if (c.finished()) return false;
  switch (c.role()) {
    case Connection::Role::kIncomingControl:
      return true;  // the pool (or, without one, the command reader) reads it to the end
    case Connection::Role::kIncoming:
      return pool_reads_calls;  // else nobody will serve it
    case Connection::Role::kControl:
      return c.expects_hello();  // read for the peer's hello; carries nothing after it
    case Connection::Role::kCall:
      return c.readers() > 0;  // a caller reads it for its reply; the peer sends nothing unasked
  }
  return false;
}

bool Session::DrainedLocked(const Connection* also) const {
  const bool pool_reads_calls = services_.connections.pool_started();
  if (also != nullptr && StillRead(*also, pool_reads_calls)) return false;
  for (const auto& c : connections_) {
    if (StillRead(*c, pool_reads_calls)) return false;
  }
  return true;
}

void Session::PeerHungUp(Connection* connection, bool drained) {
  if (dead()) return;
  if (drained && connection != nullptr) connection->set_finished();
  int64_t none = 0;
  if (hung_up_ms_.compare_exchange_strong(none, SteadyMs(), std::memory_order_acq_rel)) {
    call_connections_.Wake();  // a caller waiting for a connection sees the peer gone
  }
  bool drained_all;
  {
    MutexLock lock(mu_);
    drained_all = DrainedLocked(connection);
  }
  if (drained_all) Die();
}

void Session::Sweep(int64_t now_ms) {
  if (dead()) return;
  const int64_t since = hung_up_ms_.load(std::memory_order_acquire);
  if (since != 0 && now_ms - since >= kHangupDrainMs) {
    Die();
    return;
  }
  FlushCommands();
  if (exports_.releases_waiting()) exports_.ApplyOverdueReleases(ExportTable::Clock::now());
}

void Session::Die() {
  if (dead_.exchange(true, std::memory_order_acq_rel)) return;
  call_connections_.Close();  // a caller waiting for the session's socket sees it dead
  std::vector<std::shared_ptr<Connection>> connections;
  std::shared_ptr<Connection> control;
  {
    MutexLock lock(mu_);
    connections.swap(connections_);
    control = std::move(control_);
  }
  // Taken now, so that no call finds them any more; dropped last.
  std::unordered_map<uint64_t, StrongBinder> exports = exports_.TakeAll();
  commands_.Clear();
  for (const auto& connection : connections) {
    connection->channel().Shutdown();  // wakes a thread blocked on it with "peer gone"
    services_.connections.Unregister(*connection);
  }
  services_.sessions.Forget(this);
  // Owners keeping what we introduced the peer to for it learn that it will never come.
  introductions_.WithdrawFromOwners();
  // Death recipients run here, on whichever thread found the peer gone: the watcher, a pool
  // thread, or a caller whose call failed.
  for (const StrongBinder& proxy : services_.proxies.ProxiesOf(this)) {
    proxy.get()->AsProxy()->NotifyDeath();
  }
  // Last: the peer's references on our objects, which may run their onDestroy.
  exports.clear();
}

}  // namespace binder_host
