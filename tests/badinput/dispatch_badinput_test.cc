// The three dispatch functions, reached through AIBinder_transact on the real local objects,
// fed every variant of each request the real proxies write. A transaction either succeeds or
// fails with a parcel status; the implementation's records die with the transaction, so no
// descriptor outlives it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "badinput/hammer.h"
#include "badinput/scenarios.h"
#include "parcel/parcel.h"

namespace offlinealgo_badinput {
namespace {

class DispatchFunctions : public ::testing::TestWithParam<std::string> {};

TEST_P(DispatchFunctions, EveryRequestVariantIsServedOrRefusedCleanly) {
  const Scenario& s = FindScenario(GetParam());
  Tally tally = Hammer(s.request,
                       {STATUS_OK, STATUS_BAD_VALUE, STATUS_NOT_ENOUGH_DATA, STATUS_UNEXPECTED_NULL,
                        STATUS_BAD_TYPE},
                       [&](const LoadVariant& load) -> binder_status_t {
                         AParcel* in = nullptr;
                         AParcel* out = nullptr;
                         if (AIBinder_prepareTransaction(s.target.get(), &in) != STATUS_OK) {
                           return STATUS_UNKNOWN_ERROR;
                         }
                         load(in);  // the parcel stays prepared for the target
                         binder_status_t status = AIBinder_transact(s.target.get(), s.code, &in,
                                                                    &out, FLAG_PRIVATE_VENDOR);
                         AParcel_delete(out);
                         return status;
                       });
  EXPECT_GT(tally.statuses[STATUS_OK], 0u);
  printf("%s request: %s\n", s.name.c_str(), Describe(tally).c_str());
}

INSTANTIATE_TEST_SUITE_P(Requests, DispatchFunctions, ::testing::ValuesIn(ScenarioNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace offlinealgo_badinput
