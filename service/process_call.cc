/*
 * Carries out one image call from request to result in an order that puts refusals before costs.
 * RunProcessCall checks the frame count, then the output, then each input in turn, and only
 * afterwards adds up the memory the call needs. That sum is held against the per-call limit and
 * taken from the shared budget before input is loaded or the output staged. The chosen algorithm
 * then writes into the staged output, which Flush hands back. Each step returns its BufferStatus
 * at once on failure, so later steps can rely on the earlier ones having passed.
 */
#include "service/process_call.h"

#include <malloc.h>

#include <string>
#include <vector>

#include "service/service_errors.h"

namespace algo_service {
namespace {

using ::aidl::android::hardware::common::NativeHandle;
using ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoData;

// After a call that took this much, the allocator is asked to hand its free pages back, so an
// idle service does not keep the peak of its last burst.
constexpr uint64_t kTrimAfterBytes = uint64_t{4} << 20;

// Rounds up, so a nonzero amount never reads as 0: 1 byte gives "1 MiB" and 1048577 bytes give "2
// MiB". Parts rounded singly can therefore add up to more than their rounded total.
std::string MiB(uint64_t bytes) {
  return std::to_string((bytes + (uint64_t{1} << 20) - 1) >> 20) + " MiB";
}

std::string Size(const imaging::ImageLayout& layout) {
  return std::to_string(layout.width) + "x" + std::to_string(layout.height);
}

BufferStatus Layout(const NativeHandle& handle, const std::string& what,
                    const ServiceLimits& limits, imaging::ImageLayout* layout) {
  BufferStatus status = ReadLayout(handle, what.c_str(), layout);
  if (!status.ok()) return status;
  // Widened before the multiplication, so 65536x65536 counts as 4294967296 pixels instead of
  // overflowing 32 bits.
  const int64_t pixels = static_cast<int64_t>(layout->width) * layout->height;
  if (pixels > limits.max_pixels) {
    return {kBadLayout, what + ": image of " + Size(*layout) + " (" + std::to_string(pixels) +
                            " pixels) is above the service's limit of " +
                            std::to_string(limits.max_pixels) + " pixels (--max-pixels)"};
  }
  return BufferStatus::Ok();
}

}  // namespace

BufferStatus RunProcessCall(const CallRequest& request, const VnOffLineAlgoData& data,
                            const ServiceLimits& limits, const imaging::RunPlan& plan,
                            MappingCache* cache, MemoryBudget* budget, CallCost* cost) {
  // handle1 always counts as a frame, so the number is at least 1; four entries in handles make 5.
  const int frames = 1 + static_cast<int>(data.handles.size());
  const char* name = request.algorithm == imaging::Algorithm::kGrayscale ? "grayscale"
                     : request.algorithm == imaging::Algorithm::kBlur    ? "blur"
                                                                         : "average";
  if (frames < request.min_frames) {
    return {kTooFewFrames, std::string(name) + " needs at least " +
                               std::to_string(request.min_frames) + " frames, got " +
                               std::to_string(frames)};
  }
  if (frames > request.max_frames) {
    return {kFrameMismatch, std::string(name) + " takes at most " +
                                std::to_string(request.max_frames) + " frames, got " +
                                std::to_string(frames)};
  }
  // The output is checked before any input: a bad output fails fast.
  imaging::ImageLayout out_layout;
  BufferStatus status = Layout(data.handle2, "output (handle2)", limits, &out_layout);
  if (!status.ok()) return status;
  ClientBuffer output;
  status = output.Open(data.handle2, "output (handle2)", out_layout, true, cache);
  if (!status.ok()) return status;

  // Hostile client: every frame is checked, and the call's memory bounded, before any of it
  // is taken.
  std::vector<ClientBuffer> inputs(static_cast<size_t>(frames));
  imaging::ImageLayout first;
  // Frame 0 is handle1 and frame i is handles[i - 1], so frame 2 is read from handles[1].
  for (int i = 0; i < frames; ++i) {
    const std::string what =
        i == 0 ? std::string("input (handle1)")
               : "frame " + std::to_string(i) + " (handles[" + std::to_string(i - 1) + "])";
    const NativeHandle& handle = i == 0 ? data.handle1 : data.handles[static_cast<size_t>(i - 1)];
    imaging::ImageLayout layout;
    status = Layout(handle, what, limits, &layout);
    if (!status.ok()) return status;
    if (i == 0) {
      // Only width and height must agree with handle1; format and stride are not compared.
      first = layout;
    } else if (layout.width != first.width || layout.height != first.height) {
      return {kFrameMismatch,
              what + " is " + Size(layout) + ", not the size of handle1 (" + Size(first) + ")"};
    }
    status = inputs[static_cast<size_t>(i)].Open(handle, what, layout, false, cache);
    if (!status.ok()) return status;
    // PrivateBytes is summed after this loop, so whatever the preference changes is still counted.
    if (output.SameFileAs(inputs[static_cast<size_t>(i)])) output.PreferPrivate();
  }
  // Has to wait for the loop, which is where the input size becomes known.
  if (out_layout.width != first.width || out_layout.height != first.height) {
    return {kFrameMismatch,
            "output (handle2) is " + Size(out_layout) + ", input is " + Size(first)};
  }

  const int bands = imaging::PlannedBands(plan, first.height);
  uint64_t copies = output.PrivateBytes();
  for (const ClientBuffer& input : inputs) copies += input.PrivateBytes();
  const uint64_t scratch =
      imaging::ScratchBytes(request.algorithm, first.width, first.format, out_layout.format, bands);
  const uint64_t needed = copies + scratch;
  // A call that needs exactly the limit still passes.
  if (needed > limits.max_call_bytes) {
    return {kBadLayout,
            std::to_string(frames) + (frames == 1 ? " frame" : " frames") + " of " + Size(first) +
                " need " + MiB(needed) + " of the service's memory (" + MiB(copies) +
                " for copies of buffers that are not memfds sealed with F_SEAL_SHRINK, " +
                MiB(scratch) + " working rows), above its limit of " + MiB(limits.max_call_bytes) +
                " per call (--max-call-bytes)"};
  }
  // Filled in before the budget is asked, so a call refused there still reports its cost, while
  // one refused earlier leaves *cost as it was.
  cost->private_bytes = needed;
  uint64_t fresh = output.FreshBytes();
  for (const ClientBuffer& input : inputs) fresh += input.FreshBytes();
  cost->fresh_bytes = fresh;
  // Taken before any of it is allocated, and held until the result is written back.
  MemoryBudget::Grant grant;
  // Without a budget the call simply runs. With one, fresh pages are charged too, though the
  // per-call limit above ignores them: 3 MiB needed and 5 MiB fresh take 8 MiB.
  if (budget != nullptr) {
    status = budget->Take(
        needed + fresh,
        std::to_string(frames) + (frames == 1 ? " frame" : " frames") + " of " + Size(first),
        &grant);
    if (!status.ok()) return status;
  }

  std::vector<imaging::ConstImageView> views;
  for (ClientBuffer& input : inputs) {
    status = input.Load();
    if (!status.ok()) return status;
    views.push_back(input.view());
  }
  status = output.Stage();
  if (!status.ok()) return status;
  const imaging::ImageView out = output.mutable_view();
  // Grayscale and blur use handle1 alone; average gets all the views, in frame order.
  switch (request.algorithm) {
    case imaging::Algorithm::kGrayscale:
      imaging::GrayscaleInto(views[0], out, plan);
      break;
    case imaging::Algorithm::kBlur:
      imaging::BoxBlurInto(views[0], request.radius, out, plan);
      break;
    case imaging::Algorithm::kAverage:
      imaging::AverageInto(views, out, plan);
      break;
  }
  // Kept until after the trim and returned last, so the call succeeds only if the flush did.
  status = output.Flush();
  if (needed >= kTrimAfterBytes) malloc_trim(0);
  return status;
}

}  // namespace algo_service
