/*
 * Drives a consumer through the mutated copies of one sample and measures each run: its status,
 * the open descriptors before and after, and the largest single allocation. The consumer receives
 * a loader instead of a parcel, so it decides which parcel is filled and when. An input is tallied
 * even when its checks fail.
 */
#include "badinput/hammer.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "badinput/resource_watch.h"

namespace offlinealgo_badinput {
namespace {

// Past this many, more reports of one sample repeat the same fault.
constexpr int kMaxReports = 8;

}  // namespace

Tally Hammer(const Sample& sample, const std::set<binder_status_t>& allowed,
             const Consumer& consume) {
  Tally tally;
  int reports = 0;
  auto report = [&](const Variant& variant, const std::string& what) {
    if (reports++ < kMaxReports) {
      ADD_FAILURE() << sample.name << ", " << variant.Describe() << ": " << what;
    }
  };
  ForEachVariant(sample.data, [&](const Variant& variant, std::vector<uint8_t> data) {
    // Taken now because the loader moves the bytes away, which also means a consumer can load a
    // variant only once.
    const size_t bytes = data.size();
    bool loaded = false;
    const LoadVariant load = [&](AParcel* parcel) {
      loaded = Load(sample, std::move(data), parcel) == STATUS_OK;
    };
    const int fds_before = CountOpenFds();
    binder_status_t status;
    size_t largest;
    {
      // The inner scope ends the watch before the reports below build their strings.
      AllocationWatch watch;
      status = consume(load);
      largest = watch.largest();
    }
    const int fds_after = CountOpenFds();
    ++tally.inputs;
    ++tally.statuses[status];
    if (!loaded) report(variant, "the variant did not load");
    if (allowed.count(status) == 0) report(variant, "status " + std::to_string(status));
    if (fds_after != fds_before) {
      report(variant,
             "open descriptors " + std::to_string(fds_before) + " -> " + std::to_string(fds_after));
    }
    // A 100-byte variant may ask for 16 * 100 + 4096 = 5696 bytes at once.
    if (largest > AllocationLimit(bytes)) {
      report(variant, "allocated " + std::to_string(largest) + " bytes at once for " +
                          std::to_string(bytes) + " bytes of input");
    }
  });
  return tally;
}

std::string Describe(const Tally& tally) {
  std::string text = std::to_string(tally.inputs) + " inputs;";
  for (const auto& [status, count] : tally.statuses) {
    text += " " + std::to_string(status) + ": " + std::to_string(count);
  }
  return text;
}

}  // namespace offlinealgo_badinput
