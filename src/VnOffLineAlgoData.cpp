#include <aidl/vendor/vaurn/hardware/offlinealgo/VnOffLineAlgoData.h>
#include <android/binder_parcel_utils.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "parcelable_envelope.h"
#include "record_descriptor_writes.h"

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

namespace {

using internal::DescriptorWrite;

// The fields, each handle written `how`; the array through the same array writer as
// ::ndk::AParcel_writeData of a vector, so the bytes are the same.
template <DescriptorWrite how>
binder_status_t writeFields(AParcel* parcel, VnOffLineAlgoData* data) {
  return internal::writeEnvelope(parcel, [&]() -> binder_status_t {
    auto& handles = data->handles;
    if (handles.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      return STATUS_BAD_VALUE;
    }
    binder_status_t status = AParcel_writeParcelableArray(
        parcel, &handles, static_cast<int32_t>(handles.size()),
        [](AParcel* p, const void* array, size_t index) -> binder_status_t {
          // The array is this record's own (`data`), which kMove may change.
          auto* all = static_cast<std::vector<NativeHandle>*>(const_cast<void*>(array));
          if (index >= all->size()) return STATUS_BAD_VALUE;
          return internal::writeHandleField(p, &(*all)[index], how);
        });
    if (status != STATUS_OK) return status;
    status = internal::writeHandleField(parcel, &data->handle1, how);
    if (status != STATUS_OK) return status;
    return internal::writeHandleField(parcel, &data->handle2, how);
  });
}

}  // namespace

// kCopy only reads the record.
binder_status_t VnOffLineAlgoData::writeToParcel(AParcel* parcel) const {
  return writeFields<DescriptorWrite::kCopy>(parcel, const_cast<VnOffLineAlgoData*>(this));
}

namespace internal {

binder_status_t writeRecordField(AParcel* parcel, VnOffLineAlgoData* data, DescriptorWrite how) {
  if (binder_status_t status = AParcel_writeInt32(parcel, 1); status != STATUS_OK) return status;
  switch (how) {
    case DescriptorWrite::kMove:
      return writeFields<DescriptorWrite::kMove>(parcel, data);
    case DescriptorWrite::kBorrow:
      return writeFields<DescriptorWrite::kBorrow>(parcel, data);
    case DescriptorWrite::kCopy:
      break;
  }
  return writeFields<DescriptorWrite::kCopy>(parcel, data);
}

}  // namespace internal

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
