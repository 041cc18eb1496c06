// The real offlinealgo client against the real service and registry: the pictures it leaves
// and its answers when something is missing or wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "imaging/algorithms.h"
#include "imaging/image_file.h"
#include "imaging/sample_image.h"
#include "reference/programs.h"

namespace reference_test {
namespace {

using imaging::ConvertImage;
using imaging::Image;
using imaging::PixelFormat;

// Each test gets a new fixture object with its own dir_, while the registry and service behind
// SharedStack are common to all of them. Tests must therefore leave that stack running and usable
// for the next.
class ClientProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SharedStack::Get().ok()); }

  ProgramResult Client(std::vector<std::string> args) {
    args.insert(args.begin(), kClient);
    return RunProgram(args, {SharedStack::Get().Env()});
  }

  // Writes a 23x17 sample picture and returns its path; the extension in `name` selects the file
  // type. Other noise and seed values give different pictures of one size, which the averaging
  // test needs. A failed write is recorded, but the path is still returned.
  std::string Picture(const std::string& name, int noise = 20, uint32_t seed = 3) {
    std::string path = dir_ + "/" + name;
    EXPECT_EQ(imaging::WriteImageFile(path, imaging::SampleImage(23, 17, noise, seed)), "");
    return path;
  }

  Image Read(const std::string& path) {
    Image image;
    EXPECT_EQ(imaging::ReadImageFile(path, &image), "");
    return image;
  }

  const std::string dir_ = PrivateDir();
};

TEST_F(ClientProcess, EachAlgorithmLeavesTheExpectedPicture) {
  const std::string in = Picture("in.ppm");
  // The source is read back from the file, so the expected pictures are computed from the same
  // pixels that the client loads.
  const Image source = Read(in);

  ProgramResult blur =
      Client({"-v", "process", "blur", in, dir_ + "/blur.ppm", "--param", "radius=1"});
  ASSERT_EQ(blur.exit_code, 0) << blur.err;
  EXPECT_NE(blur.err.find("SetParam"), std::string::npos);  // calls are traced on stderr
  EXPECT_NE(blur.err.find("(\"blur\""), std::string::npos);
  EXPECT_NE(blur.err.find(" ms"), std::string::npos);
  // The trace must stay off stdout, where a caller may be collecting the result.
  EXPECT_EQ(blur.out.find("SetParam"), std::string::npos);
  EXPECT_EQ(Read(dir_ + "/blur.ppm"), imaging::BoxBlur(source, 1));

  ProgramResult gray = Client({"process", "grayscale", in, dir_ + "/gray.png", "--format", "gray"});
  ASSERT_EQ(gray.exit_code, 0) << gray.err;
  EXPECT_EQ(Read(dir_ + "/gray.png"), ConvertImage(source, PixelFormat::kY8));

  // The three seeds give three different pictures, so a client that dropped or repeated a frame
  // would produce another average. Mixing PNG and PPM shows that frames need not share a file
  // type.
  std::vector<std::string> frames = {Picture("f1.png", 60, 1), Picture("f2.png", 60, 2),
                                     Picture("f3.ppm", 60, 3)};
  // The first frame is the ordinary input and the others follow through --frame, which is the same
  // order as in `sent`.
  ProgramResult average = Client({"process", "average", frames[0], dir_ + "/avg.png", "--frame",
                                  frames[1], "--frame", frames[2]});
  ASSERT_EQ(average.exit_code, 0) << average.err;
  // The buffers are in the files' own format (RGB here), and so is the result.
  std::vector<Image> sent;
  for (const std::string& f : frames) sent.push_back(Read(f));
  EXPECT_EQ(Read(dir_ + "/avg.png"), imaging::AverageFrames(sent));
}

TEST_F(ClientProcess, VersionListAndQuery) {
  ProgramResult version = Client({"version"});
  ASSERT_EQ(version.exit_code, 0) << version.err;
  EXPECT_NE(version.out.find("version 1 hash 3f0c9a7e12b84d6650e1ab7c9d2f4e8813c7a5b0"),
            std::string::npos);
  // The column padding is part of the expected text, so a change to the table's layout breaks
  // these checks as well as a change of version.
  EXPECT_NE(version.out.find("offlinealgo-service  1.0.0"), std::string::npos);
  EXPECT_NE(version.out.find("average              1.0"), std::string::npos);

  ProgramResult list = Client({"list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find(std::string(kInstance) + " (pid " +
                          std::to_string(SharedStack::Get().service_pid()) + ")"),
            std::string::npos);

  // The answer is compared whole, newline included, so nothing else may be printed on stdout.
  EXPECT_EQ(Client({"query", "blur", "param:radius"}).out, "yes\n");
  EXPECT_EQ(Client({"query", "grayscale", "multi-frame"}).out, "no\n");
}

// What goes wrong gets one line on stderr and its own exit code; nothing hangs.
TEST_F(ClientProcess, FailuresGiveOneLineAndTheirExitCode) {
  const std::string in = Picture("in.png");
  // The path lies under a directory that is never created, so the client finds no registry there
  // whatever state the shared stack is in.
  const std::string missing_registry = "BINDER_SERVICE_MANAGER=" + dir_ + "/none/servicemanager";
  // The exit codes sort failures by cause: 1 for a refusal by the service, 2 for a bad command
  // line, 3 for no such service, 5 for a wait that ran out, 6 for no registry and 7 for a file or
  // directory. `err` need only occur somewhere in the message, and `name` labels the case in test
  // output.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_code;
    std::string err;
  } cases[] = {
      {"no registry", {"version"}, {missing_registry}, 6, "no service registry at"},
      {"no registry for list", {"list"}, {missing_registry}, 6, "no service registry at"},
      {"no service", {"--service", "x.IOfflineAlgo/none", "version"}, {}, 3, "no service named"},
      {"bounded wait",
       {"--wait", "0.3", "--service", "x.IOfflineAlgo/none", "version"},
       {},
       5,
       "within 0.3 s"},
      {"unknown algorithm",
       {"process", "sharpen", in, dir_ + "/o.png"},
       {},
       1,
       "unknown-algorithm (1)"},
      {"parameter out of range",
       {"process", "blur", in, dir_ + "/o.png", "--param", "radius=99"},
       {},
       1,
       "bad-param-value (10): radius must be within 0..32"},
      {"unknown parameter",
       {"process", "grayscale", in, dir_ + "/o.png", "--param", "k=1"},
       {},
       1,
       "unknown-param"},
      {"too few frames", {"process", "average", in, dir_ + "/o.png"}, {}, 1, "too-few-frames"},
      {"frames of two sizes",
       {"process", "average", in, dir_ + "/o.png", "--frame", dir_ + "/small.png"},
       {},
       1,
       "frame-mismatch"},
      {"missing input",
       {"process", "blur", dir_ + "/nope.png", dir_ + "/o.png"},
       {},
       7,
       "cannot open"},
      {"unwritable output", {"process", "blur", in, dir_ + "/o.gif"}, {}, 7, "unknown image type"},
      {"an output that is a directory",
       {"process", "blur", in, dir_},
       {},
       7,
       dir_ + ": is a directory (give OUT a file name, or write many inputs into it with "
              "--out-dir)"},
      {"a missing --out-dir",
       {"process", "blur", in, in, "-o", dir_ + "/nope"},
       {},
       7,
       "--out-dir " + dir_ + "/nope: does not exist (make it first)"},
      {"an --out-dir that is a file",
       {"process", "blur", in, "--out-dir", in},
       {},
       7,
       "--out-dir " + in + ": is not a directory"},
      {"malformed parameter",
       {"process", "blur", in, dir_ + "/o.png", "--param", "radius"},
       {},
       2,
       "KEY=INTEGER"},
      {"unknown command", {"frobnicate"}, {}, 2, "unknown command"},
      {"missing arguments", {"process", "blur"}, {}, 2, "process takes"},
  };
  // The table above holds only this file's path, so writing it now is early enough. At 5x5 against
  // the 23x17 input it triggers frame-mismatch.
  ASSERT_EQ(imaging::WriteImageFile(dir_ + "/small.png", imaging::SampleImage(5, 5)), "");
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kClient);
    std::vector<std::string> env = {SharedStack::Get().Env()};
    // The case's own variables come after the shared stack's, and the registry cases count on
    // their BINDER_SERVICE_MANAGER value being the one the client uses.
    env.insert(env.end(), c.env.begin(), c.env.end());
    // The limit turns a hung client into a failed case. It is far above the longest wait asked for
    // in the table, 0.3 s.
    ProgramResult result = RunProgram(args, env, std::chrono::seconds(20));
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << c.name << ": " << result.err;
    EXPECT_EQ(result.ErrLines(), 1) << c.name << ": " << result.err;
  }
}

// A picture made is no news: nothing on stdout or stderr. In a batch, every line about a file
// that failed names it, whatever failed (here the service refuses a parameter).
TEST_F(ClientProcess, SuccessIsQuietAndABatchNamesEachFailure) {
  const std::string a = Picture("a.png"), b = Picture("b.ppm"), out = dir_ + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  ProgramResult one = Client({"process", "blur", a, dir_ + "/one.png"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out, "");
  EXPECT_EQ(one.err, "");
  ProgramResult batch = Client({"process", "blur", a, b, "-o", out, "-j", "2"});
  EXPECT_EQ(batch.exit_code, 0) << batch.err;
  // Joining the two streams checks in one step that both are empty.
  EXPECT_EQ(batch.out + batch.err, "");

  // radius=99 is outside 0..32, so the service refuses both files. The expected 3 lines are one
  // for each file and the closing summary.
  ProgramResult refused =
      Client({"process", "blur", a, b, "-o", out, "--param", "radius=99", "--jobs=2"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.ErrLines(), 3) << refused.err;
  // With two jobs either file may fail first, so each line is searched for anywhere in the output.
  // The summary, by contrast, must list the files in the order given.
  for (const std::string& file : {a, b}) {
    EXPECT_NE(refused.err.find("offlinealgo: " + file + ": SetParam failed: bad-param-value"),
              std::string::npos)
        << refused.err;
  }
  EXPECT_NE(refused.err.find("offlinealgo: 2 of 2 files failed: " + a + ", " + b),
            std::string::npos)
      << refused.err;
}

TEST_F(ClientProcess, HelpAndSampleNeedNoService) {
  // The registry path leads nowhere, so a command that tried to reach the service would fail with
  // code 6 and not return 0.
  ProgramResult help =
      RunProgram({kClient, "--help"}, {"BINDER_SERVICE_MANAGER=/nonexistent/servicemanager"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("usage: offlinealgo"), std::string::npos);
  ProgramResult sample = RunProgram({kClient, "sample", dir_ + "/s.ppm", "--size", "12x7"},
                                    {"BINDER_SERVICE_MANAGER=/nonexistent/servicemanager"});
  ASSERT_EQ(sample.exit_code, 0) << sample.err;
  // PPM is lossless, so the match is exact. It also ties the command's default noise and seed to
  // those of SampleImage.
  EXPECT_EQ(Read(dir_ + "/s.ppm"), imaging::SampleImage(12, 7));
}

}  // namespace
}  // namespace reference_test
