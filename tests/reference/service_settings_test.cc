// The real service's limit settings: bad values refused with the option named, a service
// started with small limits refusing the real client's work with the limit it hit, and one
// with a small memory budget keeping all its calls together within it.
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "imaging/algorithms.h"
#include "imaging/image_file.h"
#include "imaging/memfd_buffer.h"
#include "imaging/sample_image.h"
#include "reference/programs.h"
#include "service/service_errors.h"

namespace reference_test {
namespace {

TEST(ServiceSettings, BadValuesAreRefusedByName) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--workers", "0"}, "bad value '0' for --workers"},
      {{"--workers", "300"}, "bad value '300' for --workers"},
      {{"--max-pixels", "-5"}, "bad value '-5' for --max-pixels"},
      {{"--max-call-bytes", "12Q"}, "bad value '12Q' for --max-call-bytes"},
      {{"--max-sessions", ""}, "bad value '' for --max-sessions"},
      {{"--map-cache-bytes", "x"}, "bad value 'x' for --map-cache-bytes"},
      {{"--max-pixels"}, "option '--max-pixels' needs a value"},
      {{"--memory-budget", "0"}, "bad value '0' for --memory-budget"},
      {{"--memory-budget", "2M"}, "--memory-budget is 2 MiB, below the"},
      {{"--memory-budget", "64M", "--threads", "16"}, "give more, or fewer --threads"},
      {{"--memory-wait", "-1"}, "--memory-wait '-1': give seconds"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kService};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProgramResult r = RunProgram(argv);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.ErrLines(), 1) << r.err;
  }
}

TEST(ServiceSettings, AServiceWithSmallLimitsNamesTheOneHit) {
  ASSERT_TRUE(SharedStack::Get().ok());
  const std::string name = "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/small";
  Background service =
      Background::Start({kService, "--name", name, "--max-pixels", "1K", "--max-call-bytes", "64K",
                         "--workers", "3", "--map-cache-bytes", "0"},
                        {SharedStack::Get().Env()});
  ASSERT_TRUE(WaitUntil([&] {
    return ndk::SpAIBinder(AServiceManager_checkService(name.c_str())).get() != nullptr;
  }));
  const std::string dir = PrivateDir();
  ASSERT_EQ(imaging::WriteImageFile(dir + "/small.png", imaging::SampleImage(32, 32)), "");
  ASSERT_EQ(imaging::WriteImageFile(dir + "/big.png", imaging::SampleImage(40, 30)), "");
  auto client = [&](const std::string& in) {
    return RunProgram({kClient, "--service", name, "process", "blur", in, dir + "/out.png"},
                      {SharedStack::Get().Env()});
  };
  ProgramResult ok = client(dir + "/small.png");
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  ProgramResult big = client(dir + "/big.png");
  EXPECT_EQ(big.exit_code, 1);
  EXPECT_NE(big.err.find("40x30 (1200 pixels) is above the service's limit of 1024 pixels "
                         "(--max-pixels)"),
            std::string::npos)
      << big.err;
  EXPECT_EQ(big.ErrLines(), 1) << big.err;
}

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using imaging::Image;
using imaging::ImageLayout;
using imaging::PixelFormat;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OFFLINEALGO_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OFFLINEALGO_SANITIZED 1
#endif

// A memfd holding `image` (or nothing), unsealed: the service copies it in and out
// instead of mapping it, with memory of its own.
ndk::ScopedFileDescriptor Unsealed(const Image* image, const ImageLayout& layout) {
  ndk::ScopedFileDescriptor fd(memfd_create("budget-test", MFD_CLOEXEC));
  if (ftruncate(fd.get(), static_cast<off_t>(layout.RequiredBytes())) != 0)
    return ndk::ScopedFileDescriptor();
  if (image != nullptr && pwrite(fd.get(), image->pixels.data(), image->pixels.size(), 0) !=
                              static_cast<ssize_t>(image->pixels.size())) {
    return ndk::ScopedFileDescriptor();
  }
  return fd;
}

// A /proc/PID/status field in KiB.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// The dump's memory budget line: the most the running calls held at once.
uint64_t BudgetPeak(const std::shared_ptr<oa::IOfflineAlgo>& service) {
  int fd = memfd_create("dump", MFD_CLOEXEC);
  EXPECT_EQ(service->dump(fd, nullptr, 0), STATUS_OK);
  std::string text(1 << 16, '\0');
  ssize_t n = pread(fd, text.data(), text.size(), 0);
  close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  size_t at = text.find(" peak ");
  EXPECT_NE(at, std::string::npos) << text;
  return at == std::string::npos ? UINT64_MAX : strtoull(text.c_str() + at + 6, nullptr, 10);
}

TEST(ServiceSettings, AServiceWithASmallMemoryBudgetKeepsItsCallsWithinIt) {
  ASSERT_TRUE(SharedStack::Get().ok());
  const std::string name = "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/budget";
  // 96 MiB, of which 4 binder threads and 2 workers keep 40.5 MiB: 55.5 MiB for calls.
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kForCalls = 96 * kMiB - 16 * kMiB - 4 * 6 * kMiB - 2 * kMiB / 4;
  Background process =
      Background::Start({kService, "--name", name, "--memory-budget", "96M", "--threads", "4",
                         "--workers", "2", "--map-cache-bytes", "0", "--memory-wait", "120"},
                        {SharedStack::Get().Env()});
  std::shared_ptr<oa::IOfflineAlgo> service;
  ASSERT_TRUE(WaitUntil([&] {
    service =
        oa::IOfflineAlgo::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(name.c_str())));
    return service != nullptr;
  }));
  const long rss_before = StatusKiB(process.pid(), "VmRSS");

  // 8 callers at once, each a 2000x2000 frame copied in and out (30.5 MiB of the service's own
  // memory, and 15 MiB of the output's pages, which the service is the first to write): one
  // at a time fits the budget, where the 4 binder threads would run 4 (183 MiB).
  const ImageLayout layout = imaging::PackedLayout(2000, 2000, PixelFormat::kRgba8888);
  constexpr int kCallers = 8;
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      const std::string session = "budget-" + std::to_string(t);
      int32_t ret = 0;
      if (!service->InitAlg("grayscale", session, &ret).isOk()) return;
      Image input(2000, 2000, PixelFormat::kRgba8888);
      for (size_t i = 0; i < input.pixels.size(); ++i) {
        input.pixels[i] = static_cast<uint8_t>(i * 13 + static_cast<size_t>(t));
      }
      ndk::ScopedFileDescriptor in = Unsealed(&input, layout);
      ndk::ScopedFileDescriptor out = Unsealed(nullptr, layout);
      oa::VnOffLineAlgoData data;
      data.handle1 = imaging::BufferHandle(in, layout);
      data.handle2 = imaging::BufferHandle(out, layout);
      ndk::ScopedAStatus status = service->Process("grayscale", session, &data, &ret);
      Image result;
      if (status.isOk() && imaging::ImageFromFd(out.get(), layout, &result).empty() &&
          result == imaging::Grayscale(input)) {
        good.fetch_add(1);
      } else {
        ADD_FAILURE() << "caller " << t << ": " << status.getDescription();
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(good.load(), kCallers);
  // Never more than the calls' share at once, and the service's own memory saw no more.
  EXPECT_LE(BudgetPeak(service), kForCalls);
#ifndef OFFLINEALGO_SANITIZED  // a sanitizer's shadow memory grows with what the calls touch
  const long grew_kib = StatusKiB(process.pid(), "VmHWM") - rss_before;
  EXPECT_LE(static_cast<uint64_t>(grew_kib) * 1024, kForCalls + 16 * kMiB)
      << "the service grew by " << grew_kib << " KiB";
#else
  (void)rss_before;
#endif

  int32_t ret = 0;
  ASSERT_TRUE(service->InitAlg("grayscale", "budget-big", &ret).isOk());
  auto process_call = [&](const ImageLayout& big, const ndk::ScopedFileDescriptor& in,
                          const ndk::ScopedFileDescriptor& out) {
    oa::VnOffLineAlgoData data;
    data.handle1 = imaging::BufferHandle(in, big);
    data.handle2 = imaging::BufferHandle(out, big);
    return service->Process("grayscale", "budget-big", &data, &ret);
  };
  // A call that could never fit is refused at once, naming the budget.
  const ImageLayout wide = imaging::PackedLayout(4000, 2000, PixelFormat::kRgba8888);
  ndk::ScopedAStatus too_big = process_call(wide, Unsealed(nullptr, wide), Unsealed(nullptr, wide));
  EXPECT_EQ(too_big.getServiceSpecificError(), algo_service::kOverBudget)
      << too_big.getDescription();
  EXPECT_NE(std::string(too_big.getMessage()).find("--memory-budget"), std::string::npos)
      << too_big.getDescription();
  // A sealed output the service maps costs the pages it is the first to touch: fresh, it does
  // not fit beside the copied input; filled by the client first, it does.
  const ImageLayout square = imaging::PackedLayout(3000, 3000, PixelFormat::kRgba8888);
  std::string why;
  ndk::ScopedFileDescriptor fresh = imaging::OutputMemfd(square, &why);
  ASSERT_GE(fresh.get(), 0) << why;
  ndk::ScopedAStatus unfit = process_call(square, Unsealed(nullptr, square), fresh);
  EXPECT_EQ(unfit.getServiceSpecificError(), algo_service::kOverBudget) << unfit.getDescription();
  std::vector<uint8_t> fill(square.RequiredBytes(), 1);
  ASSERT_EQ(pwrite(fresh.get(), fill.data(), fill.size(), 0), static_cast<ssize_t>(fill.size()));
  ndk::ScopedAStatus fits = process_call(square, Unsealed(nullptr, square), fresh);
  EXPECT_TRUE(fits.isOk()) << fits.getDescription();
}

}  // namespace
}  // namespace reference_test
