// SIGTERM while a call runs in the real offlinealgo-service: the service unregisters at once,
// then waits for the call, which gets its whole result. The call is held still inside the
// service (its thread stopped with ptrace, the rest of the service running), so "while a call
// runs" holds for as long as the test says, whatever the machine's speed.
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "imaging/algorithms.h"
#include "imaging/image.h"
#include "imaging/memfd_buffer.h"
#include "libcli/registry.h"
#include "reference/programs.h"
#include "support/joining_thread.h"
#include "support/proc_self.h"
#include "support/proc_task.h"

namespace reference_test {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using imaging::Image;
using imaging::ImageLayout;
using imaging::PixelFormat;

// One thread of another process stopped (ptrace), the others running, until Release or the
// end of the scope. Used from one thread only: ptrace belongs to the thread that attached.
class StoppedThread {
 public:
  explicit StoppedThread(pid_t tid) {
    int status = 0;
    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return;
    if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 ||
        waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status)) {
      ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
      return;
    }
    tid_ = tid;
  }
  ~StoppedThread() { Release(); }
  StoppedThread(const StoppedThread&) = delete;
  StoppedThread& operator=(const StoppedThread&) = delete;
  bool ok() const { return tid_ > 0; }
  void Release() {
    if (tid_ > 0) ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
    tid_ = -1;
  }

 private:
  pid_t tid_ = -1;
};

// The binder threads of process `pid` that run (not waiting in a system call).
std::vector<pid_t> RunningBinderThreads(pid_t pid) {
  std::vector<pid_t> running;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (int tid : testing_support::ProcNumbers(dir.c_str(), /*skip_own_fd=*/false)) {
    char comm[32] = {};
    int fd = open((dir + "/" + std::to_string(tid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = read(fd, comm, sizeof(comm) - 1);
    close(fd);
    if (n <= 0 || strncmp(comm, "binder:", 7) != 0) continue;
    if (testing_support::BlockedSyscall(pid, tid) == -1) running.push_back(tid);
  }
  return running;
}

bool RowWritten(const uint8_t* row, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    if (__atomic_load_n(row + i, __ATOMIC_RELAXED) != 0) return true;
  }
  return false;
}

TEST(ServiceStop, SigtermUnregistersAtOnceAndWaitsForTheRunningCall) {
  const std::string dir = PrivateDir();
  const std::string socket = dir + "/servicemanager";
  const std::string env = "BINDER_SERVICE_MANAGER=" + socket;
  binder_cli::UseRegistrySocket(socket);
  Background registry = Background::Start({kServiceManager, "--socket", socket});
  // One worker: the call's pixels are all worked on by the binder thread that took it.
  Background service = Background::Start({kService, "--threads", "2", "--workers", "1"}, {env});
  ndk::SpAIBinder binder;
  std::string why;
  ASSERT_EQ(binder_cli::FindService(kInstance, std::chrono::seconds(20), &binder, &why),
            binder_cli::Lookup::kFound)
      << why;
  std::shared_ptr<oa::IOfflineAlgo> algo = oa::IOfflineAlgo::fromBinder(binder);
  ASSERT_NE(algo, nullptr);
  int32_t ret = 0;
  ASSERT_TRUE(algo->InitAlg("blur", "held", &ret).isOk());

  // Large enough to be caught at work: the blur writes the output's rows one after another.
  const ImageLayout layout = imaging::PackedLayout(3000, 4000, PixelFormat::kRgba8888);
  Image input(layout.width, layout.height, layout.format);
  for (size_t i = 0; i < input.pixels.size(); ++i) {
    input.pixels[i] = static_cast<uint8_t>(1 + i % 251);
  }
  const size_t row = input.row_bytes();
  ndk::ScopedFileDescriptor in = imaging::ImageToMemfd(input, layout, &why);
  ASSERT_GE(in.get(), 0) << why;

  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 10) << "every call ended before it was caught at work";
    ndk::ScopedFileDescriptor out = imaging::OutputMemfd(layout, &why);
    ASSERT_GE(out.get(), 0) << why;
    void* mapped = mmap(nullptr, layout.RequiredBytes(), PROT_READ, MAP_SHARED, out.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const uint8_t* pixels = static_cast<const uint8_t*>(mapped);
    struct Unmap {
      void* at;
      size_t size;
      ~Unmap() { munmap(at, size); }
    } unmap{mapped, layout.RequiredBytes()};
    const uint8_t* last_row = pixels + static_cast<size_t>(layout.height - 1) * layout.stride;
    std::atomic<bool> done{false};
    ndk::ScopedAStatus status;
    testing_support::JoiningThread caller(
        [&] {
          oa::VnOffLineAlgoData data;
          data.handle1 = imaging::BufferHandle(in, layout);
          data.handle2 = imaging::BufferHandle(out, layout);
          int32_t result = 0;
          status = algo->Process("blur", "held", &data, &result);
          done = true;
        },
        [&] { service.Signal(SIGKILL); });
    // At work on the call: its first row is written, and the thread writing is the one that
    // runs (with one worker, the binder thread that took the call).
    pid_t worker = 0;
    testing_support::WaitUntil([&] {
      if (done.load()) return true;
      if (!RowWritten(pixels, row)) return false;
      std::vector<pid_t> running = RunningBinderThreads(service.pid());
      if (running.size() == 1) worker = running[0];
      return worker != 0;
    });
    if (worker == 0) {
      caller.Join();
      continue;
    }
    StoppedThread held(worker);
    ASSERT_TRUE(held.ok()) << "cannot stop thread " << worker << ": " << strerror(errno);
    // Still inside the call: its last row is not written yet.
    if (done.load() || RowWritten(last_row, row)) {
      held.Release();
      caller.Join();
      continue;
    }
    service.Signal(SIGTERM);
    // Unregistered while the call still runs: nobody new finds the service.
    EXPECT_TRUE(WaitUntil([] {
      AIBinder* found = nullptr;
      binder_status_t looked = ABinderHost_findService(kInstance, 0, &found);
      AIBinder_decStrong(found);
      return looked == STATUS_NAME_NOT_FOUND;
    }));
    // And still there for the call: a service that did not wait would be gone in a moment.
    EXPECT_FALSE(WaitUntil([&] { return !service.Alive(); }, std::chrono::seconds(1)))
        << "left with a call running";
    EXPECT_FALSE(done.load());
    held.Release();
    caller.Join();
    ASSERT_TRUE(status.isOk()) << status.getDescription();
    Image result;
    ASSERT_EQ(imaging::ImageFromFd(out.get(), layout, &result), "");
    EXPECT_TRUE(result == imaging::BoxBlur(input, 2));
    EXPECT_EQ(service.Wait(std::chrono::seconds(30)), 0);
    break;
  }
  registry.Signal(SIGTERM);
  EXPECT_EQ(registry.Wait(), 0);
}

}  // namespace
}  // namespace reference_test
