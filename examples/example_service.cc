// The smallest useful IOfflineAlgo service: one algorithm, "invert", that inverts the colours
// of an image (RGBA_8888, RGB_888 or Y8) passed in shared memory. Registers under the name given as
// argv[1] (default vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/example) and serves until SIGTERM
// or SIGINT, then unregisters and exits 0.
//
// doc/writing-a-service.md walks through this file; its code blocks are this file.
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgo.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using ::aidl::android::hardware::common::NativeHandle;
using ::ndk::ScopedAStatus;

namespace {

constexpr char kAlgorithm[] = "invert";
// The platform's pixel format numbers, as a handle carries them in ints[3].
constexpr int32_t kRgba8888 = 1;     // 4 bytes a pixel: R, G, B, A
constexpr int32_t kRgb888 = 3;       // 3 bytes a pixel: R, G, B
constexpr int32_t kY8 = 0x20203859;  // 1 byte a pixel: luma
// The most this service copies for one image: a caller cannot make it allocate more.
constexpr int64_t kMaxImageBytes = int64_t{256} << 20;
// This service's own error codes, sent with a message.
constexpr int32_t kErrorUnknownAlgorithm = 1;
constexpr int32_t kErrorBadImage = 2;

// The caller sees this as EX_SERVICE_SPECIFIC carrying the code and the message, which sets it
// apart from a transport failure.
ScopedAStatus Error(int32_t code, const char* message) {
  return ScopedAStatus::fromServiceSpecificErrorWithMessage(code, message);
}

// 0 for a format this service does not take.
int64_t BytesPerPixel(int32_t format) {
  switch (format) {
    case kRgba8888:
      return 4;
    case kRgb888:
      return 3;
    case kY8:
      return 1;
    default:
      return 0;
  }
}

// A buffer is one descriptor and the ints width, height, stride (bytes), pixel format. The
// caller chose every value: check them against the descriptor's real size before any use.
bool Layout(const NativeHandle& handle, size_t* bytes) {
  if (handle.fds.size() != 1 || handle.ints.size() != 4) return false;
  const int64_t width = handle.ints[0], height = handle.ints[1], stride = handle.ints[2];
  const int64_t pixel = BytesPerPixel(handle.ints[3]);
  if (width <= 0 || height <= 0 || pixel == 0 || stride < width * pixel) return false;
  if (stride * height > kMaxImageBytes) return false;  // at most 2^31 * 2^31: no overflow
  struct stat st {};
  if (fstat(handle.fds[0].get(), &st) != 0 || st.st_size < stride * height) return false;
  *bytes = static_cast<size_t>(stride * height);
  return true;
}

class ExampleService : public oa::BnOfflineAlgo {
 public:
  ScopedAStatus InitAlg(const std::string& algorithm, const std::string&,
                        int32_t* _aidl_return) override {
    if (algorithm != kAlgorithm) return Error(kErrorUnknownAlgorithm, "only 'invert' here");
    *_aidl_return = 0;
    return ScopedAStatus::ok();
  }
  ScopedAStatus DeInitAlg(const std::string& algorithm, const std::string&,
                          int32_t* _aidl_return) override {
    if (algorithm != kAlgorithm) return Error(kErrorUnknownAlgorithm, "only 'invert' here");
    *_aidl_return = 0;
    return ScopedAStatus::ok();
  }
  ScopedAStatus Process(const std::string& algorithm, const std::string&,
                        oa::VnOffLineAlgoData* data, int32_t* _aidl_return) override {
    if (algorithm != kAlgorithm) return Error(kErrorUnknownAlgorithm, "only 'invert' here");
    size_t in_bytes = 0, out_bytes = 0;
    if (!Layout(data->handle1, &in_bytes) || !Layout(data->handle2, &out_bytes) ||
        data->handle1.ints != data->handle2.ints) {
      return Error(kErrorBadImage, "handle1 and handle2 must be buffers of one layout");
    }
    std::vector<unsigned char> pixels(in_bytes);
    if (pread(data->handle1.fds[0].get(), pixels.data(), in_bytes, 0) !=
        static_cast<ssize_t>(in_bytes)) {
      return Error(kErrorBadImage, "cannot read the input buffer");
    }
    const size_t width = static_cast<size_t>(data->handle1.ints[0]);
    const size_t stride = static_cast<size_t>(data->handle1.ints[2]);
    const size_t pixel = static_cast<size_t>(BytesPerPixel(data->handle1.ints[3]));
    for (size_t row = 0; row < pixels.size(); row += stride) {
      for (size_t i = 0; i < width * pixel; ++i) {
        if (pixel == 4 && i % 4 == 3) continue;  // alpha stays
        pixels[row + i] = static_cast<unsigned char>(255 - pixels[row + i]);
      }
    }
    if (pwrite(data->handle2.fds[0].get(), pixels.data(), in_bytes, 0) !=
        static_cast<ssize_t>(in_bytes)) {
      return Error(kErrorBadImage, "cannot write the output buffer");
    }
    *_aidl_return = 0;
    return ScopedAStatus::ok();
  }
  ScopedAStatus GetParam(const std::string&, const std::string&, const std::string&,
                         oa::VnOffLineAlgoParam*, int32_t*) override {
    return ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION);
  }
  ScopedAStatus SetParam(const std::string&, const std::string&, const std::string&,
                         oa::VnOffLineAlgoParam*, int32_t*) override {
    return ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION);
  }
  ScopedAStatus QueryAblity(const std::string& algorithm, const std::string&,
                            bool* _aidl_return) override {
    *_aidl_return = algorithm == kAlgorithm;
    return ScopedAStatus::ok();
  }
  ScopedAStatus registerListener(const std::shared_ptr<oa::IOfflineAlgoListener>&, int32_t,
                                 int64_t) override {
    return ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION);
  }
  ScopedAStatus unregisterListener(const std::shared_ptr<oa::IOfflineAlgoListener>&,
                                   int64_t) override {
    return ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION);
  }
  ScopedAStatus GetVersion(std::vector<oa::OfflineAlgoVersionResult>* results) override {
    oa::OfflineAlgoVersionResult version;
    version.text1 = kAlgorithm;
    version.text2 = "1.0";
    results->assign(1, version);
    return ScopedAStatus::ok();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string name =
      argc > 1 ? argv[1] : std::string(oa::IOfflineAlgo::descriptor) + "/example";
  // SIGTERM and SIGINT are taken by sigwait on this thread alone. They are blocked before any
  // other thread starts, so that the pool's threads inherit the mask and never take them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Calls are served on the pool's threads; start it before anyone can call.
  ABinderProcess_setThreadPoolMaxThreadCount(2);
  ABinderProcess_startThreadPool();
  auto service = ::ndk::SharedRefBase::make<ExampleService>();
  if (AServiceManager_addService(service->asBinder().get(), name.c_str()) != EX_NONE) {
    // Why, in one line: no registry, an untrusted one, or the name held by another process.
    fprintf(stderr, "example_service: cannot register %s: %s\n", name.c_str(),
            ABinderHost_serviceManagerError());
    return 1;
  }
  fprintf(stderr, "example_service: serving %s\n", name.c_str());

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  // No new client finds the name from here on. (Were the process to die instead, the registry
  // would drop the name by itself.)
  ABinderHost_removeService(name.c_str());
  // The pool's threads may still be inside the runtime: leave without running the static
  // destructors under them.
  fflush(stderr);
  _exit(0);
}
