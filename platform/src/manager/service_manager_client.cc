// AServiceManager_*: the registry client. One session to the registry per process, made on
// first use and made again if the registry restarted.
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <binder_host/binder_host.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/export.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/string_allocator.h"
#include "binder/ibinder.h"
#include "manager/registry_protocol.h"
#include "runtime/process_state.h"

namespace binder_host {
namespace {

// How long a connect to the registry may take before we call it unreachable.
constexpr int kConnectTimeoutMs = 1000;

std::string DefaultSocketPath() {
  if (const char* path = getenv("BINDER_SERVICE_MANAGER"); path != nullptr && *path != '\0') {
    return path;
  }
  if (const char* dir = getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != '\0') {
    return std::string(dir) + "/binder/servicemanager";
  }
  return "/tmp/binder-" + std::to_string(getuid()) + "/servicemanager";
}

class RegistryClient {
 public:
  static RegistryClient& Get() {
    static auto* client = new RegistryClient();
    return *client;
  }

  const std::string& path() const { return path_; }

  // A counted reference to the registry, or null (after one log line) when unreachable.
  AIBinder* Registry() {
    MutexLock lock(mu_);
    if (registry_ != nullptr && AIBinder_isAlive(registry_)) {
      AIBinder_incStrong(registry_);
      return registry_;
    }
    AIBinder_decStrong(registry_);
    registry_ = nullptr;
    binder_status_t status = Connect(&registry_);
    if (status != STATUS_OK) {
      fprintf(stderr, "binder: cannot reach the service manager at %s: %s\n", path_.c_str(),
              status == STATUS_TIMED_OUT ? "no answer" : strerror(-status));
      return nullptr;
    }
    AIBinder_incStrong(registry_);
    return registry_;
  }

 private:
  RegistryClient() : path_(DefaultSocketPath()) {}

  binder_status_t Connect(AIBinder** registry) REQUIRES(mu_) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
    memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return -errno;
    if (RetryOnEintr([&] {
          return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        }) != 0) {
      return -errno;
    }
    AIBinder* context = nullptr;
    binder_status_t status =
        ProcessState::Get().ConnectSocket(std::move(fd), kConnectTimeoutMs, &context);
    if (status != STATUS_OK) return status;
    if (context == nullptr || !AIBinder_associateClass(context, RegistryClass())) {
      AIBinder_decStrong(context);
      return -EPROTO;
    }
    *registry = context;
    return STATUS_OK;
  }

  static AIBinder_Class* RegistryClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(
        kRegistryDescriptor, [](void* args) { return args; }, [](void*) {},
        [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
          return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
        });
    return clazz;
  }

  const std::string path_;
  Mutex mu_;
  AIBinder* registry_ GUARDED_BY(mu_) = nullptr;
};

// One call on the registry; *reply is owned by the caller on STATUS_OK, past its status header.
binder_status_t Call(transaction_code_t code, const char* name, AIBinder* binder, int32_t wait_ms,
                     AParcel** reply, binder_exception_t* exception) {
  AIBinder* registry = RegistryClient::Get().Registry();
  if (registry == nullptr) return STATUS_DEAD_OBJECT;
  AParcel* in = nullptr;
  binder_status_t status = AIBinder_prepareTransaction(registry, &in);
  if (status == STATUS_OK && name != nullptr) {
    status = AParcel_writeString(in, name, static_cast<int32_t>(strlen(name)));
  }
  if (status == STATUS_OK && code == kRegistryAdd) status = AParcel_writeStrongBinder(in, binder);
  if (status == STATUS_OK && code == kRegistryWait) status = AParcel_writeInt32(in, wait_ms);
  if (status != STATUS_OK) {
    AParcel_delete(in);
    AIBinder_decStrong(registry);
    return status;
  }
  AParcel* out = nullptr;
  status = AIBinder_transact(registry, code, &in, &out, FLAG_PRIVATE_VENDOR);
  AIBinder_decStrong(registry);
  if (status != STATUS_OK) return status;
  AStatus* header = nullptr;
  status = AParcel_readStatusHeader(out, &header);
  if (status != STATUS_OK) {
    AParcel_delete(out);
    return status;
  }
  *exception = AStatus_getExceptionCode(header);
  AStatus_delete(header);
  *reply = out;
  return STATUS_OK;
}

AIBinder* Lookup(const char* instance, int32_t wait_ms, bool* busy = nullptr) {
  if (instance == nullptr) return nullptr;
  AParcel* reply = nullptr;
  binder_exception_t exception = EX_NONE;
  binder_status_t status = Call(wait_ms > 0 ? kRegistryWait : kRegistryCheck, instance, nullptr,
                                wait_ms, &reply, &exception);
  if (status != STATUS_OK) return nullptr;
  AIBinder* binder = nullptr;
  if (exception == EX_NONE && AParcel_readStrongBinder(reply, &binder) != STATUS_OK) {
    binder = nullptr;
  }
  if (busy != nullptr) *busy = exception == EX_ILLEGAL_STATE;
  AParcel_delete(reply);
  return binder;
}

// Waits in slices: the registry holds a thread for one slice at most.
AIBinder* WaitFor(const char* instance, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Lookup(instance, 0);
    int32_t slice = static_cast<int32_t>(std::min<int64_t>(left.count(), kMaxWaitSliceMs));
    AIBinder* registry = RegistryClient::Get().Registry();
    if (registry == nullptr) return nullptr;
    AIBinder_decStrong(registry);
    bool busy = false;
    if (AIBinder* binder = Lookup(instance, slice, &busy)) return binder;
    // Too many of our threads wait already: ask again a little later instead of spinning.
    if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace
}  // namespace binder_host

using binder_host::Call;
using binder_host::RegistryClient;

extern "C" {

BH_EXPORT binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
  if (binder == nullptr) return EX_NULL_POINTER;
  if (instance == nullptr || !binder_host::IsValidInstanceName(instance, strlen(instance))) {
    return EX_ILLEGAL_ARGUMENT;
  }
  AParcel* reply = nullptr;
  binder_exception_t exception = EX_NONE;
  binder_status_t status = Call(binder_host::kRegistryAdd, instance, binder, 0, &reply, &exception);
  AParcel_delete(reply);
  return status == STATUS_OK ? exception : EX_TRANSACTION_FAILED;
}

BH_EXPORT AIBinder* AServiceManager_checkService(const char* instance) {
  return binder_host::Lookup(instance, 0);
}

BH_EXPORT AIBinder* AServiceManager_getService(const char* instance) {
  return binder_host::WaitFor(instance, std::chrono::seconds(5));
}

BH_EXPORT AIBinder* AServiceManager_waitForService(const char* instance) {
  if (instance == nullptr) return nullptr;
  return binder_host::WaitFor(instance, std::chrono::hours(24 * 365));
}

BH_EXPORT const char* ABinderHost_serviceManagerSocketPath(void) {
  return RegistryClient::Get().path().c_str();
}

BH_EXPORT binder_status_t ABinderHost_listServices(ABinderHost_serviceVisitor visitor,
                                                   void* cookie) {
  if (visitor == nullptr) return STATUS_UNEXPECTED_NULL;
  AParcel* reply = nullptr;
  binder_exception_t exception = EX_NONE;
  binder_status_t status =
      Call(binder_host::kRegistryList, nullptr, nullptr, 0, &reply, &exception);
  if (status != STATUS_OK) return status;
  int32_t count = 0;
  status = exception == EX_NONE ? AParcel_readInt32(reply, &count) : STATUS_FAILED_TRANSACTION;
  for (int32_t i = 0; status == STATUS_OK && i < count; ++i) {
    std::string name;
    int32_t pid = 0;
    int32_t uid = 0;
    status = AParcel_readString(reply, &name, binder_host::StdStringAllocator);
    if (status == STATUS_OK) status = AParcel_readInt32(reply, &pid);
    if (status == STATUS_OK) status = AParcel_readInt32(reply, &uid);
    if (status == STATUS_OK) visitor(cookie, name.c_str(), pid, static_cast<uid_t>(uid));
  }
  AParcel_delete(reply);
  return status;
}

}  // extern "C"
