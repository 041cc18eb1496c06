// The real service's limit settings: bad values refused with the option named, and a service
// started with small limits refusing the real client's work with the limit it hit.
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/image_file.h"
#include "client/sample_image.h"
#include "reference/programs.h"

namespace reference_test {
namespace {

TEST(ServiceSettings, BadValuesAreRefusedByName) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--workers", "0"}, "bad value '0' for --workers"},
      {{"--workers", "300"}, "bad value '300' for --workers"},
      {{"--max-pixels", "-5"}, "bad value '-5' for --max-pixels"},
      {{"--max-call-bytes", "12Q"}, "bad value '12Q' for --max-call-bytes"},
      {{"--max-sessions", ""}, "bad value '' for --max-sessions"},
      {{"--map-cache-bytes", "x"}, "bad value 'x' for --map-cache-bytes"},
      {{"--max-pixels"}, "option '--max-pixels' needs a value"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kService};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProgramResult r = RunProgram(argv);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.ErrLines(), 1) << r.err;
  }
}

TEST(ServiceSettings, AServiceWithSmallLimitsNamesTheOneHit) {
  ASSERT_TRUE(SharedStack::Get().ok());
  const std::string name = "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/small";
  Background service =
      Background::Start({kService, "--name", name, "--max-pixels", "1K", "--max-call-bytes", "64K",
                         "--workers", "3", "--map-cache-bytes", "0"},
                        {SharedStack::Get().Env()});
  ASSERT_TRUE(WaitUntil([&] {
    return ndk::SpAIBinder(AServiceManager_checkService(name.c_str())).get() != nullptr;
  }));
  const std::string dir = PrivateDir();
  ASSERT_EQ(
      offlinealgo_ref::WriteImageFile(dir + "/small.png", offlinealgo_ref::SampleImage(32, 32)),
      "");
  ASSERT_EQ(offlinealgo_ref::WriteImageFile(dir + "/big.png", offlinealgo_ref::SampleImage(40, 30)),
            "");
  auto client = [&](const std::string& in) {
    return RunProgram({kClient, "--service", name, "process", "blur", in, dir + "/out.png"},
                      {SharedStack::Get().Env()});
  };
  ProgramResult ok = client(dir + "/small.png");
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  ProgramResult big = client(dir + "/big.png");
  EXPECT_EQ(big.exit_code, 1);
  EXPECT_NE(big.err.find("40x30 (1200 pixels) is above the service's limit of 1024 pixels "
                         "(--max-pixels)"),
            std::string::npos)
      << big.err;
  EXPECT_EQ(big.ErrLines(), 1) << big.err;
}

}  // namespace
}  // namespace reference_test
