// How a call connection is made and accepted: a ring (shared memory with the socket beside
// it) unless this process was told to stay on plain sockets.
#include <string.h>

#include "transport/ring_channel.h"
#include "transport/shared_ring.h"
#include "transport/transport.h"

namespace binder_host {

binder_status_t MakeRingPair(UniqueFd* mine, UniqueFd* theirs, UniqueFd* memfd) {
  UniqueFd a, b, m;
  binder_status_t status = MakeSocketPair(&a, &b);
  if (status == STATUS_OK) status = RingMapping::MakeMemfd(&m);
  if (status != STATUS_OK) return status;
  *mine = std::move(a);
  *theirs = std::move(b);
  *memfd = std::move(m);
  return STATUS_OK;
}

std::unique_ptr<Channel> ChannelOnRing(UniqueFd socket, const UniqueFd& memfd, bool creator) {
  std::unique_ptr<RingMapping> mapping = RingMapping::Map(memfd.get());
  if (mapping == nullptr) return nullptr;
  if (creator) mapping->StartAsleep();
  return std::make_unique<RingChannel>(std::move(socket), std::move(mapping), creator);
}

binder_status_t OfferCallConnection(CallConnectionOffer* offer) {
  UniqueFd mine;
  if (!RingConnectionsEnabled()) {
    binder_status_t status = MakeSocketPair(&mine, &offer->fds[0]);
    if (status != STATUS_OK) return status;
    offer->channel = ChannelOnSocket(std::move(mine));
    offer->fd_count = 1;
    offer->body_size = 0;
    return STATUS_OK;
  }
  binder_status_t status = MakeRingPair(&mine, &offer->fds[0], &offer->fds[1]);
  if (status != STATUS_OK) return status;
  offer->channel = ChannelOnRing(std::move(mine), offer->fds[1], /*creator=*/true);
  if (offer->channel == nullptr) return STATUS_NO_MEMORY;  // our own mapping failed
  offer->fd_count = 2;
  offer->body = {kRingLayoutVersion, static_cast<uint32_t>(kRingCapacity)};
  offer->body_size = sizeof(RingOffer);
  return STATUS_OK;
}

std::unique_ptr<Channel> AcceptCallConnection(ReceivedFds* fds, const ByteBuffer& body) {
  if (fds->size() == 1 && body.empty()) return ChannelOnSocket(std::move((*fds)[0]));
  if (fds->size() != 2 || body.size() != sizeof(RingOffer)) return nullptr;
  RingOffer offer;
  memcpy(&offer, body.data(), sizeof(offer));
  if (offer.layout_version != kRingLayoutVersion || offer.capacity != kRingCapacity) {
    return nullptr;
  }
  std::unique_ptr<Channel> channel = ChannelOnRing(std::move((*fds)[0]), (*fds)[1], false);
  // Mapped, the memfd is closed now, before the connection can serve its first call: only the
  // socket stays per connection (a call counting our descriptors sees no leftover).
  (*fds)[1].reset();
  return channel;
}

}  // namespace binder_host
