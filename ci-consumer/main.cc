// A client built only against the installed headers and libraries: finds the reference service
// in the registry, checks the interface's version and hash, and has it grayscale a 2x1 image.
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_manager.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using ::aidl::android::hardware::common::NativeHandle;

namespace {

// Prints the step with the status text and returns 1, so main can report and exit in one
// statement.
int Fail(const char* what, const ndk::ScopedAStatus& status) {
  fprintf(stderr, "consumer: %s failed: %s\n", what, status.getDescription().c_str());
  return 1;
}

NativeHandle Buffer(int fd) {
  std::vector<ndk::ScopedFileDescriptor> fds;
  // The handle owns this duplicate, so main can still read and close its own descriptor. Both
  // refer to the same memfd, so bytes written through one are seen through the other.
  fds.emplace_back(dup(fd));
  // width 2, height 1, stride 8, RGBA_8888
  return NativeHandle(std::move(fds), {2, 1, 8, 1});
}

}  // namespace

// Stops with exit code 1 at the first step that fails; 0 means that the output bytes matched.
int main(int argc, char** argv) {
  const char* instance =
      argc > 1 ? argv[1] : "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/default";
#ifdef SERVICEMANAGER_PATH
  printf("consumer: built with find_package (servicemanager at %s)\n", SERVICEMANAGER_PATH);
#else
  printf("consumer: built with pkg-config\n");
#endif
  // Looks the name up once without waiting, so the service must already be registered. A missing
  // one gives a null binder, from which fromBinder makes the null service tested below.
  ndk::SpAIBinder binder(AServiceManager_checkService(instance));
  std::shared_ptr<oa::IOfflineAlgo> service = oa::IOfflineAlgo::fromBinder(binder);
  if (service == nullptr) {
    fprintf(stderr, "consumer: no %s\n", instance);
    return 1;
  }
  int32_t version = 0;
  std::string hash;
  if (auto s = service->getInterfaceVersion(&version); !s.isOk()) return Fail("version", s);
  if (auto s = service->getInterfaceHash(&hash); !s.isOk()) return Fail("hash", s);
  // The constants come from the headers this client was compiled with, so a service with another
  // version or hash is refused before any image work.
  if (version != oa::IOfflineAlgo::version || hash != oa::IOfflineAlgo::hash) {
    fprintf(stderr, "consumer: interface version %d hash %s\n", version, hash.c_str());
    return 1;
  }
  std::vector<oa::OfflineAlgoVersionResult> versions;
  if (auto s = service->GetVersion(&versions); !s.isOk()) return Fail("GetVersion", s);
  for (const auto& v : versions) printf("  %s %s\n", v.text1.c_str(), v.text2.c_str());

  int in = memfd_create("consumer-in", MFD_CLOEXEC);
  int out = memfd_create("consumer-out", MFD_CLOEXEC);
  const unsigned char pixels[8] = {255, 0, 0, 255, 0, 0, 255, 255};  // red, blue
  // Two pixels of four bytes make 8 bytes per buffer. ftruncate leaves the output all zeros, so a
  // service that writes nothing fails the comparison below.
  if (in < 0 || out < 0 || write(in, pixels, sizeof(pixels)) != 8 || ftruncate(out, 8) != 0) {
    perror("consumer: buffers");
    return 1;
  }
  int32_t ret = 0;
  if (auto s = service->InitAlg("grayscale", "consumer", &ret); !s.isOk())
    return Fail("InitAlg", s);
  oa::VnOffLineAlgoData data;
  data.handle1 = Buffer(in);
  data.handle2 = Buffer(out);
  if (auto s = service->Process("grayscale", "consumer", &data, &ret); !s.isOk()) {
    return Fail("Process", s);
  }
  if (auto s = service->DeInitAlg("grayscale", "consumer", &ret); !s.isOk()) {
    return Fail("DeInitAlg", s);
  }
  unsigned char result[8] = {};
  if (pread(out, result, sizeof(result), 0) != 8) return 1;
  // Compared exactly: red must become 77 and blue 29 in the three color channels, with alpha kept
  // at 255.
  const unsigned char expected[8] = {77, 77, 77, 255, 29, 29, 29, 255};
  for (int i = 0; i < 8; ++i) {
    if (result[i] != expected[i]) {
      fprintf(stderr, "consumer: pixel byte %d is %d, expected %d\n", i, result[i], expected[i]);
      return 1;
    }
  }
  printf("consumer: grayscale over binder gave the expected pixels\n");
  close(in);
  close(out);
  return 0;
}
