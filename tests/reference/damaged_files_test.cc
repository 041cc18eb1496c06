// Damaged image files, made here by cutting and changing good ones: every one is an error that
// names the file and says what is wrong, in process and through the real client and service
// (exit code 7, no output file, a batch goes on with the other files).
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "imaging/algorithms.h"
#include "imaging/image_file.h"
#include "imaging/sample_image.h"
#include "reference/programs.h"

namespace reference_test {
namespace {

using imaging::ConvertImage;
using imaging::FileType;
using imaging::Image;
using imaging::PixelFormat;
using imaging::ReadImageFile;
using imaging::WriteImageFile;

std::string Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Store(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Offset of the first chunk of `type` in a PNG (its length field), or npos.
size_t FindChunk(const std::string& png, const char* type) {
  size_t at = 8;
  while (at + 8 <= png.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(png.data() + at);
    const uint32_t length = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    if (png.compare(at + 4, 4, type) == 0) return at;
    at += 12 + length;
  }
  return std::string::npos;
}

// Sets the CRC of the chunk at `at` to match its bytes, so the damage inside is only found by
// the checks beneath the chunk layer (zlib's checksum, the stream's length, filter types).
void FixCrc(std::string* png, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(png->data() + at);
  const uint32_t length = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  const uint32_t crc = static_cast<uint32_t>(crc32(0, p + 4, 4 + length));
  for (int i = 0; i < 4; ++i) (*png)[at + 8 + length + i] = static_cast<char>(crc >> (24 - 8 * i));
}

struct Damage {
  std::string name;
  std::string bytes;
};

// Cuts at several points: inside the header, the middle of the data, just before the end.
void AddCuts(const std::string& name, const std::string& good, std::vector<Damage>* out) {
  const size_t n = good.size();
  for (size_t at : {size_t{1}, size_t{5}, size_t{12}, size_t{30}, n / 5, n / 2, n * 9 / 10, n - 12,
                    n - 4, n - 2, n - 1}) {
    if (at < n) out->push_back({name + " cut at " + std::to_string(at), good.substr(0, at)});
  }
}

std::string Flipped(std::string bytes, size_t at, uint8_t mask = 0x10) {
  bytes[at] = static_cast<char>(bytes[at] ^ mask);
  return bytes;
}

class DamagedFiles : public ::testing::Test {
 protected:
  const std::string dir_ = PrivateDir();
  const Image picture_ = imaging::SampleImage(97, 61, 20, 5);

  std::string Encoded(const char* name, const Image& image) {
    const std::string path = dir_ + "/" + name;
    EXPECT_EQ(WriteImageFile(path, image), "");
    return Load(path);
  }

  // A PNG from libpng with its own choices (adaptive filters, zlib level 6, one IDAT chunk
  // per 8 KiB), interlaced or not, so both of the reader's paths see damage.
  std::string LibpngFile(bool interlaced) {
    const std::string path = dir_ + (interlaced ? "/adam7.png" : "/libpng.png");
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture_.width),
                 static_cast<png_uint_32>(picture_.height), 8, PNG_COLOR_TYPE_RGB,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_buffer_size(png, 1024);  // several IDAT chunks
    png_write_info(png, info);
    std::vector<png_bytep> rows;
    Image copy = picture_;
    for (int32_t y = 0; y < copy.height; ++y) rows.push_back(copy.at(0, y));
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return Load(path);
  }
};

TEST_F(DamagedFiles, EveryCutOrChangedFileIsAnErrorNamingTheFile) {
  std::vector<Damage> cases;
  const std::string ours_png = Encoded("ours.png", picture_);
  const std::string gray_png = Encoded("gray.png", ConvertImage(picture_, PixelFormat::kY8));
  const std::string jpeg = Encoded("ours.jpg", picture_);
  const std::string gray_jpeg = Encoded("gray.jpg", ConvertImage(picture_, PixelFormat::kY8));
  const std::string ppm = Encoded("ours.ppm", picture_);
  for (const auto& [name, png] :
       std::vector<std::pair<std::string, std::string>>{{"our PNG", ours_png},
                                                        {"grey PNG", gray_png},
                                                        {"libpng PNG", LibpngFile(false)},
                                                        {"interlaced PNG", LibpngFile(true)}}) {
    AddCuts(name, png, &cases);
    const size_t ihdr = FindChunk(png, "IHDR");
    const size_t idat = FindChunk(png, "IDAT");
    const size_t iend = FindChunk(png, "IEND");
    ASSERT_NE(idat, std::string::npos);
    const size_t idat_length = static_cast<size_t>(static_cast<uint8_t>(png[idat + 2])) << 8 |
                               static_cast<uint8_t>(png[idat + 3]);
    cases.push_back({name + ": signature", Flipped(png, 1)});
    cases.push_back({name + ": IHDR width", Flipped(png, ihdr + 8 + 3)});
    cases.push_back({name + ": IHDR CRC", Flipped(png, ihdr + 8 + 13 + 2)});
    cases.push_back({name + ": IDAT length", Flipped(png, idat + 3, 0x01)});
    cases.push_back({name + ": IDAT type", Flipped(png, idat + 5, 0x01)});
    cases.push_back({name + ": IDAT data", Flipped(png, idat + 8 + idat_length / 2)});
    cases.push_back({name + ": IDAT CRC", Flipped(png, idat + 8 + idat_length)});
    cases.push_back({name + ": IEND CRC", Flipped(png, iend + 9)});
    // With the CRC made to match, the zlib layer must still see it.
    for (size_t offset : {size_t{0}, size_t{1}, idat_length / 3, idat_length / 2}) {
      std::string data = Flipped(png, idat + 8 + offset);
      FixCrc(&data, idat);
      cases.push_back({name + ": IDAT data at " + std::to_string(offset) + ", CRC fixed", data});
    }
    std::string extra = png;  // a second IHDR before the image data
    extra.insert(idat, png.substr(ihdr, 25));
    cases.push_back({name + ": two IHDR chunks", extra});
  }
  for (const auto& [name, jpg] :
       std::vector<std::pair<std::string, std::string>>{{"JPEG", jpeg}, {"grey JPEG", gray_jpeg}}) {
    AddCuts(name, jpg, &cases);
    const size_t sof = jpg.find("\xFF\xC0", 0, 2);
    const size_t sos = jpg.find("\xFF\xDA", 0, 2);
    ASSERT_NE(sof, std::string::npos);
    ASSERT_NE(sos, std::string::npos);
    const size_t scan =
        sos + 2 + (static_cast<uint8_t>(jpg[sos + 2]) << 8 | static_cast<uint8_t>(jpg[sos + 3]));
    const size_t middle = scan + (jpg.size() - 2 - scan) / 2;
    cases.push_back({name + ": SOI", Flipped(jpg, 1, 0x01)});
    cases.push_back({name + ": SOF height", Flipped(jpg, sof + 5, 0x10)});
    cases.push_back({name + ": SOF components", Flipped(jpg, sof + 9, 0x04)});
    cases.push_back({name + ": SOS length", Flipped(jpg, sos + 3, 0x40)});
    // Markers where the entropy-coded data should be: an end of image, a table, a restart.
    for (const char* marker : {"\xFF\xD9", "\xFF\xC4", "\xFF\xD3"}) {
      std::string bytes = jpg;
      bytes.replace(middle, 2, marker, 2);
      cases.push_back({name + ": marker " + std::to_string(static_cast<uint8_t>(marker[1])) +
                           " inside the data",
                       bytes});
    }
  }
  AddCuts("PPM", ppm, &cases);
  const size_t width_digit = ppm.find("97");
  cases.push_back({"PPM: width", Flipped(ppm, width_digit, 0x04)});  // "97" becomes "=7"
  cases.push_back({"PPM: magic", Flipped(ppm, 1, 0x02)});

  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/damaged";
    Store(path, c.bytes);
    Image image;
    const std::string why = ReadImageFile(path, &image);
    EXPECT_NE(why, "");
    EXPECT_EQ(why.rfind(path + ": ", 0), 0u) << why;  // names the file first
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  }
  // The good files themselves read, and as what was written.
  Image back;
  ASSERT_EQ(ReadImageFile(dir_ + "/ours.png", &back), "");
  EXPECT_EQ(back, picture_);
  ASSERT_EQ(ReadImageFile(dir_ + "/adam7.png", &back), "");
  EXPECT_EQ(back, picture_);
}

TEST_F(DamagedFiles, TheClientRefusesThemWithExitSevenAndWritesNothingForThem) {
  ASSERT_TRUE(SharedStack::Get().ok());
  auto client = [](std::vector<std::string> args) {
    args.insert(args.begin(), kClient);
    return RunProgram(args, {SharedStack::Get().Env()});
  };
  const std::string jpeg = Encoded("photo.jpg", picture_);
  const std::string png = Encoded("photo.png", picture_);
  Store(dir_ + "/cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  std::string flipped = png;
  const size_t idat = FindChunk(png, "IDAT");
  flipped[idat + 20] = static_cast<char>(flipped[idat + 20] ^ 0x01);
  Store(dir_ + "/flipped.png", flipped);

  // One file: one line that names it and says what is wrong, exit 7, no output.
  ProgramResult one = client({"process", "blur", dir_ + "/cut.jpg", dir_ + "/out.jpg"});
  EXPECT_EQ(one.exit_code, 7) << one.err;
  EXPECT_EQ(one.ErrLines(), 1) << one.err;
  EXPECT_NE(one.err.find(dir_ + "/cut.jpg: broken JPEG: premature end"), std::string::npos)
      << one.err;
  struct stat st;
  EXPECT_NE(stat((dir_ + "/out.jpg").c_str(), &st), 0);
  // An output file that was already there is left as it was.
  Store(dir_ + "/kept.png", "old");
  ProgramResult over = client({"process", "blur", dir_ + "/flipped.png", dir_ + "/kept.png"});
  EXPECT_EQ(over.exit_code, 7) << over.err;
  EXPECT_NE(over.err.find(dir_ + "/flipped.png: broken PNG: CRC error in the IDAT chunk"),
            std::string::npos)
      << over.err;
  EXPECT_EQ(Load(dir_ + "/kept.png"), "old");

  // A batch goes on with the good file and names each bad one.
  ASSERT_EQ(mkdir((dir_ + "/out").c_str(), 0700), 0);
  ProgramResult batch = client({"process", "blur", dir_ + "/cut.jpg", dir_ + "/photo.png",
                                dir_ + "/flipped.png", "-o", dir_ + "/out", "-j", "2"});
  EXPECT_EQ(batch.exit_code, 7) << batch.err;
  EXPECT_NE(batch.err.find(dir_ + "/cut.jpg: broken JPEG"), std::string::npos) << batch.err;
  EXPECT_NE(batch.err.find(dir_ + "/flipped.png: broken PNG"), std::string::npos) << batch.err;
  EXPECT_NE(batch.err.find("2 of 3 files failed"), std::string::npos) << batch.err;
  EXPECT_NE(stat((dir_ + "/out/cut.jpg").c_str(), &st), 0);
  EXPECT_NE(stat((dir_ + "/out/flipped.png").c_str(), &st), 0);
  Image blurred;
  ASSERT_EQ(ReadImageFile(dir_ + "/out/photo.png", &blurred), "");
  EXPECT_EQ(blurred, imaging::BoxBlur(picture_, 2));
}

}  // namespace
}  // namespace reference_test
