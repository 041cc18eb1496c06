// The shared-memory ring of a ring connection (layout in wire_format.h): the mapping, and the
// writer's and the reader's side of one direction. Knows nothing of sockets: whoever holds a
// side decides when to wait, ring a doorbell or pass descriptors (ring_channel.h).
//
// Hostile peer: the peer maps the same memory and may write any word at any moment. Each side
// keeps its own sequence privately and only stores it; what it reads of the peer's sequence is
// checked (monotonic, within the capacity) and so is every record (kind, size within what was
// published and within the area). A record is copied out before anything in it is looked at,
// and only the copy is checked. A failed check is the end of the connection.
//
// Threads: a RingWriter belongs to its channel's write lock, a RingReader to its read lock; the
// two of one mapping run on different threads and in different processes. The shared words
// are read and written with __atomic builtins only (see each for its order).
#pragma once

#include <android/binder_status.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <memory>

#include "transport/channel.h"
#include "transport/wire_format.h"

namespace binder_host {

inline constexpr size_t RingRecordBytes(size_t body_size) {
  return (sizeof(RingRecordHeader) + sizeof(WireHeader) + body_size + kRingRecordAlign - 1) &
         ~(kRingRecordAlign - 1);
}

// A writer that finds the ring empty with its offset past this goes back to the start, so
// that steady small traffic stays in the first pages: resident memory follows the largest
// message seen, not the capacity.
inline constexpr size_t kRingWrapMark = 64u << 10;

// One direction's words and data area inside the mapping.
struct RingDirection {
  uint64_t* write_seq;
  uint64_t* aux_sent;
  uint64_t* read_seq;
  uint32_t* reader_sleeping;
  uint8_t* data;
};

// A read-write shared mapping of a whole ring memfd; unmapped on destruction.
class RingMapping {
 public:
  // A new sealed memfd of the ring's size, for the side that makes the connection.
  [[nodiscard]] static binder_status_t MakeMemfd(UniqueFd* memfd);
  // Maps `memfd` after checking it is what a peer may hand us: exactly kRingMappingBytes,
  // sealed against shrinking and growing (so the mapping can never lose pages under us), and
  // mappable read-write shared. Null otherwise.
  static std::unique_ptr<RingMapping> Map(int memfd);

  ~RingMapping();
  RingMapping(const RingMapping&) = delete;
  RingMapping& operator=(const RingMapping&) = delete;

  // Direction 0 is written by the side that made the memfd.
  RingDirection direction(int index) const;
  // For the maker, before the memfd leaves: both readers count as asleep until they first
  // look, so that the first record rings even a reader that only waits on the socket.
  void StartAsleep();
  uint8_t* base() const { return base_; }  // tests that play a hostile peer

 private:
  explicit RingMapping(uint8_t* base) : base_(base) {}
  uint8_t* base_;
};

class RingWriter {
 public:
  explicit RingWriter(RingDirection direction) : d_(direction) {}

  enum class Room { kReady, kFull, kViolation };
  // Room for a record of `bytes` (RingRecordBytes) right now. May put a pad record first (to
  // the area's end, or back to the start when the ring is empty), unpublished: kFull with
  // pending() set means it must be published for the reader to free the room. kViolation:
  // the reader's sequence went backwards or past ours.
  Room Reserve(size_t bytes);
  // After Reserve gave kReady for RingRecordBytes(body_size): writes the record (the header
  // as given, then the body's iovecs), unpublished.
  void Put(bool with_aux, const WireHeader& header, const iovec* body, int body_count,
           size_t body_size);
  bool pending() const { return written_ != published_; }
  // Makes what was written visible; true when the reader may be asleep and needs a doorbell.
  bool Publish();
  // The ordinal the next message record gets (its aux packet names it).
  uint64_t next_ordinal() const { return ordinal_; }
  // After the aux packet of record `ordinal` left: tells a spinning reader it is on the socket.
  void NoteAuxSent(uint64_t ordinal);

 private:
  RingDirection d_;
  uint64_t written_ = 0;
  uint64_t published_ = 0;
  uint64_t last_read_ = 0;  // the reader's sequence as last seen
  uint64_t ordinal_ = 0;
};

class RingReader {
 public:
  explicit RingReader(RingDirection direction) : d_(direction) {}

  // The next message, copied out whole and checked: STATUS_OK (with_aux: its descriptors and
  // credentials come in an aux packet of ordinal last_ordinal()), STATUS_WOULD_BLOCK when
  // nothing is published, or (with_aux set) when the next record has an aux packet and
  // `aux_ready` is false: that record stays where it is. STATUS_BAD_VALUE for anything an
  // honest writer never writes, STATUS_DEAD_OBJECT when the body cannot be allocated (the
  // stream cannot go on). Pads are consumed on the way.
  binder_status_t Next(ReceivedMessage* message, bool aux_ready, bool* with_aux);
  uint64_t last_ordinal() const { return ordinal_ - 1; }
  // The ordinal of the next message record.
  uint64_t next_ordinal() const { return ordinal_; }
  // Whether the writer says the aux packet of record `ordinal` is on the socket: the peer's
  // word, a hint for when to stop spinning and nothing more.
  bool AuxSentHint(uint64_t ordinal) const;
  // Whether the writer published beyond what we consumed (unchecked: Next checks).
  bool Published() const;
  // Tells the writer whether to ring a doorbell after it publishes.
  void SetSleeping(bool sleeping);

 private:
  RingDirection d_;
  // What we last stored in reader_sleeping: a new ring starts with it set (RingMapping).
  bool sleeping_ = true;
  uint64_t read_ = 0;
  uint64_t last_write_ = 0;  // the writer's sequence as last seen
  uint64_t ordinal_ = 0;
};

}  // namespace binder_host
