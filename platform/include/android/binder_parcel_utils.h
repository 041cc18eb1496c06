// C++ helpers over the parcel C API: strings and vectors decoded in place through allocator
// callbacks, parcelables behind a non-null marker, and owned binders and descriptors.
//
// Every reader fills its target in place and returns the first failing status; on failure
// the target may be partly updated but always stays a valid, owned value.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ndk {

namespace impl {

template <typename P, typename = void>
struct IsParcelable : std::false_type {};
template <typename P>
struct IsParcelable<
    P, std::void_t<decltype(std::declval<P&>().readFromParcel(std::declval<const AParcel*>())),
                   decltype(std::declval<const P&>().writeToParcel(std::declval<AParcel*>()))>>
    : std::true_type {};

// Counts and byte lengths travel as int32.
inline bool fitsInt32(size_t n) {
  return n <= static_cast<size_t>(std::numeric_limits<int32_t>::max());
}

}  // namespace impl

// Buffer supplier for AParcel_readString into a std::string. Refuses a null string (-1) and
// anything below the terminator's one byte, leaving the target unchanged.
static inline bool AParcel_stdStringAllocator(void* stringData, int32_t length, char** buffer) {
  if (length < 1) return false;
  std::string* str = static_cast<std::string*>(stringData);
  str->resize(static_cast<size_t>(length) - 1);
  *buffer = &(*str)[0];
  return true;
}

// Buffer supplier for the primitive array reads into a std::vector<T>; refuses a null array.
template <typename T>
static inline bool AParcel_stdVectorAllocator(void* vectorData, int32_t length, T** outBuffer) {
  if (length < 0) return false;
  std::vector<T>* vec = static_cast<std::vector<T>*>(vectorData);
  vec->resize(static_cast<size_t>(length));
  *outBuffer = vec->data();
  return true;
}

// Sizes a std::vector<T> of parcelables to exactly `length` before its elements are read over
// in place. Surplus elements go from the last one backwards (std::vector::resize gives no
// order, and libstdc++ destroys front to back), which matters for elements that close
// descriptors as they go.
template <typename T>
static inline bool AParcel_stdVectorExternalAllocator(void* vectorData, int32_t length) {
  if (length < 0) return false;
  std::vector<T>* vec = static_cast<std::vector<T>*>(vectorData);
  const size_t wanted = static_cast<size_t>(length);
  while (vec->size() > wanted) vec->pop_back();
  vec->resize(wanted);
  return true;
}

// A parcelable behind its non-null marker 1.
template <typename P, std::enable_if_t<impl::IsParcelable<P>::value, int> = 0>
static inline binder_status_t AParcel_writeData(AParcel* parcel, const P& p) {
  if (binder_status_t status = ::AParcel_writeInt32(parcel, 1); status != STATUS_OK) {
    return status;
  }
  return p.writeToParcel(parcel);
}

// A parcelable read in place after its non-null marker; any non-zero marker means present,
// a zero one gives STATUS_UNEXPECTED_NULL and leaves the target untouched.
template <typename P, std::enable_if_t<impl::IsParcelable<P>::value, int> = 0>
static inline binder_status_t AParcel_readData(const AParcel* parcel, P* p) {
  int32_t present = 0;
  if (binder_status_t status = ::AParcel_readInt32(parcel, &present); status != STATUS_OK) {
    return status;
  }
  if (present == 0) return STATUS_UNEXPECTED_NULL;
  return p->readFromParcel(parcel);
}

// Element callbacks for AParcel_writeParcelableArray / AParcel_readParcelableArray over a
// std::vector<P>: each element behind its non-null marker.
template <typename P>
static inline binder_status_t AParcel_writeStdVectorParcelableElement(AParcel* parcel,
                                                                      const void* vectorData,
                                                                      size_t index) {
  const std::vector<P>* vec = static_cast<const std::vector<P>*>(vectorData);
  if (index >= vec->size()) return STATUS_BAD_VALUE;
  return AParcel_writeData(parcel, (*vec)[index]);
}

template <typename P>
static inline binder_status_t AParcel_readStdVectorParcelableElement(const AParcel* parcel,
                                                                     void* vectorData,
                                                                     size_t index) {
  std::vector<P>* vec = static_cast<std::vector<P>*>(vectorData);
  if (index >= vec->size()) return STATUS_BAD_VALUE;
  return AParcel_readData(parcel, &(*vec)[index]);
}

// A non-nullable array of parcelables.
template <typename P, std::enable_if_t<impl::IsParcelable<P>::value, int> = 0>
static inline binder_status_t AParcel_writeData(AParcel* parcel, const std::vector<P>& vec) {
  if (!impl::fitsInt32(vec.size())) return STATUS_BAD_VALUE;
  return ::AParcel_writeParcelableArray(parcel, static_cast<const void*>(&vec),
                                        static_cast<int32_t>(vec.size()),
                                        AParcel_writeStdVectorParcelableElement<P>);
}

template <typename P, std::enable_if_t<impl::IsParcelable<P>::value, int> = 0>
static inline binder_status_t AParcel_readData(const AParcel* parcel, std::vector<P>* vec) {
  return ::AParcel_readParcelableArray(parcel, static_cast<void*>(vec),
                                       AParcel_stdVectorExternalAllocator<P>,
                                       AParcel_readStdVectorParcelableElement<P>);
}

// Strings.
static inline binder_status_t AParcel_writeString(AParcel* parcel, const std::string& str) {
  if (!impl::fitsInt32(str.size())) return STATUS_BAD_VALUE;
  return ::AParcel_writeString(parcel, str.data(), static_cast<int32_t>(str.size()));
}

static inline binder_status_t AParcel_readString(const AParcel* parcel, std::string* str) {
  return ::AParcel_readString(parcel, static_cast<void*>(str), AParcel_stdStringAllocator);
}

// int32 vectors through the int32 array call; a null array fails the read.
static inline binder_status_t AParcel_writeVector(AParcel* parcel,
                                                  const std::vector<int32_t>& vec) {
  if (!impl::fitsInt32(vec.size())) return STATUS_BAD_VALUE;
  return ::AParcel_writeInt32Array(parcel, vec.data(), static_cast<int32_t>(vec.size()));
}

static inline binder_status_t AParcel_readVector(const AParcel* parcel, std::vector<int32_t>* vec) {
  return ::AParcel_readInt32Array(parcel, static_cast<void*>(vec),
                                  AParcel_stdVectorAllocator<int32_t>);
}

// Binders. A required binder refuses null both ways with STATUS_UNEXPECTED_NULL.
static inline binder_status_t AParcel_writeRequiredStrongBinder(AParcel* parcel,
                                                                const SpAIBinder& binder) {
  if (binder.get() == nullptr) return STATUS_UNEXPECTED_NULL;
  return ::AParcel_writeStrongBinder(parcel, binder.get());
}

static inline binder_status_t AParcel_readRequiredStrongBinder(const AParcel* parcel,
                                                               SpAIBinder* binder) {
  AIBinder* read = nullptr;
  if (binder_status_t status = ::AParcel_readStrongBinder(parcel, &read); status != STATUS_OK) {
    return status;
  }
  if (read == nullptr) return STATUS_UNEXPECTED_NULL;
  binder->set(read);
  return STATUS_OK;
}

static inline binder_status_t AParcel_writeNullableStrongBinder(AParcel* parcel,
                                                                const SpAIBinder& binder) {
  return ::AParcel_writeStrongBinder(parcel, binder.get());
}

static inline binder_status_t AParcel_readNullableStrongBinder(const AParcel* parcel,
                                                               SpAIBinder* binder) {
  AIBinder* read = nullptr;
  if (binder_status_t status = ::AParcel_readStrongBinder(parcel, &read); status != STATUS_OK) {
    return status;
  }
  binder->set(read);
  return STATUS_OK;
}

// Descriptors. The parcel takes its own duplicate on write; a read hands ownership of the
// received descriptor to the holder, closing what it held before.
static inline binder_status_t AParcel_writeRequiredParcelFileDescriptor(
    AParcel* parcel, const ScopedFileDescriptor& fd) {
  if (fd.get() < 0) return STATUS_UNEXPECTED_NULL;
  return ::AParcel_writeParcelFileDescriptor(parcel, fd.get());
}

static inline binder_status_t AParcel_readRequiredParcelFileDescriptor(const AParcel* parcel,
                                                                       ScopedFileDescriptor* fd) {
  int read = -1;
  if (binder_status_t status = ::AParcel_readParcelFileDescriptor(parcel, &read);
      status != STATUS_OK) {
    return status;
  }
  if (read < 0) return STATUS_UNEXPECTED_NULL;
  fd->reset(read);
  return STATUS_OK;
}

static inline binder_status_t AParcel_writeNullableParcelFileDescriptor(
    AParcel* parcel, const ScopedFileDescriptor& fd) {
  return ::AParcel_writeParcelFileDescriptor(parcel, fd.get() < 0 ? -1 : fd.get());
}

static inline binder_status_t AParcel_readNullableParcelFileDescriptor(const AParcel* parcel,
                                                                       ScopedFileDescriptor* fd) {
  int read = -1;
  if (binder_status_t status = ::AParcel_readParcelFileDescriptor(parcel, &read);
      status != STATUS_OK) {
    return status;
  }
  fd->reset(read < 0 ? -1 : read);
  return STATUS_OK;
}

// AParcel_writeData / AParcel_readData for plain values, so generic code can use one name.
static inline binder_status_t AParcel_writeData(AParcel* parcel, int32_t value) {
  return ::AParcel_writeInt32(parcel, value);
}
static inline binder_status_t AParcel_readData(const AParcel* parcel, int32_t* value) {
  return ::AParcel_readInt32(parcel, value);
}
static inline binder_status_t AParcel_writeData(AParcel* parcel, int64_t value) {
  return ::AParcel_writeInt64(parcel, value);
}
static inline binder_status_t AParcel_readData(const AParcel* parcel, int64_t* value) {
  return ::AParcel_readInt64(parcel, value);
}
static inline binder_status_t AParcel_writeData(AParcel* parcel, bool value) {
  return ::AParcel_writeBool(parcel, value);
}
static inline binder_status_t AParcel_readData(const AParcel* parcel, bool* value) {
  return ::AParcel_readBool(parcel, value);
}
static inline binder_status_t AParcel_writeData(AParcel* parcel, const std::string& str) {
  return AParcel_writeString(parcel, str);
}
static inline binder_status_t AParcel_readData(const AParcel* parcel, std::string* str) {
  return AParcel_readString(parcel, str);
}
static inline binder_status_t AParcel_writeData(AParcel* parcel, const std::vector<int32_t>& vec) {
  return AParcel_writeVector(parcel, vec);
}
static inline binder_status_t AParcel_readData(const AParcel* parcel, std::vector<int32_t>* vec) {
  return AParcel_readVector(parcel, vec);
}
static inline binder_status_t AParcel_writeData(AParcel* parcel, const SpAIBinder& binder) {
  return AParcel_writeRequiredStrongBinder(parcel, binder);
}
static inline binder_status_t AParcel_readData(const AParcel* parcel, SpAIBinder* binder) {
  return AParcel_readRequiredStrongBinder(parcel, binder);
}
static inline binder_status_t AParcel_writeData(AParcel* parcel, const ScopedFileDescriptor& fd) {
  return AParcel_writeRequiredParcelFileDescriptor(parcel, fd);
}
static inline binder_status_t AParcel_readData(const AParcel* parcel, ScopedFileDescriptor* fd) {
  return AParcel_readRequiredParcelFileDescriptor(parcel, fd);
}

}  // namespace ndk
