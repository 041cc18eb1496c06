// The registry: names to binders, served by the servicemanager process.
//
// Each name remembers who registered it (pid, uid) and holds a strong reference to the binder.
// A live name belongs to the process that registered it: another process cannot take it, the
// holder may replace it. The registry links to the death of every registered binder: when its
// process dies, its names go. A lookup that waits for a name holds no thread: its reply is
// deferred (registry_waits.h) and sent by the registration that brings the name, or when its
// slice is over (the client then asks again), so waiting clients never keep a connection from
// being accepted or a registration from being answered; names and parked waiters are capped
// per uid.
//
// Threads: pool threads run every call; mu_ guards the tables, and is taken before the waiting
// lookups' own lock. No reference is dropped, no reply sent and no death link made or undone
// with mu_ held (each can reach the runtime).
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <errno.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/export.h"
#include "base/mutex.h"
#include "base/string_allocator.h"
#include "manager/registry_protocol.h"
#include "manager/registry_waits.h"
#include "runtime/process_state.h"
#include "transport/local_socket.h"

namespace binder_host {

bool IsValidInstanceName(const char* name, size_t length) {
  if (name == nullptr || length == 0 || length > kMaxInstanceName) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

namespace {

class Registry {
 public:
  static Registry& Get() {
    static auto* registry = new Registry();
    return *registry;
  }

  binder_status_t Transact(transaction_code_t code, const AParcel* in, AParcel* out) {
    switch (code) {
      case kRegistryAdd:
        return Add(in, out);
      case kRegistryCheck:
        return Check(in, out, /*wait_ms=*/-1);
      case kRegistryWait:
        return Check(in, out, /*wait_ms=*/0);
      case kRegistryList:
        return List(in, out);
      case kRegistryRemove:
        return Remove(in, out);
      default:
        return STATUS_UNKNOWN_TRANSACTION;
    }
  }

  // The cookie is the binder's address, only compared, never used as a reference.
  static void OnDied(void* cookie) { Get().Drop(static_cast<AIBinder*>(cookie)); }

 private:
  struct Entry {
    ndk::SpAIBinder binder;
    pid_t pid;
    uid_t uid;
  };

  Registry() : death_(AIBinder_DeathRecipient_new(&Registry::OnDied)) {}

  static binder_status_t WriteException(AParcel* out, binder_exception_t ex, const char* msg) {
    ndk::ScopedAStatus status(AStatus_fromExceptionCodeWithMessage(ex, msg));
    return AParcel_writeStatusHeader(out, status.get());
  }

  static binder_status_t ReadName(const AParcel* in, std::string* name) {
    return AParcel_readString(in, name, StdStringAllocator);
  }

  // A holder whose binder or process is gone no longer owns its names, even before the death
  // notice arrives (a restarted service may be quicker than the notice).
  static bool Holds(const Entry& entry) {
    if (!AIBinder_isAlive(entry.binder.get())) return false;
    return !(kill(entry.pid, 0) != 0 && errno == ESRCH);
  }

  binder_status_t Add(const AParcel* in, AParcel* out) {
    std::string name;
    ndk::SpAIBinder binder;
    binder_status_t rc = ReadName(in, &name);
    if (rc == STATUS_OK) rc = AParcel_readStrongBinder(in, binder.getR());
    if (rc != STATUS_OK) return rc;
    if (!IsValidInstanceName(name.data(), name.size())) {
      return WriteException(out, EX_ILLEGAL_ARGUMENT, "bad instance name");
    }
    if (binder.get() == nullptr) return WriteException(out, EX_NULL_POINTER, "null binder");
    pid_t pid = AIBinder_getCallingPid();
    uid_t uid = AIBinder_getCallingUid();
    ndk::SpAIBinder replaced;
    std::string refusal;
    bool link = false;
    std::vector<std::unique_ptr<DeferredReply>> waiters;
    {
      MutexLock lock(mu_);
      auto it = names_.find(name);
      if (it != names_.end() && it->second.pid != pid && Holds(it->second)) {
        refusal = name + " is held by pid " + std::to_string(it->second.pid) + " (uid " +
                  std::to_string(it->second.uid) + ")";
      } else if (it == names_.end() && names_per_uid_[uid] >= kMaxNamesPerUid) {
        refusal = "uid " + std::to_string(uid) + " holds " + std::to_string(kMaxNamesPerUid) +
                  " names already";
      } else {
        link = LinkCountLocked(binder.get()) == 0;  // linked once, however many names
        if (it != names_.end()) {
          replaced = std::move(it->second.binder);
          EraseLocked(it);
        }
        ++names_per_uid_[uid];
        names_.emplace(name, Entry{binder, pid, uid});
        waiters = waits_.Take(name);
      }
    }
    for (auto& waiter : waiters) WaitingLookups::Answer(std::move(waiter), binder.get());
    if (!refusal.empty()) {
      bool full = refusal.rfind("uid ", 0) == 0;
      return WriteException(out, full ? EX_ILLEGAL_STATE : EX_SECURITY, refusal.c_str());
    }
    if (link && AIBinder_isRemote(binder.get()) &&
        AIBinder_linkToDeath(binder.get(), death_, binder.get()) != STATUS_OK) {
      Drop(binder.get());  // died already
    }
    if (replaced.get() != nullptr) Release(replaced);
    return WriteException(out, EX_NONE, nullptr);
  }

  binder_status_t Remove(const AParcel* in, AParcel* out) {
    std::string name;
    binder_status_t rc = ReadName(in, &name);
    if (rc != STATUS_OK) return rc;
    pid_t pid = AIBinder_getCallingPid();
    ndk::SpAIBinder removed;
    std::string refusal;
    {
      MutexLock lock(mu_);
      auto it = names_.find(name);
      if (it != names_.end() && it->second.pid != pid && Holds(it->second)) {
        refusal = name + " is held by pid " + std::to_string(it->second.pid);
      } else if (it != names_.end()) {
        removed = std::move(it->second.binder);
        EraseLocked(it);
      }
    }
    if (!refusal.empty()) return WriteException(out, EX_SECURITY, refusal.c_str());
    if (removed.get() != nullptr) Release(removed);
    return WriteException(out, EX_NONE, nullptr);
  }

  void EraseLocked(std::map<std::string, Entry>::iterator it) REQUIRES(mu_) {
    if (--names_per_uid_[it->second.uid] == 0) names_per_uid_.erase(it->second.uid);
    names_.erase(it);
  }

  // Count of names that hold `binder`. mu_ held.
  size_t LinkCountLocked(AIBinder* binder) REQUIRES(mu_) {
    size_t count = 0;
    for (const auto& [n, e] : names_) count += e.binder.get() == binder ? 1 : 0;
    return count;
  }

  // Drops a reference a name held; unlinks when no name holds the binder any more.
  void Release(const ndk::SpAIBinder& binder) {
    bool unlink;
    {
      MutexLock lock(mu_);
      unlink = LinkCountLocked(binder.get()) == 0;
    }
    if (unlink && AIBinder_isRemote(binder.get())) {
      AIBinder_unlinkToDeath(binder.get(), death_, binder.get());
    }
  }

  void Drop(AIBinder* binder) {
    std::vector<ndk::SpAIBinder> dropped;
    {
      MutexLock lock(mu_);
      for (auto it = names_.begin(); it != names_.end();) {
        if (it->second.binder.get() == binder) {
          dropped.push_back(std::move(it->second.binder));
          auto next = std::next(it);
          EraseLocked(it);
          it = next;
        } else {
          ++it;
        }
      }
    }
  }

  binder_status_t Check(const AParcel* in, AParcel* out, int wait_ms) {
    std::string name;
    binder_status_t rc = ReadName(in, &name);
    if (rc != STATUS_OK) return rc;
    if (wait_ms == 0) {
      int32_t requested = 0;
      rc = AParcel_readInt32(in, &requested);
      if (rc != STATUS_OK) return rc;
      wait_ms = std::max(0, std::min(requested, kMaxWaitSliceMs));
    }
    if (!IsValidInstanceName(name.data(), name.size())) {
      return WriteException(out, EX_ILLEGAL_ARGUMENT, "bad instance name");
    }
    const uid_t uid = AIBinder_getCallingUid();
    const auto deadline = WaitingLookups::Clock::now() + std::chrono::milliseconds(wait_ms);
    ndk::SpAIBinder found;
    bool parked = false;
    bool full = false;
    {
      MutexLock lock(mu_);
      auto it = names_.find(name);
      if (it != names_.end()) {
        found = it->second.binder;
      } else if (wait_ms > 0) {
        parked = waits_.Park(name, uid, deadline, &full);
      }
    }
    // Answered later, by the registration of the name or at the deadline: this thread goes
    // back to the pool, and what the handler returns is not sent.
    if (parked) return STATUS_OK;
    if (full) return WriteException(out, EX_ILLEGAL_STATE, "too many waiters for one user");
    // Not there (or a caller whose reply cannot wait, such as one in our own process): the
    // answer is "none" at once, and a client that waits asks again.
    rc = WriteException(out, EX_NONE, nullptr);
    if (rc == STATUS_OK) rc = AParcel_writeStrongBinder(out, found.get());
    return rc;
  }

  // One page of names after the cursor, small enough for any message whatever is registered.
  binder_status_t List(const AParcel* in, AParcel* out) {
    std::string after;
    if (ReadName(in, &after) != STATUS_OK) after.clear();  // from the start
    struct Row {
      std::string name;
      pid_t pid;
      uid_t uid;
    };
    std::vector<Row> rows;
    bool more = false;
    {
      MutexLock lock(mu_);
      size_t bytes = 0;
      for (auto it = after.empty() ? names_.begin() : names_.upper_bound(after); it != names_.end();
           ++it) {
        size_t row = it->first.size() + 16;
        if (bytes + row > kListPageBytes && !rows.empty()) {
          more = true;
          break;
        }
        bytes += row;
        rows.push_back({it->first, it->second.pid, it->second.uid});
      }
    }
    binder_status_t rc = WriteException(out, EX_NONE, nullptr);
    if (rc == STATUS_OK) rc = AParcel_writeInt32(out, static_cast<int32_t>(rows.size()));
    for (const Row& row : rows) {
      if (rc == STATUS_OK) {
        rc = AParcel_writeString(out, row.name.data(), static_cast<int32_t>(row.name.size()));
      }
      if (rc == STATUS_OK) rc = AParcel_writeInt32(out, row.pid);
      if (rc == STATUS_OK) rc = AParcel_writeInt32(out, static_cast<int32_t>(row.uid));
    }
    if (rc == STATUS_OK) rc = AParcel_writeBool(out, more);
    return rc;
  }

  AIBinder_DeathRecipient* const death_;
  Mutex mu_;
  std::map<std::string, Entry> names_ GUARDED_BY(mu_);
  std::map<uid_t, size_t> names_per_uid_ GUARDED_BY(mu_);
  // Parked and taken with mu_ held; its own lock is taken under mu_.
  WaitingLookups waits_;
};

void* OnCreate(void* args) { return args; }
void OnDestroy(void*) {}
binder_status_t OnTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
  return Registry::Get().Transact(code, in, out);
}

}  // namespace
}  // namespace binder_host

// The C API, spelled as its header declares it.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" BH_EXPORT binder_status_t ABinderHost_serveServiceManager(int listenFd) {
  using namespace binder_host;
  if (listenFd < 0) return STATUS_BAD_VALUE;
  if (!IsSeqpacketSocket(listenFd)) return STATUS_BAD_VALUE;
  AIBinder_Class* clazz =
      AIBinder_Class_define(kRegistryDescriptor, OnCreate, OnDestroy, OnTransact);
  AIBinder* registry = AIBinder_new(clazz, nullptr);
  binder_status_t rc = ABinderHost_setContextObject(registry);
  AIBinder_decStrong(registry);
  if (rc != STATUS_OK) return rc;
  if (rc = MakeNonBlocking(listenFd); rc != STATUS_OK) return rc;
  ProcessState::Get().SetMaxThreads(16);
  ProcessState::Get().AddListener(UniqueFd(listenFd));
  ABinderProcess_startThreadPool();
  ABinderProcess_joinThreadPool();
  return STATUS_UNKNOWN_ERROR;
}
