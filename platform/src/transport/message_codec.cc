/*
 * Walks a received body front to back with one cursor: parcel data, then the object table, then
 * the descriptor offsets. Each size is checked before its bytes are read. Descriptors leave the
 * message only after the last check, so a rejected body still owns them all, though `out` may be
 * partly filled.
 */
#include "transport/message_codec.h"

#include <string.h>

namespace binder_host {

bool DecodeBody(ReceivedMessage& message, DecodedBody* out) {
  const WireHeader& header = message.header;
  const ByteBuffer& body = message.body;
  if (header.data_size % 4 != 0 || header.data_size > body.size() ||
      header.object_count > kMaxObjectsPerMessage || header.parcel_fd_count > message.fds.size()) {
    return false;
  }
  size_t pos = header.data_size;
  out->objects.clear();
  out->objects.reserve(header.object_count);
  for (uint32_t i = 0; i < header.object_count; ++i) {
    // pos never passes body.size(), so this subtraction cannot wrap; pos + size could.
    if (body.size() - pos < sizeof(WireObject)) return false;
    DecodedObject object;
    memcpy(&object.wire, body.data() + pos, sizeof(WireObject));
    pos += sizeof(WireObject);
    if (object.wire.descriptor_size > kMaxDescriptorBytes ||
        body.size() - pos < WirePad(object.wire.descriptor_size)) {
      return false;
    }
    object.descriptor.assign(reinterpret_cast<const char*>(body.data() + pos),
                             object.wire.descriptor_size);
    pos += WirePad(object.wire.descriptor_size);
    out->objects.push_back(std::move(object));
  }
  // Exact, not at least: with two descriptors 8 bytes must remain, and trailing bytes are refused.
  if (body.size() - pos != size_t{header.parcel_fd_count} * sizeof(uint32_t)) return false;
  out->fds.clear();
  out->fds.reserve(header.parcel_fd_count);
  for (uint32_t i = 0; i < header.parcel_fd_count; ++i) {
    uint32_t offset;
    memcpy(&offset, body.data() + pos + i * sizeof(uint32_t), sizeof(offset));
    out->fds.push_back({offset, std::move(message.fds[i])});
  }
  return true;
}

}  // namespace binder_host
