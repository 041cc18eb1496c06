// Making channels: the local transport's endpoints, for the runtime. A session's extra
// connections are socket pairs whose far end travels to the peer as a descriptor in a message
// (kAddConnection, a hello, an introduction); see platform/README.md for what a transport
// without descriptor passing would put here instead.
#pragma once

#include <android/binder_status.h>

#include <memory>

#include "base/unique_fd.h"
#include "transport/channel.h"

namespace binder_host {

// A connected pair of endpoints, both close-on-exec: one for a channel of ours, one for the
// peer.
[[nodiscard]] binder_status_t MakeSocketPair(UniqueFd* a, UniqueFd* b);

// A channel on our end of MakeSocketPair, or on an endpoint received from a peer.
std::unique_ptr<Channel> ChannelOnSocket(UniqueFd socket);

// A channel on a socket handed to us from outside (ABinderHost_connectSocket): made
// close-on-exec like every descriptor the runtime holds.
std::unique_ptr<Channel> AdoptConnectedSocket(UniqueFd socket);

}  // namespace binder_host
