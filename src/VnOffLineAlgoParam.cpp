/*
 * Encodes and decodes a record of two native handles inside the size-prefixed envelope the records
 * share.
 */
#include <aidl/vendor/vaurn/hardware/offlinealgo/VnOffLineAlgoParam.h>
#include <android/binder_parcel_utils.h>

#include "parcelable_envelope.h"

namespace aidl {
namespace vendor {
namespace vaurn {
namespace hardware {
namespace offlinealgo {

const char* VnOffLineAlgoParam::descriptor = "vendor.vaurn.hardware.offlinealgo.VnOffLineAlgoParam";

// The write order is the wire order, and readFromParcel must follow it.
binder_status_t VnOffLineAlgoParam::writeToParcel(AParcel* parcel) const {
  return internal::writeEnvelope(parcel, [&]() -> binder_status_t {
    if (binder_status_t status = ::ndk::AParcel_writeData(parcel, handle1); status != STATUS_OK) {
      return status;
    }
    return ::ndk::AParcel_writeData(parcel, handle2);
  });
}

binder_status_t VnOffLineAlgoParam::readFromParcel(const AParcel* parcel) {
  // A peer's envelope that ends after handle1 leaves handle2 as it was and still reads as
  // STATUS_OK.
  return internal::readEnvelope(
      parcel, [&]() { return ::ndk::AParcel_readData(parcel, &handle1); },
      [&]() { return ::ndk::AParcel_readData(parcel, &handle2); });
}

}  // namespace offlinealgo
}  // namespace hardware
}  // namespace vaurn
}  // namespace vendor
}  // namespace aidl
