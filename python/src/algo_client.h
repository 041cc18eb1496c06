// One connection of the Python module to an IOfflineAlgo service, in plain C++: the lookup,
// the calls, and every failure told the way the command-line client `offlinealgo` tells it
// (the same one-line messages, the same kinds as its exit codes). The binding turns a Failure
// into the Python exception of its kind.
//
// Every call runs on the connection's CallRunner under the connection's timeout, so a caller
// can give up on a hung service or on Ctrl-C; a call given up on keeps what it uses alive
// itself (see CallRunner::Run).
//
// Threads: any number at once. mu_ guards the proxy (dropped by Close); it is never held
// during a call, nor together with the runner's lock.
#pragma once

#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "call_runner.h"
#include "imaging/image.h"

namespace offlinealgo_py {

// What went wrong, by the exit code `offlinealgo` gives the same failure.
struct Failure {
  enum Kind {
    kNone,         // no failure
    kCall,         // 1: the call failed (the service refused it, or it did not get there)
    kUsage,        // 2: a bad argument, or a closed connection
    kNotFound,     // 3: no such service in the registry
    kDied,         // 4: the service died during the call
    kTimeout,      // 5: no answer in time
    kNoRegistry,   // 6: the registry does not answer, or may not be trusted
    kInterrupted,  // the interpreter has a signal to handle (its exception is pending)
    kLocal,        // a buffer could not be made here (memfd_create, mmap)
  };
  Kind kind = kNone;
  std::string message;  // one line, as `offlinealgo` prints it after "offlinealgo: "
  // For kCall and kDied: the call, and its status as the runtime gave it.
  std::string call;
  int32_t exception_code = 0;
  int32_t status = 0;
  int32_t service_error = 0;  // with exception_code EX_SERVICE_SPECIFIC
  std::string service_message;

  bool ok() const { return kind == kNone; }
  static Failure Usage(std::string message) { return Make(kUsage, std::move(message)); }
  static Failure Local(std::string message) { return Make(kLocal, std::move(message)); }
  static Failure Make(Kind kind, std::string message) {
    Failure f;
    f.kind = kind;
    f.message = std::move(message);
    return f;
  }
};

// "2.5 s", "60 s", "0.01 s": a duration as the programs print it.
std::string SecondsText(std::chrono::milliseconds duration);

// A buffer handed to Process: a descriptor (duplicated into the call) and its layout.
struct FrameRef {
  const ::ndk::ScopedFileDescriptor* fd = nullptr;
  imaging::ImageLayout layout;
};

struct VersionInfo {
  int32_t interface_version = 0;
  std::string interface_hash;
  std::vector<std::pair<std::string, std::string>> components;  // GetVersion's (name, version)
};

// Asked while waiting: true once the caller should stop (the binding checks for signals).
using Interrupt = std::function<bool()>;

// Names in the registry with the pid of their holder: every one when `prefix` is empty, else
// those that start with it.
Failure ListServices(const std::string& prefix, std::chrono::milliseconds timeout,
                     const Interrupt& interrupted,
                     std::vector<std::pair<std::string, int32_t>>* services);

class AlgoClient {
 public:
  // Finds `name` in the registry, waiting up to `wait` for it to appear (zero: look once), and
  // checks that it is an IOfflineAlgo. Each later call is bounded by `timeout` (zero: no
  // limit); the lookup by wait + timeout, as `offlinealgo --wait` bounds it.
  static Failure Connect(const std::string& name, std::chrono::milliseconds wait,
                         std::chrono::milliseconds timeout, const Interrupt& interrupted,
                         std::unique_ptr<AlgoClient>* client);

  // In a forked child the proxy is left as it is: dropping it would speak to the service on
  // the parent's own sessions.
  ~AlgoClient();
  AlgoClient(const AlgoClient&) = delete;
  AlgoClient& operator=(const AlgoClient&) = delete;

  const std::string& name() const { return name_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // Calls after Close fail with a usage error; calls running finish.
  void Close() EXCLUDES(mu_);
  bool closed() const EXCLUDES(mu_);

  Failure Version(const Interrupt& interrupted, VersionInfo* info);
  Failure Query(const std::string& algorithm, const std::string& feature,
                const Interrupt& interrupted, bool* supported);
  Failure InitAlg(const std::string& algorithm, const std::string& session,
                  const Interrupt& interrupted);
  // `timeout` overrides the connection's (for closing a session after a call given up on).
  Failure DeInitAlg(const std::string& algorithm, const std::string& session,
                    std::chrono::milliseconds timeout, const Interrupt& interrupted);
  Failure SetParam(const std::string& algorithm, const std::string& session, const std::string& key,
                   const std::vector<int32_t>& ints, const Interrupt& interrupted);
  // The ints of the answer's handle1 (the reference service puts the value in the first).
  Failure GetParam(const std::string& algorithm, const std::string& session, const std::string& key,
                   const Interrupt& interrupted, std::vector<int32_t>* ints);
  // frames[0] goes in handle1, the others in handles, output in handle2.
  Failure Process(const std::string& algorithm, const std::string& session,
                  const std::vector<FrameRef>& frames, const FrameRef& output,
                  const Interrupt& interrupted);

 private:
  using Service = ::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgo;
  AlgoClient(std::string name, std::chrono::milliseconds timeout,
             std::unique_ptr<CallRunner> runner, std::shared_ptr<Service> service);

  // Runs call(service) under `timeout`; the status it returns becomes the failure. call must
  // own what it writes (see CallRunner::Run).
  Failure Call(const char* name, std::chrono::milliseconds timeout, const Interrupt& interrupted,
               std::function<::ndk::ScopedAStatus(Service&)> call) EXCLUDES(mu_);

  const std::string name_;
  const std::chrono::milliseconds timeout_;
  // The process that connected: a forked child has the proxy but neither the runtime's
  // sessions nor the runner's threads, so it may not call.
  const pid_t pid_;
  const std::unique_ptr<CallRunner> runner_;
  mutable binder_host::Mutex mu_;
  std::shared_ptr<Service> service_ GUARDED_BY(mu_);  // null once closed
};

}  // namespace offlinealgo_py
