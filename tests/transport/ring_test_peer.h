// A ring connection for tests of the transport: a channel on each end, or a channel on one
// end and a hand-driven maker on the other, which writes the shared memory and the socket
// exactly as it likes (a hostile peer). One thread drives a peer at a time.
#pragma once

#include <sys/uio.h>

#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "transport/channel.h"
#include "transport/shared_ring.h"
#include "transport/wire_format.h"

namespace ring_test {

using binder_host::Channel;
using binder_host::RingMapping;
using binder_host::UniqueFd;
using binder_host::WireHeader;

// Both ends as channels; `memfd` stays open so a test can look at the memory too.
struct RingPair {
  UniqueFd memfd;
  std::unique_ptr<Channel> maker;     // wrote direction 0
  std::unique_ptr<Channel> accepter;  // writes direction 1
  std::unique_ptr<RingMapping> view;  // the same memory, for looking at the sequences
};
RingPair MakePair();

// The accepting end as a channel, the maker driven by hand.
struct HostileMaker {
  std::unique_ptr<Channel> victim;
  UniqueFd socket;  // the maker's end
  std::unique_ptr<RingMapping> memory;
  uint64_t written = 0;  // our own write position in direction 0

  // Writes a record at `written` and moves past it (not published).
  void Put(uint32_t kind, uint32_t size, const void* bytes, size_t count);
  void PutMessage(const WireHeader& header, const std::string& body, bool with_aux = false);
  void Publish(uint64_t write_seq);  // stores it and rings the doorbell
  bool Doorbell();
  // An aux packet of `kind` naming `ordinal`, with `fds` and claiming `fd_count` of them.
  bool SendAux(uint64_t ordinal, const std::vector<int>& fds, uint32_t fd_count,
               uint32_t kind = binder_host::kRingAuxDescriptors);
  uint64_t* write_seq() const;
  uint64_t* aux_sent() const;
  uint64_t* read_seq(int direction) const;
};
HostileMaker MakeHostile();

WireHeader Header(uint16_t type, size_t body_size, size_t fd_count = 0);
// A body of `size` bytes that differs for every `seed`.
std::string Pattern(size_t size, uint32_t seed);
// Sends `body` as one iovec.
binder_status_t SendBody(Channel& channel, uint16_t type, const std::string& body,
                         const std::vector<int>& fds = {}, bool with_credentials = false);
std::string BodyOf(const binder_host::ReceivedMessage& message);

}  // namespace ring_test
