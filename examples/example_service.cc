// The smallest useful IOfflineAlgo service: one algorithm, "invert", that inverts the colour
// of an RGBA_8888 image passed in shared memory. Registers under the name given as argv[1]
// (default .../IOfflineAlgo/example) and serves until killed.
//
// The guide doc/writing-a-service.md walks through this file.
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgo.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using ::aidl::android::hardware::common::NativeHandle;
using ::ndk::ScopedAStatus;

namespace {

// The calls that act on an algorithm refuse any other name, while QueryAblity just answers false
// for it.
constexpr char kAlgorithm[] = "invert";
constexpr int32_t kRgba8888 = 1;  // the pixel format value in a handle's ints[3]
constexpr int32_t kErrorUnknownAlgorithm = 1;
constexpr int32_t kErrorBadImage = 2;

// The caller sees this as EX_SERVICE_SPECIFIC carrying the code and the message, which sets it
// apart from a transport failure.
ScopedAStatus Error(int32_t code, const char* message) {
  return ScopedAStatus::fromServiceSpecificErrorWithMessage(code, message);
}

// A buffer is one descriptor and the ints width, height, stride (bytes), pixel format. The
// caller chose every value: check them against the descriptor's real size before any use.
bool Layout(const NativeHandle& handle, size_t* bytes) {
  if (handle.fds.size() != 1 || handle.ints.size() != 4) return false;
  // Widened to 64 bits because the products below, width * 4 and stride * height, can exceed the
  // range of the 32-bit values they come from.
  const int64_t width = handle.ints[0], height = handle.ints[1], stride = handle.ints[2];
  // The stride may be larger than a row of pixels but not smaller: a width of 2 needs at least 8
  // bytes.
  if (width <= 0 || height <= 0 || handle.ints[3] != kRgba8888 || stride < width * 4) return false;
  struct stat st {};
  // A 2x2 image with stride 8 needs 16 bytes. A larger file is accepted, and only the first stride
  // * height bytes are used.
  if (fstat(handle.fds[0].get(), &st) != 0 || st.st_size < stride * height) return false;
  *bytes = static_cast<size_t>(stride * height);
  return true;
}

// Holds no state between calls: InitAlg and DeInitAlg only check the name, so Process does not
// depend on a prior InitAlg, and calls running at once on the pool's threads share no members.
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
    // Both handles pass Layout before their ints are compared. Equal ints mean equal sizes, which
    // is why in_bytes alone governs the read and the write below.
    if (!Layout(data->handle1, &in_bytes) || !Layout(data->handle2, &out_bytes) ||
        data->handle1.ints != data->handle2.ints) {
      return Error(kErrorBadImage, "handle1 and handle2 must be RGBA_8888 buffers of one layout");
    }
    // The whole input is copied to private memory before anything is written, so a failed read
    // leaves the output buffer as it was, and both handles may refer to the same buffer.
    std::vector<unsigned char> pixels(in_bytes);
    // Reads from offset 0 whatever the file position is. Duplicated descriptors share one
    // position, so a plain read would start where the client's own write ended. A short read
    // counts as failure.
    if (pread(data->handle1.fds[0].get(), pixels.data(), in_bytes, 0) !=
        static_cast<ssize_t>(in_bytes)) {
      return Error(kErrorBadImage, "cannot read the input buffer");
    }
    for (size_t i = 0; i < pixels.size(); ++i) {
      if (i % 4 != 3) pixels[i] = static_cast<unsigned char>(255 - pixels[i]);  // alpha stays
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
    // Parameters are not supported. This is a bare exception code, not a service-specific error,
    // so a client can tell a missing feature from a bad argument.
    return ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION);
  }
  ScopedAStatus SetParam(const std::string&, const std::string&, const std::string&,
                         oa::VnOffLineAlgoParam*, int32_t*) override {
    return ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION);
  }
  // An unknown name is a valid question here, so the call succeeds and the answer is false.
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
    // Replaces whatever the list held with exactly one entry.
    results->assign(1, version);
    return ScopedAStatus::ok();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string name =
      argc > 1 ? argv[1] : std::string(oa::IOfflineAlgo::descriptor) + "/example";
  // Calls are served on the pool's threads; start it before anyone can call.
  ABinderProcess_setThreadPoolMaxThreadCount(2);
  ABinderProcess_startThreadPool();
  auto service = ::ndk::SharedRefBase::make<ExampleService>();
  binder_exception_t registered =
      AServiceManager_addService(service->asBinder().get(), name.c_str());
  // A failed registration ends the process with status 1. The serving line below is printed only
  // once the name is registered, so a script can wait for it.
  if (registered != EX_NONE) {
    fprintf(stderr, "example_service: cannot register %s: exception %d\n", name.c_str(),
            registered);
    return 1;
  }
  fprintf(stderr, "example_service: serving %s\n", name.c_str());
  // The main thread joins the pool and serves calls too, which keeps the process and the service
  // object alive.
  ABinderProcess_joinThreadPool();
  return 0;
}
