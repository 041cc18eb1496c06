// Load: many client processes with many threads call Process with descriptors on the reference
// service at once. Every result must come back right, and the service must not grow.
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "imaging/algorithms.h"
#include "imaging/memfd_buffer.h"
#include "reference/programs.h"
#include "support/child_process.h"

namespace reference_test {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using imaging::Image;
using imaging::ImageLayout;
using imaging::PackedLayout;
using imaging::PixelFormat;

constexpr int kThreads = 8;
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OFFLINEALGO_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OFFLINEALGO_SANITIZED 1
#endif
#if defined(OFFLINEALGO_SANITIZED)
// Sanitizers: the same shape, fewer rounds and half the processes. Each sanitized process
// starts slowly and all of them connect at once: on two CPUs, 64 of them starve the service
// past the deadlines that guard it against peers that stall (their first calls then fail).
constexpr int kProcesses = 32;
constexpr int kCallsPerThread = 50;
#else
constexpr int kProcesses = 64;
constexpr int kCallsPerThread = 1000;
#endif

// Runs `calls` grayscale Process calls on one thread with its own buffers; returns how many
// came back wrong or failed.
int RunCalls(const std::shared_ptr<oa::IOfflineAlgo>& service, const std::string& session,
             int calls, uint32_t seed) {
  Image input(4, 3, PixelFormat::kRgba8888);
  for (size_t i = 0; i < input.pixels.size(); ++i) {
    input.pixels[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  }
  const ImageLayout layout = PackedLayout(4, 3, PixelFormat::kRgba8888);
  const Image expected = imaging::Grayscale(input);
  std::string why;
  ndk::ScopedFileDescriptor in_fd = imaging::ImageToMemfd(input, layout, &why);
  ndk::ScopedFileDescriptor out_fd = imaging::OutputMemfd(layout, &why);
  if (in_fd.get() < 0 || out_fd.get() < 0) return calls;
  int bad = 0;
  for (int i = 0; i < calls; ++i) {
    oa::VnOffLineAlgoData data;
    data.handle1 = imaging::BufferHandle(in_fd, layout);
    data.handle2 = imaging::BufferHandle(out_fd, layout);
    int32_t frames = 0;
    if (!service->Process("grayscale", session, &data, &frames).isOk() || frames != 1) {
      ++bad;
      continue;
    }
    Image out;
    if (imaging::ImageFromFd(out_fd.get(), layout, &out) != "" || !(out == expected)) {
      ++bad;
    }
  }
  return bad;
}

struct ServiceFootprint {
  long rss_kib = -1;
  long anon_kib = -1;
  long shmem_kib = -1;
  int fds = -1;
};

ServiceFootprint Footprint(pid_t pid) {
  ServiceFootprint f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = atol(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) f.anon_kib = atol(line.c_str() + 8);
    if (line.rfind("RssShmem:", 0) == 0) f.shmem_kib = atol(line.c_str() + 9);
  }
  f.fds = 0;
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(dir)) f.fds += e->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return f;
}

std::shared_ptr<oa::IOfflineAlgo> Service() {
  ndk::SpAIBinder binder(AServiceManager_checkService(kInstance));
  return oa::IOfflineAlgo::fromBinder(binder);
}

// Every client tells us on a pipe when each of its threads has made its first call and when
// all its calls are done, then waits for us to let it go: so the service can be measured with
// every client connected and calling, and again with all calls done but nobody gone yet.
TEST(ServiceLoad, ManyProcessesAndThreadsGetEveryResultRightAndTheServiceStaysFlat) {
  // 512 callers keep up to a thousand descriptors in flight at once; the kernel allows an
  // unprivileged user only as many as the sender's open-file limit. The clients (children of
  // this process) inherit a raised one, as a real high-load client would set it.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_TRUE(SharedStack::Get().ok());
  std::shared_ptr<oa::IOfflineAlgo> service = Service();
  ASSERT_NE(service, nullptr);
  int32_t ret = 0;
  ASSERT_TRUE(service->InitAlg("grayscale", "load-warm-up", &ret).isOk());
  ASSERT_EQ(RunCalls(service, "load-warm-up", 1000, 1), 0);
  // The service keeps at most 64 sessions: one per client process from here on.
  ASSERT_TRUE(service->DeInitAlg("grayscale", "load-warm-up", &ret).isOk());
  const pid_t service_pid = SharedStack::Get().service_pid();

  int progress[2];
  int release[2];
  ASSERT_EQ(pipe2(progress, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  std::vector<testing_support::ChildProcess> clients;
  for (int p = 0; p < kProcesses; ++p) {
    clients.push_back(testing_support::ChildProcess::Spawn(
        "LoadClient", {std::to_string(p), std::to_string(kCallsPerThread)},
        {progress[1], release[0]}));
  }
  close(progress[1]);
  close(release[0]);
  // A fast client may be done before a slow one has made its first calls: a 'd' read while
  // waiting for the 'r's still counts. A client that gave up (it says why on stderr) never
  // reports: the wait ends with the first one that exited.
  int seen_r = 0;
  int seen_d = 0;
  std::string gone;
  auto await = [&](char what) {
    int& seen = what == 'r' ? seen_r : seen_d;
    while (seen < kProcesses && gone.empty()) {
      pollfd pfd = {progress[0], POLLIN, 0};
      if (poll(&pfd, 1, 200) == 1) {
        char c;
        if (read(progress[0], &c, 1) != 1) break;
        ++(c == 'r' ? seen_r : seen_d);
        continue;
      }
      for (size_t i = 0; i < clients.size() && gone.empty(); ++i) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(clients[i].pid()), &info,
                   WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0) {
          gone = "client " + std::to_string(i) + " exited with " + std::to_string(info.si_status);
        }
      }
    }
    return seen == kProcesses;
  };
  ASSERT_TRUE(await('r')) << gone;  // every thread of every client has made its first call
  const ServiceFootprint first = Footprint(service_pid);
  ASSERT_TRUE(await('d')) << gone;  // every call done; every client still connected
  const ServiceFootprint last = Footprint(service_pid);
  close(release[1]);
  int failed = 0;
  for (auto& client : clients) failed += client.Wait(std::chrono::minutes(5)) != 0;
  close(progress[0]);
  EXPECT_EQ(failed, 0);
  // `first` may catch calls in flight holding their buffers' descriptors; `last` catches none.
  EXPECT_LE(last.fds, first.fds);
  // The service's own memory stays where the first calls put it: a few bytes kept per call
  // would be megabytes by the last. Its shared memory is not its own: the call connections'
  // rings, whose pages grow to each one's high-water mark, and the clients' mapped buffers.
#ifndef OFFLINEALGO_SANITIZED  // a sanitizer keeps freed memory in quarantine for a while
  // How much it may move: the allocator's own slack, far below the 4 MiB that 8 bytes kept per
  // call would come to.
  constexpr long kFlatAnonKiB = 1024;
  EXPECT_LE(last.anon_kib, first.anon_kib + kFlatAnonKiB)
      << "the service's private memory grew from " << first.anon_kib << " KiB to " << last.anon_kib
      << " KiB over " << kProcesses * kThreads * kCallsPerThread << " calls";
#endif
  const long calls = static_cast<long>(kProcesses) * kThreads * kCallsPerThread;
  printf(
      "%ld Process calls from %d processes x %d threads; service RSS %ld KiB after the "
      "first calls, %ld KiB after the last (anon %ld / %ld, shmem %ld / %ld); fds %d and %d\n",
      calls, kProcesses, kThreads, first.rss_kib, last.rss_kib, first.anon_kib, last.anon_kib,
      first.shmem_kib, last.shmem_kib, first.fds, last.fds);
  RecordProperty("service_rss_first_kib", std::to_string(first.rss_kib));
  RecordProperty("service_rss_last_kib", std::to_string(last.rss_kib));
}

}  // namespace
}  // namespace reference_test

// One load client: one session, kThreads threads with their own buffers on one shared proxy.
TEST_CHILD(LoadClient) {
  using namespace reference_test;
  if (argc < 3) return 2;
  const int index = atoi(argv[1]);
  const int calls = atoi(argv[2]);
  std::shared_ptr<oa::IOfflineAlgo> service = Service();
  if (service == nullptr) {
    fprintf(stderr, "load client %d: no service: %s\n", index, ABinderHost_serviceManagerError());
    return 3;
  }
  const std::string session = "load-" + std::to_string(index);
  int32_t ret = 0;
  if (ndk::ScopedAStatus status = service->InitAlg("grayscale", session, &ret); !status.isOk()) {
    fprintf(stderr, "load client %d: InitAlg: %s\n", index, status.getDescription().c_str());
    return 4;
  }
  std::atomic<int> bad{0};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto seed = static_cast<uint32_t>(index * 8 + t);
      bad.fetch_add(RunCalls(service, session, 1, seed));
      if (started.fetch_add(1) + 1 == kThreads) (void)!write(3, "r", 1);
      bad.fetch_add(RunCalls(service, session, calls - 1, seed));
    });
  }
  for (auto& thread : threads) thread.join();
  service->DeInitAlg("grayscale", session, &ret);
  (void)!write(3, "d", 1);
  char c;
  (void)!read(4, &c, 1);  // until the test has measured the service
  if (bad.load() != 0) fprintf(stderr, "load client %d: %d bad results\n", index, bad.load());
  return bad.load() == 0 ? 0 : 1;
}
