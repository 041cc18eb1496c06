// A session's life: connections joining it, the peer's identity, and its end.
#include "runtime/session.h"

#include <syslog.h>

#include <chrono>

#include "binder/proxy_binder.h"
#include "runtime/limits.h"
#include "runtime/process_state.h"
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

Session::Session(ProcessToken peer_token)
    : peer_token_(peer_token), serial_(g_next_serial.fetch_add(1, std::memory_order_relaxed)) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::NewDead(ProcessToken peer_token) {
  auto session = std::make_shared<Session>(peer_token);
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
  ThreadPool& pool = ProcessState::Get().pool();
  pool.Register(connection, pool_reads);
  // Die() may have taken the connections between our adding this one and registering it: it
  // then found nothing to unregister, and the registration would outlive the session.
  bool gone;
  {
    MutexLock lock(mu_);
    gone = dead();
  }
  if (gone) {
    connection->channel().Shutdown();
    pool.Unregister(*connection);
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
    RegisterLive(connection, /*pool_reads=*/false);
    if (!pool.TryHome(connection)) pool.AddToQueue(*connection);
    return;
  }
  RegisterLive(connection, /*pool_reads=*/true);
}

void Session::SetControl(const std::shared_ptr<Connection>& connection) {
  {
    MutexLock lock(mu_);
    if (dead()) {
      connection->channel().Shutdown();
      return;
    }
    connections_.push_back(connection);
    if (control_ == nullptr) control_ = connection;
  }
  connected_.Broadcast();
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
    (void)commands_.Flush(control->channel(), ProcessState::Get().HeaderFlags());
  }
}

void Session::QueueRelease(uint64_t node, uint32_t count) {
  if (dead()) return;
  // Dropping a reference never blocks, whatever the peer is doing: what cannot go now waits.
  commands_.AddRelease(node, count, home_sent_.load(std::memory_order_acquire));
  FlushCommands();
}

void Session::ProxyGone(ProxyBinder* proxy) {
  uint32_t refs = ProcessState::Get().proxies().Forget(peer_token_, proxy);
  if (refs > 0) QueueRelease(proxy->node(), refs);
}

void Session::NoteIntroducedTo(const std::shared_ptr<Session>& owner) {
  MutexLock lock(mu_);
  for (auto it = introduced_to_.begin(); it != introduced_to_.end();) {
    std::shared_ptr<Session> known = it->lock();
    if (known == owner) return;
    it = known == nullptr ? introduced_to_.erase(it) : std::next(it);
  }
  if (introduced_to_.size() < kMaxIntroducedTo) introduced_to_.push_back(owner);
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
  const bool pool_reads_calls = ProcessState::Get().thread_pool_started();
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
    {
      MutexLock lock(mu_);  // a caller waiting for a connection sees the peer gone
    }
    connected_.Broadcast();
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
  {
    MutexLock lock(mu_);  // a caller waiting for the session's socket sees it dead
  }
  connected_.Broadcast();
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<std::weak_ptr<Session>> introduced_to;
  {
    MutexLock lock(mu_);
    connections.swap(connections_);
    idle_.clear();
    control_.reset();
    introduced_to.swap(introduced_to_);
  }
  // Taken now, so that no call finds them any more; dropped last.
  std::unordered_map<uint64_t, StrongBinder> exports = exports_.TakeAll();
  commands_.Clear();
  ProcessState& process = ProcessState::Get();
  for (const auto& connection : connections) {
    connection->channel().Shutdown();  // wakes a thread blocked on it with "peer gone"
    process.pool().Unregister(*connection);
  }
  process.sessions().Forget(this);
  // Owners keeping what we introduced the peer to for it learn that it will never come.
  for (const auto& weak : introduced_to) {
    if (std::shared_ptr<Session> owner = weak.lock()) {
      IntroduceBody body{};
      body.receiver = peer_token_;
      body.receiver_pid = peer_pid();
      body.receiver_uid = peer_uid();
      owner->commands_.AddWithdrawal(body);
      owner->FlushCommands();
    }
  }
  // Death recipients run here, on whichever thread found the peer gone: the watcher, a pool
  // thread, or a caller whose call failed.
  for (const StrongBinder& proxy : process.proxies().ProxiesOf(this)) {
    proxy.get()->AsProxy()->NotifyDeath();
  }
  // Last: the peer's references on our objects, which may run their onDestroy.
  exports.clear();
}

}  // namespace binder_host
