// Splits the body of a received transaction or reply into what the object layer needs: the
// parcel's data, its object table and its descriptors. Structure only: resolving objects into
// binders is the job of the runtime's object codec (runtime/object_codec.h). No state: called
// by the thread that received the message.
//
// Hostile peer: every count and size here comes from the peer; each is checked against the
// bytes actually received before anything is read or allocated (object_count is capped, each
// object and descriptor string is bounded, the fd table must fill the rest exactly).
#pragma once

#include <string>
#include <vector>

#include "parcel/parcel.h"
#include "transport/channel.h"

namespace binder_host {

struct DecodedObject {
  WireObject wire;
  std::string descriptor;
};

struct DecodedBody {
  std::vector<DecodedObject> objects;
  ParcelFdTable fds;  // the parcel's descriptors, moved out of the message
};

// False when the body is malformed; the message's descriptors stay in it (and close with it).
bool DecodeBody(ReceivedMessage& message, DecodedBody* out);

}  // namespace binder_host
