// Sending descriptors on both transports: a message with a descriptor that is not open is
// refused with nothing delivered and the connection good; and on the ring, a reader that waits
// for a record's descriptors takes them from the socket whether or not the writer ever says it
// sent them (the writer's word only saves a look that would find nothing).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ring_test_peer.h"
#include "transport/transport.h"
#include "transport/wire_format.h"

namespace ring_test {
namespace {

using binder_host::ReceivedMessage;

constexpr uint16_t kType = 2;

struct Ends {
  std::unique_ptr<Channel> writer;
  std::unique_ptr<Channel> reader;
  RingPair ring;  // holds the memfd of a ring pair
};

Ends SocketEnds() {
  Ends ends;
  UniqueFd a, b;
  if (binder_host::MakeSocketPair(&a, &b) != STATUS_OK) return ends;
  ends.writer = binder_host::ChannelOnSocket(std::move(a));
  ends.reader = binder_host::ChannelOnSocket(std::move(b));
  return ends;
}

Ends RingEnds() {
  Ends ends;
  ends.ring = MakePair();
  ends.writer = std::move(ends.ring.maker);
  ends.reader = std::move(ends.ring.accepter);
  return ends;
}

TEST(DescriptorSend, ADescriptorThatIsNotOpenIsRefusedWithNothingSent) {
  for (bool ring : {false, true}) {
    SCOPED_TRACE(ring ? "ring" : "socket");
    Ends ends = ring ? RingEnds() : SocketEnds();
    ASSERT_NE(ends.writer, nullptr);
    ASSERT_NE(ends.reader, nullptr);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    int unused = 900;  // far above what this process opens
    while (fcntl(unused, F_GETFD) != -1) ++unused;
    EXPECT_EQ(SendBody(*ends.writer, kType, "bad", {fds[1], unused}), STATUS_BAD_VALUE);
    ASSERT_EQ(SendBody(*ends.writer, kType + 1, "good", {fds[1]}), STATUS_OK);
    close(fds[1]);
    for (bool pool_reader : {false, true}) {
      ReceivedMessage message;
      if (pool_reader) {
        // Nothing more: the refused message left nothing behind either.
        EXPECT_EQ(ends.reader->ReceiveAvailable(&message), STATUS_WOULD_BLOCK);
        EXPECT_EQ(ends.reader->incomplete_fds(), 0u);
        continue;
      }
      ASSERT_EQ(ends.reader->Receive(&message), STATUS_OK);
      EXPECT_EQ(message.header.type, kType + 1);
      EXPECT_EQ(BodyOf(message), "good");
      ASSERT_EQ(message.fds.size(), 1u);
      ASSERT_EQ(write(message.fds[0].get(), "!", 1), 1);
      char got = 0;
      ASSERT_EQ(read(fds[0], &got, 1), 1);
      EXPECT_EQ(got, '!');
    }
    close(fds[0]);
  }
}

TEST(DescriptorSend, ABlockingReaderTakesDescriptorsTheWriterNeverSaidItSent) {
  for (bool sent_first : {true, false}) {
    SCOPED_TRACE(sent_first ? "packet there before the read" : "packet after the read began");
    HostileMaker peer = MakeHostile();
    ASSERT_NE(peer.victim, nullptr);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // aux_sent stays 0 throughout: the writer's word never comes.
    peer.PutMessage(Header(kType, 4, 1), "word", /*with_aux=*/true);
    peer.Publish(peer.written);
    if (sent_first) {
      ASSERT_TRUE(peer.SendAux(0, {fds[1]}, 1));
    }
    ReceivedMessage message;
    binder_status_t received = STATUS_UNKNOWN_ERROR;
    std::thread reader([&] { received = peer.victim->Receive(&message); });
    if (!sent_first) {
      // Once the reader has seen the record and waits for its packet.
      while (peer.victim->incomplete_since_ms() == 0) std::this_thread::yield();
      EXPECT_TRUE(peer.SendAux(0, {fds[1]}, 1));
    }
    reader.join();
    EXPECT_EQ(received, STATUS_OK);
    EXPECT_EQ(BodyOf(message), "word");
    EXPECT_EQ(message.fds.size(), 1u);
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
}  // namespace ring_test
