// The registry: names to binders, served by the servicemanager process.
//
// Each name remembers who registered it (pid, uid) and holds a strong reference to the binder.
// The registry links to the death of every registered binder: when its process dies, its names
// go. Waiters block a pool thread for at most one slice and the client asks again, so waiting
// clients can never starve registrations of threads; the slice count per client is capped.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/export.h"
#include "base/mutex.h"
#include "base/string_allocator.h"
#include "binder/ibinder.h"
#include "manager/registry_protocol.h"
#include "runtime/process_state.h"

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
      case kRegistryWait: {
        return Check(in, out, /*wait_ms=*/0);
      }
      case kRegistryList:
        return List(out);
      default:
        return STATUS_UNKNOWN_TRANSACTION;
    }
  }

  static void OnDied(void* cookie) { Get().Drop(static_cast<AIBinder*>(cookie)); }

 private:
  struct Entry {
    AIBinder* binder;  // one strong reference
    pid_t pid;
    uid_t uid;
  };

  Registry() : death_(AIBinder_DeathRecipient_new(&Registry::OnDied)) {}

  static binder_status_t WriteException(AParcel* out, binder_exception_t ex, const char* msg) {
    AStatus* status = AStatus_fromExceptionCodeWithMessage(ex, msg);
    binder_status_t rc = AParcel_writeStatusHeader(out, status);
    AStatus_delete(status);
    return rc;
  }

  binder_status_t Add(const AParcel* in, AParcel* out) {
    std::string name;
    AIBinder* binder = nullptr;
    binder_status_t rc = AParcel_readString(in, &name, StdStringAllocator);
    if (rc == STATUS_OK) rc = AParcel_readStrongBinder(in, &binder);
    if (rc != STATUS_OK) return rc;
    if (!IsValidInstanceName(name.data(), name.size())) {
      AIBinder_decStrong(binder);
      return WriteException(out, EX_ILLEGAL_ARGUMENT, "bad instance name");
    }
    if (binder == nullptr) return WriteException(out, EX_NULL_POINTER, "null binder");
    pid_t pid = AIBinder_getCallingPid();
    uid_t uid = AIBinder_getCallingUid();
    AIBinder* replaced = nullptr;
    bool refused = false;
    bool link = false;
    {
      MutexLock lock(mu_);
      auto it = names_.find(name);
      if (it != names_.end()) {
        replaced = it->second.binder;
        it->second = {binder, pid, uid};
      } else {
        size_t owned = 0;
        for (const auto& [n, e] : names_) owned += e.pid == pid ? 1 : 0;
        if (owned >= kMaxNamesPerClient) {
          refused = true;
        } else {
          names_[name] = {binder, pid, uid};
        }
      }
      link = !refused && LinkCountLocked(binder) == 1;
      changed_.Broadcast();
    }
    if (refused) {
      AIBinder_decStrong(binder);
      return WriteException(out, EX_ILLEGAL_STATE, "too many names for one client");
    }
    if (link && AIBinder_isRemote(binder) &&
        AIBinder_linkToDeath(binder, death_, binder) != STATUS_OK) {
      Drop(binder);  // died already
    }
    if (replaced != nullptr) ReleaseEntry(replaced);
    return WriteException(out, EX_NONE, nullptr);
  }

  // Count of names that hold `binder`. mu_ held.
  size_t LinkCountLocked(AIBinder* binder) REQUIRES(mu_) {
    size_t count = 0;
    for (const auto& [n, e] : names_) count += e.binder == binder ? 1 : 0;
    return count;
  }

  void ReleaseEntry(AIBinder* binder) {
    bool unlink;
    {
      MutexLock lock(mu_);
      unlink = LinkCountLocked(binder) == 0;
    }
    if (unlink && AIBinder_isRemote(binder)) AIBinder_unlinkToDeath(binder, death_, binder);
    AIBinder_decStrong(binder);
  }

  void Drop(AIBinder* binder) {
    std::vector<AIBinder*> dropped;
    {
      MutexLock lock(mu_);
      for (auto it = names_.begin(); it != names_.end();) {
        if (it->second.binder == binder) {
          dropped.push_back(it->second.binder);
          it = names_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (AIBinder* b : dropped) AIBinder_decStrong(b);
  }

  binder_status_t Check(const AParcel* in, AParcel* out, int wait_ms) {
    std::string name;
    binder_status_t rc = AParcel_readString(in, &name, StdStringAllocator);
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
    pid_t pid = AIBinder_getCallingPid();
    AIBinder* found = nullptr;
    bool refused = false;
    {
      MutexLock lock(mu_);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
      bool counted = false;
      for (;;) {
        auto it = names_.find(name);
        if (it != names_.end()) {
          found = it->second.binder;
          AIBinder_incStrong(found);
          break;
        }
        if (wait_ms <= 0) break;
        if (!counted) {
          if (waiters_[pid] >= kMaxWaitersPerClient) {
            refused = true;
            break;
          }
          ++waiters_[pid];
          counted = true;
        }
        if (!changed_.WaitUntil(mu_, deadline) && std::chrono::steady_clock::now() >= deadline) {
          break;
        }
      }
      if (counted && --waiters_[pid] == 0) waiters_.erase(pid);
    }
    if (refused) return WriteException(out, EX_ILLEGAL_STATE, "too many waiters for one client");
    rc = WriteException(out, EX_NONE, nullptr);
    if (rc == STATUS_OK) rc = AParcel_writeStrongBinder(out, found);
    AIBinder_decStrong(found);
    return rc;
  }

  binder_status_t List(AParcel* out) {
    std::vector<std::pair<std::string, Entry>> names;
    {
      MutexLock lock(mu_);
      for (const auto& [n, e] : names_) names.emplace_back(n, e);
    }
    binder_status_t rc = WriteException(out, EX_NONE, nullptr);
    if (rc == STATUS_OK) rc = AParcel_writeInt32(out, static_cast<int32_t>(names.size()));
    for (const auto& [n, e] : names) {
      if (rc == STATUS_OK) rc = AParcel_writeString(out, n.data(), static_cast<int32_t>(n.size()));
      if (rc == STATUS_OK) rc = AParcel_writeInt32(out, e.pid);
      if (rc == STATUS_OK) rc = AParcel_writeInt32(out, static_cast<int32_t>(e.uid));
    }
    return rc;
  }

  AIBinder_DeathRecipient* const death_;
  Mutex mu_;
  CondVar changed_;
  std::map<std::string, Entry> names_ GUARDED_BY(mu_);
  std::map<pid_t, size_t> waiters_ GUARDED_BY(mu_);
};

void* OnCreate(void* args) { return args; }
void OnDestroy(void*) {}
binder_status_t OnTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
  return Registry::Get().Transact(code, in, out);
}

}  // namespace
}  // namespace binder_host

extern "C" BH_EXPORT binder_status_t ABinderHost_serveServiceManager(int listenFd) {
  using namespace binder_host;
  if (listenFd < 0) return STATUS_BAD_VALUE;
  int type = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(listenFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) {
    return STATUS_BAD_VALUE;
  }
  AIBinder_Class* clazz =
      AIBinder_Class_define(kRegistryDescriptor, OnCreate, OnDestroy, OnTransact);
  AIBinder* registry = AIBinder_new(clazz, nullptr);
  binder_status_t rc = ABinderHost_setContextObject(registry);
  AIBinder_decStrong(registry);
  if (rc != STATUS_OK) return rc;
  int flags = fcntl(listenFd, F_GETFL);
  fcntl(listenFd, F_SETFL, flags | O_NONBLOCK);
  ProcessState::Get().SetMaxThreads(16);
  ProcessState::Get().AddListener(UniqueFd(listenFd));
  ABinderProcess_startThreadPool();
  ABinderProcess_joinThreadPool();
  return STATUS_UNKNOWN_ERROR;
}
