// The proxies' reply readers: each method of the three proxies called against a far side
// that answers with a variant of the reply the real dispatch function gave. The caller's
// variables hold descriptors before the call, so partial reads over them are covered too.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "badinput/hammer.h"
#include "badinput/scenarios.h"

namespace offlinealgo_badinput {
namespace {

class ProxyReplyReaders : public ::testing::TestWithParam<std::string> {};

TEST_P(ProxyReplyReaders, EveryReplyVariantGivesAStatus) {
  const Scenario& s = FindScenario(GetParam());
  ScriptedFarSide far(s.descriptor);
  Tally tally = Hammer(s.reply,
                       {STATUS_OK, kPeerStatus, STATUS_BAD_VALUE, STATUS_NOT_ENOUGH_DATA,
                        STATUS_UNEXPECTED_NULL, STATUS_BAD_TYPE},
                       [&](const LoadVariant& load) -> binder_status_t {
                         far.set_answer([&load](const AParcel*, AParcel* out) {
                           load(out);
                           return STATUS_OK;
                         });
                         ndk::ScopedAStatus status = s.call(far.binder());
                         far.set_answer(nullptr);
                         if (status.isOk()) return STATUS_OK;
                         if (status.getExceptionCode() == EX_TRANSACTION_FAILED) {
                           return status.getStatus();
                         }
                         return kPeerStatus;
                       });
  printf("%s reply: %s\n", s.name.c_str(), Describe(tally).c_str());
}

INSTANTIATE_TEST_SUITE_P(Replies, ProxyReplyReaders, ::testing::ValuesIn(ScenarioNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace offlinealgo_badinput
