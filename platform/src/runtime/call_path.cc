#include "runtime/call_path.h"

#include <string.h>

#include <chrono>

#include "binder/ibinder.h"
#include "parcel/parcel.h"
#include "runtime/identity.h"
#include "runtime/ipc_thread.h"
#include "runtime/limits.h"
#include "runtime/monitor.h"
#include "runtime/object_codec.h"
#include "runtime/peer_budget.h"
#include "runtime/session.h"
#include "runtime/thread_connections.h"
#include "transport/transport.h"

namespace binder_host {
namespace {

// A call connection the peer announces costs its process one descriptor for its life (a
// ring's memfd is closed once mapped) and, for a ring, the mapping's address space.
PeerCharge ChargeCallConnection(pid_t pid, uid_t uid, size_t fds) {
  PeerAmounts amounts{};
  amounts[static_cast<size_t>(PeerResource::kDescriptors)] = 1;
  if (fds == 2) amounts[static_cast<size_t>(PeerResource::kRingBytes)] = kRingMappingBytes;
  return PeerBudget::Get().Charge(pid, uid, amounts);
}

// Refused before anything was sent: the connection is as good as before.
bool RefusedUnsent(binder_status_t status) {
  return status == STATUS_FAILED_TRANSACTION || status == STATUS_BAD_VALUE ||
         status == STATUS_NO_MEMORY;
}

}  // namespace

binder_status_t CallPath::SendParcel(Connection* connection, WireHeader header,
                                     const AParcel* parcel, bool may_block) {
  header.flags = session_.HeaderFlags();
  // Descriptors and their offsets live on the stack: no allocation per call for them.
  int fds[kMaxFdsPerMessage];
  size_t fd_count = 0;
  uint32_t offsets[kMaxFdsPerMessage];
  uint32_t parcel_fds = 0;
  size_t data_size = 0;
  ObjectEncoder objects(session_);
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
    // Refused before anything is told to an owner of a handed object: an introduction whose
    // object then never left would keep it counted for its receiver.
    if (data_size + EncodedObjectBytes(*parcel) + parcel_fds * sizeof(uint32_t) > kMaxMessageBody) {
      return STATUS_FAILED_TRANSACTION;
    }
    binder_status_t encoded = objects.Encode(*parcel);
    if (encoded != STATUS_OK) return encoded;
  }
  size_t fd_table = parcel_fds * sizeof(uint32_t);
  size_t body_size = data_size + objects.bytes().size() + fd_table;
  if (body_size > kMaxMessageBody) return STATUS_FAILED_TRANSACTION;
  header.body_size = static_cast<uint32_t>(body_size);
  header.data_size = static_cast<uint32_t>(data_size);
  header.object_count = objects.count();
  header.parcel_fd_count = parcel_fds;
  iovec iov[3];
  int iov_count = 0;
  if (data_size > 0) {
    iov[iov_count++] = {const_cast<uint8_t*>(parcel->data().data()), data_size};
  }
  if (!objects.bytes().empty()) {
    iov[iov_count++] = {const_cast<uint8_t*>(objects.bytes().data()), objects.bytes().size()};
  }
  if (fd_table > 0) iov[iov_count++] = {offsets, fd_table};

  binder_status_t sent;
  if (!may_block) {
    // Only what the channel can put out at once, whole.
    if (fd_count != 0 || body_size > kMaxPacketBody) return STATUS_FAILED_TRANSACTION;
    sent = connection->channel().TrySend(header, iov, iov_count);
  } else {
    sent = connection->channel().Send(header, iov, iov_count, fds, fd_count);
  }
  // Unless it went, the peer never got the references counted for it: the encoder gives
  // them back.
  if (sent == STATUS_OK) objects.Commit();
  return sent;
}

binder_status_t CallPath::Transact(uint64_t node, transaction_code_t code,
                                   std::unique_ptr<AParcel> in, AParcel** out,
                                   binder_flags_t flags) {
  // A peer that hung up takes no new calls while what it sent before is read.
  if (session_.dead() || session_.hung_up()) {
    ThreadConnections::Self().Forget(&session_);
    return STATUS_DEAD_OBJECT;
  }
  Result<CallConnectionPool::Lease> lease = session_.call_connections().Take();
  if (!lease.ok()) return lease.status();
  Connection* connection = lease->get();
  WireHeader header{};
  header.type = static_cast<uint16_t>(MessageType::kTransaction);
  header.node = node;
  header.code = code;
  header.txn_flags = flags;
  binder_status_t status = SendParcel(connection, header, in.get());
  in.reset();  // our duplicates of its descriptors are in the peer now
  if (status != STATUS_OK) {
    if (RefusedUnsent(status)) return status;
    return session_.call_connections().Lost(connection);
  }
  if ((flags & FLAG_ONEWAY) != 0) return STATUS_OK;
  IpcThread::Self().Push({connection, &session_, false, -1, 0});
  connection->BeginRead();  // a peer that hangs up meanwhile waits for this reader (session.h)
  status = WaitForReply(connection, out);
  connection->EndRead();
  IpcThread::Self().Pop();
  return status;
}

// (4) Wait for the reply on our connection, serving calls back from the peer meanwhile (3).
binder_status_t CallPath::WaitForReply(Connection* connection, AParcel** out) {
  for (;;) {
    ReceivedMessage message;
    binder_status_t status = connection->channel().Receive(&message);
    if (status == STATUS_NO_MEMORY) {
      // Our descriptor limit, not the peer's fault: this call fails, the session goes on.
      if (!session_.SentByPeer(message)) {
        session_.Disconnect("message from another process");
        return STATUS_DEAD_OBJECT;
      }
      if (message.header.type == static_cast<uint16_t>(MessageType::kReply)) {
        session_.exports().TookHome(
            HomeObjectsIn(message));  // never taken in, but never coming either
        return status;
      }
      if (!HandleUnreceivable(connection, message)) return STATUS_DEAD_OBJECT;
      continue;
    }
    if (status != STATUS_OK) {
      if (status == STATUS_BAD_VALUE || status == STATUS_TIMED_OUT) {
        session_.Disconnect(status == STATUS_BAD_VALUE ? "malformed message"
                                                       : "message not completed in time");
        return STATUS_BAD_VALUE;
      }
      return session_.call_connections().Lost(connection);
    }
    if (!session_.SentByPeer(message)) {
      session_.Disconnect("message from another process");
      return STATUS_DEAD_OBJECT;
    }
    connection->set_answered();
    if (message.header.type == static_cast<uint16_t>(MessageType::kReply)) {
      if (message.header.status != STATUS_OK) return message.header.status;
      Result<std::unique_ptr<AParcel>> reply = DecodeParcel(session_, message);
      if (!reply.ok()) {
        session_.Disconnect("malformed reply");
        return STATUS_BAD_VALUE;
      }
      *out = std::move(reply).value().release();
      return STATUS_OK;
    }
    if (!HandleIncoming(connection, message)) return STATUS_DEAD_OBJECT;
  }
}

bool CallPath::HandleIncoming(Connection* connection, ReceivedMessage& message) {
  using Role = Connection::Role;
  session_.NoteDrainProgress();
  // Whoever else holds a copy of one of the session's sockets cannot speak for its peer.
  if (!session_.SentByPeer(message)) {
    session_.Disconnect("message from another process");
    return false;
  }
  switch (static_cast<MessageType>(message.header.type)) {
    case MessageType::kTransaction:
      // Calls come on the peer's call connections, or back on ours while we wait (3).
      if (connection->role() != Role::kIncoming && connection->role() != Role::kCall) break;
      if (message.header.status != 0) break;
      ServeTransaction(connection, message);
      return !session_.dead();
    case MessageType::kRelease: {
      if (!message.fds.empty() || message.header.body_size % sizeof(ReleaseEntry) != 0) break;
      size_t count = message.body.size() / sizeof(ReleaseEntry);
      for (size_t i = 0; i < count; ++i) {
        ReleaseEntry entry;
        memcpy(&entry, message.body.data() + i * sizeof(entry), sizeof(entry));
        // The context object stays for the session's life whatever the peer says.
        session_.exports().Release(entry.node, entry.count, entry.home_sent,
                                   entry.node == kContextNode ? 1 : 0);
      }
      return true;
    }
    case MessageType::kIntroduce:
    case MessageType::kWithdraw:
      if (connection->role() != Role::kIncomingControl || !session_.introductions().Serve(message))
        break;
      return true;
    case MessageType::kAddConnection: {
      if (connection->role() != Role::kIncomingControl) break;
      // An honest peer never announces more (its callers wait for a free one instead).
      if (session_.services().connections.IncomingConnections(&session_) >=
          kMaxCallConnectionsPerPeer) {
        session_.Disconnect("too many call connections");
        return false;
      }
      // What the peer's process and user hold of us across all their sessions: beyond that
      // budget the announced connection is closed unused, as if we had been out of
      // descriptors: the peer's call on it fails alone and the session goes on.
      PeerCharge charge =
          ChargeCallConnection(session_.peer_pid(), session_.peer_uid(), message.fds.size());
      if (!charge.ok()) return true;
      std::unique_ptr<Channel> channel = AcceptCallConnection(&message.fds, message.body);
      if (channel == nullptr) break;  // neither a socket nor a ring we can map
      // A ring's memfd is mapped now: closed before the connection serves its first call, so
      // that nothing the peer sees of us (a count of our descriptors) shows it.
      message.fds.clear();
      auto incoming = std::make_shared<Connection>(std::move(channel), Role::kIncoming,
                                                   session_.services().identity.NextConnectionId(),
                                                   session_.shared_from_this());
      incoming->set_charge(std::move(charge));
      session_.AddConnection(incoming);
      return true;
    }
    default:
      break;
  }
  session_.Disconnect("unexpected message");
  return false;
}

bool CallPath::HandleUnreceivable(Connection* connection, ReceivedMessage& message) {
  using Role = Connection::Role;
  if (!session_.SentByPeer(message)) {
    session_.Disconnect("message from another process");
    return false;
  }
  const Role role = connection->role();
  switch (static_cast<MessageType>(message.header.type)) {
    case MessageType::kTransaction:
      if (role != Role::kIncoming && role != Role::kCall) break;
      // Objects it sent home will never be taken in: releases waiting for them may go.
      session_.exports().TookHome(HomeObjectsIn(message));
      // The call never runs: its sender learns why, on the connection it waits on.
      if ((message.header.txn_flags & FLAG_ONEWAY) == 0) {
        WireHeader header{};
        header.type = static_cast<uint16_t>(MessageType::kReply);
        header.status = STATUS_NO_MEMORY;
        if (SendParcel(connection, header, nullptr) != STATUS_OK) {
          session_.Die();
          return false;
        }
      }
      return !session_.dead();
    case MessageType::kAddConnection:
      // The lost socket's far end is closed: its sender sees that connection hang up.
      if (role != Role::kIncomingControl) break;
      return !session_.dead();
    default:
      break;  // nothing else may carry descriptors (a reply is WaitForReply's to fail)
  }
  session_.Disconnect("unexpected message");
  return false;
}

// (2) Dispatch a call on this thread and (4) answer on the same connection.
void CallPath::ServeTransaction(Connection* connection, ReceivedMessage& message) {
  CallWatch watch(message.header);
  const uint64_t node = message.header.node;
  const transaction_code_t code = message.header.code;
  const binder_flags_t flags = message.header.txn_flags;
  Result<std::unique_ptr<AParcel>> decoded = DecodeParcel(session_, message);
  if (!decoded.ok()) {
    session_.Disconnect("malformed transaction");
    return;
  }
  std::unique_ptr<AParcel> in = std::move(decoded).value();
  auto reply = std::make_unique<AParcel>();
  binder_status_t status;
  StrongBinder target;
  // Who sent this very message, as the kernel stamped it (the session's proved identity: any
  // other ended the session before we got here).
  const pid_t calling_pid = message.has_credentials ? message.pid : session_.peer_pid();
  const uid_t calling_uid = message.has_credentials ? message.uid : session_.peer_uid();
  CallFrame frame{connection, &session_, true, calling_pid, calling_uid};
  frame.may_defer = (flags & FLAG_ONEWAY) == 0 && connection->role() == Connection::Role::kIncoming;
  IpcThread::Self().Push(frame);
  if (node == kRuntimeNode) {
    status = code == kMonitorAttachCode
                 ? CallMonitor::ServeAttach(calling_pid, calling_uid, session_.weak_from_this(),
                                            in.get())
                 : STATUS_UNKNOWN_TRANSACTION;
  } else {
    target = session_.exports().Find(node, connection->export_cache());
    if (!target && session_.services().identity.MayBeOurNode(node)) {
      // A third process may have handed the peer this object, and its introduction be on
      // its way to us still. The wait holds this thread: only a few at once per process and
      // per user may, the others are answered at once as for an object never given.
      PeerCharge waiting =
          PeerBudget::Get().Charge(calling_pid, calling_uid, PeerResource::kWaitingCalls, 1);
      if (waiting.ok()) {
        target = session_.exports().FindOrWait(
            node,
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kAwaitIntroductionMs));
      }
    }
    // A peer can name only objects it was given; anything else is answered, not trusted.
    status = target ? TransactLocal(target.get()->AsLocal(), code, in.get(), reply.get())
                    : STATUS_BAD_VALUE;
  }
  // (1) of deferred_reply.h: a handler that took its reply over sends it itself, later.
  const bool deferred = IpcThread::Self().Innermost()->reply_taken;
  IpcThread::Self().Pop();
  in.reset();
  if ((flags & FLAG_ONEWAY) == 0 && !deferred) {
    WireHeader header{};
    header.type = static_cast<uint16_t>(MessageType::kReply);
    header.status = status;
    binder_status_t sent =
        SendParcel(connection, header, status == STATUS_OK ? reply.get() : nullptr);
    if (RefusedUnsent(sent)) {
      // The reply could not go as it is (too big, or its descriptors cannot be passed now):
      // say so instead, so that the caller is not left waiting.
      header.status = sent;
      sent = SendParcel(connection, header, nullptr);
    }
    // A peer that is gone may have sent more before it went; one that does not read its
    // replies (or anything else) ends the session at once.
    if (sent == STATUS_DEAD_OBJECT) {
      session_.PeerHungUp(connection, /*drained=*/false);
    } else if (sent != STATUS_OK) {
      session_.Die();
    }
  }
  watch.Finish(calling_pid, calling_uid, target ? target.get()->AsLocal() : nullptr, status,
               reply.get());
  reply.reset();
}

// (2) of deferred_reply.h: a reply its handler deferred, sent from whichever thread has it.
binder_status_t CallPath::SendDeferredReply(uint64_t connection_id, binder_status_t status,
                                            const AParcel* reply) {
  if (session_.dead()) return STATUS_DEAD_OBJECT;
  // The connection the call came on, for as long as the session keeps it (until it ends).
  std::shared_ptr<Connection> connection = session_.FindConnection(connection_id);
  if (connection == nullptr) return STATUS_DEAD_OBJECT;
  WireHeader header{};
  header.type = static_cast<uint16_t>(MessageType::kReply);
  header.status = status;
  binder_status_t sent = SendParcel(connection.get(), header, status == STATUS_OK ? reply : nullptr,
                                    /*may_block=*/false);
  if (sent == STATUS_FAILED_TRANSACTION || sent == STATUS_BAD_VALUE) {
    // Not one that can go without waiting: the caller learns that instead.
    header.status = STATUS_FAILED_TRANSACTION;
    sent = SendParcel(connection.get(), header, nullptr, /*may_block=*/false);
  }
  if (sent == STATUS_WOULD_BLOCK) {
    // Hostile peer: a caller waiting for this reply has read everything before it, so its
    // queue has room. One that filled it broke the protocol; it does not get to hold us.
    session_.Disconnect("no room for the reply it waits for");
    return STATUS_DEAD_OBJECT;
  }
  if (sent != STATUS_OK) {
    session_.Die();
    return STATUS_DEAD_OBJECT;
  }
  return STATUS_OK;
}

}  // namespace binder_host
