// What travels on a socket between two processes.
//
// Every message starts with a WireHeader; its body follows in the same packet and, when it is
// larger than one packet can hold, in continuation packets that carry body bytes only. A
// sender holds the connection's write lock for the whole message, so its packets are never
// interleaved with another message's.
//
// Body of a transaction or reply: the parcel's data, then `object_count` WireObjects (each
// followed by its descriptor, padded to 4), then `parcel_fd_count` uint32 offsets: the
// positions in the data of the parcel's descriptors, which are all of the SCM_RIGHTS array.
// No object carries a descriptor: a receiver reaches a third process's object by connecting
// to that process's own endpoint (transport/process_endpoint.h), never on a socket a middle
// process handed it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace binder_host {

inline constexpr uint32_t kWireMagic = 0x31484257;  // "WBH1"

// Limits a peer may not exceed; a message beyond them is a protocol violation.
inline constexpr size_t kMaxMessageBody = 2u << 20;  // data, objects and fd table
inline constexpr size_t kMaxFdsPerMessage = 253;     // SCM_MAX_FD
inline constexpr size_t kMaxObjectsPerMessage = 4096;
inline constexpr size_t kMaxDescriptorBytes = 512;
// Bytes of body in one packet: well under the default socket send buffer (~208 KiB).
inline constexpr size_t kMaxPacketBody = 64u << 10;

enum class MessageType : uint16_t {
  kHello = 1,          // first message on every connection, both directions
  kTransaction = 2,    // a call: target node, code, flags, parcel
  kReply = 3,          // the answer to the innermost call on this connection
  kRelease = 4,        // references given back: body is ReleaseEntry[]
  kAddConnection = 5,  // a new connection on which the sender will call us (see below)
  kIntroduce = 6,      // on our control connection: count a reference for a third process
  kWithdraw = 7,       // on our control connection: a receiver we introduced is gone
};

// Header flags.
inline constexpr uint16_t kFlagSenderHasPool = 1u << 0;

struct WireHeader {
  uint32_t magic;
  uint16_t type;
  uint16_t flags;
  uint32_t body_size;  // whole body, all packets
  uint32_t data_size;  // parcel data bytes at the head of the body
  uint32_t object_count;
  uint32_t fd_count;         // descriptors attached to the first packet
  uint32_t parcel_fd_count;  // of which the parcel's own
  uint32_t code;             // transaction code
  uint32_t txn_flags;        // transaction flags
  int32_t status;            // reply: the transaction's status
  uint64_t node;             // transaction: the target object
};
static_assert(sizeof(WireHeader) == 48, "wire header layout");

// Session identity: a random token made when the process's binder state starts.
struct ProcessToken {
  uint64_t hi = 0;
  uint64_t lo = 0;
  bool operator==(const ProcessToken& o) const { return hi == o.hi && lo == o.lo; }
  bool operator!=(const ProcessToken& o) const { return !(*this == o); }
  bool operator<(const ProcessToken& o) const { return hi != o.hi ? hi < o.hi : lo < o.lo; }
};

struct HelloBody {
  uint32_t version;
  uint32_t flags;  // kFlagSenderHasPool
  ProcessToken token;
  int32_t pid;
  uint32_t reserved;
};
static_assert(sizeof(HelloBody) == 32, "hello layout");
inline constexpr uint32_t kProtocolVersion = 3;

enum class ObjectKind : uint32_t {
  kSenderNode = 1,    // an object of the sender; the receiver gets a proxy
  kReceiverNode = 2,  // an object of the receiver coming home
  kThirdNode = 3,     // an object of a third process, introduced to the receiver
};

// WireObject flags.
inline constexpr uint32_t kObjectVintf = 1u << 0;
// kThirdNode: the owner could not be told, so the receiver gets a dead binder.
inline constexpr uint32_t kObjectOwnerGone = 1u << 1;

struct WireObject {
  uint32_t kind;
  uint32_t offset;  // position of the binder's tag word in the data
  uint64_t node;
  // kThirdNode: the owner's token and kernel identity as the sender's own session with it
  // proved them; the receiver connects to that token's endpoint and checks the identity.
  ProcessToken owner;
  uint32_t descriptor_size;
  int32_t owner_pid;
  uint32_t flags;
  uint32_t owner_uid;
};
static_assert(sizeof(WireObject) == 48, "object layout");

// Body of kIntroduce, sent one-way by the middle of a hand-over to the object's owner before
// the object leaves for the receiver: count one reference of `node` for the receiver (its
// token and kernel identity as the middle's session with it proved them). The owner keeps it
// for a while for a receiver that has no session yet, and accepts that receiver's connection
// on its endpoint only against such an introduction.
//
// kWithdraw has the same body (`node` 0): the sender's session with that receiver ended, so the
// receiver will never come for what the sender introduced it to; the owner drops what it keeps
// for it from this sender.
//
// Both travel on the middle's control connection in the order they were made, and ahead of any
// release the middle sends after them.
struct IntroduceBody {
  ProcessToken receiver;
  int32_t receiver_pid;
  uint32_t receiver_uid;
  uint64_t node;
};
static_assert(sizeof(IntroduceBody) == 32, "introduce layout");

// One release in a kRelease body. `home_sent`: how many objects of the receiver's the sender had
// sent back to it (kReceiverNode) on this session when it let go, counted modulo 2^32. Those
// messages travel on other connections than the release, and each still names its object:
// the receiver applies the release once it has taken in as many (or the message deadline after
// the release came), so that a release never overtakes the object it gives back.
struct ReleaseEntry {
  uint64_t node;
  uint32_t count;
  uint32_t home_sent;
};
static_assert(sizeof(ReleaseEntry) == 16, "release layout");

// kAddConnection comes in two forms. One descriptor and no body: a plain socket connection,
// every message sent as packets as above. Two descriptors (the socket, then a sealed memfd)
// and a RingOffer body: a ring connection, where messages travel through the shared memory
// and the socket carries only doorbells, descriptors and the hang-up.
//
// The memfd is exactly kRingMappingBytes, sealed against shrinking and growing, made by the
// sender (the side that calls). Its first kRingControlBytes hold, per direction (the sender
// writes direction 0 and reads direction 1), at kRingDirectionStride apart:
//   +0                 uint64 write_seq        bytes ever published by the writer
//   +kRingAuxSentOffset uint64 aux_sent        1 + the ordinal of the last aux packet the
//                                              writer has sent (a hint for a spinning reader)
//   +kRingReaderOffset uint64 read_seq         bytes ever consumed by the reader
//   +kRingReaderOffset+8 uint32 reader_sleeping  non-zero: the reader may block on the socket
//                                                (1 when the maker sends the memfd)
// Then the data area of direction 0, then that of direction 1, kRingCapacity bytes each; a
// sequence s lies at offset s % kRingCapacity of its area. The area holds records, 8-aligned
// and never split at its end: a RingRecordHeader, then (for a message) the WireHeader and the
// body. A pad record fills the area to its end when the next record does not fit there.
//
// A message record of kind kRingMessageWithAux is followed, once published, by a packet on
// the socket: a RingAuxHeader naming the record's ordinal (message records counted from 0 in
// that direction) with the message's descriptors and the sender's credentials. That packet is
// the record's doorbell too; a reader waits for it at most the message deadline. Any other
// packet on the socket is a one-byte doorbell, sent only while the reader says it may be
// sleeping.
inline constexpr uint32_t kRingLayoutVersion = 2;
inline constexpr size_t kRingControlBytes = 4096;
inline constexpr size_t kRingDirectionStride = 256;
inline constexpr size_t kRingAuxSentOffset = 8;   // the writer's line, beside write_seq
inline constexpr size_t kRingReaderOffset = 128;  // its own cache lines, away from write_seq
inline constexpr size_t kRingRecordAlign = 8;

struct RingRecordHeader {
  uint32_t kind;
  uint32_t size;  // bytes after this header: WireHeader + body for a message
};
static_assert(sizeof(RingRecordHeader) == 8, "ring record layout");

inline constexpr uint32_t kRingMessage = 1;
inline constexpr uint32_t kRingMessageWithAux = 2;
inline constexpr uint32_t kRingPad = 3;

// Twice the largest record: every legal message fits whole, and a writer that finds the ring
// empty never waits, wherever its offset is (a record that does not fit before the end fits
// before the offset, after the pad).
inline constexpr size_t kRingCapacity =
    (2 * (sizeof(RingRecordHeader) + sizeof(WireHeader) + kMaxMessageBody) + 4095) & ~size_t{4095};
inline constexpr size_t kRingMappingBytes = kRingControlBytes + 2 * kRingCapacity;

struct RingOffer {
  uint32_t layout_version;  // kRingLayoutVersion
  uint32_t capacity;        // kRingCapacity
};
static_assert(sizeof(RingOffer) == 8, "ring offer layout");

inline constexpr uint32_t kRingAuxMagic = 0x58554152;  // "RAUX"
inline constexpr uint32_t kRingAuxDescriptors = 1;
// The writer could not pass the record's descriptors (its user's limit on descriptors in
// flight): the reader drops the record. Carries no descriptors; fd_count is 0.
inline constexpr uint32_t kRingAuxWithdrawn = 2;

struct RingAuxHeader {
  uint32_t magic;  // kRingAuxMagic
  uint32_t kind;   // kRingAuxDescriptors
  uint64_t ordinal;
  uint32_t fd_count;  // descriptors attached (SCM_RIGHTS), as the record's header says
  uint32_t reserved;
};
static_assert(sizeof(RingAuxHeader) == 24, "ring aux layout");

inline constexpr size_t WirePad(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace binder_host
