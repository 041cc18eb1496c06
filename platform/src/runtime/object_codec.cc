#include "runtime/object_codec.h"

#include <string.h>

#include <chrono>

#include "binder/ibinder.h"
#include "binder/proxy_binder.h"
#include "runtime/identity.h"
#include "runtime/limits.h"
#include "runtime/session.h"
#include "transport/message_codec.h"

namespace binder_host {
namespace {

// Beyond this many owners new to us in one message, their objects arrive dead: one reply
// cannot make us open sessions without bound.
constexpr size_t kMaxNewOwnersPerMessage = 8;

}  // namespace

ObjectEncoder::~ObjectEncoder() {
  for (uint64_t node : exported_) session_.exports().Unexport(node, 1);
}

void ObjectEncoder::Commit() {
  exported_.clear();
  if (home_ > 0) session_.CountSentHome(home_);
}

size_t EncodedObjectBytes(const AParcel& parcel) {
  size_t bytes = 0;
  for (const ParcelObject& entry : parcel.objects()) {
    AIBinder* binder = entry.binder.get();
    const std::string& descriptor = binder->AsLocal() != nullptr ? binder->AsLocal()->descriptor()
                                                                 : binder->AsProxy()->descriptor();
    bytes += sizeof(WireObject) + WirePad(descriptor.size());
  }
  return bytes;
}

binder_status_t ObjectEncoder::Encode(const AParcel& parcel) {
  ProcessIdentity& identity = session_.services().identity;
  for (const ParcelObject& entry : parcel.objects()) {
    WireObject wire{};
    wire.offset = entry.offset;
    const std::string* descriptor = nullptr;
    AIBinder* binder = entry.binder.get();
    if (LocalBinder* local = binder->AsLocal()) {
      wire.kind = static_cast<uint32_t>(ObjectKind::kSenderNode);
      wire.node = identity.NodeIdOf(local);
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
        ++home_;
      } else {
        wire.kind = static_cast<uint32_t>(ObjectKind::kThirdNode);
        // Who the owner is, as our own session with it proved: the receiver checks it.
        wire.owner = owner->peer_token();
        wire.owner_pid = owner->peer_pid();
        wire.owner_uid = owner->peer_uid();
        // The owner is told first, one-way, on the connection that later carries our own
        // reference back, so the object outlives the trip; an owner that cannot be told (gone,
        // or with too much waiting for it) makes the object dead for the receiver, never a
        // wait. The receiver's end is the owner's to learn from us.
        binder_status_t introduced = owner->dead()
                                         ? STATUS_DEAD_OBJECT
                                         : owner->SendIntroduction(session_.peer(), proxy->node());
        if (introduced == STATUS_OK) {
          session_.introductions().NoteIntroducedTo(owner->shared_from_this());
        } else {
          wire.flags |= kObjectOwnerGone;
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
  ParcelObjectTable objects;
  objects.reserve(decoded.objects.size());
  // Descriptors beyond the parcel's: no object carries one.
  if (message.fds.size() != header.parcel_fd_count) return Decoded::Error(STATUS_BAD_VALUE);
  // New connections one message may make us open to owners we do not know yet.
  size_t new_owners = 0;
  const SessionServices& services = session.services();
  // Only a message that carries objects needs the session's own reference: taking it for
  // every message would write the count that all its threads share.
  std::shared_ptr<Session> self;
  if (!decoded.objects.empty()) self = session.shared_from_this();
  uint32_t home = 0;
  for (DecodedObject& p : decoded.objects) {
    StrongBinder binder;
    switch (static_cast<ObjectKind>(p.wire.kind)) {
      case ObjectKind::kSenderNode:
        if (p.wire.node == kRuntimeNode) return Decoded::Error(STATUS_BAD_VALUE);
        binder = services.proxies.Receive(self, p.wire.node, p.descriptor, /*counted=*/true);
        break;
      case ObjectKind::kReceiverNode:
        // Only an object we gave this peer can come back from it (a release the peer sent
        // after this message waits until we took it in). A third process may have handed it
        // to the peer, its introduction on its way to us still: that is waited for a while,
        // as for a call.
        binder = session.exports().Find(p.wire.node);
        if (!binder && services.identity.MayBeOurNode(p.wire.node)) {
          binder = session.exports().FindOrWait(
              p.wire.node,
              std::chrono::steady_clock::now() + std::chrono::milliseconds(kAwaitIntroductionMs));
        }
        if (!binder) return Decoded::Error(STATUS_BAD_VALUE);
        ++home;
        break;
      case ObjectKind::kThirdNode: {
        if (p.wire.owner == services.identity.token() || p.wire.owner == session.peer_token() ||
            p.wire.node == kRuntimeNode) {
          return Decoded::Error(STATUS_BAD_VALUE);
        }
        std::shared_ptr<Session> owner;
        if ((p.wire.flags & kObjectOwnerGone) != 0) {
          owner = Session::NewDead(p.wire.owner, services);
        } else {
          bool connected = false;
          owner = services.handover.ResolveOwner({p.wire.owner, p.wire.owner_pid, p.wire.owner_uid},
                                                 new_owners < kMaxNewOwnersPerMessage, &connected);
          if (connected) ++new_owners;
        }
        binder = services.proxies.Receive(owner, p.wire.node, p.descriptor, /*counted=*/true);
        break;
      }
      default:
        return Decoded::Error(STATUS_BAD_VALUE);
    }
    objects.push_back({p.wire.offset, std::move(binder)});
  }
  // Held now by the parcel: the peer's releases that waited for these may go.
  if (home > 0) session.exports().TookHome(home);

  auto parcel = std::make_unique<AParcel>();
  ByteBuffer data = std::move(message.body);
  data.Truncate(header.data_size);
  if (parcel->Adopt(std::move(data), std::move(objects), std::move(decoded.fds)) != STATUS_OK) {
    return Decoded::Error(STATUS_BAD_VALUE);  // Adopt released everything
  }
  return Decoded(std::move(parcel));
}

uint32_t HomeObjectsIn(const ReceivedMessage& message) {
  const WireHeader& header = message.header;
  const ByteBuffer& body = message.body;
  if (header.data_size % 4 != 0 || header.data_size > body.size() ||
      header.object_count > kMaxObjectsPerMessage) {
    return 0;
  }
  uint32_t home = 0;
  size_t pos = header.data_size;
  for (uint32_t i = 0; i < header.object_count; ++i) {
    WireObject wire;
    if (body.size() - pos < sizeof(wire)) return 0;
    memcpy(&wire, body.data() + pos, sizeof(wire));
    pos += sizeof(wire);
    if (wire.descriptor_size > kMaxDescriptorBytes ||
        body.size() - pos < WirePad(wire.descriptor_size)) {
      return 0;
    }
    pos += WirePad(wire.descriptor_size);
    if (wire.kind == static_cast<uint32_t>(ObjectKind::kReceiverNode)) ++home;
  }
  return home;
}

}  // namespace binder_host
