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

  // Writes of this host build that take no duplicate of the descriptors (the platform's own
  // NativeHandle has neither): the same bytes as writeToParcel, the descriptors passed as they
  // are. Code that also builds against the platform's NativeHandle tests the macro and falls
  // back to writeToParcel.
#define BINDER_HOST_NATIVE_HANDLE_NO_COPY_WRITES 1
  // The descriptors move into the parcel (ABinderHost_writeOwnedParcelFileDescriptor), which
  // then owns them: on success every entry of `fds` is -1, the ints stay. On failure the
  // descriptors written before it are the parcel's, the others still the handle's. For a
  // handle about to be destroyed, such as a stub's reply.
  binder_status_t moveToParcel(AParcel* parcel);
  // The parcel refers to the handle's own descriptors
  // (ABinderHost_writeBorrowedParcelFileDescriptor), which the handle must keep, unchanged,
  // until the parcel has been sent or deleted. For a handle that outlives the call, such as a
  // proxy's request whose reply is read back over it.
  binder_status_t writeToParcelBorrowed(AParcel* parcel) const;

  // Descriptors compare by number.
  bool operator==(const NativeHandle& rhs) const { return fds == rhs.fds && ints == rhs.ints; }
  bool operator!=(const NativeHandle& rhs) const { return !(*this == rhs); }

  static const char* descriptor;

 private:
  // Releases the ints, then closes the descriptors from the last to the first, logging any
  // close that fails; every entry ends as -1.
  void closeAll() noexcept;
  // The envelope, with writeFd(parcel, fds[i]) writing each descriptor (-1 entries excepted).
  template <typename WriteFd>
  binder_status_t writeWith(AParcel* parcel, WriteFd writeFd) const;
};

}  // namespace common
}  // namespace hardware
}  // namespace android
}  // namespace aidl
