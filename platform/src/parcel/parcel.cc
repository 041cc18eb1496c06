// AParcel internals: growth, strings, the binder and descriptor side tables, and the checks
// that a received message must pass before anyone reads it.
#include "parcel/parcel.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/result.h"

using binder_host::kMaxParcelBytes;
using binder_host::kObjectBytes;
using binder_host::LoadWord32;
using binder_host::Pad4;
using binder_host::ParcelFd;
using binder_host::ParcelObject;
using binder_host::StoreWord32;

// ThreadSanitizer does not see close_range(): it would still take the numbers for open, and
// report a race when another thread's descriptor reuses one. Its builds close one by one.
#if defined(__SANITIZE_THREAD__)
#define BH_ONE_CLOSE_PER_FD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BH_ONE_CLOSE_PER_FD 1
#endif
#endif

namespace {

// Most parcels (a status header and a few arguments) fit, so they never reallocate.
constexpr size_t kInitialCapacity = 256;

// Rewrites the index words of table[from..] after an insertion or removal shifted them. Those
// entries lie outside the bytes being written, so this never touches the caller's new value.
template <typename Table>
void Renumber(Table& table, size_t from, uint8_t* data) {
  for (size_t k = from; k < table.size(); ++k) {
    StoreWord32(data + table[k].offset + 4, static_cast<uint32_t>(k));
  }
}

// Inserts by offset and returns the entry's index. Writing in position order, the usual
// case, appends; writing after setDataPosition back inserts and renumbers what follows.
template <typename Table, typename Entry = typename Table::value_type>
size_t InsertSorted(Table& table, Entry entry, uint8_t* data) {
  if (table.empty() || table.back().offset < entry.offset) {
    if (table.capacity() == 0) table.reserve(4);  // handles carry a few: grow once, not thrice
    table.push_back(std::move(entry));
    return table.size() - 1;
  }
  uint32_t offset = entry.offset;
  auto it = std::partition_point(table.begin(), table.end(),
                                 [offset](const Entry& e) { return e.offset < offset; });
  size_t index = static_cast<size_t>(it - table.begin());
  table.insert(it, std::move(entry));
  Renumber(table, index + 1, data);
  return index;
}

// Removes the entries whose 8 bytes meet [begin, begin + len) and renumbers the rest; returns
// them so that the caller chooses when they are released.
template <typename Table, typename Entry = typename Table::value_type>
Table TakeOverlapping(Table& table, size_t begin, size_t len, uint8_t* data) {
  auto first = std::partition_point(table.begin(), table.end(), [begin](const Entry& e) {
    return e.offset + kObjectBytes <= begin;
  });
  auto last = first;
  while (last != table.end() && last->offset < begin + len) ++last;
  if (first == last) return {};
  Table taken(std::make_move_iterator(first), std::make_move_iterator(last));
  size_t from = static_cast<size_t>(first - table.begin());
  table.erase(first, last);
  Renumber(table, from, data);
  return taken;
}

}  // namespace

AParcel::~AParcel() { CloseOwnedFds(); }

void AParcel::CloseOwnedFds() {
  // Duplicates made one after another usually hold consecutive numbers: close each run of
  // them with one close_range() instead of one close() apiece.
  constexpr size_t kBatch = 64;
  int numbers[kBatch];
  size_t count = 0;
  for (ParcelFd& entry : fds_) {
    if (!entry.fd.ok() || entry.borrowed) continue;  // a borrowed one is left to its writer
    if (count == kBatch) break;                      // the rest close one by one below
    numbers[count++] = entry.fd.release();
  }
  std::sort(numbers, numbers + count);
  for (size_t i = 0; i < count;) {
    size_t j = i;
    while (j + 1 < count && numbers[j + 1] == numbers[j] + 1) ++j;
#ifdef BH_ONE_CLOSE_PER_FD
    j = i;
#endif
    if (j > i) {
      close_range(static_cast<unsigned>(numbers[i]), static_cast<unsigned>(numbers[j]), 0);
    } else {
      close(numbers[i]);
    }
    i = j + 1;
  }
}

bool AParcel::Grow(size_t end) {
  if (end > data_.capacity()) {
    // Powers of two from kInitialCapacity up to the first that holds the write, also when one
    // write is large: reserving exactly a large array would make the small write after it
    // copy the whole parcel again. The cap keeps the doubling from reserving more than a
    // parcel may ever hold.
    size_t capacity = std::max(data_.capacity(), kInitialCapacity);
    while (capacity < end) capacity *= 2;
    if (!data_.Reserve(std::min(capacity, kMaxParcelBytes))) return false;
  }
  // A gap that setDataPosition left past the end reads as zeros (the block may hold another
  // parcel's bytes); what lies at the position the caller is about to write.
  size_t old_size = data_.size();
  if (!data_.ResizeUninitialized(end)) return false;
  if (pos_ > old_size) memset(data_.data() + old_size, 0, pos_ - old_size);
  return true;
}

void AParcel::DropEntriesOverlapping(size_t begin, size_t len) {
  binder_host::ParcelObjectTable objects = TakeOverlapping(objects_, begin, len, data_.data());
  TakeOverlapping(fds_, begin, len, data_.data());  // the returned descriptors close here
  UpdateObjectsEnd();
  objects.clear();  // the references go once the tables are consistent again
}

binder_status_t AParcel::SetPosition(int32_t pos) const {
  if (pos < 0) return STATUS_BAD_VALUE;
  pos_ = static_cast<size_t>(pos);
  return STATUS_OK;
}

binder_status_t AParcel::WriteBytes(const void* bytes, size_t len) {
  size_t padded = Pad4(len);
  uint8_t* p = WriteSpace(padded);
  if (p == nullptr) return STATUS_NO_MEMORY;
  if (len != 0) memcpy(p, bytes, len);
  memset(p + len, 0, padded - len);  // the data may hold old bytes here after an overwrite
  return STATUS_OK;
}

binder_status_t AParcel::ReadBytes(void* out, size_t len) const {
  const uint8_t* p = ReadInPlace(len);
  if (p == nullptr) return STATUS_NOT_ENOUGH_DATA;
  if (len != 0) memcpy(out, p, len);
  return STATUS_OK;
}

binder_status_t AParcel::WriteHeaded(int32_t head, const void* bytes, size_t len) {
  size_t padded = Pad4(len);
  uint8_t* p = WriteSpace(4 + padded);
  if (p == nullptr) return STATUS_NO_MEMORY;
  StoreWord32(p, static_cast<uint32_t>(head));
  if (len != 0) memcpy(p + 4, bytes, len);
  memset(p + 4 + len, 0, padded - len);
  return STATUS_OK;
}

binder_status_t AParcel::ReadString(std::string* out) const {
  const uint8_t* head = PeekInPlace(4);
  if (head == nullptr) return STATUS_NOT_ENOUGH_DATA;
  int32_t len = static_cast<int32_t>(LoadWord32(head));
  if (len == -1) {
    out->clear();
    Skip(4);
    return STATUS_OK;
  }
  if (len < -1) return STATUS_BAD_VALUE;
  // Hostile length: checked against the data before the string grows.
  const uint8_t* p = PeekInPlace(4 + static_cast<size_t>(len));
  if (p == nullptr) return STATUS_BAD_VALUE;
  out->assign(reinterpret_cast<const char*>(p + 4), static_cast<size_t>(len));
  Skip(4 + static_cast<size_t>(len));
  return STATUS_OK;
}

binder_status_t AParcel::WriteBinder(AIBinder* binder) {
  size_t at = pos_;
  uint8_t* p = WriteSpace(kObjectBytes);
  if (p == nullptr) return STATUS_NO_MEMORY;
  if (binder == nullptr) {
    StoreWord32(p, 0);
    StoreWord32(p + 4, 0);
    return STATUS_OK;
  }
  size_t index = InsertSorted(
      objects_, ParcelObject{static_cast<uint32_t>(at), binder_host::StrongBinder::Share(binder)},
      data_.data());
  StoreWord32(p, 1);
  StoreWord32(p + 4, static_cast<uint32_t>(index));
  objects_end_ = std::max(objects_end_, at + kObjectBytes);
  return STATUS_OK;
}

binder_status_t AParcel::ReadBinder(AIBinder** binder) const {
  const uint8_t* p = PeekInPlace(kObjectBytes);
  if (p == nullptr) return STATUS_NOT_ENOUGH_DATA;
  uint32_t tag = LoadWord32(p);
  if (tag == 0) {
    *binder = nullptr;
    Skip(kObjectBytes);
    return STATUS_OK;
  }
  // The data alone proves nothing: only a side table entry at exactly this offset does.
  uint32_t index = LoadWord32(p + 4);
  if (tag != 1 || index >= objects_.size() || objects_[index].offset != pos_) {
    return STATUS_BAD_TYPE;
  }
  AIBinder* found = objects_[index].binder.get();
  AIBinder_incStrong(found);
  *binder = found;
  Skip(kObjectBytes);
  return STATUS_OK;
}

binder_status_t AParcel::WriteFd(int fd) {
  if (fd == -1) {
    uint8_t* p = WriteSpace(kObjectBytes);
    if (p == nullptr) return STATUS_NO_MEMORY;
    StoreWord32(p, 0);
    StoreWord32(p + 4, 0);
    return STATUS_OK;
  }
  if (fd < 0) return STATUS_BAD_VALUE;
  // Duplicate before touching the data, so a failure leaves the parcel as it was.
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errno == EBADF ? STATUS_BAD_VALUE : binder_host::StatusFromErrno(errno);
  binder_host::UniqueFd owned(dup);
  return WriteOwnedFd(&owned);  // on failure owned closes the duplicate
}

binder_status_t AParcel::WriteOwnedFd(binder_host::UniqueFd* fd) {
  if (!fd->ok()) return STATUS_BAD_VALUE;
  return InsertFd(fd, /*borrowed=*/false);
}

binder_status_t AParcel::WriteBorrowedFd(int fd) {
  if (fd < 0) return STATUS_BAD_VALUE;
  binder_host::UniqueFd entry(fd);
  binder_status_t status = InsertFd(&entry, /*borrowed=*/true);
  static_cast<void>(entry.release());  // the writer's, in the table or not
  return status;
}

binder_status_t AParcel::InsertFd(binder_host::UniqueFd* fd, bool borrowed) {
  size_t at = pos_;
  uint8_t* p = WriteSpace(kObjectBytes);
  if (p == nullptr) return STATUS_NO_MEMORY;  // *fd stays the caller's
  size_t index = InsertSorted(fds_, ParcelFd(static_cast<uint32_t>(at), std::move(*fd), borrowed),
                              data_.data());
  StoreWord32(p, 1);
  StoreWord32(p + 4, static_cast<uint32_t>(index));
  objects_end_ = std::max(objects_end_, at + kObjectBytes);
  return STATUS_OK;
}

binder_status_t AParcel::ReadFd(int* fd) const {
  const uint8_t* p = PeekInPlace(kObjectBytes);
  if (p == nullptr) return STATUS_NOT_ENOUGH_DATA;
  uint32_t tag = LoadWord32(p);
  if (tag == 0) {
    *fd = -1;
    Skip(kObjectBytes);
    return STATUS_OK;
  }
  uint32_t index = LoadWord32(p + 4);
  if (tag != 1 || index >= fds_.size() || fds_[index].offset != pos_) return STATUS_BAD_TYPE;
  // Ownership moves to the caller exactly once; the entry stays so the layout is unchanged.
  ParcelFd& entry = fds_[index];
  if (!entry.fd.ok()) return STATUS_BAD_VALUE;
  if (entry.borrowed) {
    // Read in this process (a local call): the reader owns what it reads, the writer keeps
    // its own.
    int dup = fcntl(entry.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return errno == EBADF ? STATUS_BAD_VALUE : binder_host::StatusFromErrno(errno);
    static_cast<void>(entry.fd.release());
    entry.borrowed = false;
    *fd = dup;
  } else {
    *fd = entry.fd.release();
  }
  Skip(kObjectBytes);
  return STATUS_OK;
}
