#include "service/buffer_io.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <utility>

#include "service/mapping_cache.h"
#include "service/service_errors.h"

namespace algo_service {
namespace {

using ::aidl::android::hardware::common::NativeHandle;

BufferStatus Fail(int32_t code, const std::string& what, const std::string& message) {
  return {code, what + ": " + message};
}

// Reads exactly size bytes at offset; false (with errno, or 0 for a short file) otherwise.
bool PreadFull(int fd, uint8_t* data, size_t size, off_t offset) {
  // One pread may return less than asked, so the loop resumes where it stopped: 100 bytes asked
  // and 60 received leaves 40 to read at offset + 60.
  while (size > 0) {
    ssize_t n = pread(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file does not set errno, so an old value is cleared here; Load picks its message by
      // this 0.
      if (n == 0) errno = 0;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Resumes after short writes in the same way. A failure part way leaves the bytes already written
// in the file.
bool PwriteFull(int fd, const uint8_t* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Whether the file can never become shorter than it is now. Only shmem files carry seals;
// hugetlbfs ones are left out because a write fault there raises SIGBUS when the huge page
// pool runs dry.
bool CannotShrink(int fd) {
  int seals = fcntl(fd, F_GET_SEALS);
  // A file without seal support makes fcntl fail and counts as able to shrink, as does a failing
  // fstatfs: doubt leads to the copying path.
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return false;
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 && fs.f_type != HUGETLBFS_MAGIC;
}

// Bytes of [0, length) of a shmem file that no page backs yet (holes): touching them through a
// mapping, or writing them, allocates pages that the kernel charges to the one who touches
// them first. Past kMaxExtents data extents the rest counts as holes (a file cut into many
// pieces is not walked page by page).
uint64_t UnbackedBytes(int fd, uint64_t length) {
  constexpr int kMaxExtents = 64;
  uint64_t holes = 0;
  off_t pos = 0;
  const off_t end = static_cast<off_t>(length);
  for (int extents = 0; pos < end; ++extents) {
    if (extents == kMaxExtents) return holes + static_cast<uint64_t>(end - pos);
    off_t data = lseek(fd, pos, SEEK_DATA);
    if (data < 0 || data >= end)
      return holes + static_cast<uint64_t>(end - pos);  // ENXIO: all hole
    holes += static_cast<uint64_t>(data - pos);
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return holes;  // cannot tell: the rest is data, as a file without holes
    pos = hole;
  }
  return holes;
}

bool OnShmem(int fd) {
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

}  // namespace

BufferStatus ReadLayout(const NativeHandle& handle, const char* what,
                        imaging::ImageLayout* layout) {
  // Hostile client: a handle of another shape (extra ints or descriptors) is refused, not
  // read in part: what it meant by the rest is anybody's guess.
  if (handle.ints.size() > kBufferInts) {
    return Fail(kBadLayout, what,
                "a buffer's handle holds " + std::to_string(kBufferInts) +
                    " ints (width, height, stride, format), got " +
                    std::to_string(handle.ints.size()));
  }
  std::string why = imaging::ParseLayout(handle.ints, layout);
  if (!why.empty()) return Fail(kBadLayout, what, why);
  return BufferStatus::Ok();
}

PrivateMemory::~PrivateMemory() {
  if (data_ != nullptr) munmap(data_, size_);
}

// The source is left null and empty, so only one object unmaps the pages.
PrivateMemory::PrivateMemory(PrivateMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PrivateMemory& PrivateMemory::operator=(PrivateMemory&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// The old pages go before the new ones are requested, so both are never held together; after a
// failure the object is empty, not back at its earlier contents.
bool PrivateMemory::Allocate(size_t size) {
  if (data_ != nullptr) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  // mmap rejects a length of 0, so an empty image succeeds with null data.
  if (size == 0) return true;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
  return true;
}

ClientBuffer::~ClientBuffer() { Unmap(); }

ClientBuffer::ClientBuffer(ClientBuffer&& other) noexcept
    : what_(std::move(other.what_)),
      layout_(other.layout_),
      fd_(std::exchange(other.fd_, -1)),
      dev_(other.dev_),
      ino_(other.ino_),
      map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      prefer_private_(other.prefer_private_),
      fresh_bytes_(other.fresh_bytes_),
      cache_(other.cache_),
      copy_(std::move(other.copy_)) {}

ClientBuffer& ClientBuffer::operator=(ClientBuffer&& other) noexcept {
  if (this != &other) {
    Unmap();
    what_ = std::move(other.what_);
    layout_ = other.layout_;
    fd_ = std::exchange(other.fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    prefer_private_ = other.prefer_private_;
    fresh_bytes_ = other.fresh_bytes_;
    cache_ = other.cache_;
    copy_ = std::move(other.copy_);
  }
  return *this;
}

// A mapping from the cache goes back to the cache, which may still keep it; one made by Open is
// unmapped here. Clearing map_ makes a second call harmless.
void ClientBuffer::Unmap() {
  if (map_ != nullptr && cache_ != nullptr) {
    cache_->Release(map_);
  } else if (map_ != nullptr) {
    munmap(map_, map_size_);
  }
  map_ = nullptr;
  map_size_ = 0;
}

BufferStatus ClientBuffer::Open(const NativeHandle& handle, std::string what,
                                const imaging::ImageLayout& layout, bool writable,
                                MappingCache* cache) {
  what_ = std::move(what);
  layout_ = layout;
  if (handle.fds.empty() || handle.fds[0].get() < 0) {
    return Fail(kBadBuffer, what_, "no buffer descriptor");
  }
  if (handle.fds.size() != 1) {
    return Fail(kBadBuffer, what_,
                "a buffer's handle holds one descriptor, got " + std::to_string(handle.fds.size()));
  }
  const int fd = handle.fds[0].get();
  const uint64_t needed = layout.RequiredBytes();
  // The seal is looked at before the size: once sealed, the size seen next can only grow.
  const bool sealed = CannotShrink(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return Fail(kBadBuffer, what_, std::string("cannot stat the buffer: ") + strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(kBadBuffer, what_, "the descriptor is not a memfd or regular file");
  }
  if (static_cast<uint64_t>(st.st_size) < needed) {
    return Fail(kBadBuffer, what_,
                "the buffer holds " + std::to_string(st.st_size) + " bytes, its layout needs " +
                    std::to_string(needed));
  }
  int flags = fcntl(fd, F_GETFL);
  int mode = flags & O_ACCMODE;
  if (flags < 0 || (writable ? mode == O_RDONLY : mode == O_WRONLY)) {
    return Fail(
        kBadBuffer, what_,
        writable ? "the buffer is not open for writing" : "the buffer is not open for reading");
  }
  // O_APPEND would send every pwrite to the end of the file instead of its row.
  if (writable && (flags & O_APPEND) != 0) {
    return Fail(kBadBuffer, what_, "the buffer is open for appending only");
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // A writable shared mapping needs a descriptor open for reading too; one that cannot be
  // had (write-only, F_SEAL_WRITE) leaves the buffer to the copying path.
  // Pages are not populated here: the algorithm's bands fault them in on every worker at
  // once.
  if (sealed && needed > 0 && (!writable || mode == O_RDWR)) {
    if (cache != nullptr) {
      map_ = cache->Acquire(fd, st.st_dev, st.st_ino, needed, writable);
      if (map_ != nullptr) cache_ = cache;
    } else {
      void* p =
          mmap(nullptr, needed, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) map_ = static_cast<uint8_t*>(p);
    }
    if (map_ != nullptr) map_size_ = needed;
  }
  // Pages of shared memory that this call will be the first to touch (the output it writes,
  // a mapped input it reads) are allocated by the service, and charged to it: they count in
  // its memory budget. Reading an unmapped input with pread allocates nothing.
  if ((map_ != nullptr || writable) && OnShmem(fd)) fresh_bytes_ = UnbackedBytes(fd, needed);
  return BufferStatus::Ok();
}

uint64_t ClientBuffer::PrivateBytes() const {
  if (!Private()) return 0;
  return static_cast<uint64_t>(layout_.width) * imaging::BytesPerPixel(layout_.format) *
         layout_.height;
}

// An inode number is unique only within its device, so both are compared. Two descriptors opened
// separately on one file match; the values are those Open recorded.
bool ClientBuffer::SameFileAs(const ClientBuffer& other) const {
  return dev_ == other.dev_ && ino_ == other.ino_;
}

BufferStatus ClientBuffer::Load() {
  if (!Private()) return BufferStatus::Ok();
  const size_t row = static_cast<size_t>(layout_.width) * imaging::BytesPerPixel(layout_.format);
  if (!copy_.Allocate(PrivateBytes())) {
    return Fail(kIoError, what_, "no memory for a copy of the buffer");
  }
  if (map_ != nullptr) {
    for (int32_t y = 0; y < layout_.height; ++y) {
      memcpy(copy_.data() + y * row, map_ + static_cast<size_t>(y) * layout_.stride, row);
    }
    return BufferStatus::Ok();
  }
  if (static_cast<size_t>(layout_.stride) == row) {
    if (!PreadFull(fd_, copy_.data(), row * layout_.height, 0)) {
      return Fail(kIoError, what_, errno != 0 ? strerror(errno) : "the buffer shrank while read");
    }
    return BufferStatus::Ok();
  }
  for (int32_t y = 0; y < layout_.height; ++y) {
    if (!PreadFull(fd_, copy_.data() + y * row, row, static_cast<off_t>(y) * layout_.stride)) {
      return Fail(kIoError, what_, errno != 0 ? strerror(errno) : "the buffer shrank while read");
    }
  }
  return BufferStatus::Ok();
}

// The client's pixels are not read into the copy, so the algorithm has to write every pixel before
// Flush sends the whole image back.
BufferStatus ClientBuffer::Stage() {
  if (!Private()) return BufferStatus::Ok();
  if (!copy_.Allocate(PrivateBytes())) {
    return Fail(kIoError, what_, "no memory to stage the result");
  }
  return BufferStatus::Ok();
}

BufferStatus ClientBuffer::Flush() {
  if (!Private()) return BufferStatus::Ok();
  const size_t row = static_cast<size_t>(layout_.width) * imaging::BytesPerPixel(layout_.format);
  if (map_ != nullptr) {
    for (int32_t y = 0; y < layout_.height; ++y) {
      memcpy(map_ + static_cast<size_t>(y) * layout_.stride, copy_.data() + y * row, row);
    }
    return BufferStatus::Ok();
  }
  bool ok = true;
  if (static_cast<size_t>(layout_.stride) == row) {
    ok = PwriteFull(fd_, copy_.data(), row * layout_.height, 0);
  } else {
    for (int32_t y = 0; ok && y < layout_.height; ++y) {
      ok = PwriteFull(fd_, copy_.data() + y * row, row, static_cast<off_t>(y) * layout_.stride);
    }
  }
  if (!ok) return Fail(kIoError, what_, std::string("cannot write: ") + strerror(errno));
  return BufferStatus::Ok();
}

imaging::ConstImageView ClientBuffer::view() const {
  imaging::ImageView v = mutable_view();
  return {v.data, v.width, v.height, v.stride, v.format};
}

imaging::ImageView ClientBuffer::mutable_view() const {
  if (Private()) {
    return {copy_.data(), layout_.width, layout_.height,
            static_cast<size_t>(layout_.width) * imaging::BytesPerPixel(layout_.format),
            layout_.format};
  }
  return {map_, layout_.width, layout_.height, static_cast<size_t>(layout_.stride), layout_.format};
}

}  // namespace algo_service
