// Buffers whose rows are padded (stride beyond a row), in every way the service reads and writes
// them: mapped in place (sealed memfds), copied with pread and pwrite (unsealed memfds, regular
// files), and copied out of a mapping (an output that is also the input). The pixels come out
// right, and the padding, which belongs to the client, is left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "imaging/algorithms.h"
#include "imaging/image.h"
#include "imaging/memfd_buffer.h"
#include "reference/programs.h"
#include "service/offline_algo_service.h"

namespace reference_test {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using ::aidl::android::hardware::common::NativeHandle;
using imaging::Image;
using imaging::ImageLayout;
using imaging::PixelFormat;

constexpr uint8_t kInputPadding = 0xEE;   // garbage an algorithm must never see
constexpr uint8_t kOutputPadding = 0x5A;  // what must still be there afterwards

Image Pattern(int32_t w, int32_t h, PixelFormat format) {
  Image image(w, h, format);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<uint8_t>((i * 37 + i / 7) % 251);
  }
  return image;
}

enum class Kind { kSealedMemfd, kUnsealedMemfd, kRegularFile };

// A buffer of `layout` holding `image` (or, without one, all `fill`), padding included.
ndk::ScopedFileDescriptor Buffer(Kind kind, const ImageLayout& layout, const Image* image,
                                 uint8_t fill) {
  int fd = -1;
  if (kind == Kind::kRegularFile) {
    std::string path = PrivateDir() + "/buffer";
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } else {
    fd = memfd_create("padded", MFD_CLOEXEC | (kind == Kind::kSealedMemfd ? MFD_ALLOW_SEALING : 0));
  }
  std::vector<uint8_t> bytes(layout.RequiredBytes(), fill);
  if (image != nullptr) {
    for (int32_t y = 0; y < layout.height; ++y) {
      std::copy_n(image->at(0, y), image->row_bytes(), bytes.begin() + y * layout.stride);
    }
  }
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  if (kind == Kind::kSealedMemfd) {
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
  }
  return ndk::ScopedFileDescriptor(fd);
}

// The image in a buffer of `layout`, and whether every padding byte is still `fill`.
Image Contents(int fd, const ImageLayout& layout, uint8_t fill, bool* padding_kept) {
  std::vector<uint8_t> bytes(layout.RequiredBytes());
  EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  Image image(layout.width, layout.height, layout.format);
  *padding_kept = true;
  for (int32_t y = 0; y < layout.height; ++y) {
    const uint8_t* row = bytes.data() + static_cast<size_t>(y) * layout.stride;
    std::copy_n(row, image.row_bytes(), image.at(0, y));
    for (size_t i = image.row_bytes(); i < static_cast<size_t>(layout.stride); ++i) {
      if (y + 1 < layout.height && row[i] != fill) *padding_kept = false;
    }
  }
  return image;
}

TEST(ServiceBuffers, PaddedRowsAreReadAndWrittenAtTheirStrideWhateverTheBuffer) {
  auto service = ndk::SharedRefBase::make<algo_service::OfflineAlgoService>("test/stride");
  int32_t ret = 0;
  ASSERT_TRUE(service->InitAlg("blur", "s", &ret).isOk());
  // 40-byte rows in 64-byte strides: every row's padding is read and written past, never used.
  const ImageLayout layout = imaging::PackedLayout(10, 7, PixelFormat::kRgba8888, 64);
  ASSERT_GT(static_cast<size_t>(layout.stride), static_cast<size_t>(layout.width) * 4);
  const Image input = Pattern(layout.width, layout.height, layout.format);
  const Image expected = imaging::BoxBlur(input, 2);
  struct Case {
    const char* name;
    Kind in;
    Kind out;
  } cases[] = {
      {"both mapped in place", Kind::kSealedMemfd, Kind::kSealedMemfd},
      {"both copied: unsealed memfds", Kind::kUnsealedMemfd, Kind::kUnsealedMemfd},
      {"both copied: regular files", Kind::kRegularFile, Kind::kRegularFile},
      {"a copied input, a mapped output", Kind::kUnsealedMemfd, Kind::kSealedMemfd},
      {"a mapped input, a copied output", Kind::kSealedMemfd, Kind::kRegularFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedFileDescriptor in = Buffer(c.in, layout, &input, kInputPadding);
    ndk::ScopedFileDescriptor out = Buffer(c.out, layout, nullptr, kOutputPadding);
    oa::VnOffLineAlgoData data;
    data.handle1 = imaging::BufferHandle(in, layout);
    data.handle2 = imaging::BufferHandle(out, layout);
    ndk::ScopedAStatus status = service->Process("blur", "s", &data, &ret);
    ASSERT_TRUE(status.isOk()) << status.getDescription();
    bool padding_kept = false;
    EXPECT_EQ(Contents(out.get(), layout, kOutputPadding, &padding_kept), expected);
    EXPECT_TRUE(padding_kept);
  }
  // An output that is also the input (a mapped one): worked on a copy taken out of the
  // mapping, and written back into it row by row.
  for (Kind kind : {Kind::kSealedMemfd, Kind::kUnsealedMemfd}) {
    SCOPED_TRACE(kind == Kind::kSealedMemfd ? "in place, mapped" : "in place, copied");
    ndk::ScopedFileDescriptor both = Buffer(kind, layout, &input, kInputPadding);
    oa::VnOffLineAlgoData data;
    data.handle1 = imaging::BufferHandle(both, layout);
    data.handle2 = imaging::BufferHandle(both, layout);
    ndk::ScopedAStatus status = service->Process("blur", "s", &data, &ret);
    ASSERT_TRUE(status.isOk()) << status.getDescription();
    bool padding_kept = false;
    EXPECT_EQ(Contents(both.get(), layout, kInputPadding, &padding_kept), expected);
    EXPECT_TRUE(padding_kept);
  }
}

}  // namespace
}  // namespace reference_test
