// How the interface units write a record without duplicating its descriptors, where they need
// no copy: a stub's reply moves the descriptors of the record it is about to destroy into the
// parcel; a proxy's request refers to the caller's own, which stay open across the call (the
// reply is read back over the same record).
//
// The bytes are the record's writeToParcel's. Built against a platform whose NativeHandle has
// no such writes (its own, without BINDER_HOST_NATIVE_HANDLE_NO_COPY_WRITES), both are
// writeToParcel: the descriptors are duplicated there, and the record closes its own as before.
//
// Private to the interface units. One thread uses a record at a time.
#pragma once

#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/VnOffLineAlgoData.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/VnOffLineAlgoParam.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

namespace aidl {
namespace vendor {
namespace vaurn {
namespace hardware {
namespace offlinealgo {
namespace internal {

enum class DescriptorWrite {
  kCopy,    // duplicates: writeToParcel
  kMove,    // into the parcel: the record's entries are left -1
  kBorrow,  // the record's own: it keeps them open until the parcel is sent or deleted
};

// One handle as a parcelable field (its non-null marker, then the handle). kMove needs a
// handle the caller may change; the others leave it as it is.
inline binder_status_t writeHandleField(AParcel* parcel,
                                        ::aidl::android::hardware::common::NativeHandle* handle,
                                        DescriptorWrite how) {
  if (binder_status_t status = AParcel_writeInt32(parcel, 1); status != STATUS_OK) return status;
#ifdef BINDER_HOST_NATIVE_HANDLE_NO_COPY_WRITES
  if (how == DescriptorWrite::kMove) return handle->moveToParcel(parcel);
  if (how == DescriptorWrite::kBorrow) return handle->writeToParcelBorrowed(parcel);
#else
  static_cast<void>(how);
#endif
  return handle->writeToParcel(parcel);
}

// The record behind its non-null marker, as ::ndk::AParcel_writeData writes it. On failure
// with kMove, the descriptors written before it are the parcel's, the others the record's.
binder_status_t writeRecordField(AParcel* parcel, VnOffLineAlgoData* data, DescriptorWrite how);
binder_status_t writeRecordField(AParcel* parcel, VnOffLineAlgoParam* param, DescriptorWrite how);

}  // namespace internal
}  // namespace offlinealgo
}  // namespace hardware
}  // namespace vaurn
}  // namespace vendor
}  // namespace aidl
