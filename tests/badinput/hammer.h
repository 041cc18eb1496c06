// Runs every variant of a sample through one consumer and checks what each may cost.
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "badinput/sample.h"

namespace offlinealgo_badinput {

// A proxy call answered with a status that the far side's header carried (any exception the
// peer chose); not a transport or parcel failure.
inline constexpr binder_status_t kPeerStatus = 1;

// Fills the parcel given with the variant under test (fails the test if the transport's own
// checks would refuse it, which would make the variant useless).
using LoadVariant = std::function<void(AParcel*)>;
// Decodes one variant and returns its status; everything it made must be gone by its return.
using Consumer = std::function<binder_status_t(const LoadVariant& load)>;

struct Tally {
  size_t inputs = 0;
  std::map<binder_status_t, size_t> statuses;
};

// For each variant of `sample`: the consumer's status is in `allowed`, the open descriptor
// count is back where it was, and no single allocation exceeded AllocationLimit of the
// variant's size. Failures are reported through gtest, a few per sample.
Tally Hammer(const Sample& sample, const std::set<binder_status_t>& allowed,
             const Consumer& consume);

std::string Describe(const Tally& tally);

}  // namespace offlinealgo_badinput
