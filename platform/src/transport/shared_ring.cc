#include "transport/shared_ring.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/result.h"

namespace binder_host {

// Orders, for every shared word:
//  - write_seq is stored seq_cst after the record's bytes (release: a reader that sees it sees
//    the record) and read seq_cst by the reader (acquire for the same reason);
//  - reader_sleeping is stored and read seq_cst: the writer stores write_seq then reads
//    reader_sleeping, the reader stores reader_sleeping then reads write_seq; with all four
//    in the single total order, at least one of them sees the other, so a reader never sleeps
//    through a record published without a doorbell;
//  - aux_sent is stored release after the aux packet's sendmsg returned and read relaxed: it
//    only tells a spinning reader to look at the socket, which the packet itself orders;
//  - read_seq is stored release after the record was copied out (the writer may reuse the
//    bytes once it sees it) and read acquire.

binder_status_t RingMapping::MakeMemfd(UniqueFd* memfd) {
  UniqueFd fd(memfd_create("binder-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.ok()) return StatusFromErrno(errno);
  if (RetryOnEintr([&] { return ftruncate(fd.get(), kRingMappingBytes); }) != 0 ||
      fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return StatusFromErrno(errno);
  }
  *memfd = std::move(fd);
  return STATUS_OK;
}

std::unique_ptr<RingMapping> RingMapping::Map(int memfd) {
  struct stat st;
  if (fstat(memfd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != kRingMappingBytes) {
    return nullptr;
  }
  // Not a memfd (no seals at all) or not sealed: the peer could shrink it and fault us.
  const int seals = fcntl(memfd, F_GET_SEALS);
  constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_GROW;
  if (seals < 0 || (seals & kNeeded) != kNeeded) return nullptr;
  // A write seal makes this fail: such a ring could never carry anything.
  void* base =
      mmap(nullptr, kRingMappingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, /*offset=*/0);
  if (base == MAP_FAILED) return nullptr;
  // A child forked without exec must not keep the ring: a record it wrote would carry no
  // kernel stamp to give it away, and would pass for its parent's.
  if (madvise(base, kRingMappingBytes, MADV_DONTFORK) != 0) {
    munmap(base, kRingMappingBytes);
    return nullptr;
  }
  return std::unique_ptr<RingMapping>(new RingMapping(static_cast<uint8_t*>(base)));
}

RingMapping::~RingMapping() { munmap(base_, kRingMappingBytes); }

RingDirection RingMapping::direction(int index) const {
  uint8_t* words = base_ + static_cast<size_t>(index) * kRingDirectionStride;
  return {reinterpret_cast<uint64_t*>(words),
          reinterpret_cast<uint64_t*>(words + kRingAuxSentOffset),
          reinterpret_cast<uint64_t*>(words + kRingReaderOffset),
          reinterpret_cast<uint32_t*>(words + kRingReaderOffset + sizeof(uint64_t)),
          base_ + kRingControlBytes + static_cast<size_t>(index) * kRingCapacity};
}

void RingMapping::StartAsleep() {
  for (int index = 0; index < 2; ++index) {
    __atomic_store_n(direction(index).reader_sleeping, 1u, __ATOMIC_SEQ_CST);
  }
}

RingWriter::Room RingWriter::Reserve(size_t bytes) {
  const uint64_t read = __atomic_load_n(d_.read_seq, __ATOMIC_ACQUIRE);
  if (read < last_read_ || read > published_) return Room::kViolation;
  last_read_ = read;
  uint64_t used = written_ - read;
  const size_t offset = written_ % kRingCapacity;
  // Back to the start when the record does not fit before the end or, with the ring empty and
  // the offset past the mark, when it fits before the offset (so the pad never makes it wait).
  if (bytes > kRingCapacity - offset || (used == 0 && offset > kRingWrapMark && bytes <= offset)) {
    const size_t pad = kRingCapacity - offset;
    if (kRingCapacity - used < pad) return Room::kFull;
    const RingRecordHeader record = {kRingPad, static_cast<uint32_t>(pad - sizeof(record))};
    memcpy(d_.data + offset, &record, sizeof(record));
    written_ += pad;
    used += pad;
  }
  return kRingCapacity - used >= bytes ? Room::kReady : Room::kFull;
}

void RingWriter::Put(bool with_aux, const WireHeader& header, const iovec* body, int body_count,
                     size_t body_size) {
  uint8_t* at = d_.data + written_ % kRingCapacity;
  const RingRecordHeader record = {with_aux ? kRingMessageWithAux : kRingMessage,
                                   static_cast<uint32_t>(sizeof(WireHeader) + body_size)};
  memcpy(at, &record, sizeof(record));
  memcpy(at + sizeof(record), &header, sizeof(header));
  uint8_t* out = at + sizeof(record) + sizeof(header);
  size_t left = body_size;
  for (int i = 0; i < body_count && left > 0; ++i) {
    const size_t take = body[i].iov_len < left ? body[i].iov_len : left;
    if (take > 0) memcpy(out, body[i].iov_base, take);
    out += take;
    left -= take;
  }
  written_ += RingRecordBytes(body_size);
  ++ordinal_;
}

bool RingWriter::Publish() {
  if (!pending()) return false;
  published_ = written_;
  __atomic_store_n(d_.write_seq, published_, __ATOMIC_SEQ_CST);
  return __atomic_load_n(d_.reader_sleeping, __ATOMIC_SEQ_CST) != 0;
}

void RingWriter::NoteAuxSent(uint64_t ordinal) {
  __atomic_store_n(d_.aux_sent, ordinal + 1, __ATOMIC_RELEASE);
}

bool RingReader::AuxSentHint(uint64_t ordinal) const {
  return __atomic_load_n(d_.aux_sent, __ATOMIC_RELAXED) > ordinal;
}

bool RingReader::Published() const {
  return __atomic_load_n(d_.write_seq, __ATOMIC_SEQ_CST) != read_;
}

void RingReader::SetSleeping(bool sleeping) {
  if (sleeping == sleeping_) return;
  sleeping_ = sleeping;
  __atomic_store_n(d_.reader_sleeping, sleeping ? 1u : 0u, __ATOMIC_SEQ_CST);
}

binder_status_t RingReader::Next(ReceivedMessage* message, bool aux_ready, bool* with_aux) {
  *with_aux = false;
  for (;;) {
    const uint64_t write = __atomic_load_n(d_.write_seq, __ATOMIC_SEQ_CST);
    if (write < last_write_ || write - read_ > kRingCapacity) return STATUS_BAD_VALUE;
    last_write_ = write;
    if (write == read_) return STATUS_WOULD_BLOCK;
    const uint64_t available = write - read_;
    const size_t offset = read_ % kRingCapacity;
    if (available < sizeof(RingRecordHeader)) return STATUS_BAD_VALUE;
    const uint8_t* at = d_.data + offset;
    RingRecordHeader record;
    memcpy(&record, at, sizeof(record));
    const uint64_t total = (sizeof(record) + uint64_t{record.size} + kRingRecordAlign - 1) &
                           ~uint64_t{kRingRecordAlign - 1};
    if (total > available || total > kRingCapacity - offset) return STATUS_BAD_VALUE;
    if (record.kind == kRingPad) {
      read_ += total;
      __atomic_store_n(d_.read_seq, read_, __ATOMIC_RELEASE);
      continue;
    }
    if ((record.kind != kRingMessage && record.kind != kRingMessageWithAux) ||
        record.size < sizeof(WireHeader) || record.size - sizeof(WireHeader) > kMaxMessageBody) {
      return STATUS_BAD_VALUE;
    }
    if (record.kind == kRingMessageWithAux && !aux_ready) {
      *with_aux = true;
      return STATUS_WOULD_BLOCK;
    }
    // Copy first: from here on only the copy is looked at, whatever the peer writes now.
    const size_t body_size = record.size - sizeof(WireHeader);
    memcpy(&message->header, at + sizeof(record), sizeof(WireHeader));
    if (!message->body.ResizeUninitialized(body_size)) return STATUS_DEAD_OBJECT;
    if (body_size > 0)
      memcpy(message->body.data(), at + sizeof(record) + sizeof(WireHeader), body_size);
    read_ += total;
    ++ordinal_;
    __atomic_store_n(d_.read_seq, read_, __ATOMIC_RELEASE);

    const WireHeader& header = message->header;
    const bool aux = record.kind == kRingMessageWithAux;
    if (header.magic != kWireMagic || header.body_size != body_size ||
        header.fd_count > kMaxFdsPerMessage || header.parcel_fd_count > header.fd_count ||
        header.data_size > header.body_size || (!aux && header.fd_count != 0)) {
      return STATUS_BAD_VALUE;
    }
    *with_aux = aux;
    return STATUS_OK;
  }
}

}  // namespace binder_host
