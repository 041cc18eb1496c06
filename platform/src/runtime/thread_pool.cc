#include "runtime/thread_pool.h"

#include <pthread.h>

#include <chrono>
#include <thread>
#include <unordered_set>
#include <vector>

#include "runtime/accept_policy.h"
#include "runtime/monitor.h"
#include "runtime/session.h"
#include "runtime/watcher.h"

namespace binder_host {
namespace {

// Queue ids of listening sockets carry this bit; connection ids never do.
constexpr uint64_t kListenerBit = uint64_t{1} << 63;

}  // namespace

void ThreadPool::Register(const std::shared_ptr<Connection>& connection, bool pool_reads) {
  std::shared_ptr<Session> session = connection->session();
  registry_.Add(connection, session.get());
  watcher_.Watch(*connection);
  bool read_by_pool = pool_reads && (connection->served_by_pool() || connection->expects_hello());
  if (read_by_pool) AddToQueue(*connection);
  if (!started()) StartCommandReader();
}

void ThreadPool::StartCommandReader() {
  {
    MutexLock lock(mu_);
    if (command_reader_) return;
    command_reader_ = true;
  }
  std::thread([this] { CommandLoop(); }).detach();
}

void ThreadPool::CommandLoop() {
  pthread_setname_np(pthread_self(), "binder:cmd");
  for (;;) {
    uint64_t id = 0;
    int n = queue_.Wait(&id, 1, -1);
    if (n < 0) return;
    if (n == 0) continue;
    (void)ServeReady(id, /*may_home=*/false);
    // From its start on, the pool reads the queue.
    if (started()) return;
  }
}

void ThreadPool::ArmWaitingForPool() {
  std::vector<uint64_t> ids;
  {
    MutexLock lock(mu_);
    ids.swap(waiting_for_pool_);
  }
  for (uint64_t id : ids) {
    if (std::shared_ptr<Connection> connection = Lookup(id))
      queue_.Rearm(connection->channel(), id);
  }
}

void ThreadPool::Unregister(const Connection& connection) {
  std::shared_ptr<Session> session = connection.session();
  // Holds the connection (and its in-flight charge) until the end: the channel is still open
  // then, so what the watcher and the queue forget is the right one.
  ConnectionRegistry::Removed removed = registry_.Remove(connection, session.get());
  if (removed.connection == nullptr) return;
  admission_.Forget(connection.id());
  watcher_.Forget(connection);
  queue_.Remove(connection.channel());
}

void ThreadPool::AddToQueue(const Connection& connection) {
  queue_.ArmReadable(connection.channel(), connection.id());
}

uint64_t ThreadPool::AddListener(UniqueFd socket) {
  uint64_t id;
  auto listener = std::make_unique<Listener>(std::move(socket));
  Listener* armed = listener.get();
  {
    MutexLock lock(mu_);
    id = kListenerBit | listeners_.size();
    listeners_.push_back(std::move(listener));
  }
  queue_.ArmListener(*armed, id);
  return id;
}

void ThreadPool::Accept(uint64_t id) {
  Listener* listener = nullptr;
  {
    MutexLock lock(mu_);
    size_t index = id & ~kListenerBit;
    if (index < listeners_.size()) listener = listeners_[index].get();
  }
  if (listener == nullptr) return;  // listeners are never removed: the pointer stays good
  for (;;) {
    // From the accept until the connection is recorded, nobody can tell whose it is: a
    // withdrawal's check for waiting hellos (HelloPendingFrom) counts it as anyone's.
    Admission::AcceptInProgress in_progress(admission_);
    Result<AcceptedChannel> accepted = listener->Accept(AcceptPolicy::Get().HasGroups());
    if (accepted.status() == STATUS_NO_MEMORY) {
      // Out of descriptors (the listener closed what waited): listen again at the next sweep
      // rather than wake at once for a connection we could not take either.
      MutexLock lock(mu_);
      paused_listeners_.push_back(id);
      return;
    }
    if (!accepted.ok()) break;  // none waiting
    // A peer that may not connect, or that holds its share already, is closed at once: it
    // sees a hang-up, and has cost us the accept.
    std::shared_ptr<Connection> connection = admission_.Admit(std::move(accepted).value());
    if (connection != nullptr) Register(connection, /*pool_reads=*/true);
  }
  queue_.RearmListener(*listener, id);
}

bool ThreadPool::NoteInFlight(const Connection& connection, const Session* session, size_t fds) {
  // Charged to the session's peer, or to whoever connected when no session is made yet.
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  if (session != nullptr) {
    pid = session->peer_pid();
    uid = session->peer_uid();
  } else {
    (void)admission_.AcceptedFrom(connection.id(), &pid, &uid);
  }
  return registry_.NoteInFlight(connection, pid, uid, fds);
}

void ThreadPool::ExpireOverdue() {
  // Monitors whose session ended free their slots even while no call is served.
  CallMonitor::Prune();
  std::vector<uint64_t> paused;
  {
    MutexLock lock(mu_);
    paused.swap(paused_listeners_);
  }
  for (uint64_t id : paused) {
    Listener* listener;
    {
      MutexLock lock(mu_);
      listener = listeners_[id & ~kListenerBit].get();  // never removed: stays good
    }
    queue_.RearmListener(*listener, id);
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::vector<std::shared_ptr<Connection>> late_hellos;
  std::vector<std::shared_ptr<Connection>> late_messages;
  std::vector<std::shared_ptr<Connection>> controls;  // one or two of each session
  for (std::shared_ptr<Connection>& connection : registry_.Snapshot()) {
    if (connection->role() == Connection::Role::kControl ||
        connection->role() == Connection::Role::kIncomingControl) {
      controls.push_back(connection);
    }
    int64_t since = connection->channel().incomplete_since_ms();
    pid_t pid;
    uid_t uid;
    if (since != 0 && now_ms - since > kMessageDeadlineMs) {
      late_messages.push_back(std::move(connection));
    } else if (connection->expects_hello() &&
               now - connection->created() > std::chrono::milliseconds(kHelloDeadlineMs) &&
               admission_.AcceptedFrom(connection->id(), &pid, &uid)) {
      late_hellos.push_back(std::move(connection));
    }
  }
  for (const auto& connection : late_hellos) {
    // A hello that came but waits for a free thread is not late.
    if (connection->channel().WaitReadable(0) == STATUS_OK) continue;
    late_messages.push_back(connection);
  }
  for (const auto& connection : late_messages) {
    if (std::shared_ptr<Session> session = connection->session()) {
      session->Disconnect("hello or message not completed in time");
    } else {
      connection->channel().Shutdown();
      Unregister(*connection);
    }
  }
  std::unordered_set<const Session*> swept;
  for (const auto& connection : controls) {
    std::shared_ptr<Session> session = connection->session();
    if (session != nullptr && swept.insert(session.get()).second) session->Sweep(now_ms);
  }
}

bool ThreadPool::SetMaxThreads(uint32_t count) {
  if (started()) return false;
  MutexLock lock(mu_);
  max_threads_ = count;
  return true;
}

void ThreadPool::Start() {
  if (started_.exchange(true, std::memory_order_acq_rel)) return;
  ArmWaitingForPool();
  {
    MutexLock lock(mu_);
    ++spawned_;
  }
  std::thread([this] { PoolLoop(true); }).detach();
}

void ThreadPool::Join() {
  if (!started_.exchange(true, std::memory_order_acq_rel)) ArmWaitingForPool();
  PoolLoop(false);
}

void ThreadPool::SpawnIfNeeded() {
  bool spawn = false;
  {
    MutexLock lock(mu_);
    if (idle_ == 0 && spawned_ > 0 && spawned_ < Cap()) {
      ++spawned_;
      spawn = true;
    }
  }
  if (spawn) std::thread([this] { PoolLoop(true); }).detach();
}

bool ThreadPool::TryHome(const std::shared_ptr<Connection>& connection) {
  if (!started()) return false;
  std::shared_ptr<Session> session = connection->session();
  {
    MutexLock lock(mu_);
    if (spawned_ == 0 || spawned_ >= Cap() || !TakeHomeShareLocked(session.get())) return false;
    ++spawned_;
  }
  std::thread([this, connection] {
    pthread_setname_np(pthread_self(), "binder:home");
    HomeLoop(connection);
  }).detach();
  return true;
}

bool ThreadPool::HomeHere(const std::shared_ptr<Connection>& connection) {
  // Only between messages: a message half read stays with the queue's reader.
  if (connection->channel().incomplete_since_ms() != 0) return false;
  std::shared_ptr<Session> session = connection->session();
  if (session == nullptr) return false;
  MutexLock lock(mu_);
  return TakeHomeShareLocked(session.get());
}

bool ThreadPool::TakeHomeShareLocked(const Session* session) {
  const uint32_t cap = Cap();
  // At most half the pool is homed: homed threads wait on their own connection most of the
  // time, and the queue (hellos, commands, introductions, every connection beyond the homed
  // ones) needs threads that are free to take whatever comes.
  if (homed_ + 1 > cap / 2) return false;
  // One peer gets at most half the threads that may be homed: the others stay for everyone.
  uint32_t per_peer = (cap - 1) / 2 > 0 ? (cap - 1) / 2 : 1;
  // Counted per process, however many sessions it opened with us.
  uint32_t& mine = homed_by_pid_[session->peer_pid()];
  if (mine >= per_peer) return false;
  ++mine;
  ++homed_;
  return true;
}

void ThreadPool::HomeLoop(const std::shared_ptr<Connection>& connection) {
  // Homed connections are the peer's call connections, made with their session.
  std::shared_ptr<Session> session = connection->session();
  for (;;) {
    ReceivedMessage message;
    binder_status_t status = connection->channel().Receive(&message);
    if (status == STATUS_NO_MEMORY) {
      if (!session->HandleUnreceivable(connection.get(), message)) break;
      continue;
    }
    if (status != STATUS_OK) {
      if (status == STATUS_BAD_VALUE || status == STATUS_TIMED_OUT) {
        session->Disconnect(status == STATUS_BAD_VALUE ? "protocol violation"
                                                       : "message not completed in time");
      } else if (status == STATUS_DEAD_OBJECT) {
        session->PeerHungUp(connection.get(), /*drained=*/true);
      } else {
        session->Die();
      }
      break;
    }
    // A protocol violation ends the session inside; either way this thread's work is done.
    if (!session->HandleIncoming(connection.get(), message)) break;
  }
  MutexLock lock(mu_);
  --homed_;
  --spawned_;
  auto mine = homed_by_pid_.find(session->peer_pid());
  if (mine != homed_by_pid_.end() && --mine->second == 0) homed_by_pid_.erase(mine);
}

void ThreadPool::PoolLoop(bool spawned) {
  if (spawned) pthread_setname_np(pthread_self(), "binder:pool");
  for (;;) {
    {
      MutexLock lock(mu_);
      ++idle_;
    }
    uint64_t id = 0;
    int n = queue_.Wait(&id, 1, -1);
    {
      MutexLock lock(mu_);
      --idle_;
    }
    if (n < 0) return;
    if (n == 0) continue;
    // Someone must stay ready for the next call while this thread serves one.
    SpawnIfNeeded();
    std::shared_ptr<Connection> home = ServeReady(id, spawned);
    if (home != nullptr) {
      // This thread now serves that connection alone; the queue keeps someone.
      pthread_setname_np(pthread_self(), "binder:home");
      queue_.Remove(home->channel());
      SpawnIfNeeded();
      HomeLoop(home);
      return;
    }
  }
}

std::shared_ptr<Connection> ThreadPool::ServeReady(uint64_t id, bool may_home) {
  if ((id & kListenerBit) != 0) {
    Accept(id);
    return nullptr;
  }
  std::shared_ptr<Connection> connection = Lookup(id);
  if (connection == nullptr) return nullptr;
  if (connection->role() == Connection::Role::kIncoming && !started()) {
    // A call, and no pool to serve it yet (this is the command reader): it waits for the pool.
    MutexLock lock(mu_);
    if (!started()) {
      waiting_for_pool_.push_back(id);
      return nullptr;
    }
  }
  // A peer's control connection carries only commands (new connections, releases,
  // introductions), none of which waits on anyone: what has arrived is served in one turn, up
  // to a bound, so that commands do not queue up behind the calls of every other connection on
  // the queue (a middle whose introductions find our socket full makes its objects arrive dead).
  const int turns =
      connection->role() == Connection::Role::kIncomingControl ? kControlMessagesPerTurn : 1;
  for (int turn = 0;; ++turn) {
    ReceivedMessage message;
    // Only what has arrived: a peer that sends part of a message and stalls holds no thread
    // (ExpireOverdue ends it when its deadline passes).
    const size_t held_before = connection->channel().incomplete_fds();
    binder_status_t status = connection->channel().ReceiveAvailable(&message);
    const size_t held = connection->channel().incomplete_fds();
    if (held != held_before) {
      // Descriptors held for a message not yet whole count against its peer's share.
      std::shared_ptr<Session> session = connection->session();
      if (!NoteInFlight(*connection, session.get(), held)) {
        if (session != nullptr) {
          session->Disconnect("too many descriptors in unfinished messages");
        } else {
          connection->channel().Shutdown();
          Unregister(*connection);
        }
        return nullptr;
      }
    }
    if (status == STATUS_WOULD_BLOCK) {
      queue_.Rearm(connection->channel(), id);
      return nullptr;
    }
    bool keep = status == STATUS_OK;
    // A hello may hand the connection on (parked until its introduction): nothing more is read
    // from it here.
    const bool hello = connection->expects_hello();
    if (status == STATUS_NO_MEMORY) {
      // A hello whose socket we could not take cannot make its session: it goes, nothing else.
      std::shared_ptr<Session> session = connection->session();
      keep = !hello && session != nullptr && session->HandleUnreceivable(connection.get(), message);
      status = keep ? STATUS_OK : STATUS_DEAD_OBJECT;
    } else if (keep) {
      if (hello) {
        // No longer pending from the moment it came: counted after the answer went, it would
        // still hold its peer's share when that peer, answered, opens its next connection.
        admission_.HelloCame(id);
        keep = hellos_.AcceptHello(connection, message);
        admission_.HelloServed(id);
      } else if (std::shared_ptr<Session> session = connection->session()) {
        keep = session->HandleIncoming(connection.get(), message);
      } else {
        keep = false;
      }
    }
    if (!keep) {
      if (std::shared_ptr<Session> session = connection->session()) {
        if (status == STATUS_OK || status == STATUS_BAD_VALUE || status == STATUS_TIMED_OUT) {
          session->Disconnect("protocol violation");
        } else if (status == STATUS_DEAD_OBJECT) {
          // Read to its end: the session ends once the peer's other connections are too.
          session->PeerHungUp(connection.get(), /*drained=*/true);
        } else {
          session->Die();
        }
      } else {
        connection->channel().Shutdown();
        Unregister(*connection);
      }
      return nullptr;
    }
    if (hello || turn + 1 >= turns) break;
  }
  // A peer's call connection that found no thread of its own when it came takes this one
  // once the pool can spare it (a spawned thread: the one that joined the pool stays).
  if (may_home && connection->role() == Connection::Role::kIncoming && HomeHere(connection)) {
    return connection;
  }
  // A control connection carries nothing after the hello; only hang-ups matter there.
  if (connection->role() != Connection::Role::kControl) queue_.Rearm(connection->channel(), id);
  return nullptr;
}

}  // namespace binder_host
