// One Process call's pixel work: the buffers of a record checked against the service's limits,
// mapped or copied (buffer_io.h), the algorithm run over them in place, the result handed back.
// Called by the service object outside its lock, from any binder thread.
#pragma once

#include <aidl/vendor/vaurn/hardware/offlinealgo/VnOffLineAlgoData.h>

#include <cstdint>

#include "service/algorithms.h"
#include "service/buffer_io.h"
#include "service/limits.h"

namespace offlinealgo_ref {

struct CallRequest {
  Algorithm algorithm = Algorithm::kGrayscale;
  int radius = 0;  // blur only
  int min_frames = 1;
  int max_frames = 1;
};

// What a call cost, for the dump: bytes of the service's memory it took.
struct CallCost {
  uint64_t private_bytes = 0;
};

// Runs request on data's buffers: handle1 and handles are the input frames, handle2 the
// output. The output and every frame's layout are checked before any memory is taken, and
// the memory the call needs is checked against limits.max_call_bytes.
BufferStatus RunProcessCall(
    const CallRequest& request,
    const ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoData& data,
    const ServiceLimits& limits, const RunPlan& plan, MappingCache* cache, CallCost* cost);

}  // namespace offlinealgo_ref
