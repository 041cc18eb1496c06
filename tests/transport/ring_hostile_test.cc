// A peer that writes the shared memory and the socket as it likes: whatever an honest writer
// never writes ends the connection with STATUS_BAD_VALUE, closes what it brought, and never
// reads outside the mapping; a memfd that could fault us or that we cannot use is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "ring_test_peer.h"
#include "support/raw_send.h"
#include "transport/transport.h"
#include "transport/wire_format.h"

namespace ring_test {
namespace {

using binder_host::kMaxMessageBody;
using binder_host::kRingCapacity;
using binder_host::kRingMappingBytes;
using binder_host::kRingMessage;
using binder_host::kRingMessageWithAux;
using binder_host::kRingPad;
using binder_host::ReceivedMessage;

constexpr uint16_t kType = 2;

// A pipe whose write end we hand over; the read end sees EOF once every copy is closed.
struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    close(read_end);
    if (write_end >= 0) close(write_end);
  }
  // Call this before AllClosed: our own copy of the write end would hold the pipe open just as a
  // leaked one does. Setting -1 keeps the destructor from closing the same number twice.
  void CloseWriteEnd() {
    close(write_end);
    write_end = -1;
  }
  // Every copy of the write end was closed.
  bool AllClosed() const {
    // Nothing is written to the pipe and its read end is blocking, so read waits while a copy of
    // the write end is open and returns 0 when the last one is gone. A leaked copy shows as a hang
    // here.
    char byte;
    return read(read_end, &byte, 1) == 0;
  }
};

TEST(RingHostile, WhatAnHonestWriterNeverWritesEndsTheConnection) {
  struct Case {
    const char* name;
    std::function<void(HostileMaker&, Pipe&)> act;
  } cases[] = {
      {"write_seq goes backwards",
       [](HostileMaker& p, Pipe&) {
         p.PutMessage(Header(kType, 4), "good");
         p.Publish(p.written);
         ReceivedMessage first;
         ASSERT_EQ(p.victim->Receive(&first), STATUS_OK);
         p.Publish(0);
       }},
      {"write_seq beyond the capacity",
       [](HostileMaker& p, Pipe&) { p.Publish(kRingCapacity + 8); }},
      {"write_seq moved ahead by more than the capacity after honest traffic",
       [](HostileMaker& p, Pipe&) {
         for (const char* body : {"one", "two", "six"}) {
           p.PutMessage(Header(kType, 3), body);
           p.Publish(p.written);
           ReceivedMessage read;
           ASSERT_EQ(p.victim->Receive(&read), STATUS_OK);
         }
         // A pad to the end, as an honest writer puts one, and a sequence a lap and more
         // ahead of the reader: what lies at the start is the old records.
         const uint64_t read = p.written;
         p.Put(kRingPad, static_cast<uint32_t>(kRingCapacity - read % kRingCapacity - 8), nullptr,
               0);
         p.Publish(read + kRingCapacity + 8);
       }},
      {"write_seq part of a record header", [](HostileMaker& p, Pipe&) { p.Publish(4); }},
      {"record beyond what was published",
       [](HostileMaker& p, Pipe&) {
         p.PutMessage(Header(kType, 1000), std::string(1000, 'x'));
         p.Publish(64);
       }},
      {"record beyond the end of the area",
       [](HostileMaker& p, Pipe&) {
         p.Put(kRingPad, static_cast<uint32_t>(kRingCapacity - 64 - 8), nullptr, 0);
         p.PutMessage(Header(kType, 200), std::string(200, 'x'));
         p.Publish(kRingCapacity);  // within the capacity, but the record runs off the end
       }},
      {"record within what was published, running off the end of the area",
       [](HostileMaker& p, Pipe&) {
         // The reader is taken close to the end by a pad it consumes.
         p.Put(kRingPad, static_cast<uint32_t>(kRingCapacity - 64 - 8), nullptr, 0);
         p.Publish(p.written);
         ReceivedMessage none;
         ASSERT_EQ(p.victim->ReceiveAvailable(&none), STATUS_WOULD_BLOCK);
         // Header and WireHeader fit before the end, the body lies beyond it (in the other
         // direction's area, where a reader reading it would find a well-formed message).
         p.PutMessage(Header(kType, 200), std::string(200, 'x'));
         p.Publish(p.written);  // 256 bytes published: far within the capacity
       }},
      {"unknown record kind",
       [](HostileMaker& p, Pipe&) {
         p.Put(7, 56, "0123456789", 10);
         p.Publish(p.written);
       }},
      {"message smaller than its header",
       [](HostileMaker& p, Pipe&) {
         p.Put(kRingMessage, 10, "0123456789", 10);
         p.Publish(p.written);
       }},
      {"body beyond the message limit",
       [](HostileMaker& p, Pipe&) {
         std::string body(kMaxMessageBody + 8, 'x');
         p.PutMessage(Header(kType, body.size()), body);
         p.Publish(p.written);
       }},
      {"bad magic in the copied header",
       [](HostileMaker& p, Pipe&) {
         WireHeader h = Header(kType, 4);
         h.magic = 0;
         p.PutMessage(h, "abcd");
         p.Publish(p.written);
       }},
      {"header's body size disagrees with the record",
       [](HostileMaker& p, Pipe&) {
         p.PutMessage(Header(kType, 8), "abcd");
         p.Publish(p.written);
       }},
      {"descriptors claimed without an aux packet",
       [](HostileMaker& p, Pipe&) {
         p.PutMessage(Header(kType, 4, 1), "abcd");
         p.Publish(p.written);
       }},
      {"aux packet for another record",
       [](HostileMaker& p, Pipe& pipe) {
         p.PutMessage(Header(kType, 4, 1), "abcd", /*with_aux=*/true);
         p.Publish(p.written);
         ASSERT_TRUE(p.SendAux(5, {pipe.write_end}, 1));
       }},
      {"aux packet for another record, sent before it",
       [](HostileMaker& p, Pipe& pipe) {
         ASSERT_TRUE(p.SendAux(1, {pipe.write_end}, 1));
         p.PutMessage(Header(kType, 4, 1), "abcd", /*with_aux=*/true);
         p.Publish(p.written);
       }},
      {"aux packet with fewer descriptors than the header",
       [](HostileMaker& p, Pipe& pipe) {
         p.PutMessage(Header(kType, 4, 2), "abcd", /*with_aux=*/true);
         p.Publish(p.written);
         ASSERT_TRUE(p.SendAux(0, {pipe.write_end}, 1));
       }},
      {"withdrawal carrying a descriptor",
       [](HostileMaker& p, Pipe& pipe) {
         p.PutMessage(Header(kType, 4, 1), "abcd", /*with_aux=*/true);
         p.Publish(p.written);
         ASSERT_TRUE(p.SendAux(0, {pipe.write_end}, 1, binder_host::kRingAuxWithdrawn));
       }},
      {"withdrawal of another record",
       [](HostileMaker& p, Pipe&) {
         p.PutMessage(Header(kType, 4, 1), "abcd", /*with_aux=*/true);
         p.Publish(p.written);
         ASSERT_TRUE(p.SendAux(3, {}, 0, binder_host::kRingAuxWithdrawn));
       }},
      {"aux packet claiming more descriptors than it carries",
       [](HostileMaker& p, Pipe& pipe) { ASSERT_TRUE(p.SendAux(0, {pipe.write_end}, 2)); }},
      {"more aux packets than an honest writer leaves",
       [](HostileMaker& p, Pipe& pipe) {
         for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(p.SendAux(i, {pipe.write_end}, 1));
       }},
      {"a second aux packet ahead of any record",
       [](HostileMaker& p, Pipe& pipe) {
         for (uint64_t i = 0; i < 2; ++i) ASSERT_TRUE(p.SendAux(i, {pipe.write_end}, 1));
       }},
      {"a packet that is neither doorbell nor aux",
       [](HostileMaker& p, Pipe&) { ASSERT_EQ(send(p.socket.get(), "hello", 5, 0), 5); }},
      {"a doorbell carrying a descriptor",
       [](HostileMaker& p, Pipe& pipe) {
         char byte = 0;
         ASSERT_EQ(
             testing_support::SendPacket(p.socket.get(), &byte, 1, nullptr, 0, {pipe.write_end}),
             1);
       }},
  };
  for (bool pool_reader : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pool_reader ? " (pool reader)" : ""));
      HostileMaker peer = MakeHostile();
      ASSERT_NE(peer.victim, nullptr);
      Pipe pipe;
      c.act(peer, pipe);
      if (testing::Test::HasFatalFailure()) return;
      pipe.CloseWriteEnd();
      ReceivedMessage message;
      binder_status_t status =
          pool_reader ? peer.victim->ReceiveAvailable(&message) : peer.victim->Receive(&message);
      // A pool reader may need one more turn to reach what the peer wrote.
      if (pool_reader && status == STATUS_WOULD_BLOCK) {
        status = peer.victim->ReceiveAvailable(&message);
      }
      EXPECT_EQ(status, STATUS_BAD_VALUE);
      EXPECT_TRUE(message.fds.empty());
      // What the connection failed with goes with it: no copy of a descriptor stays with us.
      peer.victim.reset();
      EXPECT_TRUE(pipe.AllClosed());
    }
  }
}

// The same unfinished record is put to both kinds of reader. The blocking one waits until the
// deadline and gives the connection up; the pool one returns, leaves the record in place and can
// still finish it when the packet comes.
TEST(RingHostile, ARecordWaitsForItsAuxPacketUntilTheDeadline) {
  for (bool pool_reader : {false, true}) {
    SCOPED_TRACE(pool_reader ? "pool reader" : "blocking reader");
    HostileMaker peer = MakeHostile();
    ASSERT_NE(peer.victim, nullptr);
    // The aux_sent hint claims every packet went: only a reason to look, never a packet.
    __atomic_store_n(peer.aux_sent(), ~uint64_t{0}, __ATOMIC_SEQ_CST);
    peer.PutMessage(Header(kType, 4, 1), "late", /*with_aux=*/true);
    peer.Publish(peer.written);
    ReceivedMessage message;
    if (!pool_reader) {
      // Never sent: the connection ends, as a socket message not finished in time.
      EXPECT_EQ(peer.victim->Receive(&message), STATUS_TIMED_OUT);
      continue;
    }
    // Never waits, and shows the wait to the pool's deadline sweep.
    EXPECT_EQ(peer.victim->ReceiveAvailable(&message), STATUS_WOULD_BLOCK);
    EXPECT_NE(peer.victim->incomplete_since_ms(), 0);
    EXPECT_EQ(peer.victim->ReceiveAvailable(&message), STATUS_WOULD_BLOCK);
    // Not readable until the packet comes: a record alone is not a message.
    EXPECT_EQ(peer.victim->WaitReadable(0), STATUS_TIMED_OUT);
    // The record stayed where it was: the packet, when it comes, completes it.
    Pipe pipe;
    ASSERT_TRUE(peer.SendAux(0, {pipe.write_end}, 1));
    pipe.CloseWriteEnd();
    EXPECT_EQ(peer.victim->WaitReadable(0), STATUS_OK);
    ASSERT_EQ(peer.victim->ReceiveAvailable(&message), STATUS_OK);
    EXPECT_EQ(BodyOf(message), "late");
    ASSERT_EQ(message.fds.size(), 1u);
    // Delivery must clear the mark, or a sweep by deadline would count a finished message as late.
    EXPECT_EQ(peer.victim->incomplete_since_ms(), 0);
  }
}

// Both records are published together and the withdrawal names ordinal 0, the first of them. One
// receive call must skip that record and return the second, without waiting for the 2 descriptors
// the first one's header claims.
TEST(RingHostile, AWithdrawnRecordIsDroppedAndTheStreamGoesOn) {
  for (bool pool_reader : {false, true}) {
    SCOPED_TRACE(pool_reader ? "pool reader" : "blocking reader");
    HostileMaker peer = MakeHostile();
    ASSERT_NE(peer.victim, nullptr);
    peer.PutMessage(Header(kType, 4, 2), "gone", /*with_aux=*/true);
    peer.PutMessage(Header(kType, 4), "next");
    peer.Publish(peer.written);
    ASSERT_TRUE(peer.SendAux(0, {}, 0, binder_host::kRingAuxWithdrawn));
    ReceivedMessage message;
    ASSERT_EQ(
        pool_reader ? peer.victim->ReceiveAvailable(&message) : peer.victim->Receive(&message),
        STATUS_OK);
    EXPECT_EQ(BodyOf(message), "next");
    EXPECT_TRUE(message.fds.empty());
  }
}

// The victim writes direction 1, so read_seq(1) is ours to falsify. 1 << 40 is far past what it
// wrote. 8 lies within the first record, so the next send may still succeed; storing 0 after it
// moves the position backwards, and then the send that follows must fail.
TEST(RingHostile, AReaderThatLiesAboutWhatItReadEndsTheWriter) {
  for (uint64_t lie : {uint64_t{8}, uint64_t{1} << 40}) {
    HostileMaker peer = MakeHostile();
    ASSERT_NE(peer.victim, nullptr);
    ASSERT_EQ(SendBody(*peer.victim, kType, "one"), STATUS_OK);
    // Past what the victim wrote (8 is short of it, but then goes backwards below).
    __atomic_store_n(peer.read_seq(1), lie, __ATOMIC_SEQ_CST);
    binder_status_t status = SendBody(*peer.victim, kType, "two");
    if (status == STATUS_OK) {
      __atomic_store_n(peer.read_seq(1), 0, __ATOMIC_SEQ_CST);
      status = SendBody(*peer.victim, kType, "three");
    }
    // Not "refused, nothing sent": the connection is over.
    EXPECT_EQ(status, STATUS_DEAD_OBJECT) << lie;
    EXPECT_EQ(SendBody(*peer.victim, kType, "four"), STATUS_DEAD_OBJECT);
  }
}

TEST(RingHostile, AuxPacketsNeverPublishedAreHeldAgainstTheirDeadline) {
  HostileMaker peer = MakeHostile();
  ASSERT_NE(peer.victim, nullptr);
  Pipe pipe;
  // The same write end is given twice; the kernel makes a new descriptor for each entry, so the
  // victim holds 2 and has to close both before the pipe reports end of file.
  ASSERT_TRUE(peer.SendAux(0, {pipe.write_end, pipe.write_end}, 2));
  pipe.CloseWriteEnd();
  ReceivedMessage message;
  // This call takes the packet in though it has no message to return; the two checks below depend
  // on it having run.
  EXPECT_EQ(peer.victim->ReceiveAvailable(&message), STATUS_WOULD_BLOCK);
  // What the pool's in-flight cap and deadline sweep look at.
  EXPECT_EQ(peer.victim->incomplete_fds(), 2u);
  EXPECT_NE(peer.victim->incomplete_since_ms(), 0);
  // A blocking reader gives up at the deadline instead of waiting for ever.
  EXPECT_EQ(peer.victim->Receive(&message), STATUS_TIMED_OUT);
  peer.victim.reset();
  EXPECT_TRUE(pipe.AllClosed());
}

// Each round floods twice: first with nothing published, which must look like an empty connection,
// then after a message, which must still get through.
TEST(RingHostile, AFloodOfDoorbellsCostsWakeUpsOnly) {
  HostileMaker peer = MakeHostile();
  ASSERT_NE(peer.victim, nullptr);
  for (int round = 0; round < 3; ++round) {
    ReceivedMessage message;
    EXPECT_EQ(peer.victim->ReceiveAvailable(&message), STATUS_WOULD_BLOCK);  // drains the last
    int rung = 0;
    while (peer.Doorbell()) ++rung;  // until the socket's queue is full
    EXPECT_GT(rung, 0);
    EXPECT_EQ(peer.victim->ReceiveAvailable(&message), STATUS_WOULD_BLOCK);
    const std::string body = "after " + std::to_string(round);
    peer.PutMessage(Header(kType, body.size()), body);
    // Stored directly instead of through Publish because the ringing below is the flood itself.
    // The store comes first so that a reader woken by a doorbell finds the message.
    __atomic_store_n(peer.write_seq(), peer.written, __ATOMIC_SEQ_CST);
    while (peer.Doorbell()) {
    }
    ASSERT_EQ(peer.victim->Receive(&message), STATUS_OK);
    EXPECT_EQ(BodyOf(message), body);
  }
}

// A memfd made as a peer might make it.
UniqueFd Memfd(size_t size, unsigned flags, int seals) {
  // The size is set before the seals, since F_SEAL_GROW and F_SEAL_SHRINK would forbid the change
  // afterwards. Without MFD_ALLOW_SEALING a memfd takes no further seals, so such a case must pass
  // 0. A failed step returns an empty descriptor.
  UniqueFd fd(memfd_create("test-ring", MFD_CLOEXEC | flags));
  if (!fd.ok() || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return UniqueFd();
  if (seals != 0 && fcntl(fd.get(), F_ADD_SEALS, seals) != 0) return UniqueFd();
  return fd;
}

TEST(RingHostile, ARingIsBuiltOnlyOnASealedMemfdOfItsExactSize) {
  // The size must be fixed because a peer that shrinks the file makes access to the lost pages
  // raise SIGBUS. F_SEAL_SEAL closes the set, so that no further seal, such as one against
  // writing, can be added later.
  constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd pipe_end(pipe_fds[0]);
  close(pipe_fds[1]);
  struct Case {
    const char* name;
    UniqueFd memfd;
    bool accepted;
  } cases[] = {
      {"sealed, exact size", Memfd(kRingMappingBytes, MFD_ALLOW_SEALING, kSealed), true},
      {"one page short", Memfd(kRingMappingBytes - 4096, MFD_ALLOW_SEALING, kSealed), false},
      {"one page more", Memfd(kRingMappingBytes + 4096, MFD_ALLOW_SEALING, kSealed), false},
      {"not sealed", Memfd(kRingMappingBytes, MFD_ALLOW_SEALING, 0), false},
      {"sealing not allowed", Memfd(kRingMappingBytes, 0, 0), false},
      {"may still shrink", Memfd(kRingMappingBytes, MFD_ALLOW_SEALING, F_SEAL_GROW), false},
      {"may still grow", Memfd(kRingMappingBytes, MFD_ALLOW_SEALING, F_SEAL_SHRINK), false},
      {"sealed against writing",
       Memfd(kRingMappingBytes, MFD_ALLOW_SEALING, kSealed | F_SEAL_WRITE), false},
      {"not a memfd at all", std::move(pipe_end), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps a memfd that could not be made from passing as a refusal in the cases that expect one.
    ASSERT_TRUE(c.memfd.ok());
    UniqueFd mine, theirs;
    ASSERT_EQ(binder_host::MakeSocketPair(&mine, &theirs), STATUS_OK);
    EXPECT_EQ(binder_host::ChannelOnRing(std::move(theirs), c.memfd, false) != nullptr, c.accepted);
  }
}

TEST(RingHostile, AnAnnouncedConnectionIsASocketOrARingOfOurLayout) {
  auto offer = [](uint32_t version, uint32_t capacity) {
    binder_host::RingOffer o = {version, capacity};
    return binder_host::ByteBuffer::CopyOf(&o, sizeof(o));
  };
  const uint32_t capacity = static_cast<uint32_t>(kRingCapacity);
  struct Case {
    const char* name;
    int fds;  // a socket, then memfds
    binder_host::ByteBuffer body;
    bool accepted;
  } cases[] = {
      {"a plain socket", 1, binder_host::ByteBuffer(), true},
      {"a ring", 2, offer(binder_host::kRingLayoutVersion, capacity), true},
      {"a socket with a body", 1, offer(binder_host::kRingLayoutVersion, capacity), false},
      {"a ring without its body", 2, binder_host::ByteBuffer(), false},
      {"another layout", 2, offer(binder_host::kRingLayoutVersion + 1, capacity), false},
      {"another capacity", 2, offer(binder_host::kRingLayoutVersion, capacity / 2), false},
      {"a body of the wrong size", 2, binder_host::ByteBuffer::CopyOf("abc", 3), false},
      {"one descriptor too many", 3, offer(binder_host::kRingLayoutVersion, capacity), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd mine, theirs, memfd;
    ASSERT_EQ(binder_host::MakeRingPair(&mine, &theirs, &memfd), STATUS_OK);
    binder_host::ReceivedFds fds;
    fds.push_back(std::move(theirs));
    // Starts at 1 because the socket is the first descriptor: with c.fds of 1 nothing is added,
    // with 2 one copy of the memfd, with 3 two copies.
    for (int i = 1; i < c.fds; ++i) fds.emplace_back(dup(memfd.get()));
    EXPECT_EQ(binder_host::AcceptCallConnection(&fds, c.body) != nullptr, c.accepted);
  }
}

}  // namespace
}  // namespace ring_test
