// AParcel_*: the exported parcel functions.
//
// Argument misuse: a null parcel or a null required pointer returns STATUS_UNEXPECTED_NULL
// (AParcel_getDataPosition and AParcel_getDataSize return 0). Out-parameters are written only
// on success. Reads of strings, int32 arrays, binders, descriptors and status headers leave
// the position unchanged when they fail; a parcelable array whose element reader fails
// leaves it wherever that reader stopped.
#include <android/binder_parcel.h>
#include <limits.h>
#include <string.h>

#include <new>
#include <string>
#include <utility>

#include "base/export.h"
#include "parcel/parcel.h"
#include "status/astatus.h"

using binder_host::LoadWord32;

namespace {

// T fixes how many bytes are written, so the value's type is part of the wire format. The bool,
// char and byte writers below name or widen to a 32-bit type for this reason.
template <typename T>
binder_status_t Write(AParcel* parcel, T value) {
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  return parcel->WriteFixed(value);
}

template <typename T>
binder_status_t Read(const AParcel* parcel, T* value) {
  if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
  return parcel->ReadFixed(value);
}

// Narrow values travel as a full word; reading keeps the low bits, as the writer put them.
template <typename Narrow, typename Word>
binder_status_t ReadNarrow(const AParcel* parcel, Narrow* value) {
  // Goes through a local word so that *value stays untouched when the read fails.
  if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
  Word word;
  binder_status_t status = parcel->ReadFixed(&word);
  // A word of 0x00012345 read as uint16_t gives 0x2345; 0xFFFFFFFF read as int8_t gives -1, just
  // as AParcel_writeByte widened it.
  if (status == STATUS_OK) *value = static_cast<Narrow>(word);
  return status;
}

// The count word that heads an array, and whether the remaining data can hold count elements
// of at least min_element_bytes each after it. Null arrays (-1) pass; other negatives do not.
struct ArrayHead {
  binder_status_t status;
  // Meaningful to callers only when status is STATUS_OK: it is 0 when the head itself is missing,
  // and the refused number when the count is bad.
  int32_t count;
};
// Only peeks, so the position stays on the count word; callers skip its 4 bytes once their
// allocator has agreed, which lets them fail without rewinding. With 16 bytes remaining and 4-byte
// elements, (16 - 4) / 4 = 3: a count of 3 passes and 4 is refused. Dividing the room, instead of
// multiplying the count, cannot overflow.
ArrayHead PeekArrayHead(const AParcel* parcel, size_t min_element_bytes) {
  // Success also proves that at least 4 bytes remain, so the subtraction below cannot wrap around.
  const uint8_t* head = parcel->PeekInPlace(4);
  if (head == nullptr) return {STATUS_NOT_ENOUGH_DATA, 0};
  int32_t count = static_cast<int32_t>(LoadWord32(head));
  if (count < -1) return {STATUS_BAD_VALUE, count};
  // Hostile count: refused here, before any allocator sees it.
  if (count > 0 && static_cast<size_t>(count) > (parcel->remaining() - 4) / min_element_bytes) {
    return {STATUS_BAD_VALUE, count};
  }
  return {STATUS_OK, count};
}

}  // namespace

extern "C" {

// NOLINTBEGIN(readability-identifier-naming): the C API, spelled as its headers declare it.

BH_EXPORT AParcel* AParcel_create(void) { return new (std::nothrow) AParcel; }

// Null is fine, as for any delete.
BH_EXPORT void AParcel_delete(AParcel* parcel) { delete parcel; }

// Takes a const parcel, as the readers do: moving the position does not count as changing the
// data.
BH_EXPORT binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position) {
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  return parcel->SetPosition(position);
}

BH_EXPORT int32_t AParcel_getDataPosition(const AParcel* parcel) {
  // Never above INT32_MAX: SetPosition takes an int32 and writes stop at kMaxParcelBytes.
  return parcel != nullptr ? static_cast<int32_t>(parcel->position()) : 0;
}

// 0 means either an empty parcel or a null one; the caller cannot tell them apart by this result.
BH_EXPORT int32_t AParcel_getDataSize(const AParcel* parcel) {
  return parcel != nullptr ? static_cast<int32_t>(parcel->data().size()) : 0;
}

// A null binder is passed on, not refused here: the registry answers "not found" with a null
// binder written through this function.
BH_EXPORT binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) {
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  return parcel->WriteBinder(binder);
}

// STATUS_OK does not mean that there is a binder: *binder may be null, which the registry client
// reads as "no such name".
BH_EXPORT binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder) {
  if (parcel == nullptr || binder == nullptr) return STATUS_UNEXPECTED_NULL;
  return parcel->ReadBinder(binder);
}

BH_EXPORT binder_status_t AParcel_writeParcelFileDescriptor(AParcel* parcel, int fd) {
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  return parcel->WriteFd(fd);
}

BH_EXPORT binder_status_t ABinderHost_writeOwnedParcelFileDescriptor(AParcel* parcel, int fd) {
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  // Checked before the descriptor is wrapped, so a negative number never gets as far as the
  // parcel.
  if (fd < 0) return STATUS_BAD_VALUE;
  // Wrapped only because WriteOwnedFd takes a UniqueFd. The release below must run on both
  // outcomes: without it, a failed write would close a descriptor that still belongs to the
  // caller.
  binder_host::UniqueFd owned(fd);
  binder_status_t status = parcel->WriteOwnedFd(&owned);
  static_cast<void>(owned.release());  // the parcel's now, or still the caller's on failure
  return status;
}

BH_EXPORT binder_status_t ABinderHost_writeBorrowedParcelFileDescriptor(AParcel* parcel, int fd) {
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  return parcel->WriteBorrowedFd(fd);
}

BH_EXPORT binder_status_t AParcel_readParcelFileDescriptor(const AParcel* parcel, int* fd) {
  if (parcel == nullptr || fd == nullptr) return STATUS_UNEXPECTED_NULL;
  return parcel->ReadFd(fd);
}

// Status header: int32 exception; unless EX_NONE, the message as a string (null when empty)
// and, for EX_SERVICE_SPECIFIC, the int32 error. A failed transaction is not an exception
// that can travel: its status is returned as the result of the write, as on a device.
BH_EXPORT binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
  if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
  switch (status->exception) {
    // Success is a single word with no message after it, so the reader must stop there too.
    case EX_NONE:
      return parcel->WriteFixed<int32_t>(EX_NONE);
    case EX_TRANSACTION_FAILED:
      // Nothing is written in this case. The fallback matters when the status object carries
      // STATUS_OK: returning that would tell the caller that a header had been written.
      return status->status != STATUS_OK ? status->status : STATUS_FAILED_TRANSACTION;
    case EX_HAS_REPLY_HEADER:
      return STATUS_BAD_VALUE;  // the reader would refuse it
    default:
      break;
  }
  binder_status_t rc = parcel->WriteFixed<int32_t>(status->exception);
  if (rc != STATUS_OK) return rc;
  const std::string& message = status->message;
  // The length on the wire is an int32, so a longer message could not be described by it.
  if (message.size() > static_cast<size_t>(INT32_MAX)) return STATUS_NO_MEMORY;
  rc = parcel->WriteString(message.empty() ? nullptr : message.data(), message.size());
  if (rc != STATUS_OK) return rc;
  // The error comes last and only for this exception: code 7 with an empty message is written as
  // EX_SERVICE_SPECIFIC, a null string, then 7. AParcel_readStatusHeader reads in the same order,
  // and the two must change together.
  if (status->exception == EX_SERVICE_SPECIFIC) {
    rc = parcel->WriteFixed<int32_t>(status->service_specific);
  }
  return rc;
}

BH_EXPORT binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
  if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
  // Remembered because a header is up to three separate reads: when a later one fails, the earlier
  // ones have already moved the position.
  const size_t start = parcel->position();
  auto fail = [parcel, start](binder_status_t rc) {
    parcel->SetPosition(static_cast<int32_t>(start));  // start came from a valid position
    return rc;
  };
  int32_t exception;
  binder_status_t rc = parcel->ReadFixed(&exception);
  // No rewind needed: nothing was consumed before this first read.
  if (rc != STATUS_OK) return rc;
  // The two codes that AParcel_writeStatusHeader never puts into a parcel, so finding one means
  // that the data is not a header it wrote.
  if (exception == EX_TRANSACTION_FAILED || exception == EX_HAS_REPLY_HEADER) {
    return fail(STATUS_BAD_VALUE);
  }
  std::string message;
  int32_t service_specific = 0;
  // Mirrors the writer: after EX_NONE the next word already belongs to the reply's payload and
  // must be left for the caller.
  if (exception != EX_NONE) {
    rc = parcel->ReadString(&message);
    if (rc == STATUS_OK && exception == EX_SERVICE_SPECIFIC)
      rc = parcel->ReadFixed(&service_specific);
    if (rc != STATUS_OK) return fail(rc);
  }
  AStatus* out = binder_host::NewStatus(exception, service_specific, STATUS_OK, std::move(message));
  // Memory ran out after the whole header was read, so the position goes back here as well. On
  // success the caller owns the new status and must delete it.
  if (out == nullptr) return fail(STATUS_NO_MEMORY);
  *status = out;
  return STATUS_OK;
}

BH_EXPORT binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  // A length is required only with a string: a null pointer writes a null string whatever length
  // says. The length counts bytes without a terminator, and 0 with a non-null pointer is an empty
  // string, which is distinct from null.
  if (string != nullptr && length < 0) return STATUS_BAD_VALUE;
  return parcel->WriteString(string, string != nullptr ? static_cast<size_t>(length) : 0);
}

// Works on peeked bytes and moves the position only as the last step, so every failure on the way
// leaves the parcel where it was. The allocator provides the buffer, and is called only after the
// length has been checked against the data.
BH_EXPORT binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                             AParcel_stringAllocator allocator) {
  if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
  const uint8_t* head = parcel->PeekInPlace(4);
  if (head == nullptr) return STATUS_NOT_ENOUGH_DATA;
  int32_t len = static_cast<int32_t>(LoadWord32(head));
  char* buffer = nullptr;
  if (len == -1) {
    // The allocator is told about a null string by -1 and may refuse it, which gives
    // STATUS_UNEXPECTED_NULL. No buffer is expected in this case.
    if (!allocator(stringData, -1, &buffer)) return STATUS_UNEXPECTED_NULL;
    parcel->Skip(4);
    return STATUS_OK;
  }
  if (len < -1) return STATUS_BAD_VALUE;
  // Hostile length: the bytes must be there before the allocator is asked for room.
  const uint8_t* bytes = parcel->PeekInPlace(4 + static_cast<size_t>(len));
  // A missing length word is STATUS_NOT_ENOUGH_DATA, but a length that claims more than is there
  // is STATUS_BAD_VALUE.
  if (bytes == nullptr) return STATUS_BAD_VALUE;
  // Charged before the allocator runs, so a string that is over the limit costs no memory.
  if (!parcel->ChargeDecoded(static_cast<size_t>(len))) return STATUS_NO_MEMORY;
  // len < kMaxParcelBytes here, so len + 1 cannot overflow.
  if (!allocator(stringData, len + 1, &buffer) || buffer == nullptr) return STATUS_NO_MEMORY;
  // The source starts after the 4-byte length. For "abc", len is 3: the allocator was asked for 4
  // bytes, 3 are copied, and buffer[3] gets the terminator.
  memcpy(buffer, bytes + 4, static_cast<size_t>(len));
  buffer[len] = '\0';
  parcel->Skip(4 + static_cast<size_t>(len));
  return STATUS_OK;
}

BH_EXPORT binder_status_t AParcel_writeInt32Array(AParcel* parcel, const int32_t* arrayData,
                                                  int32_t length) {
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  // A null array is the count -1 alone; arrayData is not looked at.
  if (length == -1) return parcel->WriteFixed<int32_t>(-1);
  // A null pointer is accepted for length 0, since there is nothing to read from it.
  if (length < -1 || (length > 0 && arrayData == nullptr)) return STATUS_BAD_VALUE;
  // The count and the elements go in by one call: length 3 writes the count 3 followed by 12
  // bytes.
  return parcel->WriteHeaded(length, arrayData, static_cast<size_t>(length) * sizeof(int32_t));
}

BH_EXPORT binder_status_t AParcel_readInt32Array(const AParcel* parcel, void* arrayData,
                                                 AParcel_int32ArrayAllocator allocator) {
  if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
  ArrayHead head = PeekArrayHead(parcel, sizeof(int32_t));
  if (head.status != STATUS_OK) return head.status;
  int32_t* buffer = nullptr;
  if (head.count == -1) {
    if (!allocator(arrayData, -1, &buffer)) return STATUS_UNEXPECTED_NULL;
    parcel->Skip(4);
    return STATUS_OK;
  }
  // The order of these tests matters, as || stops at the first that holds: the charge comes before
  // the allocator, and the buffer is looked at only after the allocator has agreed. An empty array
  // may come with a null buffer; a non-empty one may not.
  if (!parcel->ChargeDecoded(static_cast<size_t>(head.count) * sizeof(int32_t)) ||
      !allocator(arrayData, head.count, &buffer) || (head.count > 0 && buffer == nullptr)) {
    return STATUS_NO_MEMORY;
  }
  parcel->Skip(4);
  // The bytes are known to be there: PeekArrayHead has checked the count against what remains
  // after the head.
  return parcel->ReadBytes(buffer, static_cast<size_t>(head.count) * sizeof(int32_t));
}

BH_EXPORT binder_status_t
AParcel_writeParcelableArray(AParcel* parcel, const void* arrayData, int32_t length,
                             AParcel_writeParcelableElement elementWriter) {
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  if (length < -1) return STATUS_BAD_VALUE;
  // A writer is needed only when there are elements; null and empty arrays do without one.
  if (length > 0 && elementWriter == nullptr) return STATUS_UNEXPECTED_NULL;
  binder_status_t rc = parcel->WriteFixed<int32_t>(length);
  // For -1 and 0 the loop does not run and the count is the whole array. The first element that
  // fails ends the loop, and its status is the result.
  for (int32_t i = 0; rc == STATUS_OK && i < length; ++i) {
    rc = elementWriter(parcel, arrayData, static_cast<size_t>(i));
  }
  return rc;
}

BH_EXPORT binder_status_t AParcel_readParcelableArray(const AParcel* parcel, void* arrayData,
                                                      AParcel_parcelableArrayAllocator allocator,
                                                      AParcel_readParcelableElement elementReader) {
  if (parcel == nullptr || allocator == nullptr || elementReader == nullptr) {
    return STATUS_UNEXPECTED_NULL;
  }
  // Every element takes at least one word, which bounds what a count may claim.
  ArrayHead head = PeekArrayHead(parcel, 4);
  if (head.status != STATUS_OK) return head.status;
  // Lives until the function returns, so it covers the elementReader calls, which may come back
  // into this function for arrays inside elements.
  AParcel::NestedRead read(*parcel);
  // Charged by count, because the decoded size of an element is not known here and can be far more
  // than the one word it must take in the parcel. Null and empty arrays are not charged.
  if (head.count > 0 &&
      !parcel->ChargeDecoded(static_cast<size_t>(head.count) * AParcel::kDecodedBytesPerElement)) {
    return STATUS_NO_MEMORY;
  }
  // Gets the raw count: -1 for a null array, 0 for an empty one. A refusal is read by that count,
  // as a null that is not accepted or as memory that could not be had.
  if (!allocator(arrayData, head.count)) {
    return head.count == -1 ? STATUS_UNEXPECTED_NULL : STATUS_NO_MEMORY;
  }
  // Only now does the position move to the first element; everything that failed above left it on
  // the count word.
  parcel->Skip(4);
  binder_status_t rc = STATUS_OK;
  for (int32_t i = 0; rc == STATUS_OK && i < head.count; ++i) {
    // The reader takes its element from the current position and must leave it at the next one,
    // since nothing here skips between elements.
    rc = elementReader(parcel, arrayData, static_cast<size_t>(i));
  }
  return rc;
}

BH_EXPORT binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
  return Write(parcel, value);
}
BH_EXPORT binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value) {
  return Write(parcel, value);
}
BH_EXPORT binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value) {
  return Write(parcel, value);
}
BH_EXPORT binder_status_t AParcel_writeUint64(AParcel* parcel, uint64_t value) {
  return Write(parcel, value);
}
BH_EXPORT binder_status_t AParcel_writeFloat(AParcel* parcel, float value) {
  return Write(parcel, value);
}
BH_EXPORT binder_status_t AParcel_writeDouble(AParcel* parcel, double value) {
  return Write(parcel, value);
}
BH_EXPORT binder_status_t AParcel_writeBool(AParcel* parcel, bool value) {
  // Exactly 1 or 0 in a full word.
  return Write<int32_t>(parcel, value ? 1 : 0);
}
BH_EXPORT binder_status_t AParcel_writeChar(AParcel* parcel, uint16_t value) {
  // Widened without a sign: 0xFFFF travels as 0x0000FFFF.
  return Write<uint32_t>(parcel, value);
}
BH_EXPORT binder_status_t AParcel_writeByte(AParcel* parcel, int8_t value) {
  // Widened with its sign: -1 travels as 0xFFFFFFFF.
  return Write<int32_t>(parcel, value);
}

BH_EXPORT binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) {
  return Read(parcel, value);
}
BH_EXPORT binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value) {
  return Read(parcel, value);
}
BH_EXPORT binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value) {
  return Read(parcel, value);
}
BH_EXPORT binder_status_t AParcel_readUint64(const AParcel* parcel, uint64_t* value) {
  return Read(parcel, value);
}
BH_EXPORT binder_status_t AParcel_readFloat(const AParcel* parcel, float* value) {
  return Read(parcel, value);
}
BH_EXPORT binder_status_t AParcel_readDouble(const AParcel* parcel, double* value) {
  return Read(parcel, value);
}
BH_EXPORT binder_status_t AParcel_readBool(const AParcel* parcel, bool* value) {
  if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
  int32_t word;
  binder_status_t status = parcel->ReadFixed(&word);
  // Any non-zero word is true. ReadNarrow is not used here because this compares the whole word
  // with zero, so the rule stands in the code and does not hang on a cast.
  if (status == STATUS_OK) *value = word != 0;
  return status;
}
BH_EXPORT binder_status_t AParcel_readChar(const AParcel* parcel, uint16_t* value) {
  return ReadNarrow<uint16_t, uint32_t>(parcel, value);
}
BH_EXPORT binder_status_t AParcel_readByte(const AParcel* parcel, int8_t* value) {
  return ReadNarrow<int8_t, int32_t>(parcel, value);
}
// NOLINTEND(readability-identifier-naming)

}  // extern "C"
