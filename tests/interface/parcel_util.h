// Small helpers for tests that build request parcels by hand and pick replies apart.
#pragma once

#include <aidl/android/hardware/common/NativeHandle.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>

#include <functional>
#include <string>
#include <vector>

#include "support/proc_self.h"

namespace offlinealgo_test {

struct Reply {
  binder_status_t rc = STATUS_OK;
  ndk::ScopedAParcel parcel;  // null when the transaction gave no reply
};

// One two-way transaction with the vendor flag; `write_args` lays down what follows the
// interface token.
Reply Send(const ndk::SpAIBinder& binder, transaction_code_t code,
           const std::function<void(AParcel*)>& write_args = nullptr);

void WriteString(AParcel* parcel, const std::string& text);
std::string ReadString(const AParcel* parcel);
// Nothing left after the read position.
bool AtEnd(const AParcel* parcel);
ndk::ScopedAStatus ReadHeader(const AParcel* parcel);

// A handle holding a duplicate of each of `fds` (closed by the handle) and `ints`.
::aidl::android::hardware::common::NativeHandle MakeHandle(const std::vector<int>& fds,
                                                           std::vector<int32_t> ints);

using testing_support::IsOpen;
// Whether two descriptors name the same open file.
bool SameFile(int a, int b);

}  // namespace offlinealgo_test
