#include "runtime/session.h"

#include <android/binder_parcel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "binder/ibinder.h"
#include "binder/proxy_binder.h"
#include "parcel/parcel.h"
#include "runtime/ipc_thread.h"
#include "runtime/monitor.h"
#include "runtime/process_state.h"
#include "transport/message_codec.h"
#include "transport/socket_channel.h"

namespace binder_host {

Session::Session(ProcessToken peer_token) : peer_token_(peer_token) {}

Session::~Session() = default;

void Session::SetPeerIdentity(pid_t pid, uid_t uid) {
  peer_pid_.store(pid, std::memory_order_relaxed);
  peer_uid_.store(uid, std::memory_order_relaxed);
}

void Session::NotePeerFlags(uint16_t flags) {
  bool has_pool = (flags & kFlagSenderHasPool) != 0;
  if (has_pool && !peer_has_pool_.exchange(true, std::memory_order_relaxed)) {
    // The peer can read commands now: give back what we held on to.
    std::shared_ptr<Connection> control;
    {
      MutexLock lock(mu_);
      control = control_;
    }
    if (control != nullptr) FlushReleases(control.get(), /*may_block=*/false);
  }
}

void Session::AddConnection(const std::shared_ptr<Connection>& connection, bool register_it) {
  {
    MutexLock lock(mu_);
    if (dead()) {
      connection->channel.Shutdown();
      return;
    }
    connections_.push_back(connection);
    if (connection->role == Connection::Role::kCall) idle_.push_back(connection);
  }
  if (!register_it) return;
  ProcessState& process = ProcessState::Get();
  if (connection->role == Connection::Role::kIncoming) {
    // Registered for hang-ups first, so that the session's death always finds it.
    process.Register(connection, /*pool_reads=*/false);
    if (!process.TryHome(connection)) process.AddToPool(connection.get());
    return;
  }
  process.Register(connection);
}

void Session::SetControl(const std::shared_ptr<Connection>& connection) {
  {
    MutexLock lock(mu_);
    if (dead()) {
      connection->channel.Shutdown();
      return;
    }
    connections_.push_back(connection);
    control_ = connection;
  }
  connected_.Broadcast();
  ProcessState::Get().Register(connection);
}

// (1) Take a connection for one call: our own nested one, an idle one, or a new one.
std::shared_ptr<Connection> Session::TakeCallConnection(bool* owned, binder_status_t* error) {
  if (Connection* nested = IpcThread::Self().NestedConnection(this)) {
    *owned = false;
    MutexLock lock(mu_);
    for (const auto& c : connections_) {
      if (c.get() == nested) return c;
    }
    return nullptr;
  }
  *owned = true;
  std::shared_ptr<Connection> control;
  bool timed_out = false;
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      std::shared_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    // A session we learned of before its socket reached us: the socket is a message away.
    auto deadline = std::chrono::steady_clock::now() + kAwaitConnectionTimeout;
    while (control_ == nullptr && !dead() && !timed_out) {
      timed_out =
          !connected_.WaitUntil(mu_, deadline) && std::chrono::steady_clock::now() >= deadline;
    }
    control = control_;
  }
  if (control == nullptr) {
    if (timed_out) Die();
    return nullptr;
  }
  if (dead()) return nullptr;
  UniqueFd mine, theirs;
  if (MakeSocketPair(&mine, &theirs) != STATUS_OK) {
    *error = STATUS_NO_MEMORY;  // out of descriptors here; the session itself is fine
    return nullptr;
  }
  auto connection = std::make_shared<Connection>(std::move(mine), Connection::Role::kCall,
                                                 ProcessState::Get().NextConnectionId());
  connection->session = shared_from_this();
  WireHeader header{};
  header.type = static_cast<uint16_t>(MessageType::kAddConnection);
  header.flags = ProcessState::Get().HeaderFlags();
  int fd = theirs.get();
  binder_status_t sent = control->channel.Send(header, nullptr, 0, &fd, 1);
  if (sent != STATUS_OK) {
    if (sent == STATUS_NO_MEMORY) {
      *error = sent;  // nothing went out: the session is as good as before
    } else {
      Die();
    }
    return nullptr;
  }
  {
    MutexLock lock(mu_);
    if (dead()) return nullptr;
    connections_.push_back(connection);
  }
  ProcessState::Get().Register(connection);  // for hang-ups only: the pool never reads it
  return connection;
}

void Session::ReturnCallConnection(std::shared_ptr<Connection> connection) {
  MutexLock lock(mu_);
  if (!dead()) idle_.push_back(std::move(connection));
}

binder_status_t Session::FlushReleases(Connection* connection, bool may_block) {
  std::vector<ReleaseEntry> entries;
  {
    MutexLock lock(mu_);
    if (pending_releases_.empty()) return STATUS_OK;
    entries.reserve(pending_releases_.size());
    for (const auto& [node, count] : pending_releases_) entries.push_back({node, count, 0});
    pending_releases_.clear();
    releases_pending_.store(false, std::memory_order_relaxed);
  }
  WireHeader header{};
  header.type = static_cast<uint16_t>(MessageType::kRelease);
  header.flags = ProcessState::Get().HeaderFlags();
  header.body_size = static_cast<uint32_t>(entries.size() * sizeof(ReleaseEntry));
  iovec iov = {entries.data(), header.body_size};
  binder_status_t status = may_block ? connection->channel.Send(header, &iov, 1, nullptr, 0)
                                     : connection->channel.TrySend(header, &iov, 1);
  if (status == STATUS_WOULD_BLOCK) {
    // The peer is not reading its control socket just now: keep them for our next message.
    MutexLock lock(mu_);
    for (const ReleaseEntry& entry : entries) pending_releases_[entry.node] += entry.count;
    releases_pending_.store(true, std::memory_order_relaxed);
    return STATUS_OK;
  }
  return status;
}

void Session::QueueRelease(uint64_t node, uint32_t count) {
  if (dead()) return;
  std::shared_ptr<Connection> control;
  {
    MutexLock lock(mu_);
    pending_releases_[node] += count;
    releases_pending_.store(true, std::memory_order_relaxed);
    if (peer_has_pool()) control = control_;
  }
  // A peer without a pool reads nothing unasked: the releases wait for our next message to it.
  // Dropping a reference must never block, whatever the peer is doing.
  if (control != nullptr) FlushReleases(control.get(), /*may_block=*/false);
}

void Session::AddExport(LocalBinder* binder, uint64_t node, uint32_t count) {
  MutexLock lock(mu_);
  Export& entry = exports_[node];
  if (entry.count == 0) {
    binder->IncStrong();
    entry.binder = binder;
  }
  entry.count += count;
}

LocalBinder* Session::FindExport(uint64_t node) {
  MutexLock lock(mu_);
  auto it = exports_.find(node);
  if (it == exports_.end() || it->second.count == 0) return nullptr;
  it->second.binder->IncStrong();
  return it->second.binder;
}

void Session::ReleaseExport(uint64_t node, uint32_t count) {
  LocalBinder* last = nullptr;
  {
    MutexLock lock(mu_);
    auto it = exports_.find(node);
    if (it == exports_.end()) return;
    // The context object stays for the session's life whatever the peer says.
    uint32_t floor = node == kContextNode ? 1 : 0;
    uint32_t release = std::min(count, it->second.count - floor);
    it->second.count -= release;
    if (it->second.count == 0) {
      last = it->second.binder;
      exports_.erase(it);
    }
  }
  if (last != nullptr) last->DecStrong();  // may run the object's onDestroy: no lock held
}

binder_status_t Session::SendParcel(Connection* connection, WireHeader header,
                                    const AParcel* parcel) {
  header.flags = ProcessState::Get().HeaderFlags();
  std::vector<uint8_t> objects;
  // Descriptors and their offsets live on the stack: no allocation per call for them.
  int fds[kMaxFdsPerMessage];
  size_t fd_count = 0;
  uint32_t offsets[kMaxFdsPerMessage];
  std::vector<UniqueFd> new_sessions;
  std::vector<uint64_t> exported;
  bool too_many_fds = false;
  uint32_t object_count = 0;
  uint32_t parcel_fds = 0;
  size_t data_size = 0;
  if (parcel != nullptr) {
    data_size = parcel->data().size();
    if (data_size > kMaxMessageBody || parcel->fds().size() > kMaxFdsPerMessage ||
        parcel->objects().size() > kMaxObjectsPerMessage) {
      return STATUS_FAILED_TRANSACTION;
    }
    for (const ParcelFd& entry : parcel->fds()) {
      if (!entry.fd.ok()) return STATUS_BAD_VALUE;  // already read out of this parcel
      offsets[fd_count] = entry.offset;
      fds[fd_count++] = entry.fd.get();
    }
    parcel_fds = static_cast<uint32_t>(fd_count);
    for (const ParcelObject& entry : parcel->objects()) {
      WireObject wire{};
      wire.offset = entry.offset;
      wire.session_fd = -1;
      const std::string* descriptor = nullptr;
      if (LocalBinder* local = entry.binder->AsLocal()) {
        wire.kind = static_cast<uint32_t>(ObjectKind::kSenderNode);
        wire.node = ProcessState::Get().NodeIdOf(local);
        wire.flags = local->vintf() ? kObjectVintf : 0;
        descriptor = &local->descriptor();
        // Counted before the message leaves, so the object outlives its trip.
        AddExport(local, wire.node, 1);
        exported.push_back(wire.node);
      } else {
        ProxyBinder* proxy = entry.binder->AsProxy();
        descriptor = &proxy->descriptor();
        wire.node = proxy->node();
        if (proxy->session().get() == this) {
          wire.kind = static_cast<uint32_t>(ObjectKind::kReceiverNode);
        } else {
          wire.kind = static_cast<uint32_t>(ObjectKind::kThirdNode);
          wire.owner = proxy->session()->peer_token();
          UniqueFd session_fd;
          // The owner counts the receiver's reference before we send; a failure (the owner
          // is gone) sends the object anyway, marked so that the receiver knows it dead.
          binder_status_t introduced =
              proxy->session()->dead() ? STATUS_DEAD_OBJECT
                                       : proxy->session()->Introduce(peer_token_, peer_pid(),
                                                                     proxy->node(), &session_fd);
          if (introduced != STATUS_OK) wire.flags |= kObjectOwnerGone;
          if (session_fd.ok()) {
            if (fd_count == kMaxFdsPerMessage) {
              too_many_fds = true;
              break;
            }
            wire.session_fd = static_cast<int32_t>(fd_count);
            fds[fd_count++] = session_fd.get();
            new_sessions.push_back(std::move(session_fd));
          }
        }
      }
      wire.descriptor_size = static_cast<uint32_t>(descriptor->size());
      size_t at = objects.size();
      objects.resize(at + sizeof(WireObject) + WirePad(descriptor->size()));
      memcpy(objects.data() + at, &wire, sizeof(wire));
      memcpy(objects.data() + at + sizeof(wire), descriptor->data(), descriptor->size());
      ++object_count;
    }
  }
  size_t fd_table = parcel_fds * sizeof(uint32_t);
  size_t body_size = data_size + objects.size() + fd_table;
  if (too_many_fds || body_size > kMaxMessageBody) {
    for (uint64_t node : exported) ReleaseExport(node, 1);
    return STATUS_FAILED_TRANSACTION;
  }
  header.body_size = static_cast<uint32_t>(body_size);
  header.data_size = static_cast<uint32_t>(data_size);
  header.object_count = object_count;
  header.parcel_fd_count = parcel_fds;
  iovec iov[3];
  int iov_count = 0;
  if (data_size > 0) {
    iov[iov_count++] = {const_cast<uint8_t*>(parcel->data().data()), data_size};
  }
  if (!objects.empty()) iov[iov_count++] = {objects.data(), objects.size()};
  if (fd_table > 0) iov[iov_count++] = {offsets, fd_table};

  if (releases_pending_.load(std::memory_order_relaxed)) {
    binder_status_t status = FlushReleases(connection, /*may_block=*/true);
    if (status != STATUS_OK) return status;
  }
  binder_status_t sent = connection->channel.Send(header, iov, iov_count, fds, fd_count);
  // Refused with nothing sent: the peer never got the references counted for it above.
  if (sent == STATUS_NO_MEMORY) {
    for (uint64_t node : exported) ReleaseExport(node, 1);
  }
  return sent;
}

std::unique_ptr<AParcel> Session::ReceiveParcel(ReceivedMessage& message, bool* ok) {
  *ok = false;
  const WireHeader& header = message.header;
  DecodedBody decoded;
  if (!DecodeBody(message, &decoded)) return nullptr;
  std::vector<DecodedObject>& pending = decoded.objects;
  std::vector<ParcelFd>& fds = decoded.fds;

  // Resolve objects; on any failure drop what was resolved.
  std::vector<ParcelObject> objects;
  objects.reserve(pending.size());
  auto fail = [&]() -> std::unique_ptr<AParcel> {
    for (ParcelObject& object : objects) object.binder->DecStrong();
    return nullptr;
  };
  // Which of the message's extra descriptors (new sessions) an object already took.
  uint8_t session_fd_used[kMaxFdsPerMessage] = {};
  ProcessState& process = ProcessState::Get();
  for (DecodedObject& p : pending) {
    AIBinder* binder = nullptr;
    switch (static_cast<ObjectKind>(p.wire.kind)) {
      case ObjectKind::kSenderNode:
        if (p.wire.node == kRuntimeNode) return fail();
        binder = process.ReceiveProxy(shared_from_this(), p.wire.node, p.descriptor);
        break;
      case ObjectKind::kReceiverNode:
        // Only an object we gave this peer can come back from it.
        binder = FindExport(p.wire.node);
        if (binder == nullptr) return fail();
        break;
      case ObjectKind::kThirdNode: {
        if (p.wire.owner == process.token() || p.wire.owner == peer_token_ ||
            p.wire.node == kRuntimeNode) {
          return fail();
        }
        std::shared_ptr<Session> owner;
        if (p.wire.session_fd >= 0) {
          auto index = static_cast<size_t>(p.wire.session_fd);
          if (index < header.parcel_fd_count || index >= message.fds.size() ||
              session_fd_used[index]) {
            return fail();
          }
          session_fd_used[index] = true;
          owner = process.AdoptIntroduced(p.wire.owner, std::move(message.fds[index]));
        } else if ((p.wire.flags & kObjectOwnerGone) != 0) {
          owner = process.DeadSession(p.wire.owner);
        } else {
          // The owner knows us already, but the message that brings our socket to it may still
          // be on its way on another connection: wait for it on a session of our own.
          owner = process.FindOrAwaitSession(p.wire.owner);
        }
        binder = process.ReceiveProxy(owner, p.wire.node, p.descriptor);
        break;
      }
      default:
        return fail();
    }
    objects.push_back({p.wire.offset, binder});
  }

  auto parcel = std::make_unique<AParcel>();
  std::vector<uint8_t> data = std::move(message.body);
  data.resize(header.data_size);
  if (parcel->Adopt(std::move(data), std::move(objects), std::move(fds)) != STATUS_OK) {
    return nullptr;  // Adopt released everything
  }
  *ok = true;
  return parcel;
}

binder_status_t Session::Transact(uint64_t node, transaction_code_t code,
                                  std::unique_ptr<AParcel> in, AParcel** out,
                                  binder_flags_t flags) {
  if (dead()) return STATUS_DEAD_OBJECT;
  bool owned = false;
  binder_status_t error = STATUS_DEAD_OBJECT;
  std::shared_ptr<Connection> connection = TakeCallConnection(&owned, &error);
  if (connection == nullptr) return error;
  WireHeader header{};
  header.type = static_cast<uint16_t>(MessageType::kTransaction);
  header.node = node;
  header.code = code;
  header.txn_flags = flags;
  binder_status_t status = SendParcel(connection.get(), header, in.get());
  in.reset();  // our duplicates of its descriptors are in the peer now
  if (status != STATUS_OK) {
    if (status == STATUS_FAILED_TRANSACTION || status == STATUS_BAD_VALUE ||
        status == STATUS_NO_MEMORY) {
      // Refused before anything was sent; the connection is as good as before.
      if (owned) ReturnCallConnection(std::move(connection));
      return status;
    }
    Die();
    return STATUS_DEAD_OBJECT;
  }
  if ((flags & FLAG_ONEWAY) != 0) {
    if (owned) ReturnCallConnection(std::move(connection));
    return STATUS_OK;
  }
  IpcThread::Self().Push({connection.get(), this, false, -1, 0});
  status = WaitForReply(connection.get(), out);
  IpcThread::Self().Pop();
  if (owned && !dead()) ReturnCallConnection(std::move(connection));
  return status;
}

// (4) Wait for the reply on our connection, serving calls back from the peer meanwhile (3).
binder_status_t Session::WaitForReply(Connection* connection, AParcel** out) {
  for (;;) {
    ReceivedMessage message;
    binder_status_t status = connection->channel.Receive(&message);
    if (status != STATUS_OK) {
      if (status == STATUS_BAD_VALUE) {
        Disconnect("malformed message");
        return STATUS_BAD_VALUE;
      }
      Die();
      return STATUS_DEAD_OBJECT;
    }
    NotePeerFlags(message.header.flags);
    if (message.header.type == static_cast<uint16_t>(MessageType::kReply)) {
      if (message.header.status != STATUS_OK) return message.header.status;
      bool ok = false;
      std::unique_ptr<AParcel> reply = ReceiveParcel(message, &ok);
      if (!ok) {
        Disconnect("malformed reply");
        return STATUS_BAD_VALUE;
      }
      *out = reply.release();
      return STATUS_OK;
    }
    if (!HandleIncoming(connection, message)) return STATUS_DEAD_OBJECT;
  }
}

bool Session::HandleIncoming(Connection* connection, ReceivedMessage& message) {
  using Role = Connection::Role;
  NotePeerFlags(message.header.flags);
  switch (static_cast<MessageType>(message.header.type)) {
    case MessageType::kTransaction:
      // Calls come on the peer's call connections, or back on ours while we wait (3).
      if (connection->role != Role::kIncoming && connection->role != Role::kCall) break;
      if (message.header.status != 0) break;
      ServeTransaction(connection, message);
      return !dead();
    case MessageType::kRelease: {
      if (!message.fds.empty() || message.header.body_size % sizeof(ReleaseEntry) != 0) break;
      size_t count = message.body.size() / sizeof(ReleaseEntry);
      for (size_t i = 0; i < count; ++i) {
        ReleaseEntry entry;
        memcpy(&entry, message.body.data() + i * sizeof(entry), sizeof(entry));
        ReleaseExport(entry.node, entry.count);
      }
      return true;
    }
    case MessageType::kAddConnection: {
      if (connection->role != Role::kIncomingControl || message.fds.size() != 1 ||
          message.header.body_size != 0) {
        break;
      }
      auto incoming = std::make_shared<Connection>(std::move(message.fds[0]), Role::kIncoming,
                                                   ProcessState::Get().NextConnectionId());
      incoming->session = shared_from_this();
      AddConnection(incoming);
      return true;
    }
    default:
      break;
  }
  Disconnect("unexpected message");
  return false;
}

// (2) Dispatch a call on this thread and (4) answer on the same connection.
void Session::ServeTransaction(Connection* connection, ReceivedMessage& message) {
  CallWatch watch(message.header);
  const uint64_t node = message.header.node;
  const transaction_code_t code = message.header.code;
  const binder_flags_t flags = message.header.txn_flags;
  bool ok = false;
  std::unique_ptr<AParcel> in = ReceiveParcel(message, &ok);
  if (!ok) {
    Disconnect("malformed transaction");
    return;
  }
  auto reply = std::make_unique<AParcel>();
  binder_status_t status;
  LocalBinder* target = nullptr;
  IpcThread::Self().Push({connection, this, true, peer_pid(), peer_uid()});
  if (node == kRuntimeNode) {
    status = code == kIntroduceCode       ? ServeIntroduce(in.get(), reply.get())
             : code == kMonitorAttachCode ? CallMonitor::ServeAttach(peer_uid(), in.get())
                                          : STATUS_UNKNOWN_TRANSACTION;
  } else {
    target = FindExport(node);
    // A peer can name only objects it was given; anything else is answered, not trusted.
    status =
        target != nullptr ? TransactLocal(target, code, in.get(), reply.get()) : STATUS_BAD_VALUE;
  }
  IpcThread::Self().Pop();
  in.reset();
  if ((flags & FLAG_ONEWAY) == 0) {
    WireHeader header{};
    header.type = static_cast<uint16_t>(MessageType::kReply);
    header.status = status;
    binder_status_t sent =
        SendParcel(connection, header, status == STATUS_OK ? reply.get() : nullptr);
    if (sent == STATUS_FAILED_TRANSACTION || sent == STATUS_BAD_VALUE || sent == STATUS_NO_MEMORY) {
      // The reply could not go as it is (too big, or its descriptors cannot be passed now):
      // say so instead, so that the caller is not left waiting.
      header.status = sent;
      sent = SendParcel(connection, header, nullptr);
    }
    if (sent != STATUS_OK) Die();
  }
  watch.Finish(peer_pid(), peer_uid(), target, status, reply.get());
  reply.reset();
  if (target != nullptr) target->DecStrong();
}

binder_status_t Session::Introduce(const ProcessToken& to, pid_t to_pid, uint64_t node,
                                   UniqueFd* session_fd_for_receiver) {
  UniqueFd ours, theirs;
  binder_status_t status = MakeSocketPair(&ours, &theirs);
  if (status != STATUS_OK) return status;
  auto request = std::make_unique<AParcel>();
  status = AParcel_writeUint64(request.get(), to.hi);
  if (status == STATUS_OK) status = AParcel_writeUint64(request.get(), to.lo);
  if (status == STATUS_OK) status = AParcel_writeInt32(request.get(), to_pid);
  if (status == STATUS_OK) status = AParcel_writeUint64(request.get(), node);
  if (status == STATUS_OK) status = AParcel_writeParcelFileDescriptor(request.get(), ours.get());
  if (status != STATUS_OK) return status;
  ours.reset();
  AParcel* reply = nullptr;
  status = Transact(kRuntimeNode, kIntroduceCode, std::move(request), &reply, 0);
  if (status != STATUS_OK) return status;
  int32_t created = 0;
  status = AParcel_readInt32(reply, &created);
  AParcel_delete(reply);
  if (status == STATUS_OK && created == 1) *session_fd_for_receiver = std::move(theirs);
  return status;
}

binder_status_t Session::ServeIntroduce(const AParcel* in, AParcel* out) {
  ProcessToken to;
  int32_t to_pid = 0;
  uint64_t node = 0;
  int fd = -1;
  binder_status_t status = AParcel_readUint64(in, &to.hi);
  if (status == STATUS_OK) status = AParcel_readUint64(in, &to.lo);
  if (status == STATUS_OK) status = AParcel_readInt32(in, &to_pid);
  if (status == STATUS_OK) status = AParcel_readUint64(in, &node);
  if (status == STATUS_OK) status = AParcel_readParcelFileDescriptor(in, &fd);
  if (status != STATUS_OK) return status;
  UniqueFd socket(fd);
  ProcessState& process = ProcessState::Get();
  if (!socket.ok() || to == process.token() || to == peer_token_) return STATUS_BAD_VALUE;
  // The asking peer may introduce others only to objects it holds itself.
  LocalBinder* binder = FindExport(node);
  if (binder == nullptr) return STATUS_BAD_VALUE;
  // Find-or-create in one step: two introductions of the same newcomer at once must agree on
  // one session, or it would end up with two and two proxies for one object.
  bool fresh = false;
  std::shared_ptr<Session> session = process.FindOrAwaitSession(to, &fresh);
  int32_t created = 0;
  if (fresh) {
    auto connection = std::make_shared<Connection>(
        std::move(socket), Connection::Role::kIncomingControl, process.NextConnectionId());
    connection->session = session;
    connection->expects_hello.store(true);
    connection->channel.SetPassCredentials(true);  // the newcomer's hello says who it is
    session->AddConnection(connection);
    created = 1;
  }
  session->AddExport(binder, node, 1);
  binder->DecStrong();
  return AParcel_writeInt32(out, created);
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
  std::unordered_map<uint64_t, Export> exports;
  {
    MutexLock lock(mu_);
    connections.swap(connections_);
    idle_.clear();
    control_.reset();
    exports.swap(exports_);
    pending_releases_.clear();
  }
  ProcessState& process = ProcessState::Get();
  for (const auto& connection : connections) {
    connection->channel.Shutdown();  // wakes a thread blocked on it with "peer gone"
    process.Unregister(connection.get());
  }
  process.ForgetSession(this);
  process.NotifyDeath(this);
  for (auto& [node, entry] : exports) entry.binder->DecStrong();
}

}  // namespace binder_host
