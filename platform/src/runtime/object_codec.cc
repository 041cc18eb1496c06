#include "runtime/object_codec.h"

#include <string.h>

#include "binder/ibinder.h"
#include "binder/proxy_binder.h"
#include "runtime/process_state.h"
#include "runtime/session.h"
#include "transport/message_codec.h"

namespace binder_host {
namespace {

// Beyond this many owners new to us in one message, their objects arrive dead: one reply
// cannot make us open sessions without bound.
constexpr size_t kMaxNewOwnersPerMessage = 8;

}  // namespace

ObjectEncoder::~ObjectEncoder() {
  for (uint64_t node : exported_) session_.exports().Release(node, 1);
}

binder_status_t ObjectEncoder::Encode(const AParcel& parcel) {
  ProcessState& process = ProcessState::Get();
  for (const ParcelObject& entry : parcel.objects()) {
    WireObject wire{};
    wire.offset = entry.offset;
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
        // Who the owner is, as our own session with it proved: the receiver checks it.
        wire.owner = owner->peer_token();
        wire.owner_pid = owner->peer_pid();
        wire.owner_uid = owner->peer_uid();
        // The owner is told first, one-way, on the connection that later carries our own
        // reference back, so the object outlives the trip; an owner that cannot be told now
        // (gone, or not reading) makes the object dead for the receiver, never a wait.
        binder_status_t introduced =
            owner->dead() ? STATUS_DEAD_OBJECT
                          : owner->SendIntroduction(session_.peer_token(), session_.peer_pid(),
                                                    session_.peer_uid(), proxy->node());
        if (introduced != STATUS_OK) wire.flags |= kObjectOwnerGone;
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
  ParcelObjectTable objects;
  objects.reserve(decoded.objects.size());
  // Descriptors beyond the parcel's: no object carries one.
  if (message.fds.size() != header.parcel_fd_count) return Decoded::Error(STATUS_BAD_VALUE);
  // New connections one message may make us open to owners we do not know yet.
  size_t new_owners = 0;
  ProcessState& process = ProcessState::Get();
  // Only a message that carries objects needs the session's own reference: taking it for
  // every message would write the count that all its threads share.
  std::shared_ptr<Session> self;
  if (!decoded.objects.empty()) self = session.shared_from_this();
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
        if ((p.wire.flags & kObjectOwnerGone) != 0) {
          owner = Session::NewDead(p.wire.owner);
        } else {
          bool connected = false;
          owner = process.ResolveOwner({p.wire.owner, p.wire.owner_pid, p.wire.owner_uid},
                                       new_owners < kMaxNewOwnersPerMessage, &connected);
          if (connected) ++new_owners;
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
