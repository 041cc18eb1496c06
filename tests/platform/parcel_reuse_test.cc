// Parcels that grow geometrically and reuse per-thread blocks: contents stay exact whatever
// the sizes and positions, a reused parcel or buffer shows nothing of the one before, the
// caches keep their bounds, and descriptors that travel in reused parcels are still owned
// and closed exactly once.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_buffer.h"
#include "parcel/parcel.h"
#include "runtime_fixture.h"
#include "support/parcel_ptr.h"

namespace {

using binder_host::ByteBuffer;
using binder_host::ByteBufferCache;
using binder_host::ByteBufferCachePolicy;

using testing_support::ParcelPtr;

using testing_support::NewParcel;

std::vector<int32_t> Pattern(size_t count, int32_t seed) {
  std::vector<int32_t> words(count);
  for (size_t i = 0; i < count; ++i) words[i] = seed ^ static_cast<int32_t>(i * 2654435761u);
  return words;
}

struct Words {
  std::vector<int32_t> values;
  bool sized = false;
};
bool ToWords(void* data, int32_t length, int32_t** out) {
  auto* words = static_cast<Words*>(data);
  if (length < 0) return false;
  words->values.resize(static_cast<size_t>(length));
  words->sized = true;
  *out = words->values.data();
  return true;
}

// Every size across the power-of-two steps, up to the largest message: an array, then a small
// write after it (the write that used to copy the whole parcel again), read back exactly.
TEST(ParcelGrowth, LargeThenSmallWritesKeepContentsAndDoNotMoveTheData) {
  for (size_t words : {size_t{0}, size_t{1}, size_t{62}, size_t{63}, size_t{64}, size_t{1023},
                       size_t{1024}, size_t{16384}, size_t{262143}, size_t{(2u << 20) / 4 - 300}}) {
    SCOPED_TRACE(words);
    ParcelPtr parcel = NewParcel();
    const std::vector<int32_t> values = Pattern(words, static_cast<int32_t>(words));
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 7), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32Array(parcel.get(), values.data(), static_cast<int32_t>(words)),
              STATUS_OK);
    const uint8_t* data_before = parcel->data().data();
    const size_t capacity = parcel->data().capacity();
    const size_t expected_size = 4 + 4 + words * 4 + 4 + 8;
    // Room to spare after one large write, so the small ones after it land in place.
    if (words >= 1024) {
      EXPECT_GE(capacity, expected_size);
    }
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), -5), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt64(parcel.get(), 1234567890123LL), STATUS_OK);
    if (capacity >= expected_size) {
      EXPECT_EQ(parcel->data().data(), data_before);
    }
    EXPECT_EQ(static_cast<size_t>(AParcel_getDataSize(parcel.get())), expected_size);
    EXPECT_EQ(static_cast<size_t>(AParcel_getDataPosition(parcel.get())), expected_size);

    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    int32_t head = 0;
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &head), STATUS_OK);
    EXPECT_EQ(head, 7);
    Words read;
    ASSERT_EQ(AParcel_readInt32Array(parcel.get(), &read, ToWords), STATUS_OK);
    EXPECT_TRUE(read.values == values);
    int32_t small = 0;
    int64_t wide = 0;
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &small), STATUS_OK);
    ASSERT_EQ(AParcel_readInt64(parcel.get(), &wide), STATUS_OK);
    EXPECT_EQ(small, -5);
    EXPECT_EQ(wide, 1234567890123LL);
    EXPECT_EQ(AParcel_readInt32(parcel.get(), &small), STATUS_NOT_ENOUGH_DATA);
  }
}

// setDataPosition back and forth across a growth step: overwrites land where asked, and a gap
// past the end reads as zeros even when the grown storage held other bytes.
TEST(ParcelGrowth, PositionsAcrossGrowthOverwriteExactlyAndGapsReadAsZero) {
  struct Case {
    int32_t fill_words;  // written first
    int32_t overwrite_at;
    int32_t gap_to;  // setDataPosition here (past the end) before the last write
  };
  const Case cases[] = {
      {10, 8, 300}, {63, 0, 256}, {64, 252, 4100}, {2000, 4000, 70000}, {70000, 280000, 300000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fill_words);
    // Leave this thread's caches holding blocks full of 0xee, so that growth reuses them.
    for (int i = 0; i < 4; ++i) {
      ParcelPtr dirty = NewParcel();
      std::string junk(static_cast<size_t>(c.gap_to) + 64, '\xee');
      ASSERT_EQ(AParcel_writeString(dirty.get(), junk.data(), static_cast<int32_t>(junk.size())),
                STATUS_OK);
    }
    ParcelPtr parcel = NewParcel();
    for (int32_t i = 0; i < c.fill_words; ++i) {
      ASSERT_EQ(AParcel_writeInt32(parcel.get(), i), STATUS_OK);
    }
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), c.overwrite_at), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), -1), STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), c.gap_to), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 99), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), c.gap_to + 4);

    const std::vector<uint8_t> bytes(parcel->data().begin(), parcel->data().end());
    const int32_t old_end = std::max(c.fill_words * 4, c.overwrite_at + 4);
    for (int32_t at = 0; at + 4 <= old_end; at += 4) {
      int32_t word;
      memcpy(&word, bytes.data() + at, 4);
      EXPECT_EQ(word, at == c.overwrite_at ? -1 : at / 4) << "at " << at;
    }
    for (int32_t at = old_end; at < c.gap_to; ++at) {
      ASSERT_EQ(bytes[static_cast<size_t>(at)], 0) << "gap byte " << at;
    }
    int32_t last;
    memcpy(&last, bytes.data() + c.gap_to, 4);
    EXPECT_EQ(last, 99);
  }
}

// A parcel made on a thread right after one was deleted is the same memory, and starts empty:
// no bytes, binders or descriptors of the one before.
TEST(ParcelReuse, AReusedParcelCarriesNothingOfTheOneBefore) {
  // Classes live for the process: static, so the leak checker sees it still held.
  static AIBinder_Class* clazz = AIBinder_Class_define(
      "test.parcel.reuse", [](void* args) { return args; }, [](void*) {},
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
        return STATUS_OK;
      });
  AIBinder* binder = AIBinder_new(clazz, nullptr);
  AIBinder_Weak* weak = AIBinder_Weak_new(binder);
  int mem = memfd_create("parcel-reuse", MFD_CLOEXEC);
  ASSERT_GE(mem, 0);
  const int fds_before = testing_support::CountOpenFds();

  // Drain this thread's parcel cache, so the next delete is certain to be kept.
  std::vector<ParcelPtr> drained;
  for (size_t i = 0; i < binder_host::ParcelCachePolicy::kMaxBlocks; ++i) {
    drained.push_back(NewParcel());
  }
  ParcelPtr first = NewParcel();
  const std::string secret(3000, 's');
  ASSERT_EQ(AParcel_writeString(first.get(), secret.data(), static_cast<int32_t>(secret.size())),
            STATUS_OK);
  ASSERT_EQ(AParcel_writeStrongBinder(first.get(), binder), STATUS_OK);
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(first.get(), mem), STATUS_OK);
  EXPECT_EQ(testing_support::CountOpenFds(), fds_before + 1);
  const AParcel* old_address = first.get();
  first.reset();
  AIBinder_decStrong(binder);
  // The parcel's reference and its duplicate went with it.
  AIBinder* promoted = AIBinder_Weak_promote(weak);
  EXPECT_EQ(promoted, nullptr);
  if (promoted != nullptr) AIBinder_decStrong(promoted);
  EXPECT_EQ(testing_support::CountOpenFds(), fds_before);

  ParcelPtr second = NewParcel();
  EXPECT_EQ(second.get(), old_address);  // the same memory, reused
  EXPECT_EQ(AParcel_getDataSize(second.get()), 0);
  EXPECT_EQ(AParcel_getDataPosition(second.get()), 0);
  EXPECT_TRUE(second->objects().empty());
  EXPECT_TRUE(second->fds().empty());
  int32_t word = 0;
  EXPECT_EQ(AParcel_readInt32(second.get(), &word), STATUS_NOT_ENOUGH_DATA);
  // Written past the old contents: everything before reads as zeros, no binder or descriptor
  // can be read where the old ones were.
  ASSERT_EQ(AParcel_setDataPosition(second.get(), 3008), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(second.get(), 1), STATUS_OK);
  for (uint8_t byte : std::vector<uint8_t>(second->data().begin(), second->data().end() - 4)) {
    ASSERT_EQ(byte, 0);
  }
  ASSERT_EQ(AParcel_setDataPosition(second.get(), 3004), STATUS_OK);
  AIBinder* read_binder = binder;
  EXPECT_EQ(AParcel_readStrongBinder(second.get(), &read_binder), STATUS_OK);
  EXPECT_EQ(read_binder, nullptr);  // a null tag: nothing of the old entry
  ASSERT_EQ(AParcel_setDataPosition(second.get(), 3004), STATUS_OK);
  int read_fd = mem;
  EXPECT_EQ(AParcel_readParcelFileDescriptor(second.get(), &read_fd), STATUS_OK);
  EXPECT_EQ(read_fd, -1);
  AIBinder_Weak_delete(weak);
  close(mem);
}

// The buffer cache keeps at most its count of blocks, none larger than its bound, and a
// reused block keeps no size: only what is written again is there.
TEST(ParcelReuse, BufferCacheKeepsItsBoundsAndStartsEachBufferEmpty) {
  {
    std::vector<ByteBuffer> buffers;
    for (size_t i = 0; i < ByteBufferCachePolicy::kMaxBlocks + 2; ++i) {
      buffers.emplace_back();
      ASSERT_TRUE(buffers.back().ResizeZeroed(1000));
    }
  }
  EXPECT_EQ(ByteBufferCache::CachedBlocks(), ByteBufferCachePolicy::kMaxBlocks);

  // A block beyond the bound is freed, not kept: one huge parcel pins nothing afterwards.
  std::vector<ByteBuffer> hold;
  while (ByteBufferCache::CachedBlocks() > 0) {
    hold.emplace_back();
    ASSERT_TRUE(hold.back().Reserve(1));
  }
  {
    ByteBuffer huge;
    ASSERT_TRUE(huge.ResizeZeroed(ByteBufferCachePolicy::kMaxLargeBytes + 1));
  }
  EXPECT_EQ(ByteBufferCache::CachedBlocks(), 0u);
  std::vector<const uint8_t*> kept;
  for (const ByteBuffer& b : hold) kept.push_back(b.data());
  hold.clear();

  ByteBuffer reused;
  ASSERT_TRUE(reused.Reserve(1));
  EXPECT_NE(std::find(kept.begin(), kept.end(), reused.data()), kept.end());  // a kept block
  EXPECT_EQ(reused.size(), 0u);
  ASSERT_TRUE(reused.ResizeZeroed(800));
  for (uint8_t byte : reused) ASSERT_EQ(byte, 0);
  ByteBuffer moved = std::move(reused);
  EXPECT_EQ(moved.size(), 800u);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is tested
  EXPECT_EQ(reused.size(), 0u);  // a moved-from buffer is empty and owns nothing
  EXPECT_EQ(reused.data(), nullptr);
}

// Calls in a row reuse the parcels and buffers of the calls before them on both sides:
// each reply's descriptor is the one the service made for that call, it is the reader's to
// close, and nothing is left open on either side, also for replies deleted unread.
TEST(ParcelReuse, DescriptorsInReusedParcelsAreOwnedAndClosedExactlyOnce) {
  runtime_test::EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), runtime_test::EchoClass()));
  auto child_fds = [&] {
    AParcel* out = nullptr;
    int32_t open_fds = -1;
    if (runtime_test::CallSimple(child.binder(), runtime_test::kCountOpenFds, &out) == STATUS_OK) {
      AParcel_readInt32(out, &open_fds);
    }
    AParcel_delete(out);
    return open_fds;
  };
  const int child_before = child_fds();
  const int before = testing_support::SettledOpenFdCount();
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const std::string text = "call" + std::to_string(i);
    int mem = memfd_create("request", MFD_CLOEXEC);
    ASSERT_EQ(write(mem, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(child.binder(), &in), STATUS_OK);
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(in, mem), STATUS_OK);
    close(mem);  // the parcel sent its own duplicate
    AParcel* out = nullptr;
    ASSERT_EQ(AIBinder_transact(child.binder(), runtime_test::kFdRoundTrip, &in, &out,
                                FLAG_PRIVATE_VENDOR),
              STATUS_OK);
    int32_t length = 0;
    ASSERT_EQ(AParcel_readInt32(out, &length), STATUS_OK);
    EXPECT_EQ(length, static_cast<int32_t>(text.size()));
    if (i % 2 == 0) {
      int reply_fd = -1;
      ASSERT_EQ(AParcel_readParcelFileDescriptor(out, &reply_fd), STATUS_OK);
      // Read out once: a second read of the same entry gives nothing.
      ASSERT_EQ(AParcel_setDataPosition(out, 4), STATUS_OK);
      int again = -1;
      EXPECT_NE(AParcel_readParcelFileDescriptor(out, &again), STATUS_OK);
      EXPECT_EQ(again, -1);
      AParcel_delete(out);  // must not close what the reader took
      char buf[64] = {};
      ASSERT_EQ(pread(reply_fd, buf, sizeof(buf), 0), static_cast<ssize_t>(6 + text.size()));
      EXPECT_EQ(std::string(buf), "reply:" + text);
      EXPECT_EQ(close(reply_fd), 0);
    } else {
      AParcel_delete(out);  // unread: the parcel closes it
    }
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      return testing_support::CountOpenFds() == before;
    })) << testing_support::CountOpenFds()
        << " vs " << before;
    EXPECT_EQ(testing_support::DescriptorsNamed("self", "memfd:request"), 0);
    EXPECT_EQ(testing_support::DescriptorsNamed("self", "memfd:reply"), 0);
  }
  // The child closes what it received and what it sent once each call's parcels are gone,
  // which may be a moment after its reply reached us.
  const std::string pid = std::to_string(child.process().pid());
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    return testing_support::DescriptorsNamed(pid, "memfd:request") == 0 &&
           testing_support::DescriptorsNamed(pid, "memfd:reply") == 0;
  })) << testing_support::DescriptorsNamed(pid, "memfd:request")
      << " requests, " << testing_support::DescriptorsNamed(pid, "memfd:reply")
      << " replies still open";
  EXPECT_TRUE(testing_support::WaitUntil([&] { return child_fds() == child_before; }))
      << child_fds() << " vs " << child_before;
}

}  // namespace

// Large blocks (a body of up to the largest message) are kept for the thread's next large
// call, at most two of them, and given back once the thread's calls are small again.
TEST(ParcelReuse, LargeBlocksAreReusedWhileUsedAndFreedWhenNot) {
  constexpr size_t kLarge = ByteBufferCachePolicy::kMaxKeptBytes + 1;
  // Runs on a thread of its own, so that the cache starts empty and what it keeps goes with it.
  std::thread([&] {
    const uint8_t* first = nullptr;
    {
      ByteBuffer request;
      ASSERT_TRUE(request.ResizeUninitialized(kLarge));
      first = request.data();
      // Rounded up, so that a slightly larger body next time still fits this block.
      EXPECT_GE(request.capacity(), 2 * ByteBufferCachePolicy::kMaxKeptBytes);
    }
    EXPECT_EQ(ByteBufferCache::CachedLargeBlocks(), 1u);
    {
      ByteBuffer reply;
      ASSERT_TRUE(reply.ResizeUninitialized(kLarge + 100));
      EXPECT_EQ(reply.data(), first);  // the same block, no allocation
    }
    {
      std::vector<ByteBuffer> three(3);
      for (ByteBuffer& b : three) ASSERT_TRUE(b.Reserve(ByteBufferCachePolicy::kMaxLargeBytes));
    }
    EXPECT_EQ(ByteBufferCache::CachedLargeBlocks(), ByteBufferCachePolicy::kMaxLargeBlocks);

    // Small calls only from here: the large blocks go within kLargeIdleTakes requests.
    for (uint64_t i = 0; i <= ByteBufferCachePolicy::kLargeIdleTakes + 1; ++i) {
      ByteBuffer small;
      ASSERT_TRUE(small.Reserve(64));
    }
    EXPECT_EQ(ByteBufferCache::CachedLargeBlocks(), 0u);
    EXPECT_LE(ByteBufferCache::CachedBlocks(), ByteBufferCachePolicy::kMaxBlocks);
  }).join();
}

// A full cache makes room for what the thread uses now: after many small blocks, a run of
// larger ones is kept too, and the next request of that size reuses one.
TEST(ParcelReuse, AFullCacheKeepsWhatTheThreadUsesNow) {
  std::thread([] {
    {
      std::vector<ByteBuffer> small(ByteBufferCachePolicy::kMaxBlocks);
      for (ByteBuffer& b : small) ASSERT_TRUE(b.Reserve(256));
    }
    ASSERT_EQ(ByteBufferCache::CachedBlocks(), ByteBufferCachePolicy::kMaxBlocks);
    const uint8_t* kept = nullptr;
    {
      ByteBuffer body;
      ASSERT_TRUE(body.Reserve(128u << 10));
      kept = body.data();
    }
    ByteBuffer again;
    ASSERT_TRUE(again.Reserve(100u << 10));
    EXPECT_EQ(again.data(), kept);
  }).join();
}

// Bodies of changing sizes up to the largest message, one after another between two
// processes: each is received into whatever block the thread kept from the call before
// (larger, smaller or none), and every byte arrives as sent, none of an earlier body.
TEST(ParcelReuse, LargeBodiesOfChangingSizesArriveExactThroughReusedBlocks) {
  runtime_test::EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), runtime_test::EchoClass()));
  const size_t kLargest = (2u << 20) - 1024;  // a string that still fits one message
  int seed = 0;
  for (size_t bytes : {size_t{1} << 20, kLargest, size_t{300} << 10, (size_t{1} << 20) + 4,
                       size_t{70} << 10, kLargest, size_t{5}}) {
    SCOPED_TRACE(bytes);
    std::string text(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    ++seed;
    int32_t n = 0;
    std::string echoed;
    ASSERT_EQ(runtime_test::CallEcho(child.binder(), seed, text, &n, &echoed), STATUS_OK);
    EXPECT_EQ(n, seed + 1);
    ASSERT_EQ(echoed.size(), text.size());
    EXPECT_TRUE(echoed == text);  // not EXPECT_EQ: a mismatch would print megabytes
  }
}
