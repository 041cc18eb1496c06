// A peer that announces a ring connection and then writes its memory and socket by hand, in
// its own process while the service reads: a memfd the service cannot safely map, records
// rewritten under the reader, aux packets held back, doorbells by the thousand. Each ends (or
// for doorbells, costs) only that peer's session; another client is answered throughout.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "runtime_raw_peer.h"
#include "support/joining_thread.h"
#include "support/raw_send.h"
#include "transport/wire_format.h"

namespace runtime_test {
namespace {

using binder_host::kRingCapacity;
using binder_host::kRingControlBytes;
using binder_host::kRingMappingBytes;
using binder_host::kRingReaderOffset;
using binder_host::MessageType;
using binder_host::RingRecordHeader;

constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

bool SendWithFds(int fd, const WireHeader& header, const void* body, size_t body_size,
                 const std::vector<int>& fds) {
  return testing_support::SendPacketWith(testing_support::SendMsgAsPeer, fd, &header,
                                         sizeof(header), body, body_size, fds) >= 0;
}

int Memfd(size_t size, int seals) {
  int fd = memfd_create("hostile-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  if (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
  return fd;
}

// True when the far end hung up on `fd` within a few seconds.
bool HungUp(int fd) {
  pollfd pfd = {fd, POLLIN, 0};
  for (int i = 0; i < 5000; ++i) {
    if (poll(&pfd, 1, 1) > 0) {
      char buf[64];
      if (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) == 0) return true;
    }
  }
  return false;
}

int OpenFds(AIBinder* service) {
  AParcel* out = nullptr;
  int32_t count = -1;
  if (CallSimple(service, kCountOpenFds, &out) == STATUS_OK) AParcel_readInt32(out, &count);
  AParcel_delete(out);
  return count;
}

// How many of `pid`'s descriptors link to a name containing `name`.
int DescriptorsNamed(pid_t pid, const char* name) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(d)) {
    char target[256];
    const std::string path = dir + "/" + entry->d_name;
    const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (strstr(target, name) != nullptr) ++count;
  }
  closedir(d);
  return count;
}

// Our end of a ring call connection announced by hand: the socket and the memory.
struct HandRing {
  int socket = -1;
  uint8_t* memory = nullptr;
  uint64_t written = 0;
  ~HandRing() {
    if (memory != nullptr) munmap(memory, kRingMappingBytes);
    if (socket >= 0) close(socket);
  }
  uint64_t* word(int direction, size_t offset) const {
    return reinterpret_cast<uint64_t*>(memory + direction * binder_host::kRingDirectionStride +
                                       offset);
  }
  uint8_t* data(int direction) const {
    return memory + kRingControlBytes + direction * kRingCapacity;
  }
  void PutMessage(const WireHeader& header, const void* body, size_t size,
                  uint32_t kind = binder_host::kRingMessage) {
    uint8_t* at = data(0) + written % kRingCapacity;
    RingRecordHeader record = {kind, static_cast<uint32_t>(sizeof(header) + size)};
    memcpy(at, &record, sizeof(record));
    memcpy(at + sizeof(record), &header, sizeof(header));
    if (size > 0) memcpy(at + sizeof(record) + sizeof(header), body, size);
    written += (sizeof(record) + sizeof(header) + size + 7) & ~uint64_t{7};
  }
  void Publish(uint64_t seq) {
    __atomic_store_n(word(0, 0), seq, __ATOMIC_SEQ_CST);
    Doorbell();
  }
  bool Doorbell() const {
    const uint8_t byte = 0;
    return testing_support::SendAsPeer(socket, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
  }
};

// Announces a ring call connection on `peer`'s control connection, over `memfd` (closed here)
// with `offer` as the body; true when it was sent. `ring` gets our end.
bool AnnounceRing(RawPeer& peer, int memfd, binder_host::RingOffer offer, HandRing* ring) {
  int call[2];
  if (memfd < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, call) != 0) return false;
  void* base = mmap(nullptr, kRingMappingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (base != MAP_FAILED) {
    ring->memory = static_cast<uint8_t*>(base);
    // Both readers start asleep, as the maker leaves them.
    for (int d = 0; d < 2; ++d) {
      __atomic_store_n(reinterpret_cast<uint32_t*>(ring->word(d, kRingReaderOffset + 8)), 1u,
                       __ATOMIC_SEQ_CST);
    }
  }
  WireHeader add = Header(MessageType::kAddConnection, sizeof(offer));
  add.fd_count = 2;
  const bool sent = SendWithFds(peer.raw, add, &offer, sizeof(offer), {call[1], memfd});
  close(call[1]);
  close(memfd);
  ring->socket = call[0];
  return sent;
}

const binder_host::RingOffer kOurLayout = {binder_host::kRingLayoutVersion,
                                           static_cast<uint32_t>(kRingCapacity)};

// A call by hand on the ring: the service's reply, read from the other direction.
bool CallOnRing(HandRing& ring, WireHeader* reply) {
  WireHeader call = Header(MessageType::kTransaction, 0);
  call.node = 1;
  call.code = kCountOpenFds;
  ring.PutMessage(call, nullptr, 0);
  ring.Publish(ring.written);
  pollfd pfd = {ring.socket, POLLIN, 0};
  if (poll(&pfd, 1, 10000) != 1) return false;  // the service rings: we are "asleep"
  if (__atomic_load_n(ring.word(1, 0), __ATOMIC_SEQ_CST) < sizeof(RingRecordHeader) + 48) {
    return false;
  }
  memcpy(reply, ring.data(1) + sizeof(RingRecordHeader), sizeof(*reply));
  return reply->type == static_cast<uint16_t>(MessageType::kReply);
}

TEST(RuntimeRingHostile, AHandWrittenRingIsServedAndItsMemfdNotKept) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  testing_support::RawSpeaker hand;  // the ring's writer: a process of its own
  ASSERT_TRUE(hand.ok());
  testing_support::SpeakAs as(hand);
  RawPeer peer;
  ASSERT_TRUE(ConnectRawPeer(child.binder(), {0x5151, 1}, &peer));
  HandRing ring;
  ASSERT_TRUE(AnnounceRing(peer, Memfd(kRingMappingBytes, kSealed), kOurLayout, &ring));
  ASSERT_NE(ring.memory, nullptr);
  WireHeader reply{};
  ASSERT_TRUE(CallOnRing(ring, &reply));
  // Served from the mapping alone: no descriptor of the child is our memfd. (Named, not
  // counted: the child's other descriptors come and go with its own connections.)
  const pid_t pid = child.process().pid();
  EXPECT_TRUE(WaitFor([&] { return DescriptorsNamed(pid, "memfd:hostile-ring") == 0; }))
      << DescriptorsNamed(pid, "memfd:hostile-ring");
}

TEST(RuntimeRingHostile, EachBrokenRingEndsOnlyItsOwnSession) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  testing_support::RawSpeaker hand;  // the rings' writer: a process of its own
  ASSERT_TRUE(hand.ok());
  testing_support::SpeakAs as(hand);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> calls{0};
  testing_support::JoiningThread bystander(
      [&] {
        while (!stop.load()) {
          int32_t n = 0;
          std::string s;
          if (CallEcho(child.binder(), 1, "bystander", &n, &s) != STATUS_OK || n != 2) {
            failures.fetch_add(1);
          }
          calls.fetch_add(1);
        }
      },
      [&] { stop = true; });
  ASSERT_TRUE(WaitFor([&] { return calls.load() > 0; }));

  // Ends with the ring still announced but its memory scribbled on; `ring` is ours.
  auto scribble_while_read = [](HandRing& ring) {
    std::vector<uint8_t> body(1u << 20, 0x5a);
    WireHeader call = Header(MessageType::kTransaction, static_cast<uint32_t>(body.size()));
    call.data_size = call.body_size;
    call.node = 1;
    call.code = kCountOpenFds;
    ring.PutMessage(call, body.data(), body.size());
    std::atomic<bool> done{false};
    std::thread scribbler([&] {
      uint32_t x = 1;
      while (!done.load()) {
        x = x * 1103515245u + 12345u;
        // The record's size, the copied header's fields, the body: anything, any moment.
        uint8_t* at = ring.data(0) + (x >> 8) % 256;
        *at = static_cast<uint8_t>(x >> 24);
        ring.data(0)[4 + (x % 4)] = static_cast<uint8_t>(x >> 16);
      }
    });
    for (int i = 0; i < 50; ++i) {
      ring.Publish(ring.written);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
    scribbler.join();
    ring.Publish(0);  // and backwards, whatever the reader made of the rest
  };
  struct Attack {
    const char* name;
    std::function<int()> memfd;
    binder_host::RingOffer offer;
    std::function<void(HandRing&)> then;
  } attacks[] = {
      {"memfd not sealed", [] { return Memfd(kRingMappingBytes, 0); }, kOurLayout, nullptr},
      {"memfd that may still shrink", [] { return Memfd(kRingMappingBytes, F_SEAL_GROW); },
       kOurLayout, nullptr},
      {"memfd of the wrong size", [] { return Memfd(kRingMappingBytes / 2, kSealed); }, kOurLayout,
       nullptr},
      {"memfd sealed against writing",
       [] { return Memfd(kRingMappingBytes, kSealed | F_SEAL_WRITE); }, kOurLayout, nullptr},
      {"another layout",
       [] { return Memfd(kRingMappingBytes, kSealed); },
       {binder_host::kRingLayoutVersion + 1, static_cast<uint32_t>(kRingCapacity)},
       nullptr},
      {"a record rewritten while it is read", [] { return Memfd(kRingMappingBytes, kSealed); },
       kOurLayout, scribble_while_read},
      {"write_seq past the capacity", [] { return Memfd(kRingMappingBytes, kSealed); }, kOurLayout,
       [](HandRing& ring) { ring.Publish(kRingCapacity + 64); }},
      {"aux packets beyond what an honest writer leaves",
       [] { return Memfd(kRingMappingBytes, kSealed); }, kOurLayout,
       [](HandRing& ring) {
         int pipe_fds[2];
         ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
         for (uint64_t i = 0; i < 4; ++i) {
           binder_host::RingAuxHeader aux = {binder_host::kRingAuxMagic,
                                             binder_host::kRingAuxDescriptors, i, 1, 0};
           testing_support::SendPacketWith(testing_support::SendMsgAsPeer, ring.socket, &aux,
                                           sizeof(aux), nullptr, 0, {pipe_fds[1]});
         }
         close(pipe_fds[0]);
         close(pipe_fds[1]);
       }},
      {"a record published whose aux packet never comes",
       [] { return Memfd(kRingMappingBytes, kSealed); }, kOurLayout,
       [](HandRing& ring) {
         WireHeader call = Header(MessageType::kTransaction, 0);
         call.node = 1;
         call.code = kCountOpenFds;
         call.fd_count = 1;
         ring.PutMessage(call, nullptr, 0, binder_host::kRingMessageWithAux);
         ring.Publish(ring.written);
       }},
      {"doorbells by the thousand, then a bad record",
       [] { return Memfd(kRingMappingBytes, kSealed); }, kOurLayout,
       [](HandRing& ring) {
         // Doorbells alone are no fault: the session stays.
         for (int i = 0; i < 20000; ++i) {
           if (!ring.Doorbell()) std::this_thread::yield();
         }
         WireHeader reply{};
         ASSERT_TRUE(CallOnRing(ring, &reply));
         uint8_t* at = ring.data(0) + ring.written % kRingCapacity;
         RingRecordHeader bad = {9, 48};
         memcpy(at, &bad, sizeof(bad));
         ring.written += 56;
         ring.Publish(ring.written);
       }},
  };
  // This thread's calls and the bystander's meet now and then, and the first time they do our
  // runtime opens its second call connection to the child: open it before the baseline.
  for (int i = 0; i < 200; ++i) ASSERT_GE(OpenFds(child.binder()), 0);
  const int baseline = OpenFds(child.binder());
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    RawPeer peer;
    ASSERT_TRUE(
        ConnectRawPeer(child.binder(), {0x5252, static_cast<uint64_t>(calls.load())}, &peer));
    HandRing ring;
    ASSERT_TRUE(AnnounceRing(peer, attack.memfd(), attack.offer, &ring));
    if (attack.then) {
      ASSERT_NE(ring.memory, nullptr);
      attack.then(ring);
      if (HasFatalFailure()) break;
    }
    EXPECT_TRUE(HungUp(peer.raw));
  }
  // Everything those sessions brought is closed again.
  EXPECT_TRUE(WaitFor([&] { return OpenFds(child.binder()) == baseline; }))
      << OpenFds(child.binder()) << " vs " << baseline;
  stop = true;
  bystander.Join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace runtime_test
