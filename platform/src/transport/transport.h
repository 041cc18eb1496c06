// Making channels: the local transport's endpoints, for the runtime. A session's extra
// connections are socket pairs whose far end travels to the peer as a descriptor in a message
// (kAddConnection, a hello, an introduction); see platform/README.md for what a transport
// without descriptor passing would put here instead.
#pragma once

#include <android/binder_status.h>

#include <memory>
#include <vector>

#include "base/byte_buffer.h"
#include "base/unique_fd.h"
#include "transport/channel.h"
#include "transport/wire_format.h"

namespace binder_host {

// A connected pair of endpoints, both close-on-exec: one for a channel of ours, one for the
// peer.
[[nodiscard]] binder_status_t MakeSocketPair(UniqueFd* a, UniqueFd* b);

// A channel on our end of MakeSocketPair, or on an endpoint received from a peer.
std::unique_ptr<Channel> ChannelOnSocket(UniqueFd socket);

// A channel on a socket handed to us from outside (ABinderHost_connectSocket): made
// close-on-exec like every descriptor the runtime holds.
std::unique_ptr<Channel> AdoptConnectedSocket(UniqueFd socket);

// A socket pair and a sealed memfd for a ring connection (wire_format.h): our end and the
// memfd go to ChannelOnRing(..., creator=true), the other end and the memfd to the peer.
[[nodiscard]] binder_status_t MakeRingPair(UniqueFd* mine, UniqueFd* theirs, UniqueFd* memfd);

// A ring channel on `socket` over `memfd`, mapped (the descriptor stays the caller's: close it
// once it was sent, or at once on the receiving side). Null when the memfd is not one a ring
// may be built on (size, seals, mapping): a peer that offers one broke the protocol.
std::unique_ptr<Channel> ChannelOnRing(UniqueFd socket, const UniqueFd& memfd, bool creator);

// A new call connection, as this process makes them (a ring unless BINDER_SHM=off): our
// channel, and the descriptors and body of the kAddConnection that announces it.
struct CallConnectionOffer {
  std::unique_ptr<Channel> channel;
  UniqueFd fds[2];
  size_t fd_count = 0;
  RingOffer body{};
  uint32_t body_size = 0;
};
[[nodiscard]] binder_status_t OfferCallConnection(CallConnectionOffer* offer);

// The channel a peer's kAddConnection announces: one descriptor and no body, a socket
// connection; two and a RingOffer naming our layout, a ring one. Null for anything else (a
// protocol violation). Takes the descriptors it uses out of `fds`.
std::unique_ptr<Channel> AcceptCallConnection(ReceivedFds* fds, const ByteBuffer& body);

}  // namespace binder_host
