// A client of the example service: waits for it, checks that it speaks our interface version,
// has it invert a 2x2 RGBA image in shared memory and checks the result. Exits 0 when all is
// well.
//
// doc/writing-a-service.md walks through this file; its code blocks are this file.
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_manager.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using ::aidl::android::hardware::common::NativeHandle;

namespace {

constexpr int32_t kRgba8888 = 1;  // the platform's pixel format number for RGBA, 4 bytes a pixel

int Fail(const char* what, const ::ndk::ScopedAStatus& status) {
  fprintf(stderr, "example_client: %s failed: %s\n", what, status.getDescription().c_str());
  return 1;
}

// A memfd of `size` bytes, holding `bytes` when given, sealed so that it can no longer shrink:
// a service may then map it instead of copying (the reference service does).
int Memfd(const char* name, const void* bytes, size_t size) {
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      (bytes != nullptr && pwrite(fd, bytes, size, 0) != static_cast<ssize_t>(size)) ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The handle shares the buffer: it gets its own duplicate of the descriptor, which it closes.
NativeHandle Rgba(int fd, int32_t width, int32_t height) {
  std::vector<::ndk::ScopedFileDescriptor> fds;
  fds.emplace_back(dup(fd));
  return NativeHandle(std::move(fds), {width, height, /*stride=*/width * 4, kRgba8888});
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name =
      argc > 1 ? argv[1] : std::string(oa::IOfflineAlgo::descriptor) + "/example";
  // Waits for the name to be registered (the registry must be up).
  ::ndk::SpAIBinder binder(AServiceManager_waitForService(name.c_str()));
  std::shared_ptr<oa::IOfflineAlgo> service = oa::IOfflineAlgo::fromBinder(binder);
  if (service == nullptr) {
    fprintf(stderr, "example_client: no IOfflineAlgo service named %s\n", name.c_str());
    return 1;
  }
  int32_t version = 0;
  if (auto s = service->getInterfaceVersion(&version); !s.isOk()) return Fail("version", s);
  if (version != oa::IOfflineAlgo::version) {
    fprintf(stderr, "example_client: the service speaks version %d\n", version);
    return 1;
  }

  const unsigned char pixels[16] = {0,   0, 0, 255, 255, 255, 255, 255,
                                    255, 0, 0, 128, 10,  20,  30,  0};
  const int in = Memfd("example-in", pixels, sizeof(pixels));
  const int out = Memfd("example-out", nullptr, sizeof(pixels));
  if (in < 0 || out < 0) {
    perror("example_client: buffers");
    return 1;
  }
  int32_t ret = 0;
  if (auto s = service->InitAlg("invert", "example", &ret); !s.isOk()) return Fail("InitAlg", s);
  oa::VnOffLineAlgoData data;
  data.handle1 = Rgba(in, 2, 2);
  data.handle2 = Rgba(out, 2, 2);
  if (auto s = service->Process("invert", "example", &data, &ret); !s.isOk()) {
    return Fail("Process", s);
  }
  if (auto s = service->DeInitAlg("invert", "example", &ret); !s.isOk()) {
    return Fail("DeInitAlg", s);
  }
  // A service-specific error arrives as such, with the service's code and message.
  if (auto s = service->InitAlg("blur", "example", &ret);
      s.getExceptionCode() != EX_SERVICE_SPECIFIC || s.getServiceSpecificError() != 1) {
    fprintf(stderr, "example_client: an unknown algorithm was not refused\n");
    return 1;
  }

  unsigned char result[16] = {};
  if (pread(out, result, sizeof(result), 0) != 16) return 1;
  for (int i = 0; i < 16; ++i) {
    const unsigned char want = i % 4 == 3 ? pixels[i] : static_cast<unsigned char>(255 - pixels[i]);
    if (result[i] != want) {
      fprintf(stderr, "example_client: byte %d is %d, not %d\n", i, result[i], want);
      return 1;
    }
  }
  close(in);
  close(out);
  printf("example_client: %s inverted a 2x2 image\n", name.c_str());
  return 0;
}
