/*
 * Builds ring connections for transport tests and drives one end by hand. MakePair puts a channel
 * on both ends, while MakeHostile leaves the maker's socket and mapping open to direct writes. On
 * that side Put and PutMessage lay records down at the private cursor `written`, and the victim is
 * told of them only once Publish stores a sequence and rings the doorbell.
 */
#include "ring_test_peer.h"

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/raw_send.h"
#include "transport/transport.h"

namespace ring_test {

using binder_host::kRingCapacity;

RingPair MakePair() {
  RingPair pair;
  UniqueFd mine, theirs;
  if (binder_host::MakeRingPair(&mine, &theirs, &pair.memfd) != STATUS_OK) return pair;
  pair.maker = binder_host::ChannelOnRing(std::move(mine), pair.memfd, /*creator=*/true);
  pair.accepter = binder_host::ChannelOnRing(std::move(theirs), pair.memfd, /*creator=*/false);
  pair.view = RingMapping::Map(pair.memfd.get());
  return pair;
}

// When the pair cannot be made, `victim` stays null, so callers test it before touching `memory`.
HostileMaker MakeHostile() {
  HostileMaker peer;
  UniqueFd theirs, memfd;
  if (binder_host::MakeRingPair(&peer.socket, &theirs, &memfd) != STATUS_OK) return peer;
  peer.memory = RingMapping::Map(memfd.get());
  peer.memory->StartAsleep();
  peer.victim = binder_host::ChannelOnRing(std::move(theirs), memfd, /*creator=*/false);
  return peer;
}

// `size` is what the record claims and `count` what is copied, so the two may disagree and a pad
// needs no bytes. The copy does not wrap: a record placed too near the end of the area runs past
// it.
void HostileMaker::Put(uint32_t kind, uint32_t size, const void* bytes, size_t count) {
  uint8_t* at = memory->direction(0).data + written % kRingCapacity;
  binder_host::RingRecordHeader record = {kind, size};
  memcpy(at, &record, sizeof(record));
  if (count > 0) memcpy(at + sizeof(record), bytes, count);
  // Advances by the claimed size, rounded up to 8: a size of 10 with its 8-byte header makes 18
  // and moves the cursor by 24.
  written += (sizeof(record) + size + 7) & ~uint64_t{7};
}

void HostileMaker::PutMessage(const WireHeader& header, const std::string& body, bool with_aux) {
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
  bytes += body;
  Put(with_aux ? binder_host::kRingMessageWithAux : binder_host::kRingMessage,
      static_cast<uint32_t>(bytes.size()), bytes.data(), bytes.size());
}

uint64_t* HostileMaker::write_seq() const { return memory->direction(0).write_seq; }
uint64_t* HostileMaker::aux_sent() const { return memory->direction(0).aux_sent; }
uint64_t* HostileMaker::read_seq(int direction) const {
  return memory->direction(direction).read_seq;
}

// `seq` is not checked against `written`, so a test can publish any value. The store precedes the
// doorbell so that a woken reader finds it.
void HostileMaker::Publish(uint64_t seq) {
  __atomic_store_n(write_seq(), seq, __ATOMIC_SEQ_CST);
  Doorbell();
}

bool HostileMaker::Doorbell() {
  const uint8_t byte = 0;
  // A full queue gives false instead of blocking, which lets a test ring until nothing more fits.
  return send(socket.get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
}

// `fd_count` goes into the packet unchecked against `fds`, so a test can claim more descriptors
// than it attaches.
bool HostileMaker::SendAux(uint64_t ordinal, const std::vector<int>& fds, uint32_t fd_count,
                           uint32_t kind) {
  binder_host::RingAuxHeader aux = {binder_host::kRingAuxMagic, kind, ordinal, fd_count, 0};
  return testing_support::SendPacket(socket.get(), &aux, sizeof(aux), nullptr, 0, fds) ==
         static_cast<ssize_t>(sizeof(aux));
}

WireHeader Header(uint16_t type, size_t body_size, size_t fd_count) {
  WireHeader h{};
  h.magic = binder_host::kWireMagic;
  h.type = type;
  h.body_size = static_cast<uint32_t>(body_size);
  h.data_size = static_cast<uint32_t>(body_size);
  h.fd_count = static_cast<uint32_t>(fd_count);
  return h;
}

std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    // Unsigned overflow wraps, so a seed gives the same bytes on every run.
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

binder_status_t SendBody(Channel& channel, uint16_t type, const std::string& body,
                         const std::vector<int>& fds, bool with_credentials) {
  // The header's `fd_count` stays 0 here; the descriptors reach Send as separate arguments.
  WireHeader h = Header(type, body.size());
  iovec iov = {const_cast<char*>(body.data()), body.size()};
  return channel.Send(h, &iov, 1, fds.data(), fds.size(), with_credentials);
}

std::string BodyOf(const binder_host::ReceivedMessage& message) {
  return std::string(reinterpret_cast<const char*>(message.body.data()), message.body.size());
}

}  // namespace ring_test
