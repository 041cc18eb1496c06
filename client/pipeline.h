// The job pipeline of `offlinealgo process`: each job's frames read and decoded straight into
// memfds the service maps, the algorithm run in a session of its own, the result encoded
// straight from the buffer the service wrote; --jobs of them in flight at once, and every
// failure named by its file in a batch.
//
// Threads: Process runs the jobs on up to --jobs threads of its own (joined before it returns),
// each job loading a burst of frames on up to four; they share the Context.
#pragma once

#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>

#include <vector>

#include "client/context.h"
#include "client/job_plan.h"

namespace algo_client {

// Runs the jobs on the service; the exit code is the first failure's (0 when none failed).
int Process(Context& ctx, ::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgo& service,
            const std::vector<Job>& jobs);

}  // namespace algo_client
