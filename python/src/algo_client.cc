/*
 * Talks to the registry and to one offline-algorithm service from worker threads, so that a caller
 * can stop waiting on a timeout or an interrupt while the binder call itself is still stuck.
 * Connect looks the service up and hands the proxy, with the runner that did the lookup, to a new
 * client; the client's requests then go through Call, which turns the runner's outcome and the
 * binder status into a Failure. A worker may outlive its caller's wait, so whatever it reads or
 * writes is owned by its closure, and results reach the caller's out parameters only after
 * success. Close drops the proxy, after which Call refuses.
 */
#include "algo_client.h"

#include <android/binder_status.h>
#include <binder_host/binder_host.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "imaging/memfd_buffer.h"
#include "libcli/registry.h"
#include "libcli/report.h"
#include "service/service_errors.h"

namespace offlinealgo_py {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using ::aidl::android::hardware::common::NativeHandle;
using binder_host::MutexLock;
using std::chrono::milliseconds;

// Calls of one connection in flight at once (one worker each), stuck ones included; as many as
// `offlinealgo --jobs` may have.
constexpr size_t kMaxWorkers = 64;

// A failed call's status, in the words of `offlinealgo`.
Failure FromStatus(const char* call, const ::ndk::ScopedAStatus& status) {
  // Sorts a failed status three ways: a service-specific error keeps its code and text, a
  // transaction that failed with STATUS_DEAD_OBJECT becomes kDied, and the rest stay kCall with
  // the status's own description. With code 5 and text "bad key", the message ends in "(5): bad
  // key"; without text it ends at "(5)".
  Failure f;
  f.call = call;
  f.exception_code = status.getExceptionCode();
  f.status = status.getStatus();
  f.kind = Failure::kCall;
  if (f.exception_code == EX_SERVICE_SPECIFIC) {
    f.service_error = status.getServiceSpecificError();
    const char* m = status.getMessage();
    f.service_message = m != nullptr ? m : "";
    f.message = std::string(call) + " failed: " + algo_service::ServiceErrorName(f.service_error) +
                " (" + std::to_string(f.service_error) + ")" +
                (f.service_message.empty() ? "" : ": " + f.service_message);
  } else if (f.exception_code == EX_TRANSACTION_FAILED && f.status == STATUS_DEAD_OBJECT) {
    f.kind = Failure::kDied;
    f.message = std::string(call) + " failed: the service died";
  } else {
    f.message = std::string(call) + " failed: " + status.getDescription();
  }
  return f;
}

// What Run said about a call that did not finish; kNone when it did.
Failure FromOutcome(CallRunner::Outcome outcome, milliseconds timeout, const std::string& what) {
  // `what` closes the sentence ("in Process", "listing the registry"), so callers pass a phrase
  // that reads on from "timed out after ...".
  switch (outcome) {
    case CallRunner::Outcome::kDone:
      return Failure();
    case CallRunner::Outcome::kTimedOut:
      return Failure::Make(Failure::kTimeout,
                           "timed out after " + SecondsText(timeout) + " " + what);
    case CallRunner::Outcome::kInterrupted:
      return Failure::Make(Failure::kInterrupted, "interrupted " + what);
    // Leaves the switch for the return below. A refused call is reported with the same kind as one
    // that timed out; only the message tells that it was not started.
    case CallRunner::Outcome::kBusy:
      break;
  }
  return Failure::Make(Failure::kTimeout,
                       "not calling: " + std::to_string(kMaxWorkers) +
                           " calls given up on are still waiting for the service (" + what + ")");
}

// A handle the service reads the buffer from: a duplicate of its descriptor and the layout's
// ints. The caller's descriptor stays its own.
NativeHandle HandleOf(const FrameRef& frame) {
  return imaging::BufferHandle(*frame.fd, frame.layout);
}

}  // namespace

std::string SecondsText(milliseconds duration) {
  return binder_cli::FormatSeconds(duration) + " s";
}

Failure ListServices(const std::string& prefix, milliseconds timeout, const Interrupt& interrupted,
                     std::vector<std::pair<std::string, int32_t>>* services) {
  // Shared by the caller and the worker. The prefix is copied in because the caller's string may
  // be gone by the time a late worker compares against it.
  struct Result {
    Failure failure;
    std::string prefix;
    std::vector<std::pair<std::string, int32_t>> found;
  };
  auto result = std::make_shared<Result>();
  result->prefix = prefix;
  CallRunner runner(1);
  CallRunner::Outcome outcome = runner.Run(
      [result] {
        std::string why;
        // Asked first, so that an absent registry is reported as kNoRegistry with its reason and
        // not as a bare status number from the listing.
        if (!binder_cli::RegistryReachable(&why)) {
          result->failure = Failure::Make(Failure::kNoRegistry, why);
          return;
        }
        binder_status_t status = ABinderHost_listServices(
            [](void* cookie, const char* name, pid_t pid, uid_t) {
              // The raw pointer stays valid during the listing because the worker's closure holds
              // a reference to the result.
              auto* r = static_cast<Result*>(cookie);
              // Compares only the prefix's length: "cam" keeps "camera", and an empty prefix keeps
              // each name.
              if (strncmp(name, r->prefix.c_str(), r->prefix.size()) == 0) {
                r->found.emplace_back(name, static_cast<int32_t>(pid));
              }
            },
            result.get());
        if (status != STATUS_OK) {
          result->failure = Failure::Make(
              Failure::kCall, "cannot list the registry: status " + std::to_string(status));
        }
      },
      timeout, interrupted);
  Failure failure = FromOutcome(outcome, timeout, "listing the registry");
  // The outcome comes first: unless the run finished, the worker may still be writing to `result`,
  // and reading it here would be a data race. `services` is left as it was on either failure.
  if (!failure.ok()) return failure;
  if (!result->failure.ok()) return result->failure;
  *services = std::move(result->found);
  return Failure();
}

Failure AlgoClient::Connect(const std::string& name, milliseconds wait, milliseconds timeout,
                            const Interrupt& interrupted, std::unique_ptr<AlgoClient>* client) {
  struct Result {
    Failure failure;
    std::shared_ptr<Service> service;
  };
  auto result = std::make_shared<Result>();
  auto runner = std::make_unique<CallRunner>(kMaxWorkers);
  // A hung registry ends in a timeout, never a hang: the lookup gets the call's time on top of
  // its wait.
  const milliseconds bound = timeout.count() <= 0 ? milliseconds(0) : timeout + wait;
  CallRunner::Outcome outcome = runner->Run(
      [result, name, wait] {
        ::ndk::SpAIBinder binder;
        std::string why;
        switch (binder_cli::FindService(name, wait, &binder, &why)) {
          case binder_cli::Lookup::kFound:
            break;
          case binder_cli::Lookup::kNotFound:
            result->failure =
                Failure::Make(Failure::kNotFound, why + " (is offlinealgo-service running?)");
            return;
          case binder_cli::Lookup::kNoRegistry:
            result->failure = Failure::Make(Failure::kNoRegistry, why);
            return;
          case binder_cli::Lookup::kTimeout:
            result->failure =
                Failure::Make(Failure::kTimeout, why + " within " + SecondsText(wait));
            return;
        }
        // Null when the binder found under this name implements another interface.
        result->service = Service::fromBinder(binder);
        if (result->service == nullptr) {
          result->failure = Failure::Make(Failure::kCall,
                                          name + " is not an " + std::string(Service::descriptor));
        }
      },
      bound, interrupted);
  Failure failure = FromOutcome(outcome, bound, "waiting for " + name);
  if (!failure.ok()) return failure;
  if (!result->failure.ok()) return result->failure;
  // Reached only once the worker has finished, so its proxy can be moved out without a lock.
  // `client` is not touched on failure.
  client->reset(new AlgoClient(name, timeout, std::move(runner), std::move(result->service)));
  return Failure();
}

// Records the process that made the connection; Close and Call compare against it to recognise a
// forked child.
AlgoClient::AlgoClient(std::string name, milliseconds timeout, std::unique_ptr<CallRunner> runner,
                       std::shared_ptr<Service> service)
    : name_(std::move(name)),
      timeout_(timeout),
      pid_(getpid()),
      runner_(std::move(runner)),
      service_(std::move(service)) {}

AlgoClient::~AlgoClient() { Close(); }

// May be called again, as the destructor does: the second time there is nothing left to take. A
// call already running holds its own reference, so the proxy goes only when that call ends.
void AlgoClient::Close() {
  // Declared outside the locked block so that it is destroyed after mu_ is released.
  std::shared_ptr<Service> gone;
  {
    MutexLock lock(mu_);
    gone = std::move(service_);
  }
  // fork copied the runtime's sessions, sockets included: a child that let its copy of the
  // proxy go would send the release on its parent's connection. The child keeps it instead.
  if (getpid() != pid_ && gone != nullptr) new std::shared_ptr<Service>(std::move(gone));
  // Otherwise the proxy goes here, outside the lock (a last reference talks to the runtime).
}

// Tells only whether Close ran: a service that died leaves service_ set, and the next call reports
// it.
bool AlgoClient::closed() const {
  MutexLock lock(mu_);
  return service_ == nullptr;
}

// Runs `call` on a worker and waits for it within `timeout`. The closure may run on after this
// returns, so it must own what it uses: capture copies or shared pointers, not references to the
// caller's locals.
Failure AlgoClient::Call(const char* name, milliseconds timeout, const Interrupt& interrupted,
                         std::function<::ndk::ScopedAStatus(Service&)> call) {
  if (getpid() != pid_) {
    return Failure::Usage("this connection was made by process " + std::to_string(pid_) +
                          ": connect again in this one");
  }
  // A copy taken under the lock, so a Close from another thread cannot take the proxy away in the
  // middle of the call, and the lock is not held while the service works.
  std::shared_ptr<Service> service;
  {
    MutexLock lock(mu_);
    service = service_;
  }
  if (service == nullptr) return Failure::Usage("the connection to " + name_ + " is closed");
  auto status = std::make_shared<::ndk::ScopedAStatus>();
  CallRunner::Outcome outcome = runner_->Run(
      [status, service = std::move(service), call = std::move(call)] { *status = call(*service); },
      timeout, interrupted);
  Failure failure = FromOutcome(outcome, timeout, std::string("in ") + name);
  // `*status` is read only past this check; before it, a worker given up on may still assign it.
  if (!failure.ok()) return failure;
  if (!status->isOk()) return FromStatus(name, *status);
  return Failure();
}

// Makes three calls in a row, each with the full timeout_, so the whole may take up to three times
// that long. The first failure ends it.
Failure AlgoClient::Version(const Interrupt& interrupted, VersionInfo* info) {
  auto version = std::make_shared<int32_t>(0);
  Failure f = Call("getInterfaceVersion", timeout_, interrupted,
                   [version](Service& s) { return s.getInterfaceVersion(version.get()); });
  if (!f.ok()) return f;
  auto hash = std::make_shared<std::string>();
  f = Call("getInterfaceHash", timeout_, interrupted,
           [hash](Service& s) { return s.getInterfaceHash(hash.get()); });
  if (!f.ok()) return f;
  auto results = std::make_shared<std::vector<oa::OfflineAlgoVersionResult>>();
  f = Call("GetVersion", timeout_, interrupted,
           [results](Service& s) { return s.GetVersion(results.get()); });
  if (!f.ok()) return f;
  // Filled only after all three calls succeeded, so `info` is never half updated.
  info->interface_version = *version;
  info->interface_hash = *hash;
  info->components.clear();
  for (const auto& r : *results) info->components.emplace_back(r.text1, r.text2);
  return Failure();
}

Failure AlgoClient::Query(const std::string& algorithm, const std::string& feature,
                          const Interrupt& interrupted, bool* supported) {
  // On the heap, since a late answer would otherwise be written into a stack frame that is gone.
  auto yes = std::make_shared<bool>(false);
  Failure f = Call("QueryAblity", timeout_, interrupted, [algorithm, feature, yes](Service& s) {
    return s.QueryAblity(algorithm, feature, yes.get());
  });
  if (f.ok()) *supported = *yes;
  return f;
}

Failure AlgoClient::InitAlg(const std::string& algorithm, const std::string& session,
                            const Interrupt& interrupted) {
  return Call("InitAlg", timeout_, interrupted, [algorithm, session](Service& s) {
    // Required by the interface's signature; the outcome reported here comes from the call's
    // status alone.
    int32_t ret = 0;
    return s.InitAlg(algorithm, session, &ret);
  });
}

// Takes its timeout from the caller instead of timeout_, so ending a session can be bounded
// differently from the other calls.
Failure AlgoClient::DeInitAlg(const std::string& algorithm, const std::string& session,
                              milliseconds timeout, const Interrupt& interrupted) {
  return Call("DeInitAlg", timeout, interrupted, [algorithm, session](Service& s) {
    int32_t ret = 0;
    return s.DeInitAlg(algorithm, session, &ret);
  });
}

Failure AlgoClient::SetParam(const std::string& algorithm, const std::string& session,
                             const std::string& key, const std::vector<int32_t>& ints,
                             const Interrupt& interrupted) {
  return Call("SetParam", timeout_, interrupted, [algorithm, session, key, ints](Service& s) {
    oa::VnOffLineAlgoParam param;
    // The values travel as the ints of a native handle that carries no descriptors.
    param.handle1 = NativeHandle({}, ints);
    int32_t ret = 0;
    return s.SetParam(algorithm, session, key, &param, &ret);
  });
}

Failure AlgoClient::GetParam(const std::string& algorithm, const std::string& session,
                             const std::string& key, const Interrupt& interrupted,
                             std::vector<int32_t>* ints) {
  auto answer = std::make_shared<std::vector<int32_t>>();
  Failure f =
      Call("GetParam", timeout_, interrupted, [algorithm, session, key, answer](Service& s) {
        // Goes in empty and is filled by the service; the answer is read from the same ints that
        // SetParam uses.
        oa::VnOffLineAlgoParam param;
        int32_t ret = 0;
        ::ndk::ScopedAStatus status = s.GetParam(algorithm, session, key, &param, &ret);
        // Copied only on success, on the worker; the caller picks it up after Call has returned
        // ok.
        if (status.isOk()) *answer = param.handle1.ints;
        return status;
      });
  if (f.ok()) *ints = std::move(*answer);
  return f;
}

Failure AlgoClient::Process(const std::string& algorithm, const std::string& session,
                            const std::vector<FrameRef>& frames, const FrameRef& output,
                            const Interrupt& interrupted) {
  if (frames.empty()) return Failure::Usage("Process needs at least one input frame");
  // The record owns duplicates of the descriptors, so a call given up on keeps its buffers
  // open by itself; the caller's own descriptors and mappings may go at once.
  auto data = std::make_shared<oa::VnOffLineAlgoData>();
  // The first frame goes in handle1, the others in `handles` in their order, the output in
  // handle2. With three frames, `handles` holds frames 1 and 2.
  data->handle1 = HandleOf(frames[0]);
  for (size_t i = 1; i < frames.size(); ++i) data->handles.push_back(HandleOf(frames[i]));
  data->handle2 = HandleOf(output);
  // Pointers to the elements of `handles` are gathered only now: a later push_back could
  // reallocate the vector and leave them dangling.
  std::vector<const NativeHandle*> handles = {&data->handle1, &data->handle2};
  for (const NativeHandle& h : data->handles) handles.push_back(&h);
  for (const NativeHandle* h : handles) {
    // Checked before the service is called, so a failed duplicate is reported as a local failure
    // and no call is made with a missing buffer.
    if (h->fds.empty() || h->fds[0].get() < 0) {
      return Failure::Local(std::string("cannot duplicate a buffer's descriptor: ") +
                            strerror(errno));
    }
  }
  return Call("Process", timeout_, interrupted, [algorithm, session, data](Service& s) {
    int32_t ret = 0;
    return s.Process(algorithm, session, data.get(), &ret);
  });
}

}  // namespace offlinealgo_py
