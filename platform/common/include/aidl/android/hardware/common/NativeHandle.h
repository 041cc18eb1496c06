// A set of owned file descriptors and int32 values that travels as one parcelable.
//
// The handle owns every descriptor in `fds` (-1 marks an entry without one) and closes them
// when destroyed or assigned over. It is move-only: a copy would need duplicated descriptors.
// One thread uses a handle at a time.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <vector>

namespace aidl {
namespace android {
namespace hardware {
namespace common {

class NativeHandle {
 public:
  NativeHandle() = default;
  NativeHandle(std::vector<::ndk::ScopedFileDescriptor> fds, std::vector<int32_t> ints);
  ~NativeHandle();

  NativeHandle(const NativeHandle&) = delete;
  NativeHandle& operator=(const NativeHandle&) = delete;
  NativeHandle(NativeHandle&& other) noexcept = default;
  // Closes the descriptors held before, the way the destructor does, then takes other's.
  NativeHandle& operator=(NativeHandle&& other) noexcept;

  std::vector<::ndk::ScopedFileDescriptor> fds;
  std::vector<int32_t> ints;

  // Reads in place. Descriptors are read over one by one, closing any held before; surplus
  // ones are closed from the last backwards. The handle owns every descriptor it receives,
  // also when the read fails part way.
  binder_status_t readFromParcel(const AParcel* parcel);
  binder_status_t writeToParcel(AParcel* parcel) const;

  // Descriptors compare by number.
  bool operator==(const NativeHandle& rhs) const { return fds == rhs.fds && ints == rhs.ints; }
  bool operator!=(const NativeHandle& rhs) const { return !(*this == rhs); }

  static const char* descriptor;

 private:
  // Releases the ints, then closes the descriptors from the last to the first, logging any
  // close that fails; every entry ends as -1.
  void closeAll() noexcept;
};

}  // namespace common
}  // namespace hardware
}  // namespace android
}  // namespace aidl
