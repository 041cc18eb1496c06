#include <aidl/android/hardware/common/NativeHandle.h>
#include <android/binder_parcel_utils.h>
#include <binder_host/binder_host.h>
#include <errno.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace aidl {
namespace android {
namespace hardware {
namespace common {

const char* NativeHandle::descriptor = "android.hardware.common.NativeHandle";

namespace {

// A handle's descriptors are closed where no caller can hear of a failure (destruction,
// being read over), so a failed close is logged and otherwise ignored.
void closeLogged(int fd) {
  if (::close(fd) != 0) syslog(LOG_ERR, "Could not close FD %d: %s", fd, strerror(errno));
}

binder_status_t readFds(const AParcel* parcel, std::vector<::ndk::ScopedFileDescriptor>* fds) {
  int32_t count = 0;
  if (binder_status_t status = AParcel_readInt32(parcel, &count); status != STATUS_OK) {
    return status;
  }
  if (count < 0) return STATUS_BAD_VALUE;
  const size_t wanted = static_cast<size_t>(count);
  while (fds->size() > wanted) {
    int fd = fds->back().release();
    if (fd != -1) closeLogged(fd);
    fds->pop_back();
  }
  // A hostile count costs nothing up front: entries are appended one per descriptor actually
  // read, and the parcel fails the first read past its end.
  for (size_t i = 0; i < wanted; ++i) {
    int fd = -1;
    if (binder_status_t status = AParcel_readParcelFileDescriptor(parcel, &fd);
        status != STATUS_OK) {
      return status;
    }
    if (i < fds->size()) {
      int old = (*fds)[i].release();
      if (old != -1) closeLogged(old);
      (*fds)[i].reset(fd);
    } else {
      fds->emplace_back(fd);
    }
  }
  return STATUS_OK;
}

}  // namespace

NativeHandle::NativeHandle(std::vector<::ndk::ScopedFileDescriptor> fds, std::vector<int32_t> ints)
    : fds(std::move(fds)), ints(std::move(ints)) {}

NativeHandle::~NativeHandle() { closeAll(); }

NativeHandle& NativeHandle::operator=(NativeHandle&& other) noexcept {
  if (this != &other) {
    closeAll();
    fds = std::move(other.fds);
    ints = std::move(other.ints);
  }
  return *this;
}

void NativeHandle::closeAll() noexcept {
  std::vector<int32_t>().swap(ints);
  for (auto it = fds.rbegin(); it != fds.rend(); ++it) {
    int fd = it->release();
    if (fd != -1) closeLogged(fd);
  }
  std::vector<::ndk::ScopedFileDescriptor>().swap(fds);
}

// Parcel form, inside the same size-prefixed envelope as the records so that a later version
// may append fields: int32 descriptor count, each descriptor (a -1 entry as a null one), then
// the ints as an int32 array.
template <typename WriteFd>
binder_status_t NativeHandle::writeWith(AParcel* parcel, WriteFd write_fd) const {
  const int32_t start = AParcel_getDataPosition(parcel);
  if (binder_status_t status = AParcel_writeInt32(parcel, 0); status != STATUS_OK) return status;

  if (fds.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return STATUS_BAD_VALUE;
  }
  if (binder_status_t status = AParcel_writeInt32(parcel, static_cast<int32_t>(fds.size()));
      status != STATUS_OK) {
    return status;
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    const int fd = fds[i].get();
    binder_status_t status =
        fd < 0 ? AParcel_writeParcelFileDescriptor(parcel, -1) : write_fd(parcel, i);
    if (status != STATUS_OK) return status;
  }
  if (binder_status_t status = ::ndk::AParcel_writeVector(parcel, ints); status != STATUS_OK) {
    return status;
  }

  const int32_t end = AParcel_getDataPosition(parcel);
  AParcel_setDataPosition(parcel, start);
  AParcel_writeInt32(parcel, end - start);
  AParcel_setDataPosition(parcel, end);
  return STATUS_OK;
}

binder_status_t NativeHandle::writeToParcel(AParcel* parcel) const {
  return writeWith(parcel, [this](AParcel* p, size_t i) {
    return AParcel_writeParcelFileDescriptor(p, fds[i].get());
  });
}

binder_status_t NativeHandle::moveToParcel(AParcel* parcel) {
  return writeWith(parcel, [this](AParcel* p, size_t i) {
    binder_status_t status = ABinderHost_writeOwnedParcelFileDescriptor(p, fds[i].get());
    if (status == STATUS_OK) static_cast<void>(fds[i].release());  // the parcel's now
    return status;
  });
}

binder_status_t NativeHandle::writeToParcelBorrowed(AParcel* parcel) const {
  return writeWith(parcel, [this](AParcel* p, size_t i) {
    return ABinderHost_writeBorrowedParcelFileDescriptor(p, fds[i].get());
  });
}

binder_status_t NativeHandle::readFromParcel(const AParcel* parcel) {
  const int32_t start = AParcel_getDataPosition(parcel);
  int32_t size = 0;
  if (binder_status_t status = AParcel_readInt32(parcel, &size); status != STATUS_OK) {
    return status;
  }
  if (size < 4) return STATUS_BAD_VALUE;
  if (start > std::numeric_limits<int32_t>::max() - size) return STATUS_BAD_VALUE;

  auto inside = [&]() { return AParcel_getDataPosition(parcel) - start < size; };
  if (inside()) {
    if (binder_status_t status = readFds(parcel, &fds); status != STATUS_OK) return status;
  }
  if (inside()) {
    if (binder_status_t status = ::ndk::AParcel_readVector(parcel, &ints); status != STATUS_OK) {
      return status;
    }
  }
  AParcel_setDataPosition(parcel, start + size);
  return STATUS_OK;
}

}  // namespace common
}  // namespace hardware
}  // namespace android
}  // namespace aidl
