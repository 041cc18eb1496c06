// The parcel behind AParcel: bytes, plus side tables of the binder objects and file
// descriptors that were written into it, so that the transport can carry them.
//
// Byte layout (ours): every value starts at a 4-byte boundary, in host byte order. int32,
// uint32, float, bool, char and byte take 4 bytes; int64, uint64 and double take 8. A string
// is an int32 byte length (-1 for null) followed by its bytes padded to 4 with zeros, no
// terminator. An int32 array is an int32 count (-1 for null) then the values; a parcelable
// array is an int32 count (-1 for null) then whatever its element writer wrote. A binder or a
// file descriptor is an int32 tag (0 null, 1 present) and an int32 index into its side table
// (0 for null); a present one has a side table entry whose offset is the position of its tag.
//
// Side tables stay consistent with the data: entries are sorted by offset and never overlap
// each other, whichever table they are in; the index word in the data is the entry's index.
// A write that lands on an entry's 8 bytes (after setDataPosition back) drops that entry,
// releasing its reference or descriptor, so what the transport sends always validates.
//
// Memory: a parcel's bytes grow geometrically and are not zeroed where a write is about to
// land; the AParcel objects and their bytes come from per-thread block caches
// (base/block_cache.h), so a thread's steady calls reuse the same few blocks. A reused block
// carries nothing over: every parcel is constructed afresh, and only bytes below the size it
// wrote (or zeroed, for a gap) can be read or sent.
//
// Threads: a parcel is used by one thread at a time; it may be deleted on any thread.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/block_cache.h"
#include "base/byte_buffer.h"
#include "base/cached_allocator.h"
#include "base/strong_binder.h"
#include "base/unique_fd.h"

namespace binder_host {

// Largest parcel that can be built or received, whatever the transport allows.
inline constexpr size_t kMaxParcelBytes = 64u << 20;

// Bytes a binder or descriptor takes in the data: tag word and index word.
inline constexpr size_t kObjectBytes = 8;

struct ParcelObject {
  uint32_t offset;      // position of the tag word in the data
  StrongBinder binder;  // the parcel's reference
};

// One descriptor of a parcel: owned (the parcel closes it, or hands it on when read out) or
// borrowed from the writer (ABinderHost_writeBorrowedParcelFileDescriptor: never closed here,
// whatever becomes of the entry; a reader gets a duplicate).
struct ParcelFd {
  uint32_t offset;        // position of the tag word in the data
  UniqueFd fd;            // -1 once read out
  bool borrowed = false;  // fd is the writer's

  ParcelFd() = default;
  ParcelFd(uint32_t at, UniqueFd owned, bool writer_keeps = false)
      : offset(at), fd(std::move(owned)), borrowed(writer_keeps) {}
  ParcelFd(ParcelFd&& other) noexcept = default;
  ParcelFd& operator=(ParcelFd&& other) noexcept {
    if (this != &other) {
      Forget();
      offset = other.offset;
      fd = std::move(other.fd);
      borrowed = other.borrowed;
    }
    return *this;
  }
  ~ParcelFd() { Forget(); }

 private:
  // A borrowed descriptor leaves the entry without being closed.
  void Forget() {
    if (borrowed) static_cast<void>(fd.release());
  }
};

// The side tables' storage comes from the thread's cache like the bytes: a parcel with a few
// descriptors or binders then allocates nothing for them either.
template <typename T>
using SideTableAllocator = CachedAllocator<T>;

using ParcelObjectTable = std::vector<ParcelObject, SideTableAllocator<ParcelObject>>;
using ParcelFdTable = std::vector<ParcelFd, SideTableAllocator<ParcelFd>>;

inline constexpr size_t Pad4(size_t len) { return (len + 3) & ~size_t{3}; }

// Unaligned-safe word access: positions set with setDataPosition need not be aligned.
inline uint32_t LoadWord32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
inline void StoreWord32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof(v)); }

}  // namespace binder_host

struct AParcel {
 public:
  AParcel() = default;
  AParcel(const AParcel&) = delete;
  AParcel& operator=(const AParcel&) = delete;
  ~AParcel();  // drops binder references (the table holds them), closes owned descriptors

  // From this thread's cache of parcel-sized blocks (see the file comment).
  static void* operator new(size_t bytes);
  static void* operator new(size_t bytes, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

  // For the transport.
  const binder_host::ByteBuffer& data() const { return data_; }
  const binder_host::ParcelObjectTable& objects() const { return objects_; }
  const binder_host::ParcelFdTable& fds() const { return fds_; }

  // Takes a received message's contents, replacing (and releasing) what the parcel held, with
  // the position at 0. Checks that the data is at most kMaxParcelBytes, that every side table
  // entry is sorted by offset, 4-aligned, inside the data, not overlapping another entry of
  // either table, holds a binder or an open descriptor, and that the data at it is a present
  // tag with the entry's index. On failure returns STATUS_BAD_VALUE; the parcel is left empty
  // and everything passed in has been released (refs dropped, fds closed). prepared_for() is
  // kept either way.
  // The tables are taken as they are when they are the parcel's own kind (what the transport
  // builds: no copy); any other vector of entries is moved into the parcel's tables.
  template <typename Objects = binder_host::ParcelObjectTable,
            typename Fds = binder_host::ParcelFdTable>
  binder_status_t Adopt(binder_host::ByteBuffer data, Objects objects, Fds fds);

  // The binder this request was prepared for (identity only, no reference), or null.
  const AIBinder* prepared_for() const { return prepared_for_; }
  void set_prepared_for(const AIBinder* binder) { prepared_for_ = binder; }

  // Values for the C API in aparcel.cc. Writes go at the position, overwriting or growing the
  // data (a gap left by setDataPosition past the end is zero-filled); a write that would end
  // beyond kMaxParcelBytes returns STATUS_NO_MEMORY and changes nothing. Reads that the
  // remaining data cannot hold return STATUS_NOT_ENOUGH_DATA and leave the position unchanged.
  // Lengths passed to these functions are below 2^34 (an int32 count of words at most), and
  // the position is at most INT32_MAX, so position arithmetic cannot wrap.

  // A 4- or 8-byte value, written as its bytes.
  template <typename T>
  binder_status_t WriteFixed(T value);
  template <typename T>
  binder_status_t ReadFixed(T* value) const;

  binder_status_t WriteBytes(const void* bytes, size_t len);  // padded to 4 with zeros
  binder_status_t ReadBytes(void* out, size_t len) const;     // padded to 4
  // An int32 head word (a length or a count) and len bytes padded to 4, as one write.
  binder_status_t WriteHeaded(int32_t head, const void* bytes, size_t len);
  // string null writes a null string.
  binder_status_t WriteString(const char* string, size_t len) {
    if (string == nullptr) return WriteFixed<int32_t>(-1);
    return WriteHeaded(static_cast<int32_t>(len), string, len);
  }
  // A string into *out (a null string reads as empty); position unchanged on failure.
  binder_status_t ReadString(std::string* out) const;

  // A pointer to len bytes at the position, advancing past them padded to 4; null when the
  // remaining data cannot hold them padded (the position is then unchanged).
  const uint8_t* ReadInPlace(size_t len) const {
    const uint8_t* p = PeekInPlace(len);
    if (p != nullptr) pos_ += binder_host::Pad4(len);
    return p;
  }
  // The same without advancing, so a reader can validate a header before it commits to it;
  // Skip(len) then advances past what a successful peek covered.
  const uint8_t* PeekInPlace(size_t len) const {
    // One comparison: the sum cannot wrap (see above).
    if (pos_ + binder_host::Pad4(len) > data_.size()) return nullptr;
    return data_.data() + pos_;
  }
  void Skip(size_t len) const { pos_ += binder_host::Pad4(len); }

  size_t position() const { return pos_; }
  binder_status_t SetPosition(int32_t pos) const;
  size_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }

  // Counts what readers hand to allocators, per top-level read: one C API read call, with
  // everything that its element readers read in turn. A single read decodes at most the
  // parcel's own size; a hostile parcel whose record envelopes send the position back over
  // bytes already read could make one array read decode the same bytes again and again
  // (quadratic memory), so a read stops at a few times the parcel's size: false, and it fails
  // with STATUS_NO_MEMORY. Reading a parcel again from the start is a new read with a fresh
  // budget, however often it is done.
  bool ChargeDecoded(size_t bytes) const {
    size_t total = nested_reads_ > 0 ? decoded_ + bytes : bytes;
    if (nested_reads_ > 0) decoded_ = total;
    return total <= kDecodeBudgetFactor * data_.size() + kDecodeBudgetSlack;
  }
  // Held by a read that calls back into readers (an array of parcelables): what they decode
  // adds up against one budget, started afresh by the outermost such read.
  class NestedRead {
   public:
    explicit NestedRead(const AParcel& parcel) : parcel_(parcel) {
      if (parcel_.nested_reads_++ == 0) parcel_.decoded_ = 0;
    }
    ~NestedRead() { --parcel_.nested_reads_; }
    NestedRead(const NestedRead&) = delete;
    NestedRead& operator=(const NestedRead&) = delete;

   private:
    const AParcel& parcel_;
  };
  static constexpr size_t kDecodeBudgetFactor = 4;
  static constexpr size_t kDecodeBudgetSlack = 256u << 10;
  // What an array allocator is charged per element: about a small element's footprint.
  static constexpr size_t kDecodedBytesPerElement = 32;

  binder_status_t WriteBinder(AIBinder* binder);
  binder_status_t ReadBinder(AIBinder** binder) const;
  binder_status_t WriteFd(int fd);  // a duplicate of fd: the caller keeps fd
  // Moves *fd into the parcel, which then owns it, without a duplicate; on failure nothing
  // changed and *fd is still the caller's. STATUS_BAD_VALUE for no descriptor.
  binder_status_t WriteOwnedFd(binder_host::UniqueFd* fd);
  // Refers to fd, which stays the caller's (open until the parcel is sent or gone), without a
  // duplicate. STATUS_BAD_VALUE for no descriptor.
  binder_status_t WriteBorrowedFd(int fd);
  // Hands an owned descriptor over, or a duplicate of a borrowed one.
  binder_status_t ReadFd(int* fd) const;

 private:
  // Room for len bytes at the position, which it advances; null (nothing changed) when the
  // write would end beyond kMaxParcelBytes or memory runs out. The caller writes all len
  // bytes: only a gap before the position is zeroed.
  uint8_t* WriteSpace(size_t len) {
    size_t end = pos_ + len;
    if (end > data_.size()) {
      if (end > binder_host::kMaxParcelBytes || !Grow(end)) return nullptr;
    }
    // Appending past every object is the common case and costs this one comparison.
    if (pos_ < objects_end_) DropEntriesOverlapping(pos_, len);
    uint8_t* p = data_.data() + pos_;
    pos_ = end;
    return p;
  }
  [[nodiscard]] bool Grow(size_t end);
  binder_status_t InsertFd(binder_host::UniqueFd* fd, bool borrowed);
  void CloseOwnedFds();
  void DropEntriesOverlapping(size_t begin, size_t len);
  void UpdateObjectsEnd();
  void Clear();

  binder_host::ByteBuffer data_;
  mutable size_t pos_ = 0;             // reads advance it on a const parcel, as the C API requires
  mutable size_t decoded_ = 0;         // within the current outermost nested read
  mutable uint32_t nested_reads_ = 0;  // NestedRead scopes open on this parcel
  binder_host::ParcelObjectTable objects_;
  mutable binder_host::ParcelFdTable fds_;  // reading a descriptor moves it out
  size_t objects_end_ = 0;                  // every side table entry ends at or before this offset
  const AIBinder* prepared_for_ = nullptr;
};

template <typename T>
binder_status_t AParcel::WriteFixed(T value) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "parcel words are 4 or 8 bytes");
  uint8_t* p = WriteSpace(sizeof(T));
  if (p == nullptr) return STATUS_NO_MEMORY;
  memcpy(p, &value, sizeof(T));
  return STATUS_OK;
}

template <typename T>
binder_status_t AParcel::ReadFixed(T* value) const {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "parcel words are 4 or 8 bytes");
  const uint8_t* p = ReadInPlace(sizeof(T));
  if (p == nullptr) return STATUS_NOT_ENOUGH_DATA;
  memcpy(value, p, sizeof(T));
  return STATUS_OK;
}

namespace binder_host {
// AParcel objects kept per thread: a call has a request and a reply in flight, nesting a few
// more, so four blocks of one parcel each.
struct ParcelCachePolicy {
  static constexpr size_t kMaxBlocks = 4;
  static constexpr size_t kMaxKeptBytes = sizeof(AParcel);
};
using ParcelCache = ThreadBlockCache<ParcelCachePolicy>;
}  // namespace binder_host

inline void* AParcel::operator new(size_t bytes, const std::nothrow_t&) noexcept {
  binder_host::HeapBlock block = binder_host::ParcelCache::Take(bytes);
  return block.data != nullptr ? block.data : malloc(bytes);
}
inline void* AParcel::operator new(size_t bytes) {
  void* p = operator new(bytes, std::nothrow);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
inline void AParcel::operator delete(void* p) noexcept {
  binder_host::ParcelCache::Release({p, sizeof(AParcel)});
}

// Inline so that the transport's receive path (and tests, which cannot reach the library's
// hidden symbols) get it without a call into the library.
inline void AParcel::Clear() {
  binder_host::ParcelObjectTable objects = std::move(objects_);
  objects_.clear();
  fds_.clear();
  data_.Clear();
  pos_ = 0;
  objects_end_ = 0;
  // Last, so that whatever a dropped reference runs sees a consistent (empty) parcel.
  objects.clear();
}

inline void AParcel::UpdateObjectsEnd() {
  size_t end = 0;
  if (!objects_.empty()) end = objects_.back().offset + binder_host::kObjectBytes;
  if (!fds_.empty()) end = std::max(end, fds_.back().offset + binder_host::kObjectBytes);
  objects_end_ = end;
}

namespace binder_host {
template <typename Table>
void MoveEntriesInto(Table& to, Table& from) {
  to = std::move(from);
}
template <typename Table, typename Other>
void MoveEntriesInto(Table& to, Other& from) {
  to.reserve(from.size());
  for (auto& entry : from) to.push_back(std::move(entry));
}
}  // namespace binder_host

template <typename Objects, typename Fds>
binder_status_t AParcel::Adopt(binder_host::ByteBuffer data, Objects objects, Fds fds) {
  using binder_host::kObjectBytes;
  Clear();

  // Hostile peer: every entry is checked against the data before anything can be read, in one
  // merged pass over both tables (each must be sorted, and no entry may overlap another).
  const size_t size = data.size();
  bool valid = size <= binder_host::kMaxParcelBytes;
  size_t next_free = 0;  // where the previous entry ends
  size_t i = 0;
  size_t j = 0;
  while (valid && (i < objects.size() || j < fds.size())) {
    bool is_object = j == fds.size() || (i < objects.size() && objects[i].offset < fds[j].offset);
    size_t offset = is_object ? objects[i].offset : fds[j].offset;
    size_t index = is_object ? i++ : j++;
    bool present = is_object ? static_cast<bool>(objects[index].binder) : fds[index].fd.ok();
    valid = present && offset >= next_free && offset % 4 == 0 && size >= kObjectBytes &&
            offset <= size - kObjectBytes && binder_host::LoadWord32(data.data() + offset) == 1 &&
            binder_host::LoadWord32(data.data() + offset + 4) == index;
    next_free = offset + kObjectBytes;
  }
  if (!valid) {
    objects.clear();  // drops the references and closes the descriptors now rather than
    fds.clear();      // whenever the caller drops the arguments
    return STATUS_BAD_VALUE;
  }

  data_ = std::move(data);
  binder_host::MoveEntriesInto(objects_, objects);
  binder_host::MoveEntriesInto(fds_, fds);
  UpdateObjectsEnd();
  return STATUS_OK;
}
