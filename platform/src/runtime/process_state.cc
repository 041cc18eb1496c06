#include "runtime/process_state.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/result.h"
#include "binder/ibinder.h"
#include "binder/proxy_binder.h"
#include "runtime/session.h"

namespace binder_host {
namespace {

// Pool lookup ids of listening sockets carry this bit; connection ids never do.
constexpr uint64_t kListenerBit = uint64_t{1} << 63;

ProcessToken RandomToken() {
  ProcessToken token;
  uint64_t words[2] = {0, 0};
  if (getrandom(words, sizeof(words), 0) != sizeof(words)) {
    // No entropy source: pid and time still tell processes apart on one machine.
    words[0] = static_cast<uint64_t>(getpid()) << 32 ^
               static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    words[1] = reinterpret_cast<uintptr_t>(&token);
  }
  token.hi = words[0];
  token.lo = words[1] | 1;  // never the all-zero token
  return token;
}

struct ParsedHello {
  HelloBody body;
  std::string context_descriptor;
};

bool ParseHello(const ReceivedMessage& message, ParsedHello* hello) {
  if (message.header.type != static_cast<uint16_t>(MessageType::kHello)) return false;
  const auto& body = message.body;
  if (body.size() < sizeof(HelloBody) + sizeof(uint32_t) || message.fds.size() > 1) return false;
  memcpy(&hello->body, body.data(), sizeof(HelloBody));
  uint32_t descriptor_size;
  memcpy(&descriptor_size, body.data() + sizeof(HelloBody), sizeof(descriptor_size));
  if (hello->body.version != kProtocolVersion || descriptor_size > kMaxDescriptorBytes ||
      body.size() != sizeof(HelloBody) + sizeof(uint32_t) + WirePad(descriptor_size)) {
    return false;
  }
  hello->context_descriptor.assign(
      reinterpret_cast<const char*>(body.data() + sizeof(HelloBody) + sizeof(uint32_t)),
      descriptor_size);
  return true;
}

void SetPassCred(int fd, bool on) {
  int value = on ? 1 : 0;
  setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &value, sizeof(value));
}

}  // namespace

ProcessState& ProcessState::Get() {
  // Never destroyed: pool threads and late reference drops may outlive static destructors.
  static ProcessState* state = new ProcessState();
  return *state;
}

ProcessState::ProcessState()
    : token_(RandomToken()),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      watch_(epoll_create1(EPOLL_CLOEXEC)) {}

std::shared_ptr<Session> ProcessState::FindSession(const ProcessToken& token) {
  MutexLock lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second->dead()) return nullptr;
  return it->second;
}

std::shared_ptr<Session> ProcessState::ClaimSession(const ProcessToken& token, Reuse reuse,
                                                    bool* created) {
  std::shared_ptr<Session> session;
  bool fresh = false;
  {
    // Look and install in one step: threads resolving the same peer at once must agree.
    MutexLock lock(mu_);
    auto& slot = sessions_[token];
    bool keep = slot != nullptr && !slot->dead() &&
                (reuse == Reuse::kLive || (reuse == Reuse::kAwaiting && !slot->connected()));
    if (!keep) {
      slot = std::make_shared<Session>(token);
      fresh = true;
    }
    session = slot;
  }
  if (fresh) OfferContext(session.get());
  if (created != nullptr) *created = fresh;
  return session;
}

std::shared_ptr<Session> ProcessState::InstallSession(const ProcessToken& token) {
  return ClaimSession(token, Reuse::kNever, nullptr);
}

void ProcessState::ForgetSession(Session* session) {
  MutexLock lock(mu_);
  auto it = sessions_.find(session->peer_token());
  if (it != sessions_.end() && it->second.get() == session) sessions_.erase(it);
}

std::shared_ptr<Session> ProcessState::DeadSession(const ProcessToken& token) {
  auto session = std::make_shared<Session>(token);
  session->dead_.store(true);
  return session;
}

void ProcessState::OfferContext(Session* session) {
  AIBinder* context = context_object();
  if (context == nullptr) return;
  // The peer's hold on the context object is permanent for the session: its floor is 1.
  session->AddExport(context->AsLocal(), kContextNode, 1);
}

void ProcessState::SetContextObject(AIBinder* binder) {
  LocalBinder* local = binder != nullptr ? binder->AsLocal() : nullptr;
  if (local == nullptr) return;
  local->IncStrong();  // held for the life of the process
  uint64_t expected = 0;
  local->node_id.compare_exchange_strong(expected, kContextNode);
  context_object_.store(binder, std::memory_order_release);
}

uint64_t ProcessState::NodeIdOf(LocalBinder* binder) {
  uint64_t id = binder->node_id.load(std::memory_order_acquire);
  if (id != 0) return id;
  uint64_t fresh = next_node_.fetch_add(1, std::memory_order_relaxed);
  // Two threads exporting the same new object agree on whichever id was stored first.
  if (binder->node_id.compare_exchange_strong(id, fresh, std::memory_order_acq_rel)) return fresh;
  return id;
}

AIBinder* ProcessState::ReceiveProxy(const std::shared_ptr<Session>& session, uint64_t node,
                                     const std::string& descriptor, bool counted) {
  MutexLock lock(mu_);
  auto key = std::make_pair(session->peer_token(), node);
  auto it = proxies_.find(key);
  if (it != proxies_.end() && it->second->session() == session && it->second->TryIncStrong()) {
    if (counted) ++it->second->remote_refs;
    return it->second;
  }
  // A proxy on its way out (count already zero) gives back its own references; this one
  // starts afresh.
  auto* proxy = new ProxyBinder(session, node, descriptor);
  proxy->remote_refs = counted ? 1 : 0;
  proxies_[key] = proxy;
  return proxy;
}

void ProcessState::ReleaseProxy(ProxyBinder* proxy) {
  uint32_t refs = 0;
  {
    MutexLock lock(mu_);
    auto it = proxies_.find(std::make_pair(proxy->session()->peer_token(), proxy->node()));
    if (it != proxies_.end() && it->second == proxy) proxies_.erase(it);
    refs = proxy->remote_refs;
    proxy->remote_refs = 0;
  }
  if (refs > 0) proxy->session()->QueueRelease(proxy->node(), refs);
}

void ProcessState::NotifyDeath(Session* session) {
  std::vector<ProxyBinder*> dying;
  {
    MutexLock lock(mu_);
    auto it = proxies_.lower_bound(std::make_pair(session->peer_token(), uint64_t{0}));
    for (; it != proxies_.end() && it->first.first == session->peer_token(); ++it) {
      if (it->second->session().get() == session && it->second->TryIncStrong()) {
        dying.push_back(it->second);
      }
    }
  }
  for (ProxyBinder* proxy : dying) {
    proxy->NotifyDeath();
    proxy->DecStrong();
  }
}

void ProcessState::EnsureWatcher() {
  {
    MutexLock lock(mu_);
    if (watcher_started_) return;
    watcher_started_ = true;
  }
  std::thread([this] { WatchLoop(); }).detach();
}

void ProcessState::Register(const std::shared_ptr<Connection>& connection, bool pool_reads) {
  EnsureWatcher();
  {
    MutexLock lock(mu_);
    registered_[connection->id] = connection;
  }
  epoll_event watch_event{};
  watch_event.events = EPOLLRDHUP;
  watch_event.data.u64 = connection->id;
  epoll_ctl(watch_.get(), EPOLL_CTL_ADD, connection->channel.fd(), &watch_event);
  bool read_by_pool =
      pool_reads && (connection->served_by_pool() || connection->expects_hello.load());
  if (read_by_pool) AddToPool(connection.get());
}

void ProcessState::Unregister(Connection* connection) {
  std::shared_ptr<Connection> keep;  // dropped after the lock
  {
    MutexLock lock(mu_);
    auto it = registered_.find(connection->id);
    if (it == registered_.end()) return;
    keep = std::move(it->second);
    registered_.erase(it);
  }
  // The descriptor is still open (we hold the connection), so these name the right socket.
  epoll_ctl(watch_.get(), EPOLL_CTL_DEL, connection->channel.fd(), nullptr);
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection->channel.fd(), nullptr);
}

void ProcessState::AddToPool(Connection* connection) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = connection->id;
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection->channel.fd(), &event);
}

void ProcessState::Rearm(Connection* connection) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = connection->id;
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection->channel.fd(), &event);
}

void ProcessState::AddListener(UniqueFd listener) {
  uint64_t id;
  int fd = listener.get();
  {
    MutexLock lock(mu_);
    id = kListenerBit | listeners_.size();
    listeners_.push_back(std::move(listener));
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = id;
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
}

void ProcessState::Accept(int listener) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // EAGAIN, or out of descriptors: the listener stays armed
    }
    // Blocking from here on: pool threads read it only when epoll says it is readable.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    SetPassCred(fd, true);
    auto connection = std::make_shared<Connection>(UniqueFd(fd), Connection::Role::kIncomingControl,
                                                   NextConnectionId());
    connection->expects_hello.store(true);
    Register(connection);
  }
}

binder_status_t ProcessState::SendHello(SocketChannel* channel, UniqueFd reverse) {
  std::string descriptor;
  if (AIBinder* context = context_object()) descriptor = context->clazz()->descriptor;
  std::vector<uint8_t> body(sizeof(HelloBody) + sizeof(uint32_t) + WirePad(descriptor.size()), 0);
  HelloBody hello{};
  hello.version = kProtocolVersion;
  hello.flags = HeaderFlags();
  hello.token = token_;
  hello.pid = getpid();
  memcpy(body.data(), &hello, sizeof(hello));
  auto size = static_cast<uint32_t>(descriptor.size());
  memcpy(body.data() + sizeof(HelloBody), &size, sizeof(size));
  memcpy(body.data() + sizeof(HelloBody) + sizeof(uint32_t), descriptor.data(), descriptor.size());
  WireHeader header{};
  header.type = static_cast<uint16_t>(MessageType::kHello);
  header.flags = HeaderFlags();
  header.body_size = static_cast<uint32_t>(body.size());
  iovec iov = {body.data(), body.size()};
  int fd = reverse.get();
  return channel->Send(header, &iov, 1, reverse.ok() ? &fd : nullptr, reverse.ok() ? 1 : 0,
                       /*with_credentials=*/true);
}

bool ProcessState::AcceptHello(const std::shared_ptr<Connection>& connection,
                               ReceivedMessage& message) {
  ParsedHello hello;
  if (!ParseHello(message, &hello) || !message.has_credentials || hello.body.token == token_) {
    return false;
  }
  connection->expects_hello.store(false);
  connection->channel.SetPassCredentials(false);
  if (connection->role == Connection::Role::kControl) {
    // The owner's answer on a session we were introduced to: who it is.
    if (connection->session == nullptr || hello.body.token != connection->session->peer_token() ||
        !message.fds.empty()) {
      return false;
    }
    connection->session->SetPeerIdentity(message.pid, message.uid);
    connection->session->NotePeerFlags(static_cast<uint16_t>(hello.body.flags));
    return true;
  }
  // An initiator's hello: it carries the socket that becomes our control connection.
  if (message.fds.size() != 1) return false;
  std::shared_ptr<Session> session = connection->session;
  if (session != nullptr) {
    if (hello.body.token != session->peer_token()) return false;
  } else {
    session = InstallSession(hello.body.token);
    connection->session = session;
    session->AddConnection(connection, /*register_it=*/false);  // registered when accepted
  }
  session->SetPeerIdentity(message.pid, message.uid);
  session->NotePeerFlags(static_cast<uint16_t>(hello.body.flags));
  auto control = std::make_shared<Connection>(std::move(message.fds[0]), Connection::Role::kControl,
                                              NextConnectionId());
  control->session = session;
  session->SetControl(control);
  return SendHello(&connection->channel, UniqueFd()) == STATUS_OK;
}

std::shared_ptr<Session> ProcessState::FindOrAwaitSession(const ProcessToken& token,
                                                          bool* created) {
  return ClaimSession(token, Reuse::kLive, created);
}

std::shared_ptr<Session> ProcessState::AdoptIntroduced(const ProcessToken& owner, UniqueFd socket) {
  SetPassCred(socket.get(), true);
  // Only a session still waiting for its socket takes this one; a connected one means the
  // owner lost ours (it made a new session for us), so start afresh.
  std::shared_ptr<Session> session = ClaimSession(owner, Reuse::kAwaiting, nullptr);
  auto control = std::make_shared<Connection>(std::move(socket), Connection::Role::kControl,
                                              NextConnectionId());
  control->session = session;
  control->expects_hello.store(true);  // the owner's answer tells us who it is
  UniqueFd mine, theirs;
  if (MakeSocketPair(&mine, &theirs) != STATUS_OK ||
      SendHello(&control->channel, std::move(theirs)) != STATUS_OK) {
    session->Die();
    return session;
  }
  session->SetControl(control);
  auto incoming = std::make_shared<Connection>(std::move(mine), Connection::Role::kIncomingControl,
                                               NextConnectionId());
  incoming->session = session;
  session->AddConnection(incoming);
  return session;
}

binder_status_t ProcessState::ConnectSocket(UniqueFd socket, int timeout_ms,
                                            AIBinder** peer_context) {
  *peer_context = nullptr;
  // Ours from now on: like every descriptor the runtime holds, it must not leak into exec.
  fcntl(socket.get(), F_SETFD, FD_CLOEXEC);
  SetPassCred(socket.get(), true);
  auto channel = std::make_unique<SocketChannel>(std::move(socket));
  UniqueFd mine, theirs;
  binder_status_t status = MakeSocketPair(&mine, &theirs);
  if (status != STATUS_OK) return status;
  status = SendHello(channel.get(), std::move(theirs));
  if (status != STATUS_OK) return status;
  pollfd pfd = {channel->fd(), POLLIN, 0};
  int ready = RetryOnEintr([&] { return poll(&pfd, 1, timeout_ms); });
  if (ready == 0) return STATUS_TIMED_OUT;
  if (ready < 0) return StatusFromErrno(errno);
  ReceivedMessage message;
  status = channel->Receive(&message);
  if (status != STATUS_OK) return status;
  ParsedHello hello;
  if (!ParseHello(message, &hello) || !message.has_credentials || hello.body.token == token_) {
    return STATUS_BAD_VALUE;
  }
  channel->SetPassCredentials(false);
  std::shared_ptr<Session> session = InstallSession(hello.body.token);
  session->SetPeerIdentity(message.pid, message.uid);
  session->NotePeerFlags(static_cast<uint16_t>(hello.body.flags));
  // Both ends ran this handshake when the peer's hello carries a socket too: that socket is
  // our control connection and this one carries nothing more. Otherwise the peer accepted
  // us, and this socket is our control connection.
  bool symmetric = message.fds.size() == 1;
  UniqueFd first = channel->ReleaseSocket();
  auto first_connection = std::make_shared<Connection>(
      std::move(first), symmetric ? Connection::Role::kIncomingControl : Connection::Role::kControl,
      NextConnectionId());
  first_connection->session = session;
  auto incoming = std::make_shared<Connection>(std::move(mine), Connection::Role::kIncomingControl,
                                               NextConnectionId());
  incoming->session = session;
  if (symmetric) {
    session->AddConnection(first_connection);
    auto control = std::make_shared<Connection>(std::move(message.fds[0]),
                                                Connection::Role::kControl, NextConnectionId());
    control->session = session;
    session->SetControl(control);
  } else {
    session->SetControl(first_connection);
  }
  session->AddConnection(incoming);
  if (!hello.context_descriptor.empty()) {
    *peer_context = ReceiveProxy(session, kContextNode, hello.context_descriptor,
                                 /*counted=*/false);
  }
  return STATUS_OK;
}

bool ProcessState::SetMaxThreads(uint32_t count) {
  if (thread_pool_started()) return false;
  MutexLock lock(mu_);
  max_threads_ = count;
  return true;
}

void ProcessState::StartThreadPool() {
  if (pool_started_.exchange(true, std::memory_order_acq_rel)) return;
  {
    MutexLock lock(mu_);
    ++spawned_;
  }
  std::thread([this] { PoolLoop(true); }).detach();
}

void ProcessState::JoinThreadPool() {
  pool_started_.store(true, std::memory_order_release);
  PoolLoop(false);
}

void ProcessState::SpawnPoolThreadIfNeeded() {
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

bool ProcessState::TryHome(const std::shared_ptr<Connection>& connection) {
  if (!thread_pool_started()) return false;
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

void ProcessState::HomeLoop(const std::shared_ptr<Connection>& connection) {
  pthread_setname_np(pthread_self(), "binder:home");
  for (;;) {
    ReceivedMessage message;
    binder_status_t status = connection->channel.Receive(&message);
    if (status != STATUS_OK) {
      if (status == STATUS_BAD_VALUE) {
        connection->session->Disconnect("protocol violation");
      } else {
        connection->session->Die();
      }
      break;
    }
    // A protocol violation ends the session inside; either way this thread's work is done.
    if (!connection->session->HandleIncoming(connection.get(), message)) break;
  }
  MutexLock lock(mu_);
  --homed_;
  --spawned_;
}

void ProcessState::PoolLoop(bool spawned) {
  if (spawned) pthread_setname_np(pthread_self(), "binder:pool");
  for (;;) {
    {
      MutexLock lock(mu_);
      ++idle_;
    }
    epoll_event event{};
    int n = epoll_wait(epoll_.get(), &event, 1, -1);
    {
      MutexLock lock(mu_);
      --idle_;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) continue;
    // Someone must stay ready for the next call while this thread serves one.
    SpawnPoolThreadIfNeeded();
    const uint64_t id = event.data.u64;  // packed struct: copy before use
    ServeReady(id);
  }
}

void ProcessState::ServeReady(uint64_t id) {
  if ((id & kListenerBit) != 0) {
    int fd = -1;
    {
      MutexLock lock(mu_);
      size_t index = id & ~kListenerBit;
      if (index < listeners_.size()) fd = listeners_[index].get();
    }
    if (fd < 0) return;
    Accept(fd);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = id;
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event);
    return;
  }
  std::shared_ptr<Connection> connection;
  {
    MutexLock lock(mu_);
    auto it = registered_.find(id);
    if (it == registered_.end()) return;
    connection = it->second;
  }
  ReceivedMessage message;
  binder_status_t status = connection->channel.Receive(&message);
  bool keep = status == STATUS_OK;
  if (keep) {
    if (connection->expects_hello.load()) {
      keep = AcceptHello(connection, message);
    } else if (connection->session != nullptr) {
      keep = connection->session->HandleIncoming(connection.get(), message);
    } else {
      keep = false;
    }
  }
  if (!keep) {
    if (connection->session != nullptr) {
      if (status == STATUS_OK || status == STATUS_BAD_VALUE) {
        connection->session->Disconnect("protocol violation");
      } else {
        connection->session->Die();
      }
    } else {
      connection->channel.Shutdown();
      Unregister(connection.get());
    }
    return;
  }
  // A control connection carries nothing after the hello; only hang-ups matter there.
  if (connection->role != Connection::Role::kControl) Rearm(connection.get());
}

void ProcessState::WatchLoop() {
  pthread_setname_np(pthread_self(), "binder:watch");
  epoll_event events[16];
  for (;;) {
    int n = epoll_wait(watch_.get(), events, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      // epoll_event is packed on x86-64: copy the id out before taking a reference to it.
      const uint64_t id = events[i].data.u64;
      std::shared_ptr<Connection> connection;
      {
        MutexLock lock(mu_);
        auto it = registered_.find(id);
        if (it == registered_.end()) continue;
        connection = it->second;
      }
      // The peer closed or died: the whole session goes, and its death recipients run here.
      if (connection->session != nullptr) {
        connection->session->Die();
      } else {
        Unregister(connection.get());
      }
    }
  }
}

}  // namespace binder_host
