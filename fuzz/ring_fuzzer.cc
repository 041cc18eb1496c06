// The reading end of a real shared-memory ring against a writer that does what the input says
// between reads, on the very mapping and socket the reader uses: honest records and pads,
// sequence words moved anywhere, record headers and bodies rewritten, bytes scribbled over any
// part of the mapping (the control words included), aux packets with descriptors or without,
// doorbells and stray packets, and the reader's own sequence in the other direction lied
// about while the reader writes there. The reader (a pool's ReceiveAvailable, then a blocking
// Receive once the writer hung up) must only ever hand out messages that hold together, never
// read outside the mapping, and leave no descriptor of the writer's behind.
//
// The input is a program: an opcode byte, then that operation's bytes (zero once the input
// runs out).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fd_count.h"
#include "fuzz_target.h"
#include "transport/channel.h"
#include "transport/shared_ring.h"
#include "transport/transport.h"
#include "transport/wire_format.h"

namespace offlinealgo_fuzz {
namespace {

using binder_host::Channel;
using binder_host::kRingCapacity;
using binder_host::kRingControlBytes;
using binder_host::kRingMappingBytes;
using binder_host::ReceivedMessage;
using binder_host::RingAuxHeader;
using binder_host::RingMapping;
using binder_host::RingRecordHeader;
using binder_host::UniqueFd;
using binder_host::WireHeader;

enum Op : uint8_t {
  kPutMessage,   // u16 body size, u8 flags (1: with aux, 2: header lies about the size), u8 fds
  kPublish,      // write_seq = what was put
  kSetSequence,  // i32: write_seq = what was put + this
  kScribble,     // u32 offset into the mapping, u8 length, the bytes
  kPad,          // a pad record to the end of the area
  kAux,          // u8 ordinal back from the next one, u8 kind, u8 claimed, u8 attached (0..2)
  kPacket,       // u8 length (0: a doorbell), the bytes
  kRead,         // the pool reader takes what there is (up to four messages)
  kAuxSent,      // u64 into aux_sent
  kVictimSends,  // u8 body size: the reader's side writes one (its reader is us)
  kReaderLies,   // u64 into the read_seq of the direction the victim writes
  kOpCount,
};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint64_t Word(int bytes) {
    uint64_t w = 0;
    for (int i = 0; i < bytes; ++i) w |= uint64_t{Byte()} << (8 * i);
    return w;
  }
  void Bytes(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = Byte();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

int DevNull() {
  static const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd;
}

// The writer: the maker's side of the ring, by hand.
struct Writer {
  UniqueFd socket;
  std::unique_ptr<RingMapping> memory;
  uint64_t written = 0;  // our own position in direction 0
  uint64_t ordinal = 0;  // message records put so far

  uint8_t* area() const { return memory->direction(0).data; }
  void Put(const void* bytes, size_t n) {
    // Wherever the position says, clipped to the mapping (a lying writer may run off its area
    // into the next; never off the memory it owns).
    const size_t offset = kRingControlBytes + written % kRingCapacity;
    const size_t room = kRingMappingBytes - offset;
    memcpy(memory->base() + offset, bytes, n < room ? n : room);
  }
  void Publish(uint64_t seq) {
    __atomic_store_n(memory->direction(0).write_seq, seq, __ATOMIC_SEQ_CST);
    const uint8_t byte = 0;
    (void)!send(socket.get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  void SendAux(uint64_t aux_ordinal, uint32_t kind, uint32_t claimed, int attached) {
    RingAuxHeader aux = {binder_host::kRingAuxMagic, kind, aux_ordinal, claimed, 0};
    iovec iov = {&aux, sizeof(aux)};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    int fds[2] = {-1, -1};
    if (attached > 0) {
      for (int i = 0; i < attached; ++i) fds[i] = fcntl(DevNull(), F_DUPFD_CLOEXEC, 0);
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * attached);
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * attached);
      memcpy(CMSG_DATA(c), fds, sizeof(int) * attached);
    }
    (void)!sendmsg(socket.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    // The packet in flight holds its own references.
    for (int i = 0; i < attached; ++i) close(fds[i]);
  }
};

// What every delivered message must be, whatever the writer did: whole, and as its header says.
void CheckDelivered(const ReceivedMessage& message) {
  const WireHeader& h = message.header;
  if (h.magic != binder_host::kWireMagic || h.body_size != message.body.size() ||
      h.body_size > binder_host::kMaxMessageBody || h.data_size > h.body_size ||
      h.fd_count != message.fds.size() || h.parcel_fd_count > h.fd_count) {
    abort();
  }
  for (const UniqueFd& fd : message.fds) {
    if (!fd.ok()) abort();
  }
}

// Runs the program; false once the reader has ended the connection.
bool Run(Input& in, Writer& writer, Channel& victim) {
  bool alive = true;
  while (alive && !in.done()) {
    switch (in.Byte() % kOpCount) {
      case kPutMessage: {
        const size_t body_size = in.Word(2) % 8192;
        const uint8_t flags = in.Byte();
        const uint32_t fds = in.Byte() % 4;
        std::vector<uint8_t> record(sizeof(RingRecordHeader) + sizeof(WireHeader) + body_size);
        const bool aux = (flags & 1) != 0;
        RingRecordHeader r = {aux ? binder_host::kRingMessageWithAux : binder_host::kRingMessage,
                              static_cast<uint32_t>(sizeof(WireHeader) + body_size)};
        WireHeader h{};
        h.magic = binder_host::kWireMagic;
        h.type = 2;
        h.body_size = static_cast<uint32_t>((flags & 2) != 0 ? body_size + 8 : body_size);
        h.data_size = h.body_size / 2;
        h.fd_count = aux ? fds : 0;
        h.parcel_fd_count = h.fd_count;
        memcpy(record.data(), &r, sizeof(r));
        memcpy(record.data() + sizeof(r), &h, sizeof(h));
        in.Bytes(record.data() + sizeof(r) + sizeof(h), body_size < 64 ? body_size : 64);
        writer.Put(record.data(), record.size());
        writer.written += binder_host::RingRecordBytes(body_size);
        ++writer.ordinal;
        break;
      }
      case kPublish:
        writer.Publish(writer.written);
        break;
      case kSetSequence:
        writer.Publish(writer.written + static_cast<int64_t>(static_cast<int32_t>(in.Word(4))));
        break;
      case kScribble: {
        const size_t offset = in.Word(4) % kRingMappingBytes;
        uint8_t bytes[255];
        const size_t n = in.Byte();
        in.Bytes(bytes, n);
        const size_t room = kRingMappingBytes - offset;
        memcpy(writer.memory->base() + offset, bytes, n < room ? n : room);
        break;
      }
      case kPad: {
        const size_t offset = writer.written % kRingCapacity;
        const RingRecordHeader pad = {binder_host::kRingPad,
                                      static_cast<uint32_t>(kRingCapacity - offset - 8)};
        writer.Put(&pad, sizeof(pad));
        writer.written += kRingCapacity - offset;
        break;
      }
      case kAux: {
        const uint64_t back = in.Byte() % 4;
        const uint32_t kind = in.Byte() % 4;
        const uint32_t claimed = in.Byte() % 4;
        const int attached = in.Byte() % 3;
        writer.SendAux(writer.ordinal >= back ? writer.ordinal - back : 0, kind, claimed, attached);
        break;
      }
      case kPacket: {
        uint8_t bytes[40];
        const size_t n = in.Byte() % sizeof(bytes);
        in.Bytes(bytes, n);
        if (n == 0) bytes[0] = 0;
        (void)!send(writer.socket.get(), bytes, n == 0 ? 1 : n, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      }
      case kRead:
        for (int i = 0; i < 4 && alive; ++i) {
          ReceivedMessage message;
          const binder_status_t status = victim.ReceiveAvailable(&message);
          if (status == STATUS_WOULD_BLOCK) break;
          if (status == STATUS_OK) {
            CheckDelivered(message);
          } else if (status != STATUS_NO_MEMORY) {
            alive = false;  // the connection is over, as the runtime would end it
          }
        }
        break;
      case kAuxSent:
        __atomic_store_n(writer.memory->direction(0).aux_sent, in.Word(8), __ATOMIC_SEQ_CST);
        break;
      case kVictimSends: {
        std::vector<uint8_t> body(in.Byte());
        WireHeader h{};
        h.type = 2;
        h.body_size = static_cast<uint32_t>(body.size());
        iovec iov = {body.data(), body.size()};
        const binder_status_t status = victim.TrySend(h, &iov, 1);
        if (status != STATUS_OK && status != STATUS_WOULD_BLOCK) alive = false;
        break;
      }
      case kReaderLies:
        __atomic_store_n(writer.memory->direction(1).read_seq, in.Word(8), __ATOMIC_SEQ_CST);
        break;
    }
  }
  return alive;
}

std::vector<uint8_t> Program(std::initializer_list<std::vector<uint8_t>> ops) {
  std::vector<uint8_t> out;
  for (const auto& op : ops) out.insert(out.end(), op.begin(), op.end());
  return out;
}

}  // namespace

std::vector<std::vector<uint8_t>> Seeds() {
  const std::vector<uint8_t> small = {kPutMessage, 16,  0,   0,   0,   'h', 'e', 'l', 'l', 'o',
                                      ' ',         'r', 'i', 'n', 'g', '!', '!', '!', '!', '!'};
  const std::vector<uint8_t> with_aux = {kPutMessage, 4, 0, 1, 2, 'f', 'd', 's', '!'};
  const std::vector<uint8_t> publish = {kPublish};
  const std::vector<uint8_t> read = {kRead};
  std::vector<std::vector<uint8_t>> seeds;
  // Honest traffic, read as it comes.
  seeds.push_back(Program({small, publish, read, small, small, publish, read}));
  // A record with descriptors and its aux packet, before and after the read.
  seeds.push_back(Program({with_aux, publish, {kAux, 0, 1, 2, 2}, read}));
  seeds.push_back(Program({with_aux, publish, read, {kAux, 0, 1, 2, 2}, read}));
  // An honest wrap: a pad to the end, then a record at the start.
  seeds.push_back(Program({small, publish, read, {kPad}, small, publish, read}));
  // A sequence a lap ahead after honest traffic; one that goes back.
  seeds.push_back(Program({small, publish, read, {kPad}, {kSetSequence, 8, 0, 0x40, 0}, read}));
  seeds.push_back(Program({small, publish, read, {kSetSequence, 0xf8, 0xff, 0xff, 0xff}, read}));
  // A record header rewritten after it was published; the body size lying.
  seeds.push_back(Program({small, publish, {kScribble, 4, 0, 0, 0, 4, 0xff, 0xff, 0, 0}, read}));
  seeds.push_back(Program({{kPutMessage, 8, 0, 2, 0}, publish, read}));
  // The control words scribbled; the reader's word lied about while the victim writes.
  seeds.push_back(Program(
      {{kAuxSent, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, with_aux, publish, read}));
  seeds.push_back(
      Program({{kVictimSends, 32}, {kReaderLies, 0, 0, 0, 0, 0, 1, 0, 0}, {kVictimSends, 32}}));
  // Stray packets and doorbells around a record.
  seeds.push_back(
      Program({{kPacket, 0}, {kPacket, 5, 'j', 'u', 'n', 'k', '!'}, small, publish, read}));
  return seeds;
}

}  // namespace offlinealgo_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace offlinealgo_fuzz;
  DevNull();
  const int fds_before = OpenFdCount();
  {
    Writer writer;
    UniqueFd theirs;
    UniqueFd memfd;
    if (binder_host::MakeRingPair(&writer.socket, &theirs, &memfd) != STATUS_OK) abort();
    writer.memory = RingMapping::Map(memfd.get());
    if (writer.memory == nullptr) abort();
    writer.memory->StartAsleep();
    std::unique_ptr<Channel> victim =
        binder_host::ChannelOnRing(std::move(theirs), memfd, /*creator=*/false);
    if (victim == nullptr) abort();
    memfd.reset();
    Input in(data, size);
    const bool alive = Run(in, writer, *victim);
    // The writer hangs up: a blocking reader gets what was published, then "peer gone".
    writer.socket.reset();
    for (int i = 0; alive && i < 64; ++i) {
      ReceivedMessage message;
      const binder_status_t status = victim->Receive(&message);
      if (status == STATUS_OK) {
        CheckDelivered(message);
      } else if (status != STATUS_NO_MEMORY) {
        break;
      }
    }
  }
  CheckFdCount(fds_before);
  return 0;
}
