#include <aidl/vendor/vaurn/hardware/offlinealgo/OfflineAlgoVersionResult.h>
#include <android/binder_parcel_utils.h>

#include "parcelable_envelope.h"

namespace aidl {
namespace vendor {
namespace vaurn {
namespace hardware {
namespace offlinealgo {

const char* OfflineAlgoVersionResult::descriptor =
    "vendor.vaurn.hardware.offlinealgo.OfflineAlgoVersionResult";

binder_status_t OfflineAlgoVersionResult::writeToParcel(AParcel* parcel) const {
  return internal::writeEnvelope(parcel, [&]() -> binder_status_t {
    if (binder_status_t status = ::ndk::AParcel_writeString(parcel, text1); status != STATUS_OK) {
      return status;
    }
    return ::ndk::AParcel_writeString(parcel, text2);
  });
}

// Both strings decode straight into the members through the string allocator; a null
// string is refused and leaves its member as it was.
binder_status_t OfflineAlgoVersionResult::readFromParcel(const AParcel* parcel) {
  return internal::readEnvelope(
      parcel, [&]() { return ::ndk::AParcel_readString(parcel, &text1); },
      [&]() { return ::ndk::AParcel_readString(parcel, &text2); });
}

}  // namespace offlinealgo
}  // namespace hardware
}  // namespace vaurn
}  // namespace vendor
}  // namespace aidl
