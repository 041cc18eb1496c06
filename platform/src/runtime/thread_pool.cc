#include "runtime/thread_pool.h"

#include <pthread.h>

#include <thread>

#include "runtime/handshake.h"
#include "runtime/process_state.h"
#include "runtime/session.h"
#include "runtime/watcher.h"

namespace binder_host {
namespace {

// Queue ids of listening sockets carry this bit; connection ids never do.
constexpr uint64_t kListenerBit = uint64_t{1} << 63;

}  // namespace

void ThreadPool::Register(const std::shared_ptr<Connection>& connection, bool pool_reads) {
  {
    MutexLock lock(mu_);
    registered_[connection->id()] = connection;
  }
  watcher_.Watch(*connection, *this);
  bool read_by_pool = pool_reads && (connection->served_by_pool() || connection->expects_hello());
  if (read_by_pool) AddToQueue(*connection);
}

void ThreadPool::Unregister(const Connection& connection) {
  std::shared_ptr<Connection> keep;  // dropped after the lock
  {
    MutexLock lock(mu_);
    auto it = registered_.find(connection.id());
    if (it == registered_.end()) return;
    keep = std::move(it->second);
    registered_.erase(it);
  }
  // The channel is still open (we hold the connection), so these name the right one.
  watcher_.Forget(connection);
  queue_.Remove(connection.channel());
}

std::shared_ptr<Connection> ThreadPool::Lookup(uint64_t id) {
  MutexLock lock(mu_);
  auto it = registered_.find(id);
  return it == registered_.end() ? nullptr : it->second;
}

void ThreadPool::AddToQueue(const Connection& connection) {
  queue_.ArmReadable(connection.channel(), connection.id());
}

void ThreadPool::AddListener(UniqueFd socket) {
  uint64_t id;
  auto listener = std::make_unique<Listener>(std::move(socket));
  Listener* armed = listener.get();
  {
    MutexLock lock(mu_);
    id = kListenerBit | listeners_.size();
    listeners_.push_back(std::move(listener));
  }
  queue_.ArmListener(*armed, id);
}

void ThreadPool::Accept(uint64_t id) {
  Listener* listener = nullptr;
  {
    MutexLock lock(mu_);
    size_t index = id & ~kListenerBit;
    if (index < listeners_.size()) listener = listeners_[index].get();
  }
  if (listener == nullptr) return;  // listeners are never removed: the pointer stays good
  ProcessState& process = ProcessState::Get();
  for (;;) {
    Result<std::unique_ptr<Channel>> accepted = listener->Accept();
    if (!accepted.ok()) break;  // none waiting, or out of descriptors: the listener re-arms
    auto connection = std::make_shared<Connection>(std::move(accepted).value(),
                                                   Connection::Role::kIncomingControl,
                                                   process.identity().NextConnectionId(), nullptr);
    connection->set_expects_hello(true);
    Register(connection);
  }
  queue_.RearmListener(*listener, id);
}

bool ThreadPool::SetMaxThreads(uint32_t count) {
  if (started()) return false;
  MutexLock lock(mu_);
  max_threads_ = count;
  return true;
}

void ThreadPool::Start() {
  if (started_.exchange(true, std::memory_order_acq_rel)) return;
  {
    MutexLock lock(mu_);
    ++spawned_;
  }
  std::thread([this] { PoolLoop(true); }).detach();
}

void ThreadPool::Join() {
  started_.store(true, std::memory_order_release);
  PoolLoop(false);
}

void ThreadPool::SpawnIfNeeded() {
  bool spawn = false;
  {
    MutexLock lock(mu_);
    uint32_t cap = max_threads_ > 0 ? max_threads_ : 1;
    if (idle_ == 0 && spawned_ > 0 && spawned_ < cap) {
      ++spawned_;
      spawn = true;
    }
  }
  if (spawn) std::thread([this] { PoolLoop(true); }).detach();
}

bool ThreadPool::TryHome(const std::shared_ptr<Connection>& connection) {
  if (!started()) return false;
  {
    MutexLock lock(mu_);
    uint32_t cap = max_threads_ > 0 ? max_threads_ : 1;
    if (spawned_ == 0 || homed_ + 1 >= cap || spawned_ >= cap) return false;
    ++homed_;
    ++spawned_;
  }
  std::thread([this, connection] { HomeLoop(connection); }).detach();
  return true;
}

void ThreadPool::HomeLoop(const std::shared_ptr<Connection>& connection) {
  pthread_setname_np(pthread_self(), "binder:home");
  // Homed connections are the peer's call connections, made with their session.
  std::shared_ptr<Session> session = connection->session();
  for (;;) {
    ReceivedMessage message;
    binder_status_t status = connection->channel().Receive(&message);
    if (status != STATUS_OK) {
      if (status == STATUS_BAD_VALUE) {
        session->Disconnect("protocol violation");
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
    ServeReady(id);
  }
}

void ThreadPool::ServeReady(uint64_t id) {
  if ((id & kListenerBit) != 0) {
    Accept(id);
    return;
  }
  std::shared_ptr<Connection> connection = Lookup(id);
  if (connection == nullptr) return;
  ReceivedMessage message;
  binder_status_t status = connection->channel().Receive(&message);
  bool keep = status == STATUS_OK;
  if (keep) {
    if (connection->expects_hello()) {
      keep = AcceptHello(connection, message);
    } else if (std::shared_ptr<Session> session = connection->session()) {
      keep = session->HandleIncoming(connection.get(), message);
    } else {
      keep = false;
    }
  }
  if (!keep) {
    if (std::shared_ptr<Session> session = connection->session()) {
      if (status == STATUS_OK || status == STATUS_BAD_VALUE) {
        session->Disconnect("protocol violation");
      } else {
        session->Die();
      }
    } else {
      connection->channel().Shutdown();
      Unregister(*connection);
    }
    return;
  }
  // A control connection carries nothing after the hello; only hang-ups matter there.
  if (connection->role() != Connection::Role::kControl) queue_.Rearm(connection->channel(), id);
}

}  // namespace binder_host
