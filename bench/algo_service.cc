/*
 * Echoes typed calls from a child process, and makes and checks the records those calls carry.
 * MakeRecord fills a record with new memfds, EchoAlgo counts the descriptors that arrive and
 * leaves the record as it was, and RecordIntact tests the shape of what is held. In the child the
 * EchoAlgo is set as context object before the session is connected, and the main thread then
 * waits in sigwait while pool threads serve.
 */
#include "algo_service.h"

#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgo.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_process.h"

namespace bench {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using ::aidl::android::hardware::common::NativeHandle;

// A memfd that could not be made is not reported here: the handle then holds -1, which
// HandleIntact rejects.
NativeHandle MemfdHandle() {
  std::vector<ndk::ScopedFileDescriptor> fds;
  fds.emplace_back(MakeBenchMemfd("algo-client"));
  return NativeHandle(std::move(fds), {});
}

bool HandleIntact(const NativeHandle& handle) {
  // F_GETFD only queries the descriptor, so this tests that it is open without reading the file or
  // moving its offset.
  return handle.fds.size() == 1 && handle.ints.empty() && fcntl(handle.fds[0].get(), F_GETFD) >= 0;
}

// Does no work of its own, so the figures are the interface's and the runtime's.
class EchoAlgo : public oa::BnOfflineAlgo {
 public:
  ndk::ScopedAStatus InitAlg(const std::string& str1, const std::string& str2,
                             int32_t* ret) override {
    *ret = static_cast<int32_t>(str1.size() + str2.size());
    return ndk::ScopedAStatus::ok();
  }
  // Counts over the whole process, so a Process call in flight on another pool thread can add its
  // descriptors to the answer.
  ndk::ScopedAStatus DeInitAlg(const std::string&, const std::string&, int32_t* ret) override {
    *ret = CountBenchMemfds();
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus Process(const std::string&, const std::string&, oa::VnOffLineAlgoData* data,
                             int32_t* ret) override {
    // A record from MakeRecord gives 1 + 1 here and 1 more from handles, which is kRecordFds.
    size_t fds = data->handle1.fds.size() + data->handle2.fds.size();
    for (const NativeHandle& h : data->handles) fds += h.fds.size();
    *ret = static_cast<int32_t>(fds);
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus GetParam(const std::string&, const std::string&, const std::string&,
                              oa::VnOffLineAlgoParam*, int32_t*) override {
    return Unused();
  }
  ndk::ScopedAStatus SetParam(const std::string&, const std::string&, const std::string&,
                              oa::VnOffLineAlgoParam*, int32_t*) override {
    return Unused();
  }
  ndk::ScopedAStatus QueryAblity(const std::string&, const std::string&, bool*) override {
    return Unused();
  }
  ndk::ScopedAStatus registerListener(const std::shared_ptr<oa::IOfflineAlgoListener>&, int32_t,
                                      int64_t) override {
    return Unused();
  }
  ndk::ScopedAStatus unregisterListener(const std::shared_ptr<oa::IOfflineAlgoListener>&,
                                        int64_t) override {
    return Unused();
  }
  ndk::ScopedAStatus GetVersion(std::vector<oa::OfflineAlgoVersionResult>*) override {
    return Unused();
  }

 private:
  static ndk::ScopedAStatus Unused() {
    // Fails the call through its status, so the caller's isOk() is false and the out parameters
    // stay unwritten.
    return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
  }
};

}  // namespace

bool MakeRecord(VnOffLineAlgoData* record) {
  // Built in a local and moved out only when whole: on failure *record keeps its old contents and
  // the memfds already made close with the local.
  VnOffLineAlgoData made;
  made.handles.push_back(MemfdHandle());
  made.handle1 = MemfdHandle();
  made.handle2 = MemfdHandle();
  if (!RecordIntact(made)) return false;
  *record = std::move(made);
  return true;
}

bool RecordIntact(const VnOffLineAlgoData& record) {
  return record.handles.size() == 1 && HandleIntact(record.handles[0]) &&
         HandleIntact(record.handle1) && HandleIntact(record.handle2);
}

}  // namespace bench

// The service process: an EchoAlgo as the context object of the session on fd 3, served until
// SIGTERM by a pool that gives each of kAlgoServerThreads callers a thread of its own, as the
// RuntimeEcho child is.
BENCH_CHILD(AlgoService) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocked before the pool starts because new threads inherit the mask, and sigwait needs the
  // signal blocked in its caller.
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  auto algo = ndk::SharedRefBase::make<bench::EchoAlgo>();
  if (ABinderHost_setContextObject(algo->asBinder().get()) != STATUS_OK) return 1;
  ABinderProcess_setThreadPoolMaxThreadCount(2 * bench::kAlgoServerThreads + 1);
  ABinderProcess_startThreadPool();
  AIBinder* parent = nullptr;
  if (ABinderHost_connectSocket(3, 10000, &parent) != STATUS_OK) return 1;
  int sig = 0;
  sigwait(&term, &sig);
  // Pool threads are still running: skip static destructors they might race with.
  _exit(0);
}
