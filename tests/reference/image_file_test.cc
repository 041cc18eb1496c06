// The client's image files: PNG, PPM and PGM written and read back, and broken files refused
// with a message instead of a crash.
#include "imaging/image_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "imaging/sample_image.h"
#include "reference/programs.h"

namespace reference_test {
namespace {

using imaging::ConvertImage;
using imaging::Image;
using imaging::PixelFormat;
using imaging::ReadImageFile;
using imaging::WriteImageFile;

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The expected image is a separate column because the file type can hold less than the input: an
// RGBA image saved as .ppm must read back as the plain RGB one.
TEST(ImageFile, EveryFormatRoundTrips) {
  const std::string dir = PrivateDir();
  Image rgb = imaging::SampleImage(13, 9, 30, 5);
  Image rgba = ConvertImage(rgb, PixelFormat::kRgba8888);
  // Index 3 is the first pixel's alpha byte. The .png case must bring the 17 back, while the .ppm
  // case must drop it without touching the colours.
  rgba.pixels[3] = 17;  // a pixel that is not opaque
  Image gray = ConvertImage(rgb, PixelFormat::kY8);
  struct Case {
    const char* name;
    const Image* image;
    const Image* expected;
  } cases[] = {
      {"rgb.png", &rgb, &rgb},   {"rgba.png", &rgba, &rgba}, {"gray.png", &gray, &gray},
      {"rgb.ppm", &rgb, &rgb},   {"gray.pgm", &gray, &gray}, {"UPPER.PNG", &rgb, &rgb},
      {"rgba.ppm", &rgba, &rgb},  // alpha is dropped
      {"rgb.pgm", &rgb, &gray},   // colour becomes luma
  };
  for (const Case& c : cases) {
    std::string path = dir + "/" + c.name;
    // An empty string means success. ASSERT ends the test here, since reading back makes no sense
    // without a written file.
    ASSERT_EQ(WriteImageFile(path, *c.image), "") << c.name;
    Image back;
    ASSERT_EQ(ReadImageFile(path, &back), "") << c.name;
    EXPECT_EQ(back, *c.expected) << c.name;
  }
}

TEST(ImageFile, BrokenFilesGiveAReason) {
  const std::string dir = PrivateDir();
  Image rgb = imaging::SampleImage(8, 8);
  ASSERT_EQ(WriteImageFile(dir + "/good.png", rgb), "");
  std::string png;
  {
    std::ifstream in(dir + "/good.png", std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Each reason is a substring of the message. The short PPM needs 2 * 2 * 3 = 12 bytes and has 5.
  // The 16-bit one has all 6 of its bytes, so its depth alone is at fault. The huge one has no
  // pixels, so its size must be refused before missing data is noticed.
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"empty", "", "not a PNG"},
      {"text", "hello, world\n", "not a PNG"},
      {"ascii ppm", "P3\n1 1\n255\n0 0 0\n", "not a PNG"},
      {"short ppm", "P6\n2 2\n255\n" + std::string(5, 'x'), "ends before"},
      {"16-bit ppm", "P6\n1 1\n65535\n" + std::string(6, 'x'), "only 8-bit"},
      {"huge ppm", "P6\n99999 99999\n255\n", "not supported"},
      {"zero-size pgm", "P5\n0 4\n255\n", "not supported"},
      {"broken header", "P5\n4 x\n255\n", "broken"},
      {"truncated png", png.substr(0, png.size() / 2), "PNG"},
  };
  for (const Case& c : cases) {
    // c refers into the array, so the subtraction gives its index, as in bad-0. With no extension,
    // the name gives no hint of the type.
    std::string path = dir + "/bad-" + std::to_string(&c - cases);
    WriteBytes(path, c.bytes);
    Image image;
    std::string why = ReadImageFile(path, &image);
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
  }
  Image image;
  EXPECT_NE(ReadImageFile(dir + "/missing.png", &image).find("cannot open"), std::string::npos);
  EXPECT_NE(WriteImageFile(dir + "/out.gif", rgb).find("unknown image type"), std::string::npos);
  EXPECT_NE(WriteImageFile(dir + "/no/such/dir.png", rgb), "");
}

TEST(ImageFile, PgmWithASmallerMaxvalIsScaled) {
  const std::string path = PrivateDir() + "/small.pgm";
  // The zero sample is appended as a char because inside the literal it would end the string.
  // Samples scale by 255 / 15 = 17, so 0, 15 and 5 become 0, 255 and 85.
  WriteBytes(path, std::string("P5\n# a comment\n3 1\n15\n") + '\0' + '\x0f' + '\x05');
  Image image;
  ASSERT_EQ(ReadImageFile(path, &image), "");
  EXPECT_EQ(image.pixels, (std::vector<uint8_t>{0, 255, 85}));
}

}  // namespace
}  // namespace reference_test
