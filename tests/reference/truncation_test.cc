// Clients that shrink their buffers while the real service works on them: the calls fail with
// an error or succeed, the service never dies of SIGBUS, and a sealed buffer cannot shrink.
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_manager.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "imaging/algorithms.h"
#include "imaging/memfd_buffer.h"
#include "reference/programs.h"
#include "service/service_errors.h"
#include "support/joining_thread.h"

namespace reference_test {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using ::aidl::android::hardware::common::NativeHandle;
using imaging::Image;
using imaging::ImageLayout;
using imaging::PackedLayout;
using imaging::PixelFormat;

// Byte i is (7 * i + i / 4099) mod 256, so byte 4099 is 28694 mod 256 = 22. The first term alone
// repeats every 256 bytes and would make all 4096-byte rows equal; the second makes neighbouring
// rows differ.
Image Pattern(int32_t w, int32_t h) {
  Image image(w, h, PixelFormat::kRgba8888);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<uint8_t>(i * 7 + i / 4099);
  }
  return image;
}

// The image in an unsealed buffer: a memfd without seals, or a regular file.
ndk::ScopedFileDescriptor Unsealed(const Image& image, const ImageLayout& layout,
                                   const std::string& file) {
  // Without MFD_ALLOW_SEALING the memfd refuses any seal added later, so it stays open to
  // ftruncate().
  int fd = file.empty() ? memfd_create("shrinking", MFD_CLOEXEC)
                        : open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(layout.RequiredBytes())), 0);
  // Row y starts at y * stride; any gap after its row_bytes() keeps the zeros that ftruncate() put
  // there.
  for (int32_t y = 0; y < layout.height; ++y) {
    EXPECT_EQ(pwrite(fd, image.at(0, y), image.row_bytes(), static_cast<off_t>(y) * layout.stride),
              static_cast<ssize_t>(image.row_bytes()));
  }
  return ndk::ScopedFileDescriptor(fd);
}

NativeHandle HandleOf(const ndk::ScopedFileDescriptor& fd, const ImageLayout& layout) {
  return imaging::BufferHandle(fd, layout);
}

TEST(TruncatingClient, GetsErrorsWhileTheServiceLivesOn) {
  ASSERT_TRUE(SharedStack::Get().ok());
  ndk::SpAIBinder binder(AServiceManager_checkService(kInstance));
  auto service = oa::IOfflineAlgo::fromBinder(binder);
  ASSERT_NE(service, nullptr);
  int32_t ret = 0;
  ASSERT_TRUE(service->InitAlg("blur", "shrinker", &ret).isOk());
  const Image input = Pattern(1024, 768);
  const ImageLayout layout = PackedLayout(input.width, input.height, PixelFormat::kRgba8888, 64);
  const off_t size = static_cast<off_t>(layout.RequiredBytes());
  const std::string dir = PrivateDir();
  std::string why;

  // Sealed buffers cannot shrink at all: that is what lets the service map them.
  ndk::ScopedFileDescriptor sealed = imaging::ImageToMemfd(input, layout, &why);
  ASSERT_GE(sealed.get(), 0) << why;
  EXPECT_NE(ftruncate(sealed.get(), 0), 0);
  EXPECT_EQ(errno, EPERM);

  struct Case {
    const char* name;
    bool shrink_input;  // else the output shrinks
    std::string file;   // empty: a memfd
  } cases[] = {
      {"unsealed memfd input", true, ""},
      {"regular file input", true, dir + "/in.raw"},
      {"unsealed memfd output", false, ""},
      {"regular file output", false, dir + "/out.raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedFileDescriptor in = c.shrink_input ? Unsealed(input, layout, c.file)
                                                  : imaging::ImageToMemfd(input, layout, &why);
    ndk::ScopedFileDescriptor out =
        c.shrink_input ? imaging::OutputMemfd(layout, &why) : Unsealed(input, layout, c.file);
    const int victim = c.shrink_input ? in.get() : out.get();
    std::atomic<bool> stop{false};
    testing_support::JoiningThread shrinker(
        [&] {
          while (!stop.load(std::memory_order_relaxed)) {
            (void)!ftruncate(victim, 0);
            (void)!ftruncate(victim, size / 3);
            (void)!ftruncate(victim, size);
          }
        },
        [&] { stop = true; });
    int failed = 0;
    for (int i = 0; i < 30; ++i) {
      oa::VnOffLineAlgoData data;
      data.handle1 = HandleOf(in, layout);
      data.handle2 = HandleOf(out, layout);
      ndk::ScopedAStatus status = service->Process("blur", "shrinker", &data, &ret);
      if (!status.isOk()) {
        ++failed;
        ASSERT_EQ(status.getExceptionCode(), EX_SERVICE_SPECIFIC) << status.getDescription();
        int32_t code = status.getServiceSpecificError();
        EXPECT_TRUE(code == algo_service::kIoError || code == algo_service::kBadBuffer)
            << status.getDescription();
      }
    }
    stop = true;
    shrinker.Join();
    EXPECT_EQ(kill(SharedStack::Get().service_pid(), 0), 0) << "the service died";
    // A good call afterwards gets the right pixels.
    ASSERT_EQ(ftruncate(victim, size), 0);
    ndk::ScopedFileDescriptor good_in = imaging::ImageToMemfd(input, layout, &why);
    ndk::ScopedFileDescriptor good_out = imaging::OutputMemfd(layout, &why);
    oa::VnOffLineAlgoData data;
    data.handle1 = HandleOf(good_in, layout);
    data.handle2 = HandleOf(good_out, layout);
    ASSERT_TRUE(service->Process("blur", "shrinker", &data, &ret).isOk());
    Image result;
    ASSERT_EQ(imaging::ImageFromFd(good_out.get(), layout, &result), "");
    EXPECT_EQ(result, imaging::BoxBlur(input, 2));
  }
  EXPECT_TRUE(service->DeInitAlg("blur", "shrinker", &ret).isOk());
}

}  // namespace
}  // namespace reference_test
