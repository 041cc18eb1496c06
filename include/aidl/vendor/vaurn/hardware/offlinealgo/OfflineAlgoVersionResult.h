// One version result, as GetVersion reports them: two texts whose meaning the service and
// its clients agree on. A plain copyable value.
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <string>

namespace aidl {
namespace vendor {
namespace vaurn {
namespace hardware {
namespace offlinealgo {

class OfflineAlgoVersionResult {
 public:
  std::string text1;
  std::string text2;

  // Reads one envelope in place: members the envelope does not reach keep their values.
  binder_status_t readFromParcel(const AParcel* parcel);
  binder_status_t writeToParcel(AParcel* parcel) const;

  bool operator==(const OfflineAlgoVersionResult& rhs) const {
    return text1 == rhs.text1 && text2 == rhs.text2;
  }
  bool operator!=(const OfflineAlgoVersionResult& rhs) const { return !(*this == rhs); }

  static const char* descriptor;
};

}  // namespace offlinealgo
}  // namespace hardware
}  // namespace vaurn
}  // namespace vendor
}  // namespace aidl
