// Every record's reader, and the readers of the arrays and handles inside records, fed every
// variant of a valid value: into a fresh object and into one that already holds descriptors.
// A read that succeeds must also survive re-encoding: what it decoded encodes to bytes that
// decode and encode to the same bytes again.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>

#include "badinput/hammer.h"
#include "badinput/scenarios.h"

namespace offlinealgo_badinput {
namespace {

// Reported in place of STATUS_OK when a decoded value does not re-encode stably.
constexpr binder_status_t kRoundTripBroken = 2;

class RecordReaders : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

TEST_P(RecordReaders, EveryVariantReadsOrFailsCleanly) {
  const std::string& name = std::get<0>(GetParam());
  const bool prefilled = std::get<1>(GetParam());
  const RecordSample& record = FindRecordSample(name);
  Tally tally = Hammer(record.sample,
                       {STATUS_OK, STATUS_BAD_VALUE, STATUS_NOT_ENOUGH_DATA, STATUS_UNEXPECTED_NULL,
                        STATUS_BAD_TYPE},
                       [&](const LoadVariant& load) -> binder_status_t {
                         ndk::ScopedAParcel in(AParcel_create());
                         load(in.get());
                         bool round_trip = false;
                         binder_status_t status = record.read(in.get(), prefilled, &round_trip);
                         if (status == STATUS_OK && !round_trip) return kRoundTripBroken;
                         return status;
                       });
  // The unchanged value must read back, or the variants prove little.
  {
    ndk::ScopedAParcel in = LoadCopy(record.sample);
    ASSERT_NE(in.get(), nullptr);
    bool round_trip = false;
    EXPECT_EQ(record.read(in.get(), prefilled, &round_trip), STATUS_OK);
    EXPECT_TRUE(round_trip);
  }
  EXPECT_GT(tally.statuses[STATUS_OK], 0u);
  printf("%s%s: %s\n", name.c_str(), prefilled ? " over a filled value" : "",
         Describe(tally).c_str());
}

INSTANTIATE_TEST_SUITE_P(Records, RecordReaders,
                         ::testing::Combine(::testing::ValuesIn(RecordSampleNames()),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param) +
                                  (std::get<1>(info.param) ? "_Filled" : "_Fresh");
                         });

}  // namespace
}  // namespace offlinealgo_badinput
