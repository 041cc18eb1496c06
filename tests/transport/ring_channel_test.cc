// The ring channel between two ends in one process: whole messages of every size through the
// shared memory, descriptors and credentials beside them, the writer held while the ring is
// full, and the end of a connection (Shutdown, hang-up) as its reader sees it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ring_test_peer.h"
#include "support/joining_thread.h"
#include "support/proc_task.h"
#include "support/wait_until.h"
#include "transport/shared_ring.h"
#include "transport/wire_format.h"

namespace ring_test {
namespace {

using binder_host::kMaxMessageBody;
using binder_host::kRingCapacity;
using binder_host::ReceivedMessage;
using binder_host::RingRecordBytes;

constexpr uint16_t kType = 2;

uint64_t WrittenBy(const RingPair& pair, int direction) {
  return __atomic_load_n(pair.view->direction(direction).write_seq, __ATOMIC_SEQ_CST);
}

bool Readable(int fd) {
  pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, 0) == 1;
}

TEST(RingChannel, MessagesOfEverySizeArriveWholeWhereverTheyLieInTheRing) {
  RingPair pair = MakePair();
  ASSERT_NE(pair.maker, nullptr);
  ASSERT_NE(pair.accepter, nullptr);
  // After a record of 5 at the start, the body that with two of the largest fills the area
  // to its last byte.
  const size_t to_the_end = kRingCapacity - RingRecordBytes(5) -
                            2 * RingRecordBytes(kMaxMessageBody) - RingRecordBytes(0);
  const uint64_t small = RingRecordBytes(0) + RingRecordBytes(1) + RingRecordBytes(7) +
                         RingRecordBytes(8) + RingRecordBytes(9);
  struct Batch {
    std::vector<size_t> sizes;  // sent back to back, then all read
    uint64_t offset_after;      // where the next record goes
  } batches[] = {
      {{0}, RingRecordBytes(0)},
      {{1, 7, 8, 9}, small},
      {{100000}, small + RingRecordBytes(100000)},
      // Past the mark with the ring empty: back to the start (a pad fills the rest).
      {{5}, RingRecordBytes(5)},
      {{kMaxMessageBody, kMaxMessageBody, to_the_end}, 0},
      {{100}, RingRecordBytes(100)},
      {{64u << 10, 3}, RingRecordBytes(100) + RingRecordBytes(64u << 10) + RingRecordBytes(3)},
      {{5}, RingRecordBytes(5)},
  };
  uint32_t seed = 0;
  for (const Batch& batch : batches) {
    std::vector<std::string> sent;
    for (size_t size : batch.sizes) {
      sent.push_back(Pattern(size, ++seed));
      ASSERT_EQ(SendBody(*pair.maker, kType, sent.back()), STATUS_OK) << size;
    }
    EXPECT_EQ(WrittenBy(pair, 0) % kRingCapacity, batch.offset_after % kRingCapacity)
        << batch.sizes[0];
    for (const std::string& want : sent) {
      ReceivedMessage message;
      ASSERT_EQ(pair.accepter->Receive(&message), STATUS_OK);
      EXPECT_EQ(message.header.type, kType);
      EXPECT_EQ(message.header.body_size, want.size());
      EXPECT_TRUE(BodyOf(message) == want) << want.size();
      EXPECT_FALSE(message.has_credentials);
    }
  }
}

TEST(RingChannel, AStreamOfMixedSizesWrapsWithAPadAtTheEndWhileTheReaderKeepsUp) {
  RingPair pair = MakePair();
  ASSERT_NE(pair.accepter, nullptr);
  const size_t sizes[] = {0, 40, 300000, 1u << 20, 17, kMaxMessageBody, 900000, 64u << 10, 3};
  constexpr int kRounds = 6;
  std::thread writer([&] {
    uint32_t seed = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (size_t size : sizes) {
        // Both ways at once: replies go in the other direction of the same memory.
        ASSERT_EQ(SendBody(*pair.maker, kType, Pattern(size, ++seed)), STATUS_OK);
      }
    }
  });
  uint32_t seed = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (size_t size : sizes) {
      ReceivedMessage message;
      ASSERT_EQ(pair.accepter->Receive(&message), STATUS_OK);
      EXPECT_TRUE(BodyOf(message) == Pattern(size, ++seed)) << size;
      ASSERT_EQ(SendBody(*pair.accepter, kType + 1, BodyOf(message).substr(0, 8)), STATUS_OK);
      ASSERT_EQ(pair.maker->ReceiveAvailable(&message), STATUS_OK);
      EXPECT_EQ(message.header.type, kType + 1);
    }
  }
  writer.join();
  EXPECT_GT(WrittenBy(pair, 0), 2 * kRingCapacity);  // it went round more than once
}

TEST(RingChannel, DescriptorsAndCredentialsRideAPacketAfterTheirRecord) {
  RingPair pair = MakePair();
  ASSERT_NE(pair.accepter, nullptr);
  int pipe_a[2], pipe_b[2];
  ASSERT_EQ(pipe2(pipe_a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(pipe_b, O_CLOEXEC), 0);
  struct Sent {
    std::vector<int> fds;
    bool credentials;
  } sent[] = {
      {{}, false}, {{pipe_a[1], pipe_b[1]}, false}, {{}, true}, {{}, false}, {{pipe_b[1]}, true},
  };
  // All before any is read: their packets queue up in order.
  for (const Sent& s : sent) {
    ASSERT_EQ(SendBody(*pair.maker, kType, "x", s.fds, s.credentials), STATUS_OK);
  }
  close(pipe_a[1]);
  close(pipe_b[1]);
  for (size_t i = 0; i < std::size(sent); ++i) {
    SCOPED_TRACE(i);
    ReceivedMessage message;
    ASSERT_EQ(pair.accepter->Receive(&message), STATUS_OK);
    ASSERT_EQ(message.fds.size(), sent[i].fds.size());
    EXPECT_EQ(message.header.fd_count, sent[i].fds.size());
    // A record alone says nothing of its sender: the session's identity stands for it.
    const bool packet = !sent[i].fds.empty() || sent[i].credentials;
    EXPECT_EQ(message.has_credentials, packet);
    if (packet) {
      EXPECT_EQ(message.pid, getpid());
      EXPECT_EQ(message.uid, geteuid());
    }
    for (size_t k = 0; k < message.fds.size(); ++k) {
      const char byte = static_cast<char>('a' + i + k);
      ASSERT_EQ(write(message.fds[k].get(), &byte, 1), 1);
      char got = 0;
      const int read_end = sent[i].fds[k] == pipe_a[1] ? pipe_a[0] : pipe_b[0];
      ASSERT_EQ(read(read_end, &got, 1), 1);
      EXPECT_EQ(got, byte);
    }
  }
  close(pipe_a[0]);
  close(pipe_b[0]);
}

TEST(RingChannel, APoolReaderNeverWaitsAndEveryRecordRingsItsSocket) {
  RingPair pair = MakePair();
  ASSERT_NE(pair.accepter, nullptr);
  const int socket = pair.accepter->poll_handle();
  ReceivedMessage message;
  EXPECT_EQ(pair.accepter->ReceiveAvailable(&message), STATUS_WOULD_BLOCK);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(Readable(socket)) << i;
    ASSERT_EQ(SendBody(*pair.maker, kType, Pattern(10, i)), STATUS_OK);
    EXPECT_TRUE(Readable(socket)) << i;
    ASSERT_EQ(pair.accepter->ReceiveAvailable(&message), STATUS_OK);
    EXPECT_TRUE(BodyOf(message) == Pattern(10, i));
    // Nothing left: the doorbells are drained, the socket is quiet for the queue.
    EXPECT_EQ(pair.accepter->ReceiveAvailable(&message), STATUS_WOULD_BLOCK);
  }
  // A blocking read on the same connection (a pool thread waiting for a nested call's reply)
  // leaves it ringing: back in the queue, a doorbell is all that can wake it.
  const pid_t reader = testing_support::CurrentThreadId();
  testing_support::JoiningThread reply([&] {
    // Once the reader sleeps for it (sent in any case, so that the read ends).
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] { return testing_support::WaitingForMessage(getpid(), reader); }));
    EXPECT_EQ(SendBody(*pair.maker, kType, "reply"), STATUS_OK);
  });
  ASSERT_EQ(pair.accepter->Receive(&message), STATUS_OK);
  reply.Join();
  EXPECT_FALSE(Readable(socket));
  ASSERT_EQ(SendBody(*pair.maker, kType, "next call"), STATUS_OK);
  EXPECT_TRUE(Readable(socket));
  ASSERT_EQ(pair.accepter->ReceiveAvailable(&message), STATUS_OK);
  // A message with descriptors rings with its aux packet alone: taking it leaves the socket
  // quiet, no doorbell behind.
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(SendBody(*pair.maker, kType, "with a descriptor", {pipe_fds[1]}), STATUS_OK);
  close(pipe_fds[1]);
  close(pipe_fds[0]);
  EXPECT_TRUE(Readable(socket));
  ASSERT_EQ(pair.accepter->ReceiveAvailable(&message), STATUS_OK);
  EXPECT_EQ(message.fds.size(), 1u);
  EXPECT_FALSE(Readable(socket));
}

// A reader that slept through a receive, then waits with a bound (as a caller polls for its
// reply, or the handshake for a hello): the peer's next record wakes it, whatever the receive
// left in the ring's sleeping word.
TEST(RingChannel, AfterAReceiveThatSleptABoundedWaitWakesWhenThePeerPublishes) {
  RingPair pair = MakePair();
  ASSERT_NE(pair.accepter, nullptr);
  const pid_t reader = testing_support::CurrentThreadId();
  std::atomic<bool> waits_again{false};
  // Each record goes once the reader is asleep for it (and in any case, so that nothing hangs).
  testing_support::JoiningThread writer([&] {
    auto asleep = [&] { return testing_support::WaitingForMessage(getpid(), reader); };
    EXPECT_TRUE(testing_support::WaitUntil(asleep));
    EXPECT_EQ(SendBody(*pair.maker, kType, "first"), STATUS_OK);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return waits_again.load() && asleep(); }));
    EXPECT_EQ(SendBody(*pair.maker, kType, "second"), STATUS_OK);
  });
  ReceivedMessage message;
  ASSERT_EQ(pair.accepter->Receive(&message), STATUS_OK);
  EXPECT_EQ(BodyOf(message), "first");
  waits_again = true;
  EXPECT_EQ(pair.accepter->WaitReadable(10000), STATUS_OK);
  ASSERT_EQ(pair.accepter->ReceiveAvailable(&message), STATUS_OK);
  EXPECT_EQ(BodyOf(message), "second");
}

TEST(RingChannel, AFullRingHoldsTheWriterUntilTheReaderFreesRoom) {
  RingPair pair = MakePair();
  ASSERT_NE(pair.accepter, nullptr);
  const std::string big = Pattern(kMaxMessageBody, 1);
  // Two of the largest fill a direction. A bounded writer then gives up, with nothing sent.
  pair.accepter->BoundSends(50);
  ASSERT_EQ(SendBody(*pair.accepter, kType, big), STATUS_OK);
  ASSERT_EQ(SendBody(*pair.accepter, kType, big), STATUS_OK);
  EXPECT_EQ(SendBody(*pair.accepter, kType, big), STATUS_TIMED_OUT);
  // An unbounded one waits, and goes once the first is read.
  ASSERT_EQ(SendBody(*pair.maker, kType, big), STATUS_OK);
  ASSERT_EQ(SendBody(*pair.maker, kType, big), STATUS_OK);
  std::atomic<binder_status_t> third{STATUS_UNKNOWN_ERROR};
  // Left early, the test ends the writer's wait for room by ending its channel.
  testing_support::JoiningThread writer(
      [&] { third = SendBody(*pair.maker, kType, Pattern(kMaxMessageBody, 3)); },
      [&] { pair.maker->Shutdown(); });
  ReceivedMessage message;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pair.accepter->Receive(&message), STATUS_OK);
    EXPECT_TRUE(BodyOf(message) == big);
  }
  ASSERT_EQ(pair.accepter->Receive(&message), STATUS_OK);
  EXPECT_TRUE(BodyOf(message) == Pattern(kMaxMessageBody, 3));
  writer.Join();
  EXPECT_EQ(third.load(), STATUS_OK);
  // The bounded side's two messages are whole for their reader; the refused one never came.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pair.maker->Receive(&message), STATUS_OK);
    EXPECT_TRUE(BodyOf(message) == big);
  }
  EXPECT_EQ(pair.maker->ReceiveAvailable(&message), STATUS_WOULD_BLOCK);
}

TEST(RingChannel, AWriterWaitingForRoomSeesItsReaderGo) {
  RingPair pair = MakePair();
  ASSERT_NE(pair.accepter, nullptr);
  const std::string big = Pattern(kMaxMessageBody, 1);
  ASSERT_EQ(SendBody(*pair.maker, kType, big), STATUS_OK);
  ASSERT_EQ(SendBody(*pair.maker, kType, big), STATUS_OK);
  std::atomic<binder_status_t> third{STATUS_UNKNOWN_ERROR};
  std::thread writer([&] { third = SendBody(*pair.maker, kType, big); });
  pair.accepter.reset();
  writer.join();
  EXPECT_EQ(third.load(), STATUS_DEAD_OBJECT);
}

TEST(RingChannel, ShutdownEndsABlockedOrLaterReceiveWhateverTheRingHolds) {
  RingPair pair = MakePair();
  ASSERT_NE(pair.accepter, nullptr);
  std::atomic<binder_status_t> blocked{STATUS_UNKNOWN_ERROR};
  std::thread reader([&] {
    ReceivedMessage message;
    blocked = pair.accepter->Receive(&message);
  });
  // Whether the reader is asleep yet or not, it must come back dead.
  pair.accepter->Shutdown();
  reader.join();
  EXPECT_EQ(blocked.load(), STATUS_DEAD_OBJECT);
  (void)SendBody(*pair.maker, kType, "late");
  ReceivedMessage message;
  EXPECT_EQ(pair.accepter->Receive(&message), STATUS_DEAD_OBJECT);
  EXPECT_EQ(pair.accepter->ReceiveAvailable(&message), STATUS_DEAD_OBJECT);
  EXPECT_EQ(SendBody(*pair.accepter, kType, "after"), STATUS_DEAD_OBJECT);
}

TEST(RingChannel, AHangUpAfterTheLastMessagesDeliversThemThenDeadObject) {
  for (bool pool_reader : {false, true}) {
    SCOPED_TRACE(pool_reader);
    RingPair pair = MakePair();
    ASSERT_NE(pair.accepter, nullptr);
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    ASSERT_EQ(SendBody(*pair.maker, kType, "first"), STATUS_OK);
    ASSERT_EQ(SendBody(*pair.maker, kType, "second", {pipe_fds[1]}), STATUS_OK);
    close(pipe_fds[1]);
    pair.maker.reset();  // its socket closes and its mapping goes
    EXPECT_TRUE(pair.accepter->WaitHangup(0));
    auto receive = [&](ReceivedMessage* m) {
      return pool_reader ? pair.accepter->ReceiveAvailable(m) : pair.accepter->Receive(m);
    };
    ReceivedMessage message;
    ASSERT_EQ(receive(&message), STATUS_OK);
    EXPECT_EQ(BodyOf(message), "first");
    ASSERT_EQ(receive(&message), STATUS_OK);
    EXPECT_EQ(BodyOf(message), "second");
    EXPECT_EQ(message.fds.size(), 1u);
    EXPECT_EQ(receive(&message), STATUS_DEAD_OBJECT);
    close(pipe_fds[0]);
  }
  // A reader asleep when the peer goes wakes dead.
  RingPair pair = MakePair();
  ASSERT_NE(pair.accepter, nullptr);
  std::atomic<binder_status_t> blocked{STATUS_UNKNOWN_ERROR};
  std::thread reader([&] {
    ReceivedMessage message;
    blocked = pair.accepter->Receive(&message);
  });
  pair.maker.reset();
  reader.join();
  EXPECT_EQ(blocked.load(), STATUS_DEAD_OBJECT);
}

TEST(RingChannel, AChildForkedWithoutExecDoesNotKeepTheRing) {
  RingPair pair = MakePair();
  ASSERT_NE(pair.accepter, nullptr);
  // The maker's and the accepter's mappings, and the view: none of them crosses the fork.
  uint8_t* base = pair.view->base();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsigned char resident;
    _exit(mincore(base, 4096, &resident) == -1 && errno == ENOMEM ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace ring_test
