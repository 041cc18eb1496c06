// The reference IOfflineAlgo service: real image work on buffers that arrive as descriptors.
//
//   InitAlg(algorithm, session)            opens a session of one algorithm (catalog.h)
//   DeInitAlg(algorithm, session)          closes it
//   Process(algorithm, session, data)      handle1: input image, handle2: output buffer,
//                                          handles: extra input frames; each handle holds one
//                                          descriptor and the ints width, height, stride,
//                                          format. Returns the number of frames used.
//   SetParam(algorithm, session, key, p)   the value is p.handle1.ints[0]
//   GetParam(algorithm, session, key, p)   answers the value in p.handle1.ints and as result
//   QueryAblity(algorithm, feature)        true when the algorithm has the feature
//   GetVersion                             the service's version, then each algorithm's
//   registerListener / unregisterListener  one listener per id, dropped when its client dies
//
// Sessions belong to the calling process: the same session name from two clients names two
// sessions. A client's sessions go as soon as its process ends (a pidfd watch), its listeners
// too (death recipients). Stop() refuses new calls and lets the running ones finish.
// Failures are service-specific errors (service_errors.h) with a message; no input makes the
// service crash or stop serving.
//
// Threads: any number of binder threads at once. mu_ guards the sessions (and is held while the
// client watch's lock is taken: lock_order.h); image work runs outside it, split over the
// service's own worker pool (imaging/worker_pool.h); buffers are mapped or copied as
// buffer_io.h says, and mappings kept between calls in mappings_ (mapping_cache.h).
#pragma once

#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgo.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "imaging/worker_pool.h"
#include "service/call_gate.h"
#include "service/catalog.h"
#include "service/client_watch.h"
#include "service/limits.h"
#include "service/listener_registry.h"
#include "service/lock_order.h"
#include "service/mapping_cache.h"
#include "service/memory_budget.h"

namespace algo_service {

class OfflineAlgoService : public ::aidl::vendor::vaurn::hardware::offlinealgo::BnOfflineAlgo {
 public:
  using VnOffLineAlgoData = ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoData;
  using VnOffLineAlgoParam = ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoParam;
  using OfflineAlgoVersionResult =
      ::aidl::vendor::vaurn::hardware::offlinealgo::OfflineAlgoVersionResult;
  using IOfflineAlgoListener = ::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgoListener;

  // The default of ServiceLimits::max_sessions.
  static constexpr size_t kMaxSessions = kDefaultMaxSessions;

  // `instance` is the name the service is registered under, shown in its dump. `limits` bound
  // every call (limits.h); the service runs image work on a pool of limits.workers threads.
  explicit OfflineAlgoService(std::string instance, ServiceLimits limits = ServiceLimits());
  ~OfflineAlgoService() override;

  ::ndk::ScopedAStatus InitAlg(const std::string& algorithm, const std::string& session,
                               int32_t* _aidl_return) override;
  ::ndk::ScopedAStatus DeInitAlg(const std::string& algorithm, const std::string& session,
                                 int32_t* _aidl_return) override;
  ::ndk::ScopedAStatus Process(const std::string& algorithm, const std::string& session,
                               VnOffLineAlgoData* data, int32_t* _aidl_return) override;
  ::ndk::ScopedAStatus GetParam(const std::string& algorithm, const std::string& session,
                                const std::string& key, VnOffLineAlgoParam* param,
                                int32_t* _aidl_return) override;
  ::ndk::ScopedAStatus SetParam(const std::string& algorithm, const std::string& session,
                                const std::string& key, VnOffLineAlgoParam* param,
                                int32_t* _aidl_return) override;
  ::ndk::ScopedAStatus QueryAblity(const std::string& algorithm, const std::string& feature,
                                   bool* _aidl_return) override;
  ::ndk::ScopedAStatus registerListener(const std::shared_ptr<IOfflineAlgoListener>& listener,
                                        int32_t value, int64_t id) override;
  ::ndk::ScopedAStatus unregisterListener(const std::shared_ptr<IOfflineAlgoListener>& listener,
                                          int64_t id) override;
  ::ndk::ScopedAStatus GetVersion(std::vector<OfflineAlgoVersionResult>* results) override;

  // Sessions, listeners and call counters, as text.
  binder_status_t dump(int fd, const char** args, uint32_t num_args) override;
  // help, list, stats.
  binder_status_t handleShellCommand(int in, int out, int err, const char** argv,
                                     uint32_t argc) override;

  std::string DumpText() const;

  // Refuses every call from now on (those waiting for memory too) and waits until the running
  // ones have returned or `deadline` passes; true when none is running.
  bool Stop(std::chrono::steady_clock::time_point deadline);

 private:
  enum Op {
    kInitAlg,
    kDeInitAlg,
    kProcess,
    kGetParam,
    kSetParam,
    kQueryAblity,
    kRegisterListener,
    kUnregisterListener,
    kGetVersion,
    kOpCount
  };

  struct Session {
    const AlgorithmInfo* algorithm;
    std::map<std::string, int32_t> params;
    uint64_t processed = 0;
  };
  using SessionKey = std::pair<pid_t, std::string>;

  ::ndk::ScopedAStatus Count(Op op, ::ndk::ScopedAStatus status);
  // The calling process's session, checked to run `algorithm`; copies it out.
  ::ndk::ScopedAStatus FindSession(const std::string& algorithm, const std::string& session,
                                   Session* out) const EXCLUDES(mu_);
  std::string StatsText() const;
  static std::string ListText();
  // The sessions of a process that ended.
  void DropSessionsOf(pid_t pid) EXCLUDES(mu_);

  const std::string instance_;
  const ServiceLimits limits_;
  imaging::WorkerPool pool_;
  // Before the mappings, which keep what they keep within it.
  MemoryBudget budget_;
  MappingCache mappings_;
  // Taken before clients_.mutex() (lock_order.h).
  mutable binder_host::Mutex mu_ ACQUIRED_BEFORE(clients_.mutex());
  std::map<SessionKey, Session> sessions_ GUARDED_BY(mu_);
  ListenerRegistry listeners_;
  // Statistics only: nothing is ordered by them, so relaxed increments are enough.
  std::atomic<uint64_t> calls_[kOpCount] = {};
  std::atomic<uint64_t> failures_[kOpCount] = {};
  CallGate gate_;
  // Last: its thread calls DropSessionsOf, so it stops before anything else goes.
  ClientWatch clients_;
};

}  // namespace algo_service
