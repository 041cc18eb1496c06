// The reference service object, called directly: sessions, parameters, Process on real
// buffers (good and hostile), versions, abilities, listeners, dump and shell commands.
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoListener.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "imaging/algorithms.h"
#include "imaging/image.h"
#include "imaging/memfd_buffer.h"
#include "service/offline_algo_service.h"
#include "service/service_errors.h"
#include "support/read_to_end.h"

namespace reference_test {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using ::aidl::android::hardware::common::NativeHandle;
using algo_service::OfflineAlgoService;
using imaging::Image;
using imaging::ImageLayout;
using imaging::PackedLayout;
using imaging::PixelFormat;

// Fills the image with bytes that depend only on the index and the salt, so the same arguments
// give the same image again. With salt 0, byte 10 is (290 + 0 + 3) % 256 = 37. Byte 0 is 0 for
// salt 0, 71 for salt 1 and 142 for salt 2, so frames with different salts can be told apart in an
// average.
Image Pattern(int32_t w, int32_t h, PixelFormat format, int salt = 0) {
  Image image(w, h, format);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<uint8_t>((i * 29 + salt * 71 + i / 3) % 256);
  }
  return image;
}

// Runs fn(write_end) and gives back what it wrote.
std::string Capture(const std::function<void(int)>& fn) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  // fn runs to its end before anything is read, so what it writes has to fit in the pipe's buffer.
  fn(p[1]);
  // Our copy of the write end has to be closed before reading, otherwise the pipe never reports
  // end of file and ReadToEnd would wait forever.
  close(p[1]);
  std::string text = testing_support::ReadToEnd(p[0]);
  close(p[0]);
  return text;
}

// gtest builds a new fixture object for each test, so each one starts with its own service that
// has no sessions, no listeners and counters at zero. The exact counts checked in the dump and
// stats tests depend on that.
class ServiceObject : public ::testing::Test {
 protected:
  // Opens a session that the test needs as a starting point. The ASSERT inside ends only this
  // helper and not the calling test, though the failure is still recorded.
  void Open(const std::string& algorithm, const std::string& session = "s") {
    // Starting at -1 means the check for 0 passes only if InitAlg really wrote an answer.
    int32_t ret = -1;
    ASSERT_TRUE(service_->InitAlg(algorithm, session, &ret).isOk());
    EXPECT_EQ(ret, 0);
  }

  // A record with the input image (padded stride) in handle1 and an empty output buffer of
  // the same layout in handle2; *out_fd keeps our own view of the output.
  oa::VnOffLineAlgoData Request(const Image& input, ndk::ScopedFileDescriptor* out_fd,
                                int32_t align = 64) {
    // Input and output share this one layout, so a test that wants a different output format or
    // size has to replace handle2 afterwards.
    ImageLayout layout = PackedLayout(input.width, input.height, input.format, align);
    std::string why;
    ndk::ScopedFileDescriptor in_fd = imaging::ImageToMemfd(input, layout, &why);
    EXPECT_GE(in_fd.get(), 0) << why;
    *out_fd = imaging::OutputMemfd(layout, &why);
    oa::VnOffLineAlgoData data;
    // The local in_fd closes when this function returns, so from then on the input is reached
    // through the record's handle1, while the output stays readable through the caller's out_fd.
    data.handle1 = imaging::BufferHandle(in_fd, layout);
    data.handle2 = imaging::BufferHandle(*out_fd, layout);
    return data;
  }

  // Reads the result back from the buffer itself. The layout is rebuilt with an alignment of 64,
  // the default of Request, so it fits only buffers made with that alignment. ImageFromFd reports
  // trouble as text, and an empty string means success.
  Image Output(int fd, const Image& like) {
    Image out;
    EXPECT_EQ(
        imaging::ImageFromFd(fd, PackedLayout(like.width, like.height, like.format, 64), &out), "");
    return out;
  }

  std::shared_ptr<OfflineAlgoService> service_ =
      ndk::SharedRefBase::make<OfflineAlgoService>("test/instance");
};

// Walks one session through its life: a refused algorithm, a successful open, a duplicate open, a
// close under the wrong algorithm, the real close and a second close. A session is found by
// algorithm and name together.
TEST_F(ServiceObject, SessionsOpenOnceAndCloseOnce) {
  int32_t ret = 0;
  // The service has no algorithm called sharpen, so this fails before any session named s exists,
  // and the Open below can still use that name.
  ndk::ScopedAStatus status = service_->InitAlg("sharpen", "s", &ret);
  EXPECT_EQ(status.getServiceSpecificError(), algo_service::kUnknownAlgorithm);
  Open("blur");
  EXPECT_EQ(service_->InitAlg("blur", "s", &ret).getServiceSpecificError(),
            algo_service::kSessionExists);
  EXPECT_EQ(service_->DeInitAlg("grayscale", "s", &ret).getServiceSpecificError(),
            algo_service::kNoSession);  // the session runs blur
  EXPECT_TRUE(service_->DeInitAlg("blur", "s", &ret).isOk());
  EXPECT_EQ(service_->DeInitAlg("blur", "s", &ret).getServiceSpecificError(),
            algo_service::kNoSession);
  // The blur session was closed above and the failed calls left nothing behind, so exactly
  // kMaxSessions opens must succeed here and the next one must fail.
  for (size_t i = 0; i < OfflineAlgoService::kMaxSessions; ++i) {
    ASSERT_TRUE(service_->InitAlg("blur", "many-" + std::to_string(i), &ret).isOk());
  }
  EXPECT_EQ(service_->InitAlg("blur", "one-too-many", &ret).getServiceSpecificError(),
            algo_service::kTooManySessions);
}

TEST_F(ServiceObject, ParametersAreCheckedKeptPerSessionAndUsedByProcess) {
  Open("blur", "a");
  Open("blur", "b");
  oa::VnOffLineAlgoParam param;
  int32_t ret = -1;
  // The value comes back twice, as the plain number in ret and as the single entry of
  // handle1.ints, and both are checked.
  ASSERT_TRUE(service_->GetParam("blur", "a", "radius", &param, &ret).isOk());
  EXPECT_EQ(ret, 2);  // the default
  EXPECT_EQ(param.handle1.ints, std::vector<int32_t>{2});

  // Radius runs from 0 to 32, so 0 is accepted while -1 and 33 fall just outside on either side. A
  // record with no ints carries no value at all, and sigma is a key that blur does not have.
  struct Case {
    const char* key;
    std::vector<int32_t> ints;
    int32_t error;
  } cases[] = {
      {"radius", {5}, 0},
      {"radius", {0}, 0},
      {"radius", {-1}, algo_service::kBadParamValue},
      {"radius", {33}, algo_service::kBadParamValue},
      {"radius", {}, algo_service::kBadParamValue},
      {"sigma", {1}, algo_service::kUnknownParam},
  };
  for (const Case& c : cases) {
    oa::VnOffLineAlgoParam set;
    // A parameter travels in the ints of a handle that has no descriptors.
    set.handle1 = NativeHandle({}, c.ints);
    ndk::ScopedAStatus status = service_->SetParam("blur", "a", c.key, &set, &ret);
    // Folds success into 0 so that one comparison covers both accepted and refused values.
    EXPECT_EQ(status.isOk() ? 0 : status.getServiceSpecificError(), c.error) << c.key;
  }
  oa::VnOffLineAlgoParam set;
  // The last value accepted by the loop was 0, so reading 3 back shows that this call took effect
  // and that later valid values replace earlier ones.
  set.handle1 = NativeHandle({}, {3});
  ASSERT_TRUE(service_->SetParam("blur", "a", "radius", &set, &ret).isOk());
  ASSERT_TRUE(service_->GetParam("blur", "a", "radius", &param, &ret).isOk());
  EXPECT_EQ(ret, 3);
  ASSERT_TRUE(service_->GetParam("blur", "b", "radius", &param, &ret).isOk());
  EXPECT_EQ(ret, 2);  // another session keeps its own

  // A width of 7 in RGB makes rows of 21 bytes, which is not a multiple of 64, so the blur has to
  // step over padding as well.
  Image input = Pattern(7, 5, PixelFormat::kRgb888);
  ndk::ScopedFileDescriptor out_fd;
  oa::VnOffLineAlgoData data = Request(input, &out_fd);
  ASSERT_TRUE(service_->Process("blur", "a", &data, &ret).isOk());
  // Process answers with the number of input frames it used.
  EXPECT_EQ(ret, 1);
  // The expected image uses radius 3. A Process that fell back to the default of 2 would give
  // other pixels.
  EXPECT_EQ(Output(out_fd.get(), input), imaging::BoxBlur(input, 3));
}

// Runs three requests over two sessions: same format in and out, a grey output from colour input,
// and several frames with mixed formats and strides. Each result is compared with the imaging
// function applied directly to the same pixels.
TEST_F(ServiceObject, ProcessWritesEachAlgorithmsPixelsHonouringStrides) {
  Open("grayscale", "g");
  Open("average", "avg");
  int32_t ret = 0;
  Image input = Pattern(5, 3, PixelFormat::kRgba8888);
  ndk::ScopedFileDescriptor out_fd;
  oa::VnOffLineAlgoData data = Request(input, &out_fd);
  // Padding bytes between output rows belong to the client: they must survive.
  ASSERT_EQ(pwrite(out_fd.get(), "\xAB", 1, 5 * 4), 1);
  // The marker byte written above sits at offset 20, just past the first row of 5 pixels at 4
  // bytes each. A service that copied whole strides instead of row bytes would overwrite it.
  ASSERT_TRUE(service_->Process("grayscale", "g", &data, &ret).isOk());
  EXPECT_EQ(Output(out_fd.get(), input), imaging::Grayscale(input));
  char pad = 0;
  ASSERT_EQ(pread(out_fd.get(), &pad, 1, 5 * 4), 1);
  EXPECT_EQ(pad, '\xAB');
  // The output handle must still carry the layout it was sent with, padded stride included.
  EXPECT_EQ(data.handle2.ints, PackedLayout(5, 3, PixelFormat::kRgba8888, 64).ToInts());

  // Grey output from colour input: the service converts to the output's format.
  ImageLayout gray_layout = PackedLayout(5, 3, PixelFormat::kY8, 1);
  std::string why;
  ndk::ScopedFileDescriptor gray_fd = imaging::OutputMemfd(gray_layout, &why);
  // Only the output handle is replaced, so handle1 still refers to the same RGBA input. The grey
  // layout has an alignment of 1 and therefore no padding.
  data.handle2 = imaging::BufferHandle(gray_fd, gray_layout);
  ASSERT_TRUE(service_->Process("grayscale", "g", &data, &ret).isOk());
  Image gray;
  ASSERT_EQ(imaging::ImageFromFd(gray_fd.get(), gray_layout, &gray), "");
  EXPECT_EQ(gray, imaging::ConvertImage(input, PixelFormat::kY8));

  // Three frames, the extra ones in handles (one of them in another format).
  std::vector<Image> frames = {input, Pattern(5, 3, PixelFormat::kRgba8888, 1),
                               Pattern(5, 3, PixelFormat::kRgb888, 2)};
  // This also replaces the descriptor in out_fd, so the Output call at the end reads the average
  // and not the earlier grayscale result.
  oa::VnOffLineAlgoData avg = Request(frames[0], &out_fd);
  for (size_t i = 1; i < frames.size(); ++i) {
    // The extra frames use an alignment of 8 where the first one has 64, so the service has to
    // follow each frame's own stride rather than reuse that of handle1.
    ImageLayout layout = PackedLayout(5, 3, frames[i].format, 8);
    ndk::ScopedFileDescriptor fd = imaging::ImageToMemfd(frames[i], layout, &why);
    avg.handles.push_back(imaging::BufferHandle(fd, layout));
  }
  ASSERT_TRUE(service_->Process("average", "avg", &avg, &ret).isOk());
  EXPECT_EQ(ret, 3);
  // The expected average needs one common format, so the RGB frame is converted to the RGBA of the
  // first frame and of the output before averaging.
  frames[2] = imaging::ConvertImage(frames[2], PixelFormat::kRgba8888);
  EXPECT_EQ(Output(out_fd.get(), input), imaging::AverageFrames(frames));
}

// Every way a client can lie about its buffers: an error code each, and the service goes on.
TEST_F(ServiceObject, HostileProcessInputsGetErrorCodesAndServingGoesOn) {
  Open("blur", "b");
  Open("average", "avg");
  const Image input = Pattern(6, 4, PixelFormat::kRgba8888);
  const ImageLayout layout = PackedLayout(6, 4, PixelFormat::kRgba8888, 64);
  // Makes a file of the given size with the given access mode. memfd_create always gives a
  // read-write descriptor, so any other mode is reached by reopening the file through
  // /proc/self/fd, which yields a new open file with its own flags. O_RDWR | O_APPEND differs from
  // O_RDWR and takes that path too.
  auto memfd_of = [](off_t size, int flags) {
    int fd = memfd_create("hostile", MFD_CLOEXEC);
    EXPECT_EQ(ftruncate(fd, size), 0);
    if (flags != O_RDWR) {
      std::string path = "/proc/self/fd/" + std::to_string(fd);
      int reopened = open(path.c_str(), flags | O_CLOEXEC);
      close(fd);
      fd = reopened;
    }
    return ndk::ScopedFileDescriptor(fd);
  };
  auto handle_of = [](ndk::ScopedFileDescriptor fd, std::vector<int32_t> ints) {
    std::vector<ndk::ScopedFileDescriptor> fds;
    // The value -2 is a marker for a handle with an empty descriptor list. A -1 is still pushed,
    // which gives a handle whose one descriptor is invalid, and the two situations are tested
    // separately.
    if (fd.get() != -2) fds.push_back(std::move(fd));
    return NativeHandle(std::move(fds), std::move(ints));
  };
  // The smallest file that satisfies the layout. The first case uses one byte less, and the cases
  // that test something else use the full size so that file size cannot be the cause of the
  // refusal.
  const off_t need = static_cast<off_t>(layout.RequiredBytes());
  using Mutate = std::function<void(oa::VnOffLineAlgoData*)>;
  // Each case takes a good blur or average request, changes one aspect of it through mutate and
  // names the error expected. The lambdas capture by reference, so the helpers above must outlive
  // the table.
  struct Case {
    const char* name;
    // Holds the session name, b or avg. The loop below derives the real algorithm name from it.
    const char* algorithm;
    Mutate mutate;
    int32_t error;
  } cases[] = {
      {"input smaller than its layout says", "b",
       [&](auto* d) { d->handle1 = handle_of(memfd_of(need - 1, O_RDWR), layout.ToInts()); },
       algo_service::kBadBuffer},
      {"input claims a huge height", "b", [&](auto* d) { d->handle1.ints[1] = 4000; },
       algo_service::kBadBuffer},
      {"input stride below a row", "b", [&](auto* d) { d->handle1.ints[2] = 6 * 4 - 1; },
       algo_service::kBadLayout},
      {"input of an unknown format", "b", [&](auto* d) { d->handle1.ints[3] = 0x7777; },
       algo_service::kBadLayout},
      {"input without ints", "b", [&](auto* d) { d->handle1.ints.clear(); },
       algo_service::kBadLayout},
      {"input without a descriptor", "b",
       [&](auto* d) { d->handle1 = handle_of(ndk::ScopedFileDescriptor(-2), layout.ToInts()); },
       algo_service::kBadBuffer},
      {"input descriptor closed (-1)", "b",
       [&](auto* d) { d->handle1 = handle_of(ndk::ScopedFileDescriptor(-1), layout.ToInts()); },
       algo_service::kBadBuffer},
      {"input is a pipe", "b",
       [&](auto* d) {
         // The read end is an open, valid descriptor, but a pipe has no size and cannot be mapped,
         // so checking that the descriptor is open is not enough.
         int p[2];
         ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
         close(p[1]);
         d->handle1 = handle_of(ndk::ScopedFileDescriptor(p[0]), layout.ToInts());
       },
       algo_service::kBadBuffer},
      {"input is a socket", "b",
       [&](auto* d) {
         // Like the pipe, a socket is open and readable without being a buffer of pixels.
         int s[2];
         ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
         close(s[1]);
         d->handle1 = handle_of(ndk::ScopedFileDescriptor(s[0]), layout.ToInts());
       },
       algo_service::kBadBuffer},
      {"input is a directory", "b",
       [&](auto* d) {
         // A directory can be opened for reading, yet its contents cannot be read as bytes.
         d->handle1 =
             handle_of(ndk::ScopedFileDescriptor(open("/", O_RDONLY | O_CLOEXEC)), layout.ToInts());
       },
       algo_service::kBadBuffer},
      {"input is write-only", "b",
       [&](auto* d) { d->handle1 = handle_of(memfd_of(need, O_WRONLY), layout.ToInts()); },
       algo_service::kBadBuffer},
      {"output too small", "b",
       [&](auto* d) { d->handle2 = handle_of(memfd_of(need / 2, O_RDWR), layout.ToInts()); },
       algo_service::kBadBuffer},
      {"output read-only", "b",
       [&](auto* d) { d->handle2 = handle_of(memfd_of(need, O_RDONLY), layout.ToInts()); },
       algo_service::kBadBuffer},
      {"output open for appending", "b",
       [&](auto* d) { d->handle2 = handle_of(memfd_of(need, O_RDWR | O_APPEND), layout.ToInts()); },
       algo_service::kBadBuffer},
      {"output of another size", "b",
       [&](auto* d) {
         // The file is large enough for this 3x4 layout, which leaves the width of 3 against the
         // input's 6 as the reason for the refusal.
         ImageLayout other = PackedLayout(3, 4, PixelFormat::kRgba8888, 64);
         d->handle2 = handle_of(memfd_of(need, O_RDWR), other.ToInts());
       },
       algo_service::kFrameMismatch},
      {"output without ints", "b", [&](auto* d) { d->handle2.ints.clear(); },
       algo_service::kBadLayout},
      {"blur given two frames", "b",
       [&](auto* d) { d->handles.push_back(handle_of(memfd_of(need, O_RDWR), layout.ToInts())); },
       algo_service::kFrameMismatch},
      {"average given one frame", "avg", [&](auto*) {}, algo_service::kTooFewFrames},
      {"average frame of another size", "avg",
       [&](auto* d) {
         // Again the file has room to spare, and only the height of 3 against 4 differs.
         ImageLayout other = PackedLayout(6, 3, PixelFormat::kRgba8888, 64);
         d->handles.push_back(handle_of(memfd_of(need, O_RDWR), other.ToInts()));
       },
       algo_service::kFrameMismatch},
      {"average frame that is a pipe", "avg",
       [&](auto* d) {
         int p[2];
         ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
         close(p[1]);
         d->handles.push_back(handle_of(ndk::ScopedFileDescriptor(p[0]), layout.ToInts()));
       },
       algo_service::kBadBuffer},
      {"average of unsealed frames that would need copies above the per-call cap", "avg",
       [&](auto* d) {
         // One such frame takes 8192 * 4096 * 4 bytes, or 128 MiB. With handle1 and the eight
         // added below there are nine input frames, so private copies would need 1152 MiB.
         ImageLayout big = PackedLayout(8192, 4096, PixelFormat::kRgba8888, 1);
         const off_t size = static_cast<off_t>(big.RequiredBytes());  // sparse: costs nothing
         d->handle1 = handle_of(memfd_of(size, O_RDWR), big.ToInts());
         d->handle2 = handle_of(memfd_of(size, O_RDWR), big.ToInts());
         // Nine frames stay within the sixteen that average accepts, so the frame count is not
         // what gets refused.
         for (int i = 0; i < 8; ++i) {
           d->handles.push_back(handle_of(memfd_of(size, O_RDWR), big.ToInts()));
         }
       },
       algo_service::kBadLayout},
      {"input above the pixel limit", "b",
       [&](auto* d) {
         // 16384 * 16384 is 268435456 pixels at one byte each. The file really has the size that
         // the layout claims, so the refusal comes from the limit and not from a short buffer.
         ImageLayout big = PackedLayout(16384, 16384, PixelFormat::kY8, 1);
         d->handle1 =
             handle_of(memfd_of(static_cast<off_t>(big.RequiredBytes()), O_RDWR), big.ToInts());
       },
       algo_service::kBadLayout},
      {"average with seventeen frames", "avg",
       [&](auto* d) {
         // Sixteen extra frames plus handle1 make seventeen, one more than the sixteen that pass
         // in the limits test. The frames are small, so the count alone is the cause.
         for (int i = 0; i < 16; ++i) {
           d->handles.push_back(handle_of(memfd_of(need, O_RDWR), layout.ToInts()));
         }
       },
       algo_service::kFrameMismatch},
  };
  // Every case gets a fresh request, so a mutation cannot leak into the next one, while the
  // service and its two sessions are shared by all of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedFileDescriptor out_fd;
    oa::VnOffLineAlgoData data = Request(input, &out_fd);
    c.mutate(&data);
    // An arbitrary value that Process would not answer with, so that a write on the failure path
    // shows up below.
    int32_t ret = -7;
    // The table's second column doubles as the session name in the call below, and only the
    // algorithm name has to be translated.
    const std::string algorithm = std::string(c.algorithm) == "avg" ? "average" : "blur";
    ndk::ScopedAStatus status = service_->Process(algorithm, c.algorithm, &data, &ret);
    EXPECT_EQ(status.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(status.getServiceSpecificError(), c.error) << status.getDescription();
    EXPECT_NE(status.getMessage(), nullptr);
    EXPECT_EQ(ret, -7);  // nothing answered on failure

    // The same service still does good work.
    oa::VnOffLineAlgoData good = Request(input, &out_fd);
    // Running a good request after each refusal ties a broken session or service to the case that
    // caused it, through the trace above.
    ASSERT_TRUE(service_->Process("blur", "b", &good, &ret).isOk());
    // Radius 2 is the default, since this test never sets the parameter.
    EXPECT_EQ(Output(out_fd.get(), input), imaging::BoxBlur(input, 2));
  }
}

// The limits are the service's settings, and a refusal names the one that was hit. Frames in
// sealed memfds are mapped, so they cost no memory of the service's own: the same burst that
// is refused as unsealed copies passes sealed.
TEST(ServiceLimits, RefusalsNameTheLimitAndSealedFramesCostNoCopies) {
  // Small limits make each one reachable with tiny images. They go to the constructor, so this
  // test builds its own service instead of using the fixture.
  algo_service::ServiceLimits limits;
  // 4096 pixels, so a 64x64 frame fits exactly and a 65x65 frame with 4225 does not.
  limits.max_pixels = 64 * 64;
  limits.max_call_bytes = 64 * 64 * 4 * 3;  // three RGBA copies of a 64x64 frame
  limits.max_sessions = 2;
  limits.workers = 3;
  auto service = ndk::SharedRefBase::make<OfflineAlgoService>("test/limits", limits);
  int32_t ret = 0;
  // These two sessions fill the table of two, and the first also serves every average call below.
  ASSERT_TRUE(service->InitAlg("average", "a", &ret).isOk());
  ASSERT_TRUE(service->InitAlg("blur", "b", &ret).isOk());
  ndk::ScopedAStatus third = service->InitAlg("grayscale", "g", &ret);
  EXPECT_EQ(third.getServiceSpecificError(), algo_service::kTooManySessions);
  // The message has to name the setting to change, not just report a failure.
  EXPECT_NE(std::string(third.getMessage()).find("--max-sessions"), std::string::npos);

  auto sealed = [](const Image& image, const ImageLayout& layout) {
    std::string why;
    ndk::ScopedFileDescriptor fd = imaging::ImageToMemfd(image, layout, &why);
    EXPECT_GE(fd.get(), 0) << why;
    return fd;
  };
  // Writes the same pixels as ImageToMemfd would, but into a memfd created without
  // MFD_ALLOW_SEALING, which cannot be sealed later. The service therefore has to count such a
  // frame as a copy.
  auto unsealed = [](const Image& image, const ImageLayout& layout) {
    ndk::ScopedFileDescriptor fd(memfd_create("unsealed", MFD_CLOEXEC));
    EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(layout.RequiredBytes())), 0);
    // Each row goes to y * stride, and any padding between rows stays zero from ftruncate.
    for (int32_t y = 0; y < layout.height; ++y) {
      EXPECT_EQ(pwrite(fd.get(), image.at(0, y), image.row_bytes(),
                       static_cast<off_t>(y) * layout.stride),
                static_cast<ssize_t>(image.row_bytes()));
    }
    return fd;
  };
  using MakeFd = std::function<ndk::ScopedFileDescriptor(const Image&, const ImageLayout&)>;
  // Sends a request of the given number of square frames made by the given factory and returns the
  // status, so that callers can check refusals too. On success it also compares the pixels with
  // AverageFrames, and expected is left untouched when the call fails.
  auto average = [&](int32_t size, int frames, const MakeFd& make, Image* expected) {
    ImageLayout layout = PackedLayout(size, size, PixelFormat::kRgba8888, 64);
    std::vector<Image> images;
    oa::VnOffLineAlgoData data;
    for (int i = 0; i < frames; ++i) {
      // The frame index is the salt, so every frame is different and a skipped or repeated one
      // would change the average.
      images.push_back(Pattern(size, size, PixelFormat::kRgba8888, i));
      NativeHandle handle = imaging::BufferHandle(make(images.back(), layout), layout);
      // The first frame belongs in handle1 and the rest in handles, in order.
      if (i == 0) {
        data.handle1 = std::move(handle);
      } else {
        data.handles.push_back(std::move(handle));
      }
    }
    std::string why;
    ndk::ScopedFileDescriptor out = imaging::OutputMemfd(layout, &why);
    data.handle2 = imaging::BufferHandle(out, layout);
    int32_t frames_used = 0;
    ndk::ScopedAStatus status = service->Process("average", "a", &data, &frames_used);
    if (status.isOk()) {
      EXPECT_EQ(imaging::ImageFromFd(out.get(), layout, expected), "");
      EXPECT_EQ(*expected, imaging::AverageFrames(images));
    }
    return status;
  };
  Image result;
  // Sealed frames are used here so that the cap on copies plays no part and only the pixel limit
  // can refuse the call.
  ndk::ScopedAStatus big = average(65, 2, sealed, &result);
  EXPECT_EQ(big.getServiceSpecificError(), algo_service::kBadLayout);
  EXPECT_NE(std::string(big.getMessage()).find("limit of 4096 pixels (--max-pixels)"),
            std::string::npos)
      << big.getMessage();
  // Four copies of 16384 bytes make 65536, above the cap of 49152. Both refusals share the code
  // kBadLayout, so only the message tells which limit was hit.
  ndk::ScopedAStatus copies = average(64, 4, unsealed, &result);
  EXPECT_EQ(copies.getServiceSpecificError(), algo_service::kBadLayout);
  EXPECT_NE(std::string(copies.getMessage()).find("(--max-call-bytes)"), std::string::npos)
      << copies.getMessage();
  EXPECT_TRUE(average(64, 2, unsealed, &result).isOk());  // two copies fit the cap
  // As copies these frames would take 262144 bytes, more than five times the cap, so success shows
  // that they were not charged against it.
  EXPECT_TRUE(average(64, 16, sealed, &result).isOk());   // sixteen mapped frames cost nothing
  // The dump reports the limits in force, with 64 * 64 * 4 * 3 shown as 49152.
  EXPECT_NE(service->DumpText().find("max-pixels=4096 max-call-bytes=49152 max-sessions=2 "
                                     "workers=3"),
            std::string::npos);
}

// An output that is also one of the inputs is staged privately: the result is still the
// algorithm's, not one computed from half-overwritten input.
TEST_F(ServiceObject, AnOutputThatIsAlsoTheInputGetsTheRightPixels) {
  Open("blur", "b");
  // Blur reads neighbouring pixels, so writing results straight into the input would feed changed
  // values into the pixels that follow.
  const Image input = Pattern(40, 30, PixelFormat::kRgba8888);
  ndk::ScopedFileDescriptor out_fd;
  oa::VnOffLineAlgoData data = Request(input, &out_fd);
  data.handle2 = NativeHandle();
  std::vector<ndk::ScopedFileDescriptor> fds;
  // The duplicate is a different descriptor number for the same file, so comparing numbers alone
  // would not reveal the overlap.
  fds.push_back(data.handle1.fds[0].dup());
  data.handle2 = NativeHandle(std::move(fds), data.handle1.ints);
  int32_t ret = 0;
  ASSERT_TRUE(service_->Process("blur", "b", &data, &ret).isOk());
  // The result is read through the input's descriptor because both handles lead to that one file.
  // The local input image still holds the original pixels for the comparison.
  EXPECT_EQ(Output(data.handle1.fds[0].get(), input), imaging::BoxBlur(input, 2));
}

TEST_F(ServiceObject, VersionsAbilitiesAndTheShellCommands) {
  std::vector<oa::OfflineAlgoVersionResult> versions;
  ASSERT_TRUE(service_->GetVersion(&versions).isOk());
  // The service's own entry comes first, followed by one entry for each algorithm in a fixed
  // order.
  ASSERT_EQ(versions.size(), 4u);
  EXPECT_EQ(versions[0].text1, "offlinealgo-service");
  EXPECT_EQ(versions[1].text1, "grayscale");
  EXPECT_EQ(versions[2].text1, "blur");
  EXPECT_EQ(versions[3].text1, "average");

  bool yes = false;
  ASSERT_TRUE(service_->QueryAblity("blur", "param:radius", &yes).isOk());
  EXPECT_TRUE(yes);
  // A known algorithm that lacks the ability answers false with an ok status. Only an unknown
  // algorithm, as in the last query, is an error.
  ASSERT_TRUE(service_->QueryAblity("grayscale", "param:radius", &yes).isOk());
  EXPECT_FALSE(yes);
  ASSERT_TRUE(service_->QueryAblity("average", "multi-frame", &yes).isOk());
  EXPECT_TRUE(yes);
  EXPECT_EQ(service_->QueryAblity("nope", "x", &yes).getServiceSpecificError(),
            algo_service::kUnknownAlgorithm);

  // Runs one shell command and checks its status. The error capture is nested inside the output
  // capture so that both pipes are open during the call, and the two texts are joined so that
  // callers need not know which stream a message went to.
  auto shell = [&](std::vector<const char*> argv, binder_status_t expected) {
    std::string err;
    std::string out = Capture([&](int out_fd) {
      err = Capture([&](int err_fd) {
        EXPECT_EQ(service_->handleShellCommand(-1, out_fd, err_fd, argv.data(),
                                               static_cast<uint32_t>(argv.size())),
                  expected);
      });
    });
    return out + err;
  };
  EXPECT_NE(shell({"help"}, STATUS_OK).find("stats"), std::string::npos);
  // No arguments at all is not an error and prints a text that mentions the list command.
  EXPECT_NE(shell({}, STATUS_OK).find("list"), std::string::npos);
  std::string list = shell({"list"}, STATUS_OK);
  EXPECT_NE(list.find("blur 1.0"), std::string::npos);
  EXPECT_NE(list.find("param radius (default 2, 0..32)"), std::string::npos);
  // The failed QueryAblity above is counted.
  EXPECT_NE(shell({"stats"}, STATUS_OK).find("QueryAblity calls=4 failed=1"), std::string::npos);
  EXPECT_NE(shell({"frobnicate"}, STATUS_BAD_VALUE).find("unknown command 'frobnicate'"),
            std::string::npos);
}

TEST_F(ServiceObject, DumpShowsSessionsListenersAndCounters) {
  Open("blur", "mine");
  auto listener = ndk::SharedRefBase::make<oa::BnOfflineAlgoListener>();
  // The value 5 comes before the id 77 in the call, and the dump line checked below shows which is
  // which.
  ASSERT_TRUE(service_->registerListener(listener, 5, 77).isOk());
  std::string dump = Capture([&](int fd) { EXPECT_EQ(service_->dump(fd, nullptr, 0), STATUS_OK); });
  EXPECT_NE(dump.find("serving test/instance"), std::string::npos);
  EXPECT_NE(dump.find("sessions: 1"), std::string::npos);
  // A new session has processed nothing and already shows the default radius.
  EXPECT_NE(dump.find("session=\"mine\" algorithm=blur processed=0 radius=2"), std::string::npos);
  EXPECT_NE(dump.find("listeners: 1"), std::string::npos);
  // The call is made directly within this process, so the caller's pid recorded for the listener
  // is our own.
  EXPECT_NE(dump.find("id=77 value=5 pid=" + std::to_string(getpid())), std::string::npos);
  EXPECT_NE(dump.find("InitAlg calls=1 failed=0"), std::string::npos);
}

// An id holds one listener at a time, while one listener may be held under several ids. Removing
// an entry needs both the id and the binder stored there.
TEST_F(ServiceObject, ListenersAreKeptPerIdAndUnregisteredByTheirOwnBinder) {
  auto first = ndk::SharedRefBase::make<oa::BnOfflineAlgoListener>();
  auto second = ndk::SharedRefBase::make<oa::BnOfflineAlgoListener>();
  EXPECT_EQ(service_->registerListener(nullptr, 0, 1).getServiceSpecificError(),
            algo_service::kBadListener);
  ASSERT_TRUE(service_->registerListener(first, 1, 1).isOk());
  ASSERT_TRUE(service_->registerListener(second, 2, 2).isOk());
  ASSERT_TRUE(service_->registerListener(second, 3, 1).isOk());  // id 1 now holds second
  // Registering second under id 1 replaced first instead of adding a third entry, so the count is
  // still two.
  EXPECT_NE(service_->DumpText().find("listeners: 2"), std::string::npos);
  // The id exists but now belongs to second, so the listener that was replaced can no longer
  // remove it.
  EXPECT_EQ(service_->unregisterListener(first, 1).getServiceSpecificError(),
            algo_service::kNoListener);
  EXPECT_TRUE(service_->unregisterListener(second, 1).isOk());
  EXPECT_EQ(service_->unregisterListener(second, 1).getServiceSpecificError(),
            algo_service::kNoListener);
  // Removing second from id 1 did not touch its other registration, which has to be removed
  // separately before the count reaches zero.
  EXPECT_TRUE(service_->unregisterListener(second, 2).isOk());
  EXPECT_NE(service_->DumpText().find("listeners: 0"), std::string::npos);
}

}  // namespace
}  // namespace reference_test
