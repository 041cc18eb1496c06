// The parcel behind AParcel: bytes, plus side tables of the binder objects and file
// descriptors that were written into it, so that the transport can carry them.
//
// Byte layout (ours): every value starts at a 4-byte boundary. int32, uint32, float, bool,
// char and byte take 4 bytes; int64, uint64 and double take 8. A string is an int32 byte length
// (-1 for null) followed by its bytes padded to 4. A binder or a file descriptor is an int32
// tag (0 null, 1 present) and an int32 index into its side table; a present one has a side
// table entry whose offset is the position of its tag.
//
// Threads: a parcel is used by one thread at a time.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <stdint.h>

#include <vector>

#include "base/unique_fd.h"

namespace binder_host {

// Largest parcel that can be built or received, whatever the transport allows.
inline constexpr size_t kMaxParcelBytes = 64u << 20;

struct ParcelObject {
  uint32_t offset;   // position of the tag word in the data
  AIBinder* binder;  // the parcel owns one strong reference
};

struct ParcelFd {
  uint32_t offset;  // position of the tag word in the data
  UniqueFd fd;      // owned by the parcel until read out; -1 afterwards
};

}  // namespace binder_host

struct AParcel {
 public:
  AParcel() = default;
  AParcel(const AParcel&) = delete;
  AParcel& operator=(const AParcel&) = delete;
  ~AParcel();  // drops binder references, closes owned descriptors

  // For the transport.
  const std::vector<uint8_t>& data() const { return data_; }
  const std::vector<binder_host::ParcelObject>& objects() const { return objects_; }
  const std::vector<binder_host::ParcelFd>& fds() const { return fds_; }

  // Takes a received message's contents. Checks that every side table entry is sorted by
  // offset, 4-aligned, inside the data, not overlapping another entry, and that the data at it
  // is a present tag with the entry's index. On failure returns STATUS_BAD_VALUE; the parcel
  // is left empty and everything passed in has been released (refs dropped, fds closed).
  binder_status_t Adopt(std::vector<uint8_t> data, std::vector<binder_host::ParcelObject> objects,
                        std::vector<binder_host::ParcelFd> fds);

  // The binder this request was prepared for (identity only, no reference), or null.
  const AIBinder* prepared_for() const { return prepared_for_; }
  void set_prepared_for(const AIBinder* binder) { prepared_for_ = binder; }

  // Everything the C API in aparcel.cc needs lives below; see parcel.cc.
  binder_status_t WriteBytes(const void* bytes, size_t len);  // padded to 4
  binder_status_t ReadBytes(void* out, size_t len) const;     // padded to 4
  // A pointer to len bytes at the position, advancing past them padded to 4; null when the
  // remaining data cannot hold them (the position is then unchanged).
  const uint8_t* ReadInPlace(size_t len) const;
  size_t position() const { return pos_; }
  binder_status_t SetPosition(int32_t pos) const;
  size_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }

  binder_status_t WriteBinder(AIBinder* binder);
  binder_status_t ReadBinder(AIBinder** binder) const;
  binder_status_t WriteFd(int fd);
  binder_status_t ReadFd(int* fd) const;

 private:
  std::vector<uint8_t> data_;
  mutable size_t pos_ = 0;  // reads advance it on a const parcel, as the C API requires
  std::vector<binder_host::ParcelObject> objects_;
  mutable std::vector<binder_host::ParcelFd> fds_;  // reading a descriptor moves it out
  const AIBinder* prepared_for_ = nullptr;
};
