/*
 * Answers the binder calls of an image algorithm service: clients open named sessions, set
 * parameters on them and run grayscale, blur or average over their buffers. A call first takes a
 * pass from the gate; those that need a session find it by the caller's pid and the session name,
 * work on a copy, and finish through Count, which feeds the statistics. The session map is shared
 * under mu_, and the client watcher's lock is taken inside mu_, not the other way round. Pixel
 * work runs with mu_ released, on one worker pool, mapping cache and memory budget shared by the
 * calls.
 */
#include "service/offline_algo_service.h"

#include <android/binder_ibinder.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "imaging/algorithms.h"
#include "service/buffer_io.h"
#include "service/process_call.h"
#include "service/service_errors.h"

#ifndef OFFLINEALGO_VERSION
// Used when the build defines no version; GetVersion and the dump both report it.
#define OFFLINEALGO_VERSION "0.0.0"
#endif

namespace algo_service {
namespace {

using ::aidl::android::hardware::common::NativeHandle;
using binder_host::MutexLock;
using ::ndk::ScopedAStatus;

// StatsText indexes these names by operation number, so their order must be that of the Op
// enumerators, with one name for each number below kOpCount.
constexpr const char* kOpNames[] = {"InitAlg",          "DeInitAlg",          "Process",
                                    "GetParam",         "SetParam",           "QueryAblity",
                                    "registerListener", "unregisterListener", "GetVersion"};

ScopedAStatus Error(int32_t code, const std::string& message) {
  return ScopedAStatus::fromServiceSpecificErrorWithMessage(code, message.c_str());
}

ScopedAStatus Error(const BufferStatus& status) { return Error(status.code, status.message); }

// Writes all of text, giving up quietly on a reader that went away: a dump or a shell command
// must not fail the service because the other end stopped reading.
void WriteAll(int fd, const std::string& text) {
  // write may take only part of the text, so the loop goes on from where it stopped. An
  // interrupted write is tried again; a return of 0 ends the loop like an error, since retrying it
  // could spin forever.
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

// Signal 0 delivers nothing and only checks that the pid exists. A failure with EPERM means the
// process is there but belongs to another user, so ESRCH alone counts as gone.
bool ProcessIsGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// An exception code rather than a service-specific one, so a client can tell a stopping service
// from a refusal that concerns its own request.
ScopedAStatus Stopping() {
  return ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "the service is stopping");
}

}  // namespace

// A memory_budget of 0 means no limit: the total becomes UINT64_MAX with nothing reserved, so
// for_calls() is UINT64_MAX too and the same Take path serves both cases. Reserving nothing then
// matters, as memory_reserved only makes sense as a part of a real total. The callback given to
// clients_ is what removes the sessions of a client that ended.
OfflineAlgoService::OfflineAlgoService(std::string instance, ServiceLimits limits)
    : instance_(std::move(instance)),
      limits_(limits),
      pool_(limits.workers > 0 ? limits.workers : imaging::WorkerPool::DefaultWorkers()),
      budget_(limits.memory_budget != 0 ? limits.memory_budget : UINT64_MAX,
              limits.memory_budget != 0 ? limits.memory_reserved : 0, limits.memory_wait),
      mappings_(limits.map_cache_bytes, &budget_),
      clients_([this](pid_t pid) { DropSessionsOf(pid); }) {}

OfflineAlgoService::~OfflineAlgoService() = default;

// Keys sort by pid, then by name, and the empty name sorts first, so for pid 41 the range from
// {41, ""} up to but not including {42, ""} holds exactly that client's sessions. This takes mu_,
// while InitAlg and DeInitAlg take clients_.mutex() under mu_; calling it with clients_.mutex()
// held could therefore deadlock.
void OfflineAlgoService::DropSessionsOf(pid_t pid) {
  MutexLock lock(mu_);
  sessions_.erase(sessions_.lower_bound({pid, std::string()}),
                  sessions_.lower_bound({pid + 1, std::string()}));
}

// The budget closes first because a Process call waiting for memory holds its gate pass meanwhile.
// Closing the budget refuses such calls at once, so they leave the gate instead of using up the
// deadline. Calls that already have their memory run on.
bool OfflineAlgoService::Stop(std::chrono::steady_clock::time_point deadline) {
  budget_.Close();
  return gate_.Close(deadline);
}

// Each return of a binder operation goes through here exactly once, including those refused at the
// gate, which count as a call and a failure. Relaxed order is enough because the counters guard no
// other data; a reader may see a call before its failure is added.
ScopedAStatus OfflineAlgoService::Count(Op op, ScopedAStatus status) {
  calls_[op].fetch_add(1, std::memory_order_relaxed);
  if (!status.isOk()) failures_[op].fetch_add(1, std::memory_order_relaxed);
  return status;
}

// Copies the session into *out under mu_, so the caller can go on without the lock; *out is
// untouched on failure. The copy goes stale as soon as mu_ is released, so whoever changes the
// session must look it up again.
ScopedAStatus OfflineAlgoService::FindSession(const std::string& algorithm,
                                              const std::string& session, Session* out) const {
  if (FindAlgorithm(algorithm) == nullptr) {
    return Error(kUnknownAlgorithm, "unknown algorithm '" + algorithm + "'");
  }
  MutexLock lock(mu_);
  // The caller's pid is part of the key, so a client reaches only its own sessions and two clients
  // may use the same session name.
  auto it = sessions_.find({AIBinder_getCallingPid(), session});
  if (it == sessions_.end()) {
    return Error(kNoSession, "no session '" + session + "' (open it with InitAlg first)");
  }
  // A session stays with the algorithm it was opened for; naming another known algorithm is
  // refused rather than switching it.
  if (algorithm != it->second.algorithm->name) {
    return Error(kNoSession, "session '" + session + "' runs " + it->second.algorithm->name +
                                 ", not " + algorithm);
  }
  *out = it->second;
  return ScopedAStatus::ok();
}

// Opens a session with the algorithm's default parameters. Under mu_ it watches the client, clears
// out ended clients, and only then checks for a duplicate name and a free place, so the checks and
// the insertion see the same map.
ScopedAStatus OfflineAlgoService::InitAlg(const std::string& algorithm, const std::string& session,
                                          int32_t* _aidl_return) {
  CallGate::Pass pass(gate_);
  if (!pass) return Count(kInitAlg, Stopping());
  const AlgorithmInfo* info = FindAlgorithm(algorithm);
  if (info == nullptr) {
    return Count(kInitAlg, Error(kUnknownAlgorithm, "unknown algorithm '" + algorithm +
                                                        "' (try: grayscale, blur, average)"));
  }
  // The session keeps the pointer to the algorithm's entry, not a copy, so that entry must outlive
  // it. Filling in every parameter here lets GetParam and Process rely on finding them later.
  Session fresh{info, {}, 0};
  for (const ParamInfo& param : info->params) fresh.params[param.name] = param.default_value;
  pid_t pid = AIBinder_getCallingPid();
  MutexLock lock(mu_);
  // Watched under mu_, so that a DeInitAlg of the same client cannot unwatch it in between. A
  // client that goes later loses its sessions then.
  if (pid != getpid()) {
    // The service's own process needs no watch: its sessions end with it. For others a failed
    // watch is not an error by itself, as pidfds may be lacking; the call is refused only if the
    // client has really ended.
    bool watched = false;
    {
      MutexLock watch(clients_.mutex());
      watched = clients_.WatchLocked(pid);
    }
    if (!watched && ProcessIsGone(pid)) {
      return Count(kInitAlg, Error(kNoSession, "the calling process is gone"));
    }
  }
  // Without pidfds (old kernels) the sessions of ended clients go here instead.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Runs before the checks below, so that sessions of ended clients take up no place under the
    // limit. It costs one kill call per open session with mu_ held. erase returns the next
    // iterator, which keeps the loop valid.
    it = ProcessIsGone(it->first.first) ? sessions_.erase(it) : std::next(it);
  }
  // The algorithm is not part of the key, so one client cannot open the same name twice, even for
  // different algorithms.
  if (sessions_.count({pid, session}) != 0) {
    return Count(kInitAlg, Error(kSessionExists, "session '" + session + "' is already open"));
  }
  // The limit counts the sessions of all clients together. With a limit of 8, the eighth is let in
  // at size 7 and the ninth is refused at size 8.
  if (sessions_.size() >= limits_.max_sessions) {
    return Count(kInitAlg,
                 Error(kTooManySessions, "at most " + std::to_string(limits_.max_sessions) +
                                             " sessions are open at once (--max-sessions)"));
  }
  sessions_.emplace(SessionKey{pid, session}, std::move(fresh));
  // A death between the watch and here found nothing to drop.
  if (ProcessIsGone(pid)) sessions_.erase({pid, session});
  *_aidl_return = 0;
  return Count(kInitAlg, ScopedAStatus::ok());
}

// Closes a session and stops watching the client once it has none left. Erasing by key does
// nothing if the session went away after FindSession, so that case still answers 0.
ScopedAStatus OfflineAlgoService::DeInitAlg(const std::string& algorithm,
                                            const std::string& session, int32_t* _aidl_return) {
  CallGate::Pass pass(gate_);
  if (!pass) return Count(kDeInitAlg, Stopping());
  Session found;
  ScopedAStatus status = FindSession(algorithm, session, &found);
  if (!status.isOk()) return Count(kDeInitAlg, std::move(status));
  pid_t pid = AIBinder_getCallingPid();
  {
    bool last = false;
    MutexLock lock(mu_);
    sessions_.erase({pid, session});
    // Finds the client's first remaining session; if it has none, this is the end or a session of
    // a higher pid. mu_ stays held through the unwatch, so no InitAlg can add a session in
    // between. The service's own pid comes here too, though InitAlg did not watch it.
    auto next = sessions_.lower_bound({pid, std::string()});
    last = next == sessions_.end() || next->first.first != pid;
    if (last) {
      MutexLock watch(clients_.mutex());
      clients_.UnwatchLocked(pid);
    }
  }
  *_aidl_return = 0;
  return Count(kDeInitAlg, ScopedAStatus::ok());
}

// Runs the session's algorithm over the client's buffers. On success the reply is 1 plus the
// number of entries in data->handles, so three handles give 4.
ScopedAStatus OfflineAlgoService::Process(const std::string& algorithm, const std::string& session,
                                          VnOffLineAlgoData* data, int32_t* _aidl_return) {
  CallGate::Pass pass(gate_);
  if (!pass) return Count(kProcess, Stopping());
  Session found;
  ScopedAStatus status = FindSession(algorithm, session, &found);
  if (!status.isOk()) return Count(kProcess, std::move(status));
  const AlgorithmInfo& info = *found.algorithm;
  CallRequest request;
  const std::string name = info.name;
  // Whatever is neither grayscale nor blur runs as average, so an algorithm added to the table
  // needs its own case here.
  request.algorithm = name == "grayscale" ? imaging::Algorithm::kGrayscale
                      : name == "blur"    ? imaging::Algorithm::kBlur
                                          : imaging::Algorithm::kAverage;
  // Read from this call's copy of the parameters, so a SetParam that arrives while the call runs
  // affects only later calls.
  request.radius = request.algorithm == imaging::Algorithm::kBlur ? found.params["radius"] : 0;
  request.min_frames = info.min_frames;
  request.max_frames = info.max_frames;
  imaging::RunPlan plan;
  plan.pool = &pool_;
  CallCost cost;
  // Called without mu_: it may wait for memory and then work for long, and holding the lock would
  // stall the other session calls and the watcher's cleanup.
  BufferStatus buffer = RunProcessCall(request, *data, limits_, plan, &mappings_, &budget_, &cost);
  // A call refused its memory because the service stops is told so as any other.
  if (buffer.code == kOverBudget && budget_.closed()) return Count(kProcess, Stopping());
  if (!buffer.ok()) return Count(kProcess, Error(buffer));
  {
    MutexLock lock(mu_);
    // Looked up again because the session may have been closed, or its client ended, during the
    // run. The work is done by then, so the call still succeeds and only the count is skipped.
    auto it = sessions_.find({AIBinder_getCallingPid(), session});
    if (it != sessions_.end()) ++it->second.processed;
  }
  *_aidl_return = 1 + static_cast<int32_t>(data->handles.size());
  return Count(kProcess, ScopedAStatus::ok());
}

ScopedAStatus OfflineAlgoService::GetParam(const std::string& algorithm, const std::string& session,
                                           const std::string& key, VnOffLineAlgoParam* param,
                                           int32_t* _aidl_return) {
  CallGate::Pass pass(gate_);
  if (!pass) return Count(kGetParam, Stopping());
  Session found;
  ScopedAStatus status = FindSession(algorithm, session, &found);
  if (!status.isOk()) return Count(kGetParam, std::move(status));
  auto it = found.params.find(key);
  if (it == found.params.end()) {
    return Count(kGetParam, Error(kUnknownParam, algorithm + " has no parameter '" + key + "'"));
  }
  // The value goes back twice: as the only int of handle1, the place where SetParam reads it, and
  // as the return value. The handle carries no file descriptors.
  param->handle1 = NativeHandle({}, {it->second});
  *_aidl_return = it->second;
  return Count(kGetParam, ScopedAStatus::ok());
}

// Checks the key and the value against the algorithm's table before touching the session, so a
// refused value leaves the old one in place.
ScopedAStatus OfflineAlgoService::SetParam(const std::string& algorithm, const std::string& session,
                                           const std::string& key, VnOffLineAlgoParam* param,
                                           int32_t* _aidl_return) {
  CallGate::Pass pass(gate_);
  if (!pass) return Count(kSetParam, Stopping());
  Session found;
  ScopedAStatus status = FindSession(algorithm, session, &found);
  if (!status.isOk()) return Count(kSetParam, std::move(status));
  const ParamInfo* info = found.algorithm->FindParam(key);
  if (info == nullptr) {
    return Count(kSetParam, Error(kUnknownParam, algorithm + " has no parameter '" + key + "'"));
  }
  if (param->handle1.ints.empty()) {
    return Count(kSetParam, Error(kBadParamValue, "the value of '" + key +
                                                      "' goes in handle1.ints[0]; it is empty"));
  }
  int32_t value = param->handle1.ints[0];
  // Both bounds are allowed: a range of 1..5 takes 1 and 5 and refuses 0 and 6.
  if (value < info->min_value || value > info->max_value) {
    return Count(kSetParam,
                 Error(kBadParamValue, key + " must be within " + std::to_string(info->min_value) +
                                           ".." + std::to_string(info->max_value) + ", got " +
                                           std::to_string(value)));
  }
  {
    MutexLock lock(mu_);
    // The copy from FindSession would swallow the change, so the live session is found again under
    // mu_; it may have been closed since.
    auto it = sessions_.find({AIBinder_getCallingPid(), session});
    if (it == sessions_.end()) {
      return Count(kSetParam, Error(kNoSession, "session '" + session + "' was closed"));
    }
    it->second.params[key] = value;
  }
  *_aidl_return = 0;
  return Count(kSetParam, ScopedAStatus::ok());
}

// Needs no session, so a client can ask before InitAlg.
ScopedAStatus OfflineAlgoService::QueryAblity(const std::string& algorithm,
                                              const std::string& feature, bool* _aidl_return) {
  CallGate::Pass pass(gate_);
  if (!pass) return Count(kQueryAblity, Stopping());
  const AlgorithmInfo* info = FindAlgorithm(algorithm);
  if (info == nullptr) {
    return Count(kQueryAblity, Error(kUnknownAlgorithm, "unknown algorithm '" + algorithm + "'"));
  }
  *_aidl_return = info->HasFeature(feature);
  return Count(kQueryAblity, ScopedAStatus::ok());
}

ScopedAStatus OfflineAlgoService::registerListener(
    const std::shared_ptr<IOfflineAlgoListener>& listener, int32_t value, int64_t id) {
  CallGate::Pass pass(gate_);
  if (!pass) return Count(kRegisterListener, Stopping());
  std::string why;
  // The registry answers 0 or an error code with its reason in why. The pid is passed along so
  // that the dump can show who registered.
  int32_t code = listeners_.Register(listener, value, id, AIBinder_getCallingPid(), &why);
  return Count(kRegisterListener, code == 0 ? ScopedAStatus::ok() : Error(code, why));
}

ScopedAStatus OfflineAlgoService::unregisterListener(
    const std::shared_ptr<IOfflineAlgoListener>& listener, int64_t id) {
  CallGate::Pass pass(gate_);
  if (!pass) return Count(kUnregisterListener, Stopping());
  std::string why;
  // No pid is passed here: the listener and the id alone name the registration.
  int32_t code = listeners_.Unregister(listener, id, &why);
  return Count(kUnregisterListener, code == 0 ? ScopedAStatus::ok() : Error(code, why));
}

ScopedAStatus OfflineAlgoService::GetVersion(std::vector<OfflineAlgoVersionResult>* results) {
  CallGate::Pass pass(gate_);
  if (!pass) return Count(kGetVersion, Stopping());
  // The list starts empty so that the service's own entry comes first, followed by one entry per
  // algorithm in table order.
  results->clear();
  OfflineAlgoVersionResult service;
  service.text1 = "offlinealgo-service";
  service.text2 = OFFLINEALGO_VERSION;
  results->push_back(service);
  for (const AlgorithmInfo& info : Algorithms()) {
    OfflineAlgoVersionResult algo;
    algo.text1 = info.name;
    algo.text2 = info.version;
    results->push_back(algo);
  }
  return Count(kGetVersion, ScopedAStatus::ok());
}

std::string OfflineAlgoService::StatsText() const {
  std::ostringstream out;
  for (int op = 0; op < kOpCount; ++op) {
    out << "  " << kOpNames[op] << " calls=" << calls_[op].load(std::memory_order_relaxed)
        << " failed=" << failures_[op].load(std::memory_order_relaxed) << "\n";
  }
  return out.str();
}

std::string OfflineAlgoService::ListText() {
  std::ostringstream out;
  for (const AlgorithmInfo& info : Algorithms()) {
    out << info.name << " " << info.version << ": " << info.help << "\n";
    out << "  frames: " << info.min_frames;
    // A fixed frame count prints as one number, a range as two: 2 and 8 give "2..8".
    if (info.max_frames != info.min_frames) out << ".." << info.max_frames;
    out << "\n";
    for (const ParamInfo& param : info.params) {
      out << "  param " << param.name << " (default " << param.default_value << ", "
          << param.min_value << ".." << param.max_value << "): " << param.help << "\n";
    }
    out << "  features:";
    for (const std::string& feature : info.features) out << " " << feature;
    out << "\n";
  }
  return out.str();
}

// Gathers each section under its own lock, one after another, so the sections may show slightly
// different moments. No two of these locks are held together here, which keeps the dump out of the
// lock order.
std::string OfflineAlgoService::DumpText() const {
  std::ostringstream out;
  out << "offlinealgo-service " << OFFLINEALGO_VERSION << " serving " << instance_ << "\n";
  out << "limits: max-pixels=" << limits_.max_pixels << " max-call-bytes=" << limits_.max_call_bytes
      << " max-sessions=" << limits_.max_sessions << " workers=" << pool_.workers()
      << " map-cache-bytes="
      << (limits_.map_cache_bytes == MappingCache::kNoCap ? std::string("budget")
                                                          : std::to_string(limits_.map_cache_bytes))
      << " memory-budget=" << limits_.memory_budget
      << " memory-wait-ms=" << limits_.memory_wait.count() << "\n";
  const MappingCache::Usage mapped = mappings_.usage();
  out << "mapped buffers: " << mapped.entries << ", " << mapped.kept
      << " bytes kept between calls; mapped " << mapped.made << " times, reused " << mapped.reused
      << " times; given back " << mapped.idle << " idle, " << mapped.reclaimed << " for calls\n";
  const MemoryBudget::Usage budget = budget_.usage();
  // Without a limit the budget counts against UINT64_MAX, so its total would tell a reader
  // nothing.
  if (limits_.memory_budget == 0) {
    out << "memory budget: none\n";
  } else {
    out << "memory budget: " << budget.total << " bytes, " << budget.reserved
        << " kept for threads; calls: in use " << budget.in_use << " peak " << budget.peak
        << " waiting " << budget.waiting << " waited " << budget.waited << " refused "
        << budget.refused << "; mappings kept " << budget.kept << "\n";
  }
  {
    MutexLock lock(mu_);
    out << "sessions: " << sessions_.size() << "\n";
    for (const auto& [key, session] : sessions_) {
      out << "  pid=" << key.first << " session=\"" << key.second
          << "\" algorithm=" << session.algorithm->name << " processed=" << session.processed;
      for (const auto& [name, value] : session.params) out << " " << name << "=" << value;
      out << "\n";
    }
  }
  std::vector<ListenerRegistry::Entry> listeners = listeners_.Snapshot();
  out << "listeners: " << listeners.size() << "\n";
  for (const ListenerRegistry::Entry& entry : listeners) {
    out << "  id=" << entry.id << " value=" << entry.value << " pid=" << entry.pid
        << (entry.remote ? "" : " (local)") << "\n";
  }
  out << "calls:\n" << StatsText();
  return out.str();
}

// Takes no gate pass and is not counted, so a dump still works while the service stops. The text
// is complete before writing starts, so a slow reader holds up none of the service's locks.
binder_status_t OfflineAlgoService::dump(int fd, const char**, uint32_t) {
  WriteAll(fd, DumpText());
  return STATUS_OK;
}

// Only the first argument is read; without one, help is shown. Like dump, it passes no gate. An
// unknown command goes to err with STATUS_BAD_VALUE, so a script can notice it.
binder_status_t OfflineAlgoService::handleShellCommand(int, int out, int err, const char** argv,
                                                       uint32_t argc) {
  std::string command = argc > 0 && argv[0] != nullptr ? argv[0] : "help";
  if (command == "help" || command == "-h" || command == "--help") {
    WriteAll(out,
             "offlinealgo-service commands:\n"
             "  help   this text\n"
             "  list   the algorithms with their versions, parameters and features\n"
             "  stats  calls and failed calls per operation\n");
    return STATUS_OK;
  }
  if (command == "list") {
    WriteAll(out, ListText());
    return STATUS_OK;
  }
  if (command == "stats") {
    WriteAll(out, StatsText());
    return STATUS_OK;
  }
  WriteAll(err, "offlinealgo-service: unknown command '" + command + "' (try: help)\n");
  return STATUS_BAD_VALUE;
}

}  // namespace algo_service
