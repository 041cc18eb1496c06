// Every record's reader as a round trip: decode the input, and when that succeeds encode the
// value, decode the encoding and encode again; the two encodings must be the same bytes. The
// first byte picks the type; the rest is a parcel (fuzz_parcel.h). No descriptor may outlive
// an input.
#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/OfflineAlgoVersionResult.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/VnOffLineAlgoData.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/VnOffLineAlgoParam.h>
#include <android/binder_auto_utils.h>
#include <android/binder_parcel_utils.h>
#include <fcntl.h>

#include <cstdlib>

#include "fd_count.h"
#include "fuzz_parcel.h"
#include "fuzz_target.h"

namespace offlinealgo_fuzz {
namespace {

using ::aidl::android::hardware::common::NativeHandle;
using ::aidl::vendor::vaurn::hardware::offlinealgo::OfflineAlgoVersionResult;
using ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoData;
using ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoParam;

// Opened on the first call and kept for the life of the process; later calls return the same
// descriptor.
int FdSource() {
  static const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd;
}

// Only the first read may fail, since the input is arbitrary. After that the value came from a
// successful read, so a failed write or second read aborts. The input itself is not compared,
// because it may hold bytes that the reader does not keep, such as data after the record.
template <typename T>
void RoundTrip(const AParcel* in) {
  T value;
  if (ndk::AParcel_readData(in, &value) != STATUS_OK) return;
  ndk::ScopedAParcel first(AParcel_create());
  if (ndk::AParcel_writeData(first.get(), value) != STATUS_OK) abort();
  // Writing leaves the position at the end, so it has to go back to 0 before the value can be
  // read.
  AParcel_setDataPosition(first.get(), 0);
  T again;
  if (ndk::AParcel_readData(first.get(), &again) != STATUS_OK) abort();
  ndk::ScopedAParcel second(AParcel_create());
  if (ndk::AParcel_writeData(second.get(), again) != STATUS_OK) abort();
  if (first.get()->data() != second.get()->data()) abort();
}

using Reader = void (*)(const AParcel*);
// The order is tied to the selectors in Seeds: 0 and 1 for the two large records, 2 and 3 for a
// version and a vector of them, 4 and 5 for a handle and a vector of them. Reordering makes corpus
// files exercise another type.
constexpr Reader kReaders[] = {
    &RoundTrip<VnOffLineAlgoData>,
    &RoundTrip<VnOffLineAlgoParam>,
    &RoundTrip<OfflineAlgoVersionResult>,
    &RoundTrip<std::vector<OfflineAlgoVersionResult>>,
    &RoundTrip<NativeHandle>,
    &RoundTrip<std::vector<NativeHandle>>,
};
// The selector is reduced by this count, so byte 8 picks reader 8 % 6 = 2.
constexpr size_t kReaderCount = sizeof(kReaders) / sizeof(kReaders[0]);

NativeHandle Handle(int fd_count, std::vector<int32_t> ints) {
  NativeHandle handle;
  for (int i = 0; i < fd_count; ++i) handle.fds.emplace_back(fcntl(FdSource(), F_DUPFD_CLOEXEC, 0));
  handle.ints = std::move(ints);
  return handle;
}

// There is no interface token in these parcels, so nothing is skipped and entry offsets count from
// the start of the data.
template <typename T>
std::vector<uint8_t> Seed(uint8_t selector, const T& value) {
  ndk::ScopedAParcel parcel(AParcel_create());
  ndk::AParcel_writeData(parcel.get(), value);
  return EncodeParcel({selector}, parcel.get());
}

}  // namespace

std::vector<std::vector<uint8_t>> Seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  // Covers handles with descriptors and ints, with neither, and with a single negative int, using
  // three descriptors in total.
  VnOffLineAlgoData data;
  data.handles.push_back(Handle(1, {1, 2}));
  data.handles.push_back(Handle(0, {}));
  data.handle1 = Handle(2, {7});
  data.handle2 = Handle(0, {-1});
  seeds.push_back(Seed(0, data));
  seeds.push_back(Seed(0, VnOffLineAlgoData()));
  VnOffLineAlgoParam param;
  param.handle1 = Handle(1, {5});
  param.handle2 = Handle(1, {});
  seeds.push_back(Seed(1, param));
  seeds.push_back(Seed(1, VnOffLineAlgoParam()));
  seeds.push_back(Seed(2, OfflineAlgoVersionResult{"1.0", "offline"}));
  seeds.push_back(Seed(2, OfflineAlgoVersionResult{}));
  // Empty strings in either field, so a zero-length string is followed both by another string and
  // by the end of the vector.
  seeds.push_back(
      Seed(3, std::vector<OfflineAlgoVersionResult>{{"a", "b"}, {"", "cc"}, {"d", ""}}));
  seeds.push_back(Seed(3, std::vector<OfflineAlgoVersionResult>{}));
  // Three descriptors in a row in one handle, giving three table entries with indexes 0, 1 and 2.
  seeds.push_back(Seed(4, Handle(3, {1, 2, 3})));
  std::vector<NativeHandle> handles;
  handles.push_back(Handle(1, {}));
  handles.push_back(Handle(0, {4, 5}));
  seeds.push_back(Seed(5, handles));
  return seeds;
}

}  // namespace offlinealgo_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace offlinealgo_fuzz;
  FdSource();  // opened once, before the count
  const int fds_before = OpenFdCount();
  {
    InputReader in(data, size);
    // An empty input picks reader 0 and gives it a parcel without data or entries.
    const Reader read = kReaders[in.Byte() % kReaderCount];
    ndk::ScopedAParcel parcel(AParcel_create());
    // With a null binder LoadParcel treats every entry as a descriptor, whatever its kind bit
    // says. The empty prefix makes word indexes count from offset 0.
    if (LoadParcel(in, {}, nullptr, FdSource(), parcel.get()) == STATUS_OK) read(parcel.get());
  }
  // The parcel and the values decoded from it are destroyed by now, so the count must be back to
  // where it was.
  CheckFdCount(fds_before);
  return 0;
}
