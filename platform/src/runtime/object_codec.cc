#include "runtime/object_codec.h"

#include <string.h>

#include "binder/ibinder.h"
#include "binder/proxy_binder.h"
#include "runtime/process_state.h"
#include "runtime/session.h"
#include "transport/message_codec.h"

namespace binder_host {

ObjectEncoder::~ObjectEncoder() {
  for (uint64_t node : exported_) session_.exports().Release(node, 1);
}

binder_status_t ObjectEncoder::Encode(const AParcel& parcel, int* fds, size_t* fd_count) {
  ProcessState& process = ProcessState::Get();
  for (const ParcelObject& entry : parcel.objects()) {
    WireObject wire{};
    wire.offset = entry.offset;
    wire.session_fd = -1;
    const std::string* descriptor = nullptr;
    AIBinder* binder = entry.binder.get();
    if (LocalBinder* local = binder->AsLocal()) {
      wire.kind = static_cast<uint32_t>(ObjectKind::kSenderNode);
      wire.node = process.identity().NodeIdOf(local);
      wire.flags = local->vintf() ? kObjectVintf : 0;
      descriptor = &local->descriptor();
      // Counted before the message leaves, so the object outlives its trip.
      session_.exports().Add(local, wire.node, 1);
      exported_.push_back(wire.node);
    } else {
      ProxyBinder* proxy = binder->AsProxy();
      descriptor = &proxy->descriptor();
      wire.node = proxy->node();
      // Every proxy's peer is a session of this runtime: it is the only RemotePeer there is.
      auto* owner = static_cast<Session*>(proxy->peer().get());
      if (owner == &session_) {
        wire.kind = static_cast<uint32_t>(ObjectKind::kReceiverNode);
      } else {
        wire.kind = static_cast<uint32_t>(ObjectKind::kThirdNode);
        wire.owner = owner->peer_token();
        UniqueFd session_fd;
        // The owner counts the receiver's reference before we send; a failure (the owner is
        // gone) sends the object anyway, marked so that the receiver knows it dead.
        binder_status_t introduced =
            owner->dead() ? STATUS_DEAD_OBJECT
                          : owner->Introduce(session_.peer_token(), session_.peer_pid(),
                                             proxy->node(), &session_fd);
        if (introduced != STATUS_OK) wire.flags |= kObjectOwnerGone;
        if (session_fd.ok()) {
          if (*fd_count == kMaxFdsPerMessage) return STATUS_FAILED_TRANSACTION;
          wire.session_fd = static_cast<int32_t>(*fd_count);
          fds[(*fd_count)++] = session_fd.get();
          new_sessions_.push_back(std::move(session_fd));
        }
      }
    }
    wire.descriptor_size = static_cast<uint32_t>(descriptor->size());
    size_t at = bytes_.size();
    bytes_.resize(at + sizeof(WireObject) + WirePad(descriptor->size()));
    memcpy(bytes_.data() + at, &wire, sizeof(wire));
    memcpy(bytes_.data() + at + sizeof(wire), descriptor->data(), descriptor->size());
    ++count_;
  }
  return STATUS_OK;
}

Result<std::unique_ptr<AParcel>> DecodeParcel(Session& session, ReceivedMessage& message) {
  using Decoded = Result<std::unique_ptr<AParcel>>;
  const WireHeader& header = message.header;
  DecodedBody decoded;
  if (!DecodeBody(message, &decoded)) return Decoded::Error(STATUS_BAD_VALUE);

  // Resolved objects hold their references: a failure part-way drops them on return.
  std::vector<ParcelObject> objects;
  objects.reserve(decoded.objects.size());
  // Which of the message's extra descriptors (new sessions) an object already took.
  uint8_t session_fd_used[kMaxFdsPerMessage] = {};
  ProcessState& process = ProcessState::Get();
  std::shared_ptr<Session> self = session.shared_from_this();
  for (DecodedObject& p : decoded.objects) {
    StrongBinder binder;
    switch (static_cast<ObjectKind>(p.wire.kind)) {
      case ObjectKind::kSenderNode:
        if (p.wire.node == kRuntimeNode) return Decoded::Error(STATUS_BAD_VALUE);
        binder = process.proxies().Receive(self, p.wire.node, p.descriptor, /*counted=*/true);
        break;
      case ObjectKind::kReceiverNode:
        // Only an object we gave this peer can come back from it.
        binder = session.exports().Find(p.wire.node);
        if (!binder) return Decoded::Error(STATUS_BAD_VALUE);
        break;
      case ObjectKind::kThirdNode: {
        if (p.wire.owner == process.identity().token() || p.wire.owner == session.peer_token() ||
            p.wire.node == kRuntimeNode) {
          return Decoded::Error(STATUS_BAD_VALUE);
        }
        std::shared_ptr<Session> owner;
        if (p.wire.session_fd >= 0) {
          auto index = static_cast<size_t>(p.wire.session_fd);
          if (index < header.parcel_fd_count || index >= message.fds.size() ||
              session_fd_used[index]) {
            return Decoded::Error(STATUS_BAD_VALUE);
          }
          session_fd_used[index] = true;
          owner = process.AdoptIntroduced(p.wire.owner, std::move(message.fds[index]));
        } else if ((p.wire.flags & kObjectOwnerGone) != 0) {
          owner = Session::NewDead(p.wire.owner);
        } else {
          // The owner knows us already, but the message that brings our socket to it may still
          // be on its way on another connection: wait for it on a session of our own.
          owner = process.FindOrAwaitSession(p.wire.owner).session;
        }
        binder = process.proxies().Receive(owner, p.wire.node, p.descriptor, /*counted=*/true);
        break;
      }
      default:
        return Decoded::Error(STATUS_BAD_VALUE);
    }
    objects.push_back({p.wire.offset, std::move(binder)});
  }

  auto parcel = std::make_unique<AParcel>();
  ByteBuffer data = std::move(message.body);
  data.Truncate(header.data_size);
  if (parcel->Adopt(std::move(data), std::move(objects), std::move(decoded.fds)) != STATUS_OK) {
    return Decoded::Error(STATUS_BAD_VALUE);  // Adopt released everything
  }
  return Decoded(std::move(parcel));
}

}  // namespace binder_host
