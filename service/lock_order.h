// The service's locks, in the one order they may nest. A thread holding a lock may take only
// locks further down this list; the rest are leaves and nest with nothing. None of them is
// held while the runtime calls back into the service's code, nor while a call's pixels are
// worked on.
//
//   1. OfflineAlgoService::mu_  (offline_algo_service.h)  the sessions, by calling process
//   2. ClientWatch::mu_         (client_watch.h)          the pidfds of watched clients (taken
//                                                         under 1, so that a client's last
//                                                         session and its watch go together)
//
//   1. MappingCache::mu_        (mapping_cache.h)         the mappings kept; munmap outside it
//   2. MemoryBudget::mu_        (memory_budget.h)         what the running calls and the kept
//                                                         mappings hold, the waiting calls
//                                                         (taken under 1 to charge and give
//                                                         back kept mappings; the budget asks
//                                                         the cache to give some back with
//                                                         none of its own locks held)
//
// Leaves (nothing is taken while one is held):
//   CallGate::mu_               (call_gate.h)             the calls running, whether stopping
//   ListenerRegistry::State::mu (listener_registry.h)     the listeners by id; no reference is
//                                                         dropped and no link made under it
//   and the image library's WorkerPool::mu_ and its batches' done_mu (imaging/worker_pool.h),
//   which the pixel work of a call takes with none of the above held.
//
// The two chains never meet: no lock of one is held while a lock of the other is taken.
//
// The service's locks come before the runtime's (platform/src/runtime/lock_order.h): a
// service lock may be held while calling into the runtime for what never waits on a peer
// (AIBinder_getCallingPid, a reference count that is not the last one), never the other way
// round, as the runtime calls the service (its methods, death recipients) with none of its own
// locks held.
//
// Both orders are checked by clang (-Wthread-safety-beta) from the ACQUIRED_BEFORE of
// OfflineAlgoService::mu_ and MappingCache::mu_.
#pragma once

#include "base/thread_annotations.h"

// The base macros have no order attributes of their own.
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) BH_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) BH_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
