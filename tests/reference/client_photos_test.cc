// The client as a photographer uses it: 16-bit PNGs, JPEG, stdin and stdout, many files at
// once with one bad among them; and its command line (GNU forms, --version, --json parsed
// back) against the real service.
#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "imaging/algorithms.h"
#include "imaging/image_file.h"
#include "imaging/sample_image.h"
#include "libcli/version.h"
#include "reference/json_reader.h"
#include "reference/programs.h"

namespace reference_test {
namespace {

using imaging::ConvertImage;
using imaging::FileType;
using imaging::Image;
using imaging::PixelFormat;
using imaging::ReadImageFile;
using imaging::WriteImageFile;

// A 16-bit PNG of `channels` (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA) whose every sample is
// `sample`, written with libpng directly.
void WritePng16(const std::string& path, int channels, uint16_t sample, int w = 3, int h = 2) {
  FILE* f = fopen(path.c_str(), "wb");
  // A fatal assertion in a helper returns only from the helper, so after a failed open the caller
  // still runs on and its own check of ReadImageFile has to stop the test.
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  // The channel count is the index, so slot 0 is only a filler and `channels` must be 1 to 4. Any
  // other value would read outside the table.
  const int types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                       PNG_COLOR_TYPE_RGBA};
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 16,
               types[channels], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Two bytes per sample: a row of 3 RGB pixels takes 3 * 3 * 2 = 18 bytes. Every sample is equal,
  // so this one row serves for every line of the picture.
  std::vector<uint8_t> row(static_cast<size_t>(w * channels * 2));
  for (size_t i = 0; i < row.size(); i += 2) {
    row[i] = static_cast<uint8_t>(sample >> 8);  // big-endian samples
    row[i + 1] = static_cast<uint8_t>(sample & 0xff);
  }
  for (int y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // libpng only borrows the FILE given to png_init_io, so destroying the write struct does not
  // close it. Closing flushes the last bytes, which must happen before the caller reads the path.
  fclose(f);
}

// A linear scale takes 0x4000 to 16384 * 255 / 65535 = 63.75, so 64. Treating the sample as linear
// light and encoding it as sRGB would give about 137, so that case tells the two conversions
// apart.
TEST(ImageFile, SixteenBitPngsAreScaledNotGammaCorrected) {
  const std::string dir = PrivateDir();
  // The small samples pin the rounding point: 0x0080 is 128 * 255 / 65535 = 0.498 and becomes 0,
  // while 0x0081 gives 0.502 and becomes 1. 0x8080 is 128 * 257, so it maps to exactly 128. Two
  // channels are expected back as RGBA.
  struct Case {
    int channels;
    uint16_t sample;
    PixelFormat format;
    uint8_t expected;
  } cases[] = {
      {1, 0x8080, PixelFormat::kY8, 128},       {3, 0x8080, PixelFormat::kRgb888, 128},
      {4, 0x8080, PixelFormat::kRgba8888, 128}, {2, 0x8080, PixelFormat::kRgba8888, 128},
      {1, 0xFFFF, PixelFormat::kY8, 255},       {1, 0x0000, PixelFormat::kY8, 0},
      {1, 0x0080, PixelFormat::kY8, 0},         {1, 0x0081, PixelFormat::kY8, 1},
      {3, 0x4000, PixelFormat::kRgb888, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, sample " + std::to_string(c.sample));
    // One name serves all cases. WritePng16 opens it with "wb", which truncates, so nothing of the
    // previous case is left when the next one is read.
    const std::string path = dir + "/16.png";
    WritePng16(path, c.channels, c.sample);
    Image image;
    ASSERT_EQ(ReadImageFile(path, &image), "");
    EXPECT_EQ(image.format, c.format);
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.pixels[0], c.expected);  // round(v * 255 / 65535)
    if (c.channels == 2) {
      EXPECT_EQ(image.pixels[1], c.expected);  // grey spread to colour
    }
  }
}

// The mean absolute difference of two images of one size and format.
double MeanError(const Image& a, const Image& b) {
  // The bytes are promoted to int before the subtraction, so a negative difference survives until
  // std::abs. The loop runs over `a` alone, so `b` must hold at least as many bytes. An empty `a`
  // divides zero by zero and gives NaN, which passes no less-than check.
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return sum / static_cast<double>(a.pixels.size());
}

TEST(ImageFile, JpegRoundTripsCloselyInEveryFormat) {
  const std::string dir = PrivateDir();
  // Neither side is a multiple of 8 or 16, so the right and bottom edges fall inside a JPEG block
  // and the codec has to pad and crop them: 97 = 6 * 16 + 1 and 61 = 3 * 16 + 13.
  const Image rgb = imaging::SampleImage(97, 61);
  struct Case {
    Image image;
    PixelFormat back;
  } cases[] = {
      {rgb, PixelFormat::kRgb888},
      {ConvertImage(rgb, PixelFormat::kRgba8888), PixelFormat::kRgb888},  // alpha dropped
      {ConvertImage(rgb, PixelFormat::kY8), PixelFormat::kY8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(imaging::FormatName(c.image.format));
    // Only the quality is set in the options, so the file name alone asks for JPEG, and its
    // upper-case extension has to be recognised too.
    const std::string path = dir + "/photo.JPG";
    imaging::WriteOptions options;
    options.jpeg_quality = 95;
    ASSERT_EQ(WriteImageFile(path, c.image, options), "");
    Image back;
    // Starts as the wrong answer, so the check for kJpeg below passes only if the reader really
    // sets the type.
    FileType type = FileType::kPng;
    ASSERT_EQ(ReadImageFile(path, &back, &type), "");
    EXPECT_EQ(type, FileType::kJpeg);
    // Format and size are fatal checks because MeanError walks both pixel arrays by the length of
    // one. The original is converted to the same format first, so RGBA input is compared without
    // its alpha.
    ASSERT_EQ(back.format, c.back);
    ASSERT_EQ(back.width, 97);
    ASSERT_EQ(back.height, 61);
    // Hard colour edges lose most to chroma subsampling; grey keeps closer.
    EXPECT_LT(MeanError(back, ConvertImage(c.image, c.back)), c.back == PixelFormat::kY8 ? 2 : 8);
  }
  // The length is given explicitly: 4 marker bytes and 7 letters make 11. The temporary stream is
  // destroyed at the end of the statement, which flushes and closes the file before it is read.
  std::ofstream(dir + "/broken.jpg", std::ios::binary)
      << std::string("\xFF\xD8\xFF\xE0garbage", 11);
  Image image;
  EXPECT_NE(ReadImageFile(dir + "/broken.jpg", &image).find("broken JPEG"), std::string::npos);
  EXPECT_NE(ReadImageFile(dir, &image).find("is a directory"), std::string::npos);
}

// googletest builds a new fixture for each test, so dir_ is set anew while the service stack is
// shared. Tests reuse names such as a.png and expect mkdir of "out" to succeed, so they rely on a
// directory of their own.
class ClientPhotos : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so a stack that did not start is
  // reported here and not as a string of client errors.
  void SetUp() override { ASSERT_TRUE(SharedStack::Get().ok()); }

  // The arguments are taken by value because the program's path is inserted in front of them.
  // Env() points the client at the shared stack.
  ProgramResult Client(std::vector<std::string> args) {
    args.insert(args.begin(), kClient);
    return RunProgram(args, {SharedStack::Get().Env()});
  }
  // Through a shell, for stdin and stdout redirections; paths are the test's own.
  ProgramResult Shell(const std::string& command) {
    // The shell returns the status of its last command, so with a single client call exit_code is
    // the client's own.
    return RunProgram({"/bin/sh", "-c", command}, {SharedStack::Get().Env()});
  }
  // ASSERT macros need a void function, so a failed read is recorded with EXPECT and the test goes
  // on with whatever the reader left in the image.
  Image Read(const std::string& path) {
    Image image;
    EXPECT_EQ(ReadImageFile(path, &image), "") << path;
    return image;
  }
  // Only stdout is parsed, so any message that strays there from stderr breaks the parse and fails
  // the test.
  JsonValue Json(const ProgramResult& result) {
    JsonValue value;
    std::string error;
    EXPECT_TRUE(ParseJson(result.out, &value, &error)) << error;
    return value;
  }

  const std::string dir_ = PrivateDir();
};

// Many inputs, one of them bad: the good ones are written, the bad one is named, and the exit
// code says a file could not be read.
TEST_F(ClientPhotos, ABatchWithOneBadFileWritesTheGoodOnesAndNamesTheBadOne) {
  const Image source = imaging::SampleImage(41, 23, 10, 7);
  ASSERT_EQ(WriteImageFile(dir_ + "/a.png", source), "");
  ASSERT_EQ(WriteImageFile(dir_ + "/b.ppm", source), "");
  ASSERT_EQ(WriteImageFile(dir_ + "/d.png", ConvertImage(source, PixelFormat::kY8)), "");
  // The name promises a PNG and the text is none, so the file opens normally and fails on its
  // content.
  std::ofstream(dir_ + "/c.png") << "not a picture\n";
  // The output directory has to exist beforehand, since the client refuses a missing one instead
  // of creating it.
  ASSERT_EQ(mkdir((dir_ + "/out").c_str(), 0700), 0);
  ProgramResult batch =
      Client({"process", "blur", dir_ + "/a.png", dir_ + "/b.ppm", dir_ + "/c.png", dir_ + "/d.png",
              "--out-dir", dir_ + "/out", "--jobs=3", "--param", "radius=1", "--json"});
  EXPECT_EQ(batch.exit_code, 7) << batch.err;
  EXPECT_NE(batch.err.find(dir_ + "/c.png: not a PNG"), std::string::npos) << batch.err;
  EXPECT_NE(batch.err.find("1 of 4 files failed: " + dir_ + "/c.png"), std::string::npos)
      << batch.err;
  JsonValue json = Json(batch);
  EXPECT_EQ(json["failed"].number, 1);
  // Results follow the order of the inputs even with three jobs, so c.png is entry 2 and d.png
  // entry 3. The size check is fatal because the lines below index into the array.
  ASSERT_EQ(json["results"].array.size(), 4u);
  EXPECT_FALSE(json["results"][2]["ok"].boolean);
  EXPECT_EQ(json["results"][2]["exit_code"].number, 7);
  EXPECT_TRUE(json["results"][3]["ok"].boolean);
  EXPECT_EQ(json["results"][3]["width"].number, 41);
  EXPECT_EQ(json["results"][3]["output"].string, dir_ + "/out/d.png");

  // Each result keeps its input's format: RGB stays RGB, grey stays one channel.
  const Image blurred = imaging::BoxBlur(source, 1);
  // PNG and PPM are lossless, so the service's blur can be compared exactly with BoxBlur run here
  // at the same radius. Both files hold the same source and must give the same picture.
  EXPECT_EQ(Read(dir_ + "/out/a.png"), blurred);
  EXPECT_EQ(Read(dir_ + "/out/b.ppm"), blurred);
  struct stat st;
  // stat has to fail: the bad input must leave no output behind, not even an empty file.
  EXPECT_NE(stat((dir_ + "/out/c.png").c_str(), &st), 0);
  EXPECT_EQ(Read(dir_ + "/out/d.png"), imaging::BoxBlur(ConvertImage(source, PixelFormat::kY8), 1));

  // Writing over an input, or two inputs to one name, is refused before any work.
  ProgramResult over = Client({"process", "blur", dir_ + "/a.png", "-o", dir_});
  // With dir_ as the output directory, a.png would be written back to dir_/a.png, its own input.
  // That counts as a command-line mistake, so the code is 2 and not the 7 of a file that fails.
  EXPECT_EQ(over.exit_code, 2);
  EXPECT_NE(over.err.find("would overwrite its input"), std::string::npos) << over.err;
}

// The result keeps what the input had: grey stays one channel in PNG and JPEG without
// --format, a grayscale result of colour is written grey, --format still decides when given,
// and 16-bit input is noted once a run (the service's formats have 8-bit samples).
TEST_F(ClientPhotos, OutputsKeepTheInputsChannelsAndDepthIsNotedOnce) {
  const Image colour = imaging::SampleImage(33, 21, 10, 4);
  const Image grey = ConvertImage(colour, PixelFormat::kY8);
  ASSERT_EQ(WriteImageFile(dir_ + "/grey.png", grey), "");
  ASSERT_EQ(WriteImageFile(dir_ + "/colour.png", colour), "");
  // `extra` goes after the two paths, and each case has its own output name, so g.png and gc.png
  // are still there for the pixel checks after the loop.
  struct Case {
    const char* algorithm;
    const char* input;
    const char* output;
    std::vector<std::string> extra;
    PixelFormat format;  // of the file written
  } cases[] = {
      {"blur", "grey.png", "g.png", {}, PixelFormat::kY8},
      {"blur", "grey.png", "g.jpg", {}, PixelFormat::kY8},  // one-component JPEG
      {"blur", "colour.png", "c.png", {}, PixelFormat::kRgb888},
      {"grayscale", "colour.png", "gc.png", {}, PixelFormat::kY8},
      {"grayscale", "colour.png", "gc.jpg", {}, PixelFormat::kY8},
      {"blur", "grey.png", "rgba.png", {"--format", "rgba"}, PixelFormat::kRgba8888},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + " " + c.input + " " + c.output);
    std::vector<std::string> args = {"process", c.algorithm, dir_ + "/" + c.input,
                                     dir_ + "/" + c.output};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProgramResult r = Client(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // 8-bit input must cause no remark at all, which is what makes the count of one line for the
    // 16-bit run below meaningful.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Read(dir_ + "/" + c.output).format, c.format);
  }
  // No --param was given, so this also fixes the default blur radius at 2.
  EXPECT_EQ(Read(dir_ + "/g.png"), imaging::BoxBlur(grey, 2));
  EXPECT_EQ(Read(dir_ + "/gc.png"), grey);

  // Two deep files and one 8-bit file in a single run: a note for each deep file would give two
  // lines, where exactly one is expected, naming the first.
  WritePng16(dir_ + "/deep1.png", 3, 0x4000, 5, 4);
  WritePng16(dir_ + "/deep2.png", 1, 0x8080, 5, 4);
  ASSERT_EQ(mkdir((dir_ + "/out").c_str(), 0700), 0);
  ProgramResult deep = Client({"process", "blur", dir_ + "/deep1.png", dir_ + "/deep2.png",
                               dir_ + "/colour.png", "-o", dir_ + "/out"});
  ASSERT_EQ(deep.exit_code, 0) << deep.err;
  EXPECT_EQ(deep.ErrLines(), 1) << deep.err;
  EXPECT_NE(deep.err.find("note: " + dir_ + "/deep1.png has 16-bit samples"), std::string::npos)
      << deep.err;
  const Image out = Read(dir_ + "/out/deep2.png");
  EXPECT_EQ(out.format, PixelFormat::kY8);
  // Every sample is 0x8080, which scales to 128, and a blur of a uniform picture changes nothing,
  // so 128 must come back.
  EXPECT_EQ(out.pixels[0], 128);
}

TEST_F(ClientPhotos, StdinToStdoutAndJpegThroughTheService) {
  const Image source = imaging::SampleImage(30, 20, 5, 2);
  ASSERT_EQ(WriteImageFile(dir_ + "/in.png", source), "");
  // Neither "-" nor out.bin has an extension to go by, so the output type has to come from the
  // input's content, and ReadImageFile must recognise the result by its bytes.
  ProgramResult piped = Shell(std::string(kClient) + " process grayscale - - < " + dir_ +
                              "/in.png > " + dir_ + "/out.bin");
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  Image out;
  FileType type = FileType::kJpeg;
  ASSERT_EQ(ReadImageFile(dir_ + "/out.bin", &out, &type), "");
  EXPECT_EQ(type, FileType::kPng);  // the input's type
  // A grayscale result without alpha is written as one grey channel.
  EXPECT_EQ(out, ConvertImage(source, PixelFormat::kY8));

  ProgramResult jpeg = Client({"process", "blur", dir_ + "/in.png", dir_ + "/out.jpeg"});
  ASSERT_EQ(jpeg.exit_code, 0) << jpeg.err;
  // --output-type replaces the extension, turning out.jpeg into out.pgm. The directory is given
  // with a trailing slash and joined with another, hence the double slash in the expected path.
  ProgramResult back = Client({"process", "grayscale", dir_ + "/out.jpeg", "-o", dir_ + "/",
                               "--output-type=pgm", "--json"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(Json(back)["results"][0]["output"].string, dir_ + "//out.pgm");
  EXPECT_EQ(Read(dir_ + "/out.pgm").format, PixelFormat::kY8);
}

TEST_F(ClientPhotos, CommandLineFormsAndOneLineErrors) {
  const Image source = imaging::SampleImage(9, 7);
  ASSERT_EQ(WriteImageFile(dir_ + "/in.png", source), "");
  // GNU forms: --opt=value, options after the command, -- ending them.
  ProgramResult good = Client(
      {"process", "--param=radius=1", "blur", dir_ + "/in.png", "--wait=1", "--", dir_ + "/o.png"});
  ASSERT_EQ(good.exit_code, 0) << good.err;
  // `--param=radius=1` must split at its first '=' only, leaving "radius=1" as the value. The
  // exact match shows that the parameter arrived, since the default radius would give another
  // picture.
  EXPECT_EQ(Read(dir_ + "/o.png"), imaging::BoxBlur(source, 1));

  // Two size cases test separate limits: 70000 is over the limit for one side, while 16384x16384
  // passes that check but has 268435456 pixels, above the total allowed. After "--", "--version"
  // is a plain word and so is looked up as a command.
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--wait"}, "option '--wait' needs a value"},
      {{"version", "--timeout"}, "option '--timeout' needs a value"},
      {{"--jobs=0", "list"}, "bad value '0' for --jobs"},
      {{"-j", "x", "list"}, "bad value 'x' for -j"},
      {{"--verbose=1", "list"}, "option '--verbose' takes no value"},
      {{"--bogus", "list"}, "unknown option '--bogus'"},
      {{"-x", "list"}, "unknown option '-x'"},
      {{"--png-level", "10", "list"}, "bad value '10' for --png-level"},
      {{"sample", "x.png", "--size", "70000x10"}, "each side must be 1..65535"},
      {{"sample", "x.png", "--size=16384x16384"}, "above the 134217728"},
      {{"--", "--version"}, "unknown command '--version'"},
      {{"version", "extra"}, "version takes no arguments, got 'extra'"},
      {{}, "no command given"},
  };
  for (const Case& c : cases) {
    ProgramResult r = Client(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.err << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.err << ": " << r.err;
    EXPECT_EQ(r.ErrLines(), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The command line is well formed here and the input itself is at fault, so the code is 7 and
  // not 2.
  ProgramResult dir = Client({"process", "blur", dir_, dir_ + "/o.png"});
  EXPECT_EQ(dir.exit_code, 7);
  EXPECT_NE(dir.err.find("is a directory, not an image file"), std::string::npos) << dir.err;
}

TEST_F(ClientPhotos, VersionAndJsonOfEveryCommandParseBack) {
  ProgramResult version = Client({"--version"});
  ASSERT_EQ(version.exit_code, 0);
  // The whole output is compared, final newline included, so any change to this text has to be
  // made here as well.
  EXPECT_EQ(version.out, std::string("offlinealgo ") + binder_cli::kProjectVersion +
                             "\ninterface vendor.vaurn.hardware.offlinealgo.IOfflineAlgo version " +
                             std::to_string(binder_cli::kInterfaceVersion) + " hash " +
                             binder_cli::kInterfaceHash + "\n");
  JsonValue v = Json(Client({"--json", "--version"}));
  EXPECT_EQ(v["version"].string, binder_cli::kProjectVersion);
  EXPECT_EQ(v["interface_hash"].string, binder_cli::kInterfaceHash);

  JsonValue list = Json(Client({"list", "--json"}));
  // The stack's registry holds just the one service, so a second entry would mean that something
  // else had registered with it.
  ASSERT_EQ(list["services"].array.size(), 1u);
  EXPECT_EQ(list["services"][0]["name"].string, kInstance);
  EXPECT_EQ(list["services"][0]["pid"].number, SharedStack::Get().service_pid());

  JsonValue versions = Json(Client({"version", "--json"}));
  // A literal, unlike the kInterfaceVersion used above, so a new interface version needs a change
  // here too.
  EXPECT_EQ(versions["interface"]["version"].number, 1);
  EXPECT_EQ(versions["components"][0]["name"].string, "offlinealgo-service");
  EXPECT_EQ(versions["components"].array.size(), 4u);

  JsonValue query = Json(Client({"--json", "query", "blur", "param:radius"}));
  EXPECT_TRUE(query["supported"].boolean);
  EXPECT_EQ(query["feature"].string, "param:radius");

  // Width and height differ, so swapping them while parsing 12x8 would show in one of the two
  // checks.
  JsonValue sample = Json(Client({"sample", dir_ + "/s.jpg", "--size=12x8", "--json"}));
  EXPECT_EQ(sample["width"].number, 12);
  EXPECT_EQ(Read(dir_ + "/s.jpg").height, 8);

  // The input is the valid JPEG just written, so the failure comes from the unknown algorithm.
  // Even then stdout must hold complete JSON, with the error inside the file's result.
  ProgramResult failed = Client({"--json", "process", "sharpen", dir_ + "/s.jpg", dir_ + "/o.png"});
  EXPECT_EQ(failed.exit_code, 1);
  JsonValue f = Json(failed);
  EXPECT_EQ(f["failed"].number, 1);
  EXPECT_NE(f["results"][0]["error"].string.find("unknown-algorithm"), std::string::npos);
}

}  // namespace
}  // namespace reference_test
