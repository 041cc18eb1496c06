// The record of two native handles that GetParam and SetParam take and give back.
//
// It owns both handles and their descriptors: destroying it closes handle2's, then handle1's.
// Move-only.
#pragma once

#include <aidl/android/hardware/common/NativeHandle.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

namespace aidl {
namespace vendor {
namespace vaurn {
namespace hardware {
namespace offlinealgo {

class VnOffLineAlgoParam {
 public:
  // Members are destroyed in reverse declaration order, which is the order promised above.
  ::aidl::android::hardware::common::NativeHandle handle1;
  ::aidl::android::hardware::common::NativeHandle handle2;

  // Reads one envelope in place: members the envelope does not reach keep their values.
  binder_status_t readFromParcel(const AParcel* parcel);
  binder_status_t writeToParcel(AParcel* parcel) const;

  bool operator==(const VnOffLineAlgoParam& rhs) const {
    return handle1 == rhs.handle1 && handle2 == rhs.handle2;
  }
  bool operator!=(const VnOffLineAlgoParam& rhs) const { return !(*this == rhs); }

  static const char* descriptor;
};

}  // namespace offlinealgo
}  // namespace hardware
}  // namespace vaurn
}  // namespace vendor
}  // namespace aidl
