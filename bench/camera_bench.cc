// The reference algorithms at camera scale: a 12 MP RGBA frame (4000x3000), grayscale, box
// blur of radius 2 and 32, and an average of 8 frames, measured three ways at 1 and 8 threads:
//   Service/ALGO/N   the Process round trip as a client sees it, through the real service
//                    object in a child process (OfflineAlgoService, --workers N) over binder,
//                    with sealed memfds the client reuses from call to call, as a camera
//                    pipeline reuses its buffers;
//   InProcess/ALGO/N the same algorithm called directly on the same pixels, on a pool of N;
//   OpenCV/ALGO/N    OpenCV doing the same work in process (cvtColor to grey and back, blur,
//                    an add/convertTo sum loop) with cv::setNumThreads(N), where the build
//                    found OpenCV (an optional, benchmark-only dependency);
//   Memcpy/N         a memcpy of one frame (48 MB read, 48 MB written): the memory-bandwidth
//                    bound for grayscale, which touches exactly as many bytes;
//   Sweep/ALGO/MP    grayscale and the average of 8 frames through the service (8 workers) at
//                    1, 12, 50 and 100 MP, the buffers reused from call to call: whether a
//                    frame up to the default --max-pixels costs what its pixels cost, or more
//                    once its buffers outgrow what the service keeps mapped.
// The service runs with the memory budget and reserve the program would take by default.
// bench/run-camera-bench prints the table of ratios. `--bench-child NAME` starts the servers.
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_process.h>
#include <benchmark/benchmark.h>
#include <binder_host/binder_host.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_process.h"
#include "imaging/algorithms.h"
#include "imaging/image.h"
#include "imaging/memfd_buffer.h"
#include "imaging/worker_pool.h"
#include "service/memory_budget.h"
#include "service/offline_algo_service.h"

#ifdef CAMERA_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace bench {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using imaging::Image;
using imaging::ImageLayout;
using imaging::PixelFormat;

constexpr int32_t kWidth = 4000;
constexpr int32_t kHeight = 3000;
constexpr int kFrames = 8;
const int kThreadCounts[] = {1, 8};

// The values index kWorkNames and are cast from main's loop counter 0 to 3, so the enum, the names
// and that loop bound must change together.
enum class Work { kGrayscale, kBlur2, kBlur32, kAverage8 };
const char* const kWorkNames[] = {"grayscale", "blur_r2", "blur_r32", "average_8"};

// Fills the image from a linear congruential generator, so a seed gives the same pixels in every
// run. The arithmetic wraps modulo 2^32 by design of unsigned types.
Image Noise(uint32_t seed) {
  Image image(kWidth, kHeight, PixelFormat::kRgba8888);
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t& v : image.pixels) {
    state = state * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    v = static_cast<uint8_t>(state >> 24);
  }
  return image;
}

struct Frames {
  std::vector<Image> in;
  Image out{kWidth, kHeight, PixelFormat::kRgba8888};
  Frames() {
    // Seeds 1 to 8 make the frames differ from one another.
    for (int i = 0; i < kFrames; ++i) in.push_back(Noise(static_cast<uint32_t>(i + 1)));
  }
};

// Built on first use and never freed. The CameraService child does not call this, so it does not
// pay for nine 48 MB images.
Frames& SharedFrames() {
  static Frames* frames = new Frames;
  return *frames;
}

void InProcess(benchmark::State& state, Work work, int threads) {
  Frames& f = SharedFrames();
  imaging::WorkerPool pool(threads);
  imaging::RunPlan plan{&pool, 64};
  std::vector<imaging::ConstImageView> views;
  for (const Image& image : f.in) views.push_back(imaging::ViewOf(image));
  const imaging::ImageView out = imaging::ViewOf(&f.out);
  for (auto _ : state) {
    switch (work) {
      case Work::kGrayscale:
        imaging::GrayscaleInto(views[0], out, plan);
        break;
      case Work::kBlur2:
        imaging::BoxBlurInto(views[0], 2, out, plan);
        break;
      case Work::kBlur32:
        imaging::BoxBlurInto(views[0], 32, out, plan);
        break;
      case Work::kAverage8:
        imaging::AverageInto(views, out, plan);
        break;
    }
    benchmark::ClobberMemory();
  }
}

void Memcpy(benchmark::State& state, int threads) {
  Frames& f = SharedFrames();
  imaging::WorkerPool pool(threads);
  const size_t size = f.out.pixels.size();
  for (auto _ : state) {
    pool.Run(threads, [&](int i) {
      size_t begin = size * static_cast<size_t>(i) / static_cast<size_t>(threads);
      size_t end = size * static_cast<size_t>(i + 1) / static_cast<size_t>(threads);
      memcpy(f.out.pixels.data() + begin, f.in[0].pixels.data() + begin, end - begin);
    });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

#ifdef CAMERA_BENCH_OPENCV
void OpenCv(benchmark::State& state, Work work, int threads) {
  Frames& f = SharedFrames();
  cv::setNumThreads(threads);
  std::vector<cv::Mat> in;
  for (Image& image : f.in) in.emplace_back(kHeight, kWidth, CV_8UC4, image.pixels.data());
  cv::Mat out(kHeight, kWidth, CV_8UC4, f.out.pixels.data());
  cv::Mat gray(kHeight, kWidth, CV_8UC1);
  cv::Mat sum(kHeight, kWidth, CV_16UC4);
  cv::Mat frame16(kHeight, kWidth, CV_16UC4);
  for (auto _ : state) {
    switch (work) {
      case Work::kGrayscale:
        cv::cvtColor(in[0], gray, cv::COLOR_RGBA2GRAY);
        cv::cvtColor(gray, out, cv::COLOR_GRAY2RGBA);
        break;
      case Work::kBlur2:
        cv::blur(in[0], out, cv::Size(5, 5));
        break;
      case Work::kBlur32:
        cv::blur(in[0], out, cv::Size(65, 65));
        break;
      case Work::kAverage8:
        in[0].convertTo(sum, CV_16UC4);
        for (int i = 1; i < kFrames; ++i) {
          in[static_cast<size_t>(i)].convertTo(frame16, CV_16UC4);
          cv::add(sum, frame16, sum);
        }
        sum.convertTo(out, CV_8UC4, 1.0 / kFrames);
        break;
    }
    benchmark::ClobberMemory();
  }
}
#endif

// The sweep's sizes: width x height of about 1, 12, 50 and 100 MP (12000x8400 is the largest
// frame the README names).
struct SweepSize {
  int megapixels;
  int32_t width;
  int32_t height;
};
const SweepSize kSweepSizes[] = {
    {1, 1000, 1000}, {12, 4000, 3000}, {50, 8000, 6250}, {100, 12000, 8400}};

// One service process per worker count, reached over a socketpair session.
struct ServiceChild {
  // Declared before service so that destruction, which runs in reverse, releases the proxy before
  // the process is stopped.
  ServerProcess process;
  std::shared_ptr<oa::IOfflineAlgo> service;
};

bool StartService(int workers, ServiceChild* child) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
  // The single descriptor passed becomes fd 3 in the child, which is where CameraService connects
  // its session.
  child->process = ServerProcess::Spawn("CameraService", {std::to_string(workers)}, {fds[1]});
  // The child has its own copy; keeping this one would hide the child's exit from the other end of
  // the pair.
  close(fds[1]);
  AIBinder* binder = nullptr;
  if (!child->process.running() || ABinderHost_connectSocket(fds[0], 10000, &binder) != STATUS_OK) {
    close(fds[0]);
    return false;
  }
  // SpAIBinder takes over the reference that binder holds, so it is not released separately.
  child->service = oa::IOfflineAlgo::fromBinder(ndk::SpAIBinder(binder));
  return child->service != nullptr;
}

struct ServiceBuffers {
  std::vector<ndk::ScopedFileDescriptor> in;
  ndk::ScopedFileDescriptor out;
  ImageLayout layout = imaging::PackedLayout(kWidth, kHeight, PixelFormat::kRgba8888, 64);
  ServiceBuffers() {
    std::string why;
    for (const Image& image : SharedFrames().in) {
      in.push_back(imaging::ImageToMemfd(image, layout, &why));
    }
    out = imaging::OutputMemfd(layout, &why);
  }
};

// A frame's buffers as a camera client keeps them: noise in sealed memfds, sent again and
// again. One set at a time is kept (the largest is 3.6 GB: 9 frames of 100 MP).
struct SweepBuffers {
  int megapixels = 0;
  int frames = 0;
  ImageLayout layout;
  std::vector<ndk::ScopedFileDescriptor> in;
  ndk::ScopedFileDescriptor out;
};

SweepBuffers& SweepBuffersFor(const SweepSize& size, int frames) {
  static SweepBuffers* buffers = new SweepBuffers;
  if (buffers->megapixels == size.megapixels && buffers->frames == frames) return *buffers;
  *buffers = SweepBuffers();
  buffers->megapixels = size.megapixels;
  buffers->frames = frames;
  buffers->layout = imaging::PackedLayout(size.width, size.height, PixelFormat::kRgba8888, 64);
  std::string why;
  for (int i = 0; i < frames; ++i) {
    // Each frame written through a mapping of its own memfd, so the bench process never holds
    // a second copy of a 400 MB frame.
    ndk::ScopedFileDescriptor fd = imaging::OutputMemfd(buffers->layout, &why);
    imaging::MappedBuffer mapped =
        imaging::MappedBuffer::Map(fd.get(), buffers->layout, true, &why);
    if (!mapped.ok()) break;
    const imaging::ImageView view = mapped.view();
    uint32_t state = static_cast<uint32_t>(i) * 2654435761u + 1;
    for (int32_t y = 0; y < view.height; ++y) {
      uint8_t* row = view.row(y);
      for (size_t x = 0; x < static_cast<size_t>(view.width) * 4; ++x) {
        state = state * 1664525u + 1013904223u;
        row[x] = static_cast<uint8_t>(state >> 24);
      }
    }
    buffers->in.push_back(std::move(fd));
  }
  buffers->out = imaging::OutputMemfd(buffers->layout, &why);
  return *buffers;
}

void Sweep(benchmark::State& state, ServiceChild* child, Work work, SweepSize size) {
  oa::IOfflineAlgo& service = *child->service;
  const bool average = work == Work::kAverage8;
  const std::string algorithm = average ? "average" : "grayscale";
  const int frames = average ? kFrames : 1;
  SweepBuffers& buffers = SweepBuffersFor(size, frames);
  if (static_cast<int>(buffers.in.size()) != frames || buffers.out.get() < 0) {
    state.SkipWithError("cannot make the frames' memfds");
    return;
  }
  const std::string session = "sweep-" + algorithm + "-" + std::to_string(size.megapixels);
  int32_t ret = 0;
  if (!service.InitAlg(algorithm, session, &ret).isOk()) {
    state.SkipWithError("InitAlg failed");
    return;
  }
  auto call = [&] {
    oa::VnOffLineAlgoData data;
    data.handle1 = imaging::BufferHandle(buffers.in[0], buffers.layout);
    for (int i = 1; i < frames; ++i) {
      data.handles.push_back(
          imaging::BufferHandle(buffers.in[static_cast<size_t>(i)], buffers.layout));
    }
    data.handle2 = imaging::BufferHandle(buffers.out, buffers.layout);
    return service.Process(algorithm, session, &data, &ret);
  };
  // The first call maps the buffers (and the service is the first to touch the output's
  // pages): what repeats is every later one.
  ndk::ScopedAStatus warm = call();
  if (!warm.isOk()) {
    state.SkipWithError(warm.getDescription().c_str());
    return;
  }
  for (auto _ : state) {
    ndk::ScopedAStatus status = call();
    if (!status.isOk()) {
      state.SkipWithError(status.getDescription().c_str());
      break;
    }
  }
  state.counters["megapixels"] = static_cast<double>(size.width) * size.height / 1e6;
  service.DeInitAlg(algorithm, session, &ret);
}

void Service(benchmark::State& state, ServiceChild* child, Work work) {
  static ServiceBuffers* buffers = new ServiceBuffers;
  oa::IOfflineAlgo& service = *child->service;
  const std::string algorithm = work == Work::kGrayscale  ? "grayscale"
                                : work == Work::kAverage8 ? "average"
                                                          : "blur";
  const std::string session = "bench-" + std::to_string(static_cast<int>(work));
  int32_t ret = 0;
  if (!service.InitAlg(algorithm, session, &ret).isOk()) {
    state.SkipWithError("InitAlg failed");
    return;
  }
  if (algorithm == "blur") {
    oa::VnOffLineAlgoParam param;
    param.handle1 =
        ::aidl::android::hardware::common::NativeHandle({}, {work == Work::kBlur2 ? 2 : 32});
    if (!service.SetParam(algorithm, session, "radius", &param, &ret).isOk()) {
      state.SkipWithError("SetParam failed");
      return;
    }
  }
  const int frames = work == Work::kAverage8 ? kFrames : 1;
  for (auto _ : state) {
    oa::VnOffLineAlgoData data;
    data.handle1 = imaging::BufferHandle(buffers->in[0], buffers->layout);
    for (int i = 1; i < frames; ++i) {
      data.handles.push_back(
          imaging::BufferHandle(buffers->in[static_cast<size_t>(i)], buffers->layout));
    }
    data.handle2 = imaging::BufferHandle(buffers->out, buffers->layout);
    ndk::ScopedAStatus status = service.Process(algorithm, session, &data, &ret);
    if (!status.isOk()) {
      state.SkipWithError(status.getDescription().c_str());
      break;
    }
  }
  service.DeInitAlg(algorithm, session, &ret);
}

}  // namespace
}  // namespace bench

// The service: the real OfflineAlgoService, with argv[1] workers, as the context object of the
// session on fd 3, until SIGTERM.
BENCH_CHILD(CameraService) {
  if (argc < 2) return 2;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  algo_service::ServiceLimits limits;
  limits.workers = atoi(argv[1]);
  // What offlinealgo-service takes by default: a share of the machine's (or the cgroup's)
  // memory, less what 4 binder threads and the workers keep.
  std::string source;
  limits.memory_budget = algo_service::DefaultMemoryBudget(&source);
  limits.memory_reserved = algo_service::MemoryReserve(4, limits.workers);
  auto service = ndk::SharedRefBase::make<algo_service::OfflineAlgoService>("bench", limits);
  if (ABinderHost_setContextObject(service->asBinder().get()) != STATUS_OK) return 1;
  ABinderProcess_setThreadPoolMaxThreadCount(4);
  ABinderProcess_startThreadPool();
  AIBinder* parent = nullptr;
  if (ABinderHost_connectSocket(3, 10000, &parent) != STATUS_OK) return 1;
  int sig = 0;
  sigwait(&term, &sig);
  _exit(0);
}

int main(int argc, char** argv) {
  int exit_code = 0;
  if (bench::RunChildIfRequested(argc, argv, &exit_code)) return exit_code;
  signal(SIGPIPE, SIG_IGN);
  ABinderProcess_startThreadPool();
  std::vector<std::unique_ptr<bench::ServiceChild>> children;
  for (int threads : bench::kThreadCounts) {
    auto child = std::make_unique<bench::ServiceChild>();
    if (!bench::StartService(threads, child.get())) {
      fprintf(stderr, "camera_bench: cannot start the service with %d workers\n", threads);
      return 1;
    }
    for (int w = 0; w < 4; ++w) {
      auto work = static_cast<bench::Work>(w);
      std::string suffix = std::string(bench::kWorkNames[w]) + "/" + std::to_string(threads);
      benchmark::RegisterBenchmark(("Service/" + suffix).c_str(), bench::Service, child.get(), work)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("InProcess/" + suffix).c_str(), bench::InProcess, work, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
#ifdef CAMERA_BENCH_OPENCV
      benchmark::RegisterBenchmark(("OpenCV/" + suffix).c_str(), bench::OpenCv, work, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
#endif
    }
    benchmark::RegisterBenchmark(("Memcpy/" + std::to_string(threads)).c_str(), bench::Memcpy,
                                 threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    if (threads == 8) {
      for (bench::Work work : {bench::Work::kGrayscale, bench::Work::kAverage8}) {
        for (const bench::SweepSize& size : bench::kSweepSizes) {
          const std::string name = std::string("Sweep/") +
                                   bench::kWorkNames[static_cast<int>(work)] + "/" +
                                   std::to_string(size.megapixels);
          benchmark::RegisterBenchmark(name.c_str(), bench::Sweep, child.get(), work, size)
              ->Unit(benchmark::kMillisecond)
              ->UseRealTime();
        }
      }
    }
    children.push_back(std::move(child));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& child : children) {
    child->service.reset();
    child->process.Stop();
  }
  return 0;
}
