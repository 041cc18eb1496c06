// The client's commands that ask the registry or the service something (list, version,
// query), make a picture (sample), or find the service for the rest (Connect). Each prints its
// data on stdout (or one JSON object with --json), tells a failure in one line on stderr and
// returns its exit code.
#pragma once

#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>

#include <memory>

#include "client/context.h"

namespace algo_client {

// The service the options name, waiting for it as --wait says, into *service.
int Connect(Context& ctx,
            std::shared_ptr<::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgo>* service);
// The IOfflineAlgo services in the registry.
int List(Context& ctx);
// The interface's version and hash, the service's and each algorithm's version.
int Version(Context& ctx, ::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgo& service);
// Whether the algorithm has the feature (args[1], args[2]).
int Query(Context& ctx, ::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgo& service);
// A generated picture written to args[1]; needs no service.
int Sample(Context& ctx);

}  // namespace algo_client
