// How a fuzz input becomes a parcel with binders and descriptors in it, and back.
//
// Input: one byte n (taken modulo 9), n entries of three bytes (a little-endian 16-bit word
// index into the data, a kind: bit 0 set for a binder, clear for a descriptor), then the
// parcel's data. Entries that fall outside the data, out of order or on top of each other are
// skipped; for the others the tag and index words are written into the data, so what is
// loaded always passes the transport's checks and the fuzzer spends its time in the readers.
#pragma once

#include <android/binder_ibinder.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "parcel/parcel.h"

namespace offlinealgo_fuzz {

inline constexpr size_t kMaxEntries = 8;

// Reads bytes off the front of the input; past the end every read gives 0.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> rest(data_ + pos_, data_ + size_);
    pos_ = size_;
    return rest;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Fills `parcel` from the reader: the table, then `prefix` (bytes the target needs in front,
// such as an interface token; a multiple of 4 long) followed by the rest of the input.
// Descriptors are duplicates of `fd_source`, binders new references to `binder`.
inline binder_status_t LoadParcel(InputReader& in, const std::vector<uint8_t>& prefix,
                                  AIBinder* binder, int fd_source, AParcel* parcel) {
  struct Entry {
    size_t offset;
    bool is_binder;
  };
  std::vector<Entry> entries;
  const size_t n = in.Byte() % (kMaxEntries + 1);
  for (size_t i = 0; i < n; ++i) {
    const size_t word = in.Byte() | (size_t{in.Byte()} << 8);
    const bool is_binder = (in.Byte() & 1) != 0 && binder != nullptr;
    entries.push_back({prefix.size() + word * 4, is_binder});
  }
  std::vector<uint8_t> data = prefix;
  const std::vector<uint8_t> rest = in.Rest();
  data.insert(data.end(), rest.begin(), rest.end());

  std::vector<binder_host::ParcelObject> objects;
  std::vector<binder_host::ParcelFd> fds;
  size_t next_free = prefix.size();
  for (const Entry& entry : entries) {
    if (entry.offset < next_free || entry.offset + binder_host::kObjectBytes > data.size()) {
      continue;
    }
    next_free = entry.offset + binder_host::kObjectBytes;
    const uint32_t index = static_cast<uint32_t>(entry.is_binder ? objects.size() : fds.size());
    binder_host::StoreWord32(data.data() + entry.offset, 1);
    binder_host::StoreWord32(data.data() + entry.offset + 4, index);
    if (entry.is_binder) {
      objects.push_back(
          {static_cast<uint32_t>(entry.offset), binder_host::StrongBinder::Share(binder)});
    } else {
      fds.push_back({static_cast<uint32_t>(entry.offset),
                     binder_host::UniqueFd(fcntl(fd_source, F_DUPFD_CLOEXEC, 0))});
    }
  }
  return parcel->Adopt(binder_host::ByteBuffer::CopyOf(data.data(), data.size()),
                       std::move(objects), std::move(fds));
}

// The input that LoadParcel turns into `parcel`'s own data and tables (after `skip` bytes of
// prefix), behind `selector` bytes that the target reads first.
inline std::vector<uint8_t> EncodeParcel(const std::vector<uint8_t>& selector,
                                         const AParcel* parcel, size_t skip = 0) {
  struct Entry {
    uint32_t offset;
    bool is_binder;
  };
  std::vector<Entry> entries;
  for (const auto& object : parcel->objects()) entries.push_back({object.offset, true});
  for (const auto& fd : parcel->fds()) entries.push_back({fd.offset, false});
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
  if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
  std::vector<uint8_t> out = selector;
  out.push_back(static_cast<uint8_t>(entries.size()));
  for (const Entry& entry : entries) {
    const size_t word = (entry.offset - skip) / 4;
    out.push_back(static_cast<uint8_t>(word));
    out.push_back(static_cast<uint8_t>(word >> 8));
    out.push_back(entry.is_binder ? 1 : 0);
  }
  out.insert(out.end(), parcel->data().begin() + static_cast<ptrdiff_t>(skip),
             parcel->data().end());
  return out;
}

}  // namespace offlinealgo_fuzz
