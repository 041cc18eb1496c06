// The record of native handles that Process takes and gives back.
//
// It owns its handles, and so their descriptors: destroying it closes them, handle2 first,
// then handle1, then the handles of `handles` from the last to the first. Move-only.
#pragma once

#include <aidl/android/hardware/common/NativeHandle.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <vector>

namespace aidl {
namespace vendor {
namespace vaurn {
namespace hardware {
namespace offlinealgo {

class VnOffLineAlgoData {
 public:
  VnOffLineAlgoData() = default;
  ~VnOffLineAlgoData();

  VnOffLineAlgoData(const VnOffLineAlgoData&) = delete;
  VnOffLineAlgoData& operator=(const VnOffLineAlgoData&) = delete;
  VnOffLineAlgoData(VnOffLineAlgoData&&) noexcept = default;
  // Closes what this record held, in destruction order, then takes other's handles.
  VnOffLineAlgoData& operator=(VnOffLineAlgoData&& other) noexcept;

  std::vector<::aidl::android::hardware::common::NativeHandle> handles;
  ::aidl::android::hardware::common::NativeHandle handle1;
  ::aidl::android::hardware::common::NativeHandle handle2;

  // Reads one envelope in place: members the envelope does not reach keep their values.
  binder_status_t readFromParcel(const AParcel* parcel);
  binder_status_t writeToParcel(AParcel* parcel) const;

  bool operator==(const VnOffLineAlgoData& rhs) const {
    return handles == rhs.handles && handle1 == rhs.handle1 && handle2 == rhs.handle2;
  }
  bool operator!=(const VnOffLineAlgoData& rhs) const { return !(*this == rhs); }

  static const char* descriptor;

 private:
  void closeAll() noexcept;
};

}  // namespace offlinealgo
}  // namespace hardware
}  // namespace vaurn
}  // namespace vendor
}  // namespace aidl
