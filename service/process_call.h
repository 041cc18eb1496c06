// One Process call's pixel work: the buffers of a record checked against the service's limits,
// mapped or copied (buffer_io.h), the algorithm run over them in place, the result handed back.
// Called by the service object outside its lock, from any binder thread.
#pragma once

#include <aidl/vendor/vaurn/hardware/offlinealgo/VnOffLineAlgoData.h>

#include <cstdint>

#include "imaging/algorithms.h"
#include "service/buffer_io.h"
#include "service/limits.h"
#include "service/memory_budget.h"

namespace algo_service {

struct CallRequest {
  imaging::Algorithm algorithm = imaging::Algorithm::kGrayscale;
  int radius = 0;  // blur only
  int min_frames = 1;
  int max_frames = 1;
};

// What a call cost, for the dump: bytes of the service's memory it took (copies and working
// rows), and pages of client buffers it was the first to touch.
struct CallCost {
  uint64_t private_bytes = 0;
  uint64_t fresh_bytes = 0;
};

// Runs request on data's buffers: handle1 and handles are the input frames, handle2 the
// output. The output and every frame's layout are checked before any memory is taken; the
// memory the call needs is checked against limits.max_call_bytes, then taken from `budget`
// (waiting for it, bounded) for as long as the call runs.
BufferStatus RunProcessCall(
    const CallRequest& request,
    const ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoData& data,
    const ServiceLimits& limits, const imaging::RunPlan& plan, MappingCache* cache,
    MemoryBudget* budget, CallCost* cost);

}  // namespace algo_service
