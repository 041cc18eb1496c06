// The size-prefixed envelope every record travels in. A reader skips trailing fields that a
// newer writer added and leaves alone the members that an older writer did not send, so
// peers built from different versions of a record still understand each other.
//
// Private to the records' units.
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <limits>

namespace aidl {
namespace vendor {
namespace vaurn {
namespace hardware {
namespace offlinealgo {
namespace internal {

// Writes the size placeholder, then `write_fields()`; on success patches the size, the bytes
// from the size field's first byte to the end of the last field. A failure is returned as
// is, leaving the placeholder at 0.
template <typename WriteFields>
binder_status_t writeEnvelope(AParcel* parcel, WriteFields&& write_fields) {
  const int32_t start = AParcel_getDataPosition(parcel);
  if (binder_status_t status = AParcel_writeInt32(parcel, 0); status != STATUS_OK) return status;
  if (binder_status_t status = write_fields(); status != STATUS_OK) return status;
  const int32_t end = AParcel_getDataPosition(parcel);
  AParcel_setDataPosition(parcel, start);
  AParcel_writeInt32(parcel, end - start);
  AParcel_setDataPosition(parcel, end);
  return STATUS_OK;
}

// Reads the size, then each field in order while the position is still inside the envelope,
// and leaves the position at the envelope's end. The size comes from the peer: it is checked
// before any member is touched, and the end it names must be a valid position.
template <typename... ReadFields>
binder_status_t readEnvelope(const AParcel* parcel, ReadFields&&... read_fields) {
  const int32_t start = AParcel_getDataPosition(parcel);
  int32_t size = 0;
  if (binder_status_t status = AParcel_readInt32(parcel, &size); status != STATUS_OK) {
    return status;
  }
  if (size < 4) return STATUS_BAD_VALUE;
  if (start > std::numeric_limits<int32_t>::max() - size) return STATUS_BAD_VALUE;

  binder_status_t status = STATUS_OK;
  bool inside = true;
  auto read_field = [&](auto& read_one) {
    if (!inside || status != STATUS_OK) return;
    if (AParcel_getDataPosition(parcel) - start >= size) {
      inside = false;
      return;
    }
    status = read_one();
  };
  (read_field(read_fields), ...);
  if (status != STATUS_OK) return status;

  AParcel_setDataPosition(parcel, start + size);
  return STATUS_OK;
}

}  // namespace internal
}  // namespace offlinealgo
}  // namespace hardware
}  // namespace vaurn
}  // namespace vendor
}  // namespace aidl
