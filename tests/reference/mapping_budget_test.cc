// The real service's kept mappings within its memory budget: they grow to what the frames
// need as long as the budget holds them, a call that needs the room has them given back before
// it runs, and kept mappings and running calls together never hold more than the calls' share
// of the budget. Judged from the service's dump, which reads the budget's counts under its
// lock.
//
// A mapping idle for 2 s is dropped by the service on its own; a step that such a drop could
// have changed (the dump counts them) is done again rather than judged.
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "imaging/algorithms.h"
#include "imaging/image.h"
#include "imaging/memfd_buffer.h"
#include "reference/programs.h"
#include "service/service_errors.h"
#include "support/joining_thread.h"

namespace reference_test {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using imaging::Image;
using imaging::ImageLayout;
using imaging::PixelFormat;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// --memory-budget 96M with 4 binder threads and 2 workers keeps 40.5 MiB for the process: the
// calls' share, which kept mappings share with the running calls, is 55.5 MiB.
constexpr uint64_t kForCalls = 96 * kMiB - 16 * kMiB - 4 * 6 * kMiB - 2 * kMiB / 4;
// Frames of exactly 16 MiB (2048x2048 RGBA, rows packed).
const ImageLayout kFrame = imaging::PackedLayout(2048, 2048, PixelFormat::kRgba8888);
constexpr uint64_t kFrameBytes = 16 * kMiB;
// Steps a drop of idle mappings could have changed are done again up to this many times.
constexpr int kAttempts = 5;

// What the dump says of the mappings and of the budget.
struct Mappings {
  uint64_t entries = 0;
  uint64_t kept = 0;  // as the cache counts them
  uint64_t made = 0;
  uint64_t reused = 0;
  uint64_t idle = 0;
  uint64_t reclaimed = 0;
  uint64_t in_use = 0;   // by running calls, in the budget
  uint64_t charged = 0;  // kept mappings, in the budget (read with in_use)
};

// The number after `key` in text, or UINT64_MAX when there is none.
uint64_t After(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  return at == std::string::npos ? UINT64_MAX
                                 : strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

bool ReadMappings(const std::shared_ptr<oa::IOfflineAlgo>& service, Mappings* m) {
  const int fd = memfd_create("dump", MFD_CLOEXEC);
  if (fd < 0) return false;
  const bool dumped = service->dump(fd, nullptr, 0) == STATUS_OK;
  std::string text(1 << 16, '\0');
  const ssize_t n = pread(fd, text.data(), text.size(), 0);
  close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  m->entries = After(text, "mapped buffers: ");
  m->kept = After(text, "mapped buffers: " + std::to_string(m->entries) + ", ");
  m->made = After(text, "kept between calls; mapped ");
  m->reused = After(text, " times, reused ");
  m->idle = After(text, " times; given back ");
  m->reclaimed = After(text, " idle, ");
  m->in_use = After(text, "calls: in use ");
  m->charged = After(text, "; mappings kept ");
  for (uint64_t v :
       {m->entries, m->kept, m->made, m->reused, m->idle, m->reclaimed, m->in_use, m->charged}) {
    if (v == UINT64_MAX) {
      ADD_FAILURE() << "unexpected dump:\n" << text;
      return false;
    }
  }
  return dumped;
}

Image Noise(uint32_t seed) {
  Image image(kFrame.width, kFrame.height, kFrame.format);
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t& v : image.pixels) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(state >> 24);
  }
  return image;
}

// A frame in a sealed memfd, written by us: the service maps it and is the first to touch none
// of its pages.
ndk::ScopedFileDescriptor SealedFrame(const Image& image) {
  std::string why;
  ndk::ScopedFileDescriptor fd = imaging::ImageToMemfd(image, kFrame, &why);
  EXPECT_GE(fd.get(), 0) << why;
  return fd;
}

// An unsealed memfd of one frame (filled with `image`, or holes): the service copies it in and
// out with memory of its own, and writing its holes costs the service their pages.
ndk::ScopedFileDescriptor UnsealedFrame(const Image* image) {
  ndk::ScopedFileDescriptor fd(memfd_create("unsealed", MFD_CLOEXEC));
  if (fd.get() < 0 || ftruncate(fd.get(), static_cast<off_t>(kFrame.RequiredBytes())) != 0) {
    return ndk::ScopedFileDescriptor();
  }
  if (image != nullptr && pwrite(fd.get(), image->pixels.data(), image->pixels.size(), 0) !=
                              static_cast<ssize_t>(image->pixels.size())) {
    return ndk::ScopedFileDescriptor();
  }
  return fd;
}

// A service of its own with a 96 MiB budget (and `extra` arguments), and a session of each
// algorithm on it.
class KeptMappings : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& extra) {
    ASSERT_TRUE(SharedStack::Get().ok());
    const std::string name = std::string("vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<std::string> argv = {
        kService, "--name", name, "--memory-budget", "96M", "--threads", "4", "--workers", "2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = Background::Start(argv, {SharedStack::Get().Env()});
    ASSERT_TRUE(WaitUntil([&] {
      service_ =
          oa::IOfflineAlgo::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(name.c_str())));
      return service_ != nullptr;
    }));
    int32_t ret = 0;
    ASSERT_TRUE(service_->InitAlg("grayscale", "g", &ret).isOk());
    ASSERT_TRUE(service_->InitAlg("average", "a", &ret).isOk());
  }

  // Grayscale of in into out, or the average of the frames into out.
  ndk::ScopedAStatus Process(const std::vector<const ndk::ScopedFileDescriptor*>& in,
                             const ndk::ScopedFileDescriptor& out) {
    oa::VnOffLineAlgoData data;
    data.handle1 = imaging::BufferHandle(*in[0], kFrame);
    for (size_t i = 1; i < in.size(); ++i) {
      data.handles.push_back(imaging::BufferHandle(*in[i], kFrame));
    }
    data.handle2 = imaging::BufferHandle(out, kFrame);
    int32_t ret = 0;
    return in.size() == 1 ? service_->Process("grayscale", "g", &data, &ret)
                          : service_->Process("average", "a", &data, &ret);
  }

  Mappings Read() {
    Mappings m;
    EXPECT_TRUE(ReadMappings(service_, &m));
    return m;
  }

  Background process_;
  std::shared_ptr<oa::IOfflineAlgo> service_;
};

TEST_F(KeptMappings, GrowToWhatTheFramesNeedAsFarAsTheBudgetHoldsThem) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ndk::ScopedFileDescriptor a = SealedFrame(Noise(1));
  ndk::ScopedFileDescriptor b = SealedFrame(Noise(2));
  ndk::ScopedFileDescriptor c = SealedFrame(Noise(3));
  ndk::ScopedFileDescriptor out = SealedFrame(Noise(4));
  bool judged = false;
  for (int attempt = 0; attempt < kAttempts && !judged; ++attempt) {
    // One frame and its output (32 MiB) fit: both are kept, and calls that send them again map
    // nothing new.
    ASSERT_TRUE(Process({&a}, out).isOk());
    const Mappings first = Read();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Process({&a}, out).isOk());
    const Mappings repeated = Read();
    // Three frames and an output (64 MiB, more than the 55.5 MiB share) are mapped for their
    // call, and kept afterwards only as far as the budget holds them: all but one frame.
    ASSERT_TRUE(Process({&a, &b, &c}, out).isOk());
    const Mappings most = Read();
    if (most.idle != first.idle) continue;  // the service dropped idle ones meanwhile
    judged = true;
    EXPECT_EQ(first.kept, 2 * kFrameBytes);
    EXPECT_EQ(first.charged, first.kept);
    EXPECT_EQ(repeated.made, first.made);
    EXPECT_EQ(repeated.reused, first.reused + 8);
    EXPECT_EQ(repeated.kept, 2 * kFrameBytes);
    EXPECT_LE(most.kept, kForCalls);
    EXPECT_EQ(most.kept, 3 * kFrameBytes) << "what fits of the four is kept";
    EXPECT_EQ(most.charged, most.kept);
    EXPECT_EQ(most.made, repeated.made + 2);
  }
  EXPECT_TRUE(judged) << "every attempt saw idle mappings dropped";
}

TEST_F(KeptMappings, ACallThatNeedsTheRoomHasThemGivenBackFirst) {
  // Refused at once when it would have to wait: a call that finds the budget held by kept
  // mappings runs only if they are given back.
  ASSERT_NO_FATAL_FAILURE(Start({"--memory-wait", "0"}));
  ndk::ScopedFileDescriptor a = SealedFrame(Noise(1));
  ndk::ScopedFileDescriptor out = SealedFrame(Noise(2));
  const Image image = Noise(3);
  ndk::ScopedFileDescriptor copied_in = UnsealedFrame(&image);
  ASSERT_GE(copied_in.get(), 0);
  bool judged = false;
  for (int attempt = 0; attempt < kAttempts && !judged; ++attempt) {
    ASSERT_TRUE(Process({&a}, out).isOk());
    const Mappings before = Read();
    // Copies of the input and the output, and the output's pages: 48 MiB of the service's own,
    // which fits beside no running call but not beside the 32 MiB kept.
    ndk::ScopedFileDescriptor copied_out = UnsealedFrame(nullptr);
    ASSERT_GE(copied_out.get(), 0);
    ndk::ScopedAStatus status = Process({&copied_in}, copied_out);
    const Mappings after = Read();
    if (after.idle != before.idle) continue;
    judged = true;
    EXPECT_EQ(before.kept, 2 * kFrameBytes);
    ASSERT_TRUE(status.isOk()) << status.getDescription();
    EXPECT_EQ(after.reclaimed, before.reclaimed + 2) << "both kept frames were needed";
    EXPECT_EQ(after.kept, 0u);
    EXPECT_EQ(after.charged, 0u);
    Image result;
    ASSERT_EQ(imaging::ImageFromFd(copied_out.get(), kFrame, &result), "");
    EXPECT_TRUE(result == imaging::Grayscale(image));
  }
  EXPECT_TRUE(judged) << "every attempt saw idle mappings dropped";
  // The frames given back are mapped again by the next call that sends them.
  ASSERT_TRUE(Process({&a}, out).isOk());
  EXPECT_EQ(Read().kept, 2 * kFrameBytes);
}

TEST_F(KeptMappings, WithRunningCallsTheyNeverHoldMoreThanTheCallsShare) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  // Four callers at once, each sending its own frames mapped (kept afterwards) and copied
  // (memory of the service's own), while the dump is read over and over.
  constexpr int kCallers = 4;
  constexpr int kRounds = 6;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::vector<testing_support::JoiningThread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      const std::string session = "caller-" + std::to_string(t);
      int32_t ret = 0;
      if (!service_->InitAlg("grayscale", session, &ret).isOk()) {
        ++failed;
        ++done;
        return;
      }
      const Image image = Noise(static_cast<uint32_t>(10 + t));
      ndk::ScopedFileDescriptor in = SealedFrame(image);
      ndk::ScopedFileDescriptor out = SealedFrame(Noise(static_cast<uint32_t>(20 + t)));
      ndk::ScopedFileDescriptor copied = UnsealedFrame(&image);
      for (int round = 0; round < kRounds; ++round) {
        oa::VnOffLineAlgoData data;
        data.handle1 = imaging::BufferHandle(round % 2 == 0 ? in : copied, kFrame);
        data.handle2 = imaging::BufferHandle(out, kFrame);
        if (!service_->Process("grayscale", session, &data, &ret).isOk()) ++failed;
      }
      ++done;
    });
  }
  int samples = 0;
  while (done.load() < kCallers) {
    Mappings m;
    ASSERT_TRUE(ReadMappings(service_, &m));
    ++samples;
    ASSERT_LE(m.in_use + m.charged, kForCalls)
        << "calls " << m.in_use << " and kept mappings " << m.charged;
  }
  for (auto& caller : callers) caller.Join();
  EXPECT_EQ(failed.load(), 0);
  const Mappings last = Read();
  EXPECT_LE(last.charged, kForCalls);
  EXPECT_EQ(last.in_use, 0u);
  // At rest every mapping kept is counted in the budget, and nothing else is.
  EXPECT_EQ(last.charged, last.kept);
  RecordProperty("dump_samples", samples);
}

}  // namespace
}  // namespace reference_test
