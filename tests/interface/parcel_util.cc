/*
 * Send() prepares and transacts a hand-filled request; the readers then move through its reply
 * from the current position, so a test must call them in the order the reply was written.
 */
#include "parcel_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace offlinealgo_test {

using ::aidl::android::hardware::common::NativeHandle;

Reply Send(const ndk::SpAIBinder& binder, transaction_code_t code,
           const std::function<void(AParcel*)>& write_args) {
  Reply reply;
  ndk::ScopedAParcel request;
  reply.rc = AIBinder_prepareTransaction(binder.get(), request.getR());
  // The caller finds the prepare error in rc, and the parcel stays null.
  if (reply.rc != STATUS_OK) return reply;
  if (write_args) write_args(request.get());
  // The transaction takes ownership of the request, whatever its result.
  reply.rc = AIBinder_transact(binder.get(), code, request.getR(), reply.parcel.getR(),
                               FLAG_PRIVATE_VENDOR);
  return reply;
}

void WriteString(AParcel* parcel, const std::string& text) {
  AParcel_writeString(parcel, text.data(), static_cast<int32_t>(text.size()));
}

std::string ReadString(const AParcel* parcel) {
  // Tells a string that could not be read from an empty one.
  std::string text = "<unread>";
  ndk::AParcel_readString(parcel, &text);
  return text;
}

bool AtEnd(const AParcel* parcel) {
  return AParcel_getDataPosition(parcel) == AParcel_getDataSize(parcel);
}

ndk::ScopedAStatus ReadHeader(const AParcel* parcel) {
  ndk::ScopedAStatus status;
  // An unreadable header gives a status object that holds null.
  if (AParcel_readStatusHeader(parcel, status.getR()) != STATUS_OK) return ndk::ScopedAStatus();
  return status;
}

NativeHandle MakeHandle(const std::vector<int>& fds, std::vector<int32_t> ints) {
  std::vector<ndk::ScopedFileDescriptor> owned;
  // A negative entry becomes an empty slot; the caller keeps its own descriptors.
  for (int fd : fds) owned.emplace_back(fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0));
  return NativeHandle(std::move(owned), std::move(ints));
}

bool SameFile(int a, int b) {
  // Device and inode together identify a file; a failed fstat() counts as different.
  struct stat sa {};
  struct stat sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace offlinealgo_test
