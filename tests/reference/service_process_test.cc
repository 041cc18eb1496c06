// The real offlinealgo-service and servicemanager as processes: hostile calls over binder, a
// client that dies with a listener registered, clean stops, socket activation.
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoListener.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_manager.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "imaging/algorithms.h"
#include "imaging/memfd_buffer.h"
#include "reference/programs.h"
#include "service/service_errors.h"
#include "support/child_process.h"

namespace reference_test {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using ::aidl::android::hardware::common::NativeHandle;
using imaging::Image;
using imaging::ImageLayout;
using imaging::PackedLayout;
using imaging::PixelFormat;

// The lookup does not wait: checkService answers at once, so an unregistered name comes back as
// null. Callers test for that, the fixture with an assertion and the child clients with exit code
// 3. SpAIBinder owns the reference it is handed and releases it on return.
std::shared_ptr<oa::IOfflineAlgo> Service() {
  ndk::SpAIBinder binder(AServiceManager_checkService(kInstance));
  return oa::IOfflineAlgo::fromBinder(binder);
}

// Gives the service a memory file to write its state into, then returns the text. The listener and
// session tests search that text, as it is their only view of what the service still holds.
std::string Dump(const std::shared_ptr<oa::IOfflineAlgo>& service) {
  int fd = memfd_create("dump", MFD_CLOEXEC);
  EXPECT_EQ(service->dump(fd, nullptr, 0), STATUS_OK);
  std::string text;
  char buf[4096];
  ssize_t n;
  off_t offset = 0;
  // The descriptor sent over binder shares its file offset with this one, so the service's writes
  // leave it at the end of the text. Reading at an explicit offset from 0 gets everything, where a
  // plain read would find nothing.
  while ((n = pread(fd, buf, sizeof(buf), offset)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  close(fd);
  return text;
}

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SharedStack::Get().ok());
    service_ = Service();
    ASSERT_NE(service_, nullptr);
    // A proxy proves that calls cross into another process. A local object would let the hostile
    // calls run inside the test itself. The null check has to come first because this line
    // dereferences the pointer.
    ASSERT_TRUE(service_->isRemote());
  }
  std::shared_ptr<oa::IOfflineAlgo> service_;
};

TEST_F(ServiceProcess, HostileBuffersOverBinderGetErrorCodesAndTheServiceGoesOn) {
  const std::string session = "hostile-" + std::to_string(getpid());
  int32_t ret = 0;
  ASSERT_TRUE(service_->InitAlg("blur", session, &ret).isOk());
  Image input(8, 6, PixelFormat::kRgba8888);
  for (size_t i = 0; i < input.pixels.size(); ++i) input.pixels[i] = static_cast<uint8_t>(i * 7);
  const ImageLayout layout = PackedLayout(8, 6, PixelFormat::kRgba8888, 64);
  std::string why;
  ndk::ScopedFileDescriptor in_fd = imaging::ImageToMemfd(input, layout, &why);
  ndk::ScopedFileDescriptor out_fd = imaging::OutputMemfd(layout, &why);

  struct Case {
    const char* name;
    std::function<void(oa::VnOffLineAlgoData*)> mutate;
    int32_t error;
  } cases[] = {
      {"a height the buffer cannot hold", [](auto* d) { d->handle1.ints[1] = 600; },
       algo_service::kBadBuffer},
      {"a stride the buffer cannot hold", [](auto* d) { d->handle1.ints[2] = 4096; },
       algo_service::kBadBuffer},
      {"no descriptor", [](auto* d) { d->handle1.fds.clear(); }, algo_service::kBadBuffer},
      {"a pipe instead of a buffer",
       [](auto* d) {
         int p[2];
         ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
         d->handle1.fds[0].reset(p[0]);
         close(p[1]);
       },
       algo_service::kBadBuffer},
      {"no layout", [](auto* d) { d->handle1.ints = {8}; }, algo_service::kBadLayout},
      {"a negative width", [](auto* d) { d->handle1.ints[0] = -8; }, algo_service::kBadLayout},
      {"an output of another size", [](auto* d) { d->handle2.ints[0] = 4; },
       algo_service::kFrameMismatch},
  };
  for (const Case& c : cases) {
    oa::VnOffLineAlgoData data;
    data.handle1 = imaging::BufferHandle(in_fd, layout);
    data.handle2 = imaging::BufferHandle(out_fd, layout);
    c.mutate(&data);
    ndk::ScopedAStatus status = service_->Process("blur", session, &data, &ret);
    EXPECT_EQ(status.getExceptionCode(), EX_SERVICE_SPECIFIC) << c.name;
    EXPECT_EQ(status.getServiceSpecificError(), c.error)
        << c.name << ": " << status.getDescription();
  }
  int32_t frames = 0;
  oa::VnOffLineAlgoData good;
  good.handle1 = imaging::BufferHandle(in_fd, layout);
  good.handle2 = imaging::BufferHandle(out_fd, layout);
  ASSERT_TRUE(service_->Process("blur", session, &good, &frames).isOk());
  EXPECT_EQ(frames, 1);
  Image out;
  ASSERT_EQ(imaging::ImageFromFd(out_fd.get(), layout, &out), "");
  EXPECT_EQ(out, imaging::BoxBlur(input, 2));
  // An average with too few frames is refused too.
  ASSERT_TRUE(service_->InitAlg("average", session + "-avg", &ret).isOk());
  EXPECT_EQ(service_->Process("average", session + "-avg", &good, &ret).getServiceSpecificError(),
            algo_service::kTooFewFrames);
  EXPECT_TRUE(service_->DeInitAlg("blur", session, &ret).isOk());
  EXPECT_TRUE(service_->DeInitAlg("average", session + "-avg", &ret).isOk());
  EXPECT_EQ(kill(SharedStack::Get().service_pid(), 0), 0);
}

// A buffer's handle is one descriptor and four ints; any other shape, in any of a call's
// handles, is refused by name before a byte is read, and nothing of it is used in part.
TEST_F(ServiceProcess, HandlesOfAnotherShapeThanOneDescriptorAndFourIntsAreRefusedByName) {
  const std::string session = "shape-" + std::to_string(getpid());
  int32_t ret = 0;
  ASSERT_TRUE(service_->InitAlg("average", session, &ret).isOk());
  const ImageLayout layout = PackedLayout(4, 3, PixelFormat::kRgba8888);
  std::string why;
  Image input(4, 3, PixelFormat::kRgba8888);
  ndk::ScopedFileDescriptor in_fd = imaging::ImageToMemfd(input, layout, &why);
  ndk::ScopedFileDescriptor out_fd = imaging::OutputMemfd(layout, &why);
  ASSERT_GE(in_fd.get(), 0) << why;
  ASSERT_GE(out_fd.get(), 0) << why;

  enum Which { kInput, kFrame, kOutput };
  struct Case {
    const char* name;
    Which which;
    int descriptors;  // in the handle (each a copy of the buffer's)
    int ints;         // the layout's four, then zeros
    int32_t error;
    const char* says;
  } cases[] = {
      {"input with two descriptors", kInput, 2, 4, algo_service::kBadBuffer,
       "one descriptor, got 2"},
      {"input with five ints", kInput, 1, 5, algo_service::kBadLayout, "4 ints"},
      {"input with three ints", kInput, 1, 3, algo_service::kBadLayout, "4 ints"},
      {"frame with three descriptors", kFrame, 3, 4, algo_service::kBadBuffer,
       "one descriptor, got 3"},
      {"frame with eight ints", kFrame, 1, 8, algo_service::kBadLayout, "got 8"},
      {"output with two descriptors", kOutput, 2, 4, algo_service::kBadBuffer,
       "one descriptor, got 2"},
      {"output with five ints", kOutput, 1, 5, algo_service::kBadLayout, "got 5"},
      {"output with no descriptor", kOutput, 0, 4, algo_service::kBadBuffer, "no buffer"},
  };
  auto handle = [&](const ndk::ScopedFileDescriptor& fd, int descriptors, int ints) {
    NativeHandle h = imaging::BufferHandle(fd, layout);
    h.fds.clear();
    for (int i = 0; i < descriptors; ++i) h.fds.push_back(fd.dup());
    h.ints.resize(static_cast<size_t>(ints), 0);
    return h;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oa::VnOffLineAlgoData data;
    data.handle1 =
        handle(in_fd, c.which == kInput ? c.descriptors : 1, c.which == kInput ? c.ints : 4);
    data.handles.push_back(
        handle(in_fd, c.which == kFrame ? c.descriptors : 1, c.which == kFrame ? c.ints : 4));
    data.handle2 =
        handle(out_fd, c.which == kOutput ? c.descriptors : 1, c.which == kOutput ? c.ints : 4);
    ndk::ScopedAStatus status = service_->Process("average", session, &data, &ret);
    EXPECT_EQ(status.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(status.getServiceSpecificError(), c.error) << status.getDescription();
    EXPECT_NE(std::string(status.getMessage()).find(c.says), std::string::npos)
        << status.getDescription();
  }
  // The documented shape still works on the same buffers.
  oa::VnOffLineAlgoData good;
  good.handle1 = imaging::BufferHandle(in_fd, layout);
  good.handles.push_back(imaging::BufferHandle(in_fd, layout));
  good.handle2 = imaging::BufferHandle(out_fd, layout);
  int32_t frames = 0;
  ASSERT_TRUE(service_->Process("average", session, &good, &frames).isOk());
  EXPECT_EQ(frames, 2);
  EXPECT_TRUE(service_->DeInitAlg("average", session, &ret).isOk());
}

TEST_F(ServiceProcess, AKilledClientLeavesNoListenerBehind) {
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  testing_support::ChildProcess client =
      testing_support::ChildProcess::Spawn("ListenerClient", {"4242"}, {ready[1]});
  // The parent must drop its copy of the write end. Otherwise a client that exits early would
  // leave the read below blocked forever instead of giving it end of file.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the client did not register";
  close(ready[0]);
  ASSERT_EQ(byte, 'r');
  // 4242 is the argument passed to the client, 9 is the value ListenerClient registers with, and
  // the pid ties the entry to this very process.
  const std::string entry = "id=4242 value=9 pid=" + std::to_string(client.pid());
  EXPECT_NE(Dump(service_).find(entry), std::string::npos) << Dump(service_);

  // SIGKILL cannot be caught, so the client gets no chance to unregister. The service hears of the
  // death some time later, which is why the dump is polled and not read once.
  client.Kill(SIGKILL);
  client.Wait();
  EXPECT_TRUE(WaitUntil([&] { return Dump(service_).find("id=4242") == std::string::npos; }))
      << Dump(service_);
}

TEST_F(ServiceProcess, SessionsOfAKilledClientGoAtItsDeath) {
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  testing_support::ChildProcess client =
      testing_support::ChildProcess::Spawn("SessionClient", {}, {ready[1]});
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  // The name matches the one SessionClient opens. Seeing it here first gives its later absence a
  // meaning.
  EXPECT_NE(Dump(service_).find("session=\"abandoned\""), std::string::npos);
  client.Kill(SIGKILL);
  client.Wait();
  // Nobody opens a session meanwhile: the death alone takes it.
  EXPECT_TRUE(WaitUntil([&] {
    return Dump(service_).find("session=\"abandoned\"") == std::string::npos;
  })) << Dump(service_);
}

TEST(ServiceExecutable, StopsCleanlyOnSigtermAndItsNameGoes) {
  ASSERT_TRUE(SharedStack::Get().ok());
  // A name of its own lets this instance be stopped without touching the shared service other
  // tests use.
  const std::string name = "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/sigterm";
  Background service =
      Background::Start({kService, "--name", name, "--threads", "2"}, {SharedStack::Get().Env()});
  // Wait for registration before signalling, or the name's absence at the end would prove nothing.
  ASSERT_TRUE(WaitUntil([&] {
    return ndk::SpAIBinder(AServiceManager_checkService(name.c_str())).get() != nullptr;
  }));
  service.Signal(SIGTERM);
  // Exit code 0 shows the process handled SIGTERM and returned, rather than being killed by it.
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_TRUE(WaitUntil([&] {
    return ndk::SpAIBinder(AServiceManager_checkService(name.c_str())).get() == nullptr;
  }));
}

TEST(ServiceExecutable, ArgumentsHelpAndAMissingRegistry) {
  // A path in a private directory where no registry listens.
  const std::string none = "BINDER_SERVICE_MANAGER=" + PrivateDir() + "/servicemanager";
  ProgramResult help = RunProgram({kService, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("usage: offlinealgo-service"), std::string::npos);
  ProgramResult bad = RunProgram({kService, "--threads", "0"});
  EXPECT_EQ(bad.exit_code, 2);
  ProgramResult alone =
      RunProgram({kService, "--wait-registry=0"}, {none}, std::chrono::seconds(20));
  EXPECT_EQ(alone.exit_code, 6);
  EXPECT_EQ(alone.ErrLines(), 1) << alone.err;
  EXPECT_NE(alone.err.find("no service registry at"), std::string::npos);
  // Waiting, it says so once, then gives up with the reason.
  ProgramResult waited = RunProgram({kService, "--wait-registry", "0.3"}, {none});
  // Both spellings, with an equals sign and with a separate argument, end in the same code 6.
  // Waiting adds one line of output: the notice, then the reason.
  EXPECT_EQ(waited.exit_code, 6);
  EXPECT_EQ(waited.ErrLines(), 2) << waited.err;
  EXPECT_NE(waited.err.find("waiting up to 0.3 s"), std::string::npos) << waited.err;
  ProgramResult registry_help = RunProgram({kServiceManager, "--help"});
  EXPECT_EQ(registry_help.exit_code, 0);
}

// As systemd starts it from binder-servicemanager.socket: the listening socket is fd 3 and
// LISTEN_PID names the process.
TEST(ServiceManagerExecutable, ServesASocketItWasGivenAndLeavesItToItsOwner) {
  const std::string dir = PrivateDir();
  const std::string path = dir + "/activated";
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  // The shell's $$ is the pid that exec keeps.
  Background registry = Background::Start(
      {"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\"", kServiceManager},
      {"BINDER_SERVICE_MANAGER=" + dir + "/unused"}, [fd] { dup2(fd, 3); });
  close(fd);
  const std::string env = "BINDER_SERVICE_MANAGER=" + path;
  ASSERT_TRUE(WaitUntil([&] { return RunProgram({kBinderctl, "list"}, {env}).exit_code == 0; }));
  Background service = Background::Start({kService}, {env});
  ProgramResult waited = RunProgram({kBinderctl, "--timeout", "10", "wait", kInstance}, {env});
  EXPECT_EQ(waited.exit_code, 0) << waited.err;
  // The service stops first, while its registry is still running.
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
  registry.Signal(SIGTERM);
  EXPECT_EQ(registry.Wait(), 0);
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << "the activated socket belongs to systemd";
  // Had the manager ignored descriptor 3 and made its own socket, it would be at this path.
  EXPECT_NE(stat((dir + "/unused").c_str(), &st), 0);
}

}  // namespace
}  // namespace reference_test

// A client that registers a listener under argv[1] and waits to be killed.
TEST_CHILD(ListenerClient) {
  // Each failing step returns its own exit code, which tells them apart.
  if (argc < 2) return 2;
  auto service = reference_test::Service();
  if (service == nullptr) return 3;
  auto listener =
      ndk::SharedRefBase::make<aidl::vendor::vaurn::hardware::offlinealgo::BnOfflineAlgoListener>();
  if (!service->registerListener(listener, 9, atoll(argv[1])).isOk()) return 4;
  // Descriptor 3 is the pipe end handed over by the parent. Writing only after registration
  // succeeded means that, once the byte arrives, the listener is already in place.
  if (write(3, "r", 1) != 1) return 5;
  // Keeps the process, and with it the listener, alive until the signal comes.
  pause();
  return 0;
}

// A client that opens a session and waits to be killed without closing it.
TEST_CHILD(SessionClient) {
  auto service = reference_test::Service();
  if (service == nullptr) return 3;
  int32_t ret = 0;
  if (!service->InitAlg("blur", "abandoned", &ret).isOk()) return 4;
  // Sent only once the session is open, so the parent can look for it in the dump straight away.
  if (write(3, "r", 1) != 1) return 5;
  pause();
  return 0;
}
