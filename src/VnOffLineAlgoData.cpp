#include <aidl/vendor/vaurn/hardware/offlinealgo/VnOffLineAlgoData.h>
#include <android/binder_parcel_utils.h>

#include <utility>

#include "parcelable_envelope.h"

namespace aidl {
namespace vendor {
namespace vaurn {
namespace hardware {
namespace offlinealgo {

using ::aidl::android::hardware::common::NativeHandle;

const char* VnOffLineAlgoData::descriptor = "vendor.vaurn.hardware.offlinealgo.VnOffLineAlgoData";

// std::vector's destructor would close the handles of `handles` front to back; the members
// are emptied here in their destruction order instead, so the implicit member destruction
// that follows has nothing left to close.
VnOffLineAlgoData::~VnOffLineAlgoData() { closeAll(); }

VnOffLineAlgoData& VnOffLineAlgoData::operator=(VnOffLineAlgoData&& other) noexcept {
  if (this != &other) {
    closeAll();
    handles = std::move(other.handles);
    handle1 = std::move(other.handle1);
    handle2 = std::move(other.handle2);
  }
  return *this;
}

void VnOffLineAlgoData::closeAll() noexcept {
  handle2 = NativeHandle();
  handle1 = NativeHandle();
  while (!handles.empty()) handles.pop_back();
  std::vector<NativeHandle>().swap(handles);
}

binder_status_t VnOffLineAlgoData::writeToParcel(AParcel* parcel) const {
  return internal::writeEnvelope(parcel, [&]() -> binder_status_t {
    if (binder_status_t status = ::ndk::AParcel_writeData(parcel, handles); status != STATUS_OK) {
      return status;
    }
    if (binder_status_t status = ::ndk::AParcel_writeData(parcel, handle1); status != STATUS_OK) {
      return status;
    }
    return ::ndk::AParcel_writeData(parcel, handle2);
  });
}

binder_status_t VnOffLineAlgoData::readFromParcel(const AParcel* parcel) {
  return internal::readEnvelope(
      parcel, [&]() { return ::ndk::AParcel_readData(parcel, &handles); },
      [&]() { return ::ndk::AParcel_readData(parcel, &handle1); },
      [&]() { return ::ndk::AParcel_readData(parcel, &handle2); });
}

}  // namespace offlinealgo
}  // namespace hardware
}  // namespace vaurn
}  // namespace vendor
}  // namespace aidl
