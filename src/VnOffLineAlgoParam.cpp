#include <aidl/vendor/vaurn/hardware/offlinealgo/VnOffLineAlgoParam.h>
#include <android/binder_parcel_utils.h>

#include "parcelable_envelope.h"
#include "record_descriptor_writes.h"

namespace aidl {
namespace vendor {
namespace vaurn {
namespace hardware {
namespace offlinealgo {

const char* VnOffLineAlgoParam::descriptor = "vendor.vaurn.hardware.offlinealgo.VnOffLineAlgoParam";

namespace {

using internal::DescriptorWrite;

binder_status_t writeFields(AParcel* parcel, VnOffLineAlgoParam* param, DescriptorWrite how) {
  return internal::writeEnvelope(parcel, [&]() -> binder_status_t {
    if (binder_status_t status = internal::writeHandleField(parcel, &param->handle1, how);
        status != STATUS_OK) {
      return status;
    }
    return internal::writeHandleField(parcel, &param->handle2, how);
  });
}

}  // namespace

// kCopy only reads the record.
binder_status_t VnOffLineAlgoParam::writeToParcel(AParcel* parcel) const {
  return writeFields(parcel, const_cast<VnOffLineAlgoParam*>(this), DescriptorWrite::kCopy);
}

namespace internal {

binder_status_t writeRecordField(AParcel* parcel, VnOffLineAlgoParam* param, DescriptorWrite how) {
  if (binder_status_t status = AParcel_writeInt32(parcel, 1); status != STATUS_OK) return status;
  return writeFields(parcel, param, how);
}

}  // namespace internal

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
