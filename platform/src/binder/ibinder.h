// Binder objects: local binders (an object of this process) and proxies (an object of another).
//
// Lifetime. `strong_` counts strong references; `weak_` counts weak references plus one held
// collectively by the strong ones. When the last strong reference goes, OnLastStrongRef() runs
// (a local binder calls its class's onDestroy; a proxy tells its RemotePeer, which takes it out
// of the proxy table and gives back the references the owner counted for us) and the
// collective weak reference is dropped; the memory goes with the last weak reference. A strong
// count never comes back from zero: promotion increments only a count that is still positive.
//
// Who holds references: callers of the C API, parcels (one per side-table entry), the export
// table (one per exported local binder while some other process holds it), and in-flight calls.
//
// Threads: any; the counts are atomic, the class is published once, a local binder's node id
// is set once (ClaimNodeId). No lock.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <string>

namespace binder_host {
class LocalBinder;
class ProxyBinder;
}  // namespace binder_host

struct AIBinder_Class {
  std::string descriptor;
  AIBinder_Class_onCreate on_create = nullptr;
  AIBinder_Class_onDestroy on_destroy = nullptr;
  AIBinder_Class_onTransact on_transact = nullptr;
  AIBinder_onDump on_dump = nullptr;
  AIBinder_handleShellCommand handle_shell_command = nullptr;
};

struct AIBinder {
 public:
  AIBinder(const AIBinder&) = delete;
  AIBinder& operator=(const AIBinder&) = delete;

  virtual binder_host::LocalBinder* AsLocal() { return nullptr; }
  virtual binder_host::ProxyBinder* AsProxy() { return nullptr; }

  void IncStrong() {
    // Relaxed: a new reference is made from an existing one, which already orders the object.
    strong_.fetch_add(1, std::memory_order_relaxed);
  }
  void DecStrong();
  // Adds a strong reference unless the count already reached zero.
  bool TryIncStrong();
  void IncWeak() { weak_.fetch_add(1, std::memory_order_relaxed); }
  void DecWeak();
  int32_t StrongCount() const { return strong_.load(std::memory_order_relaxed); }

  // The class this binder answers to: fixed for a local binder, set by associateClass for a
  // proxy. Acquire/release: the class object is fully built before its pointer is published.
  const AIBinder_Class* clazz() const { return clazz_.load(std::memory_order_acquire); }

 protected:
  explicit AIBinder(const AIBinder_Class* clazz) : clazz_(clazz) {}
  virtual ~AIBinder() = default;
  virtual void OnLastStrongRef() = 0;

  std::atomic<const AIBinder_Class*> clazz_;

 private:
  std::atomic<int32_t> strong_{1};
  std::atomic<int32_t> weak_{1};
};

namespace binder_host {

class LocalBinder final : public AIBinder {
 public:
  // Runs the class's onCreate(args) before returning; the caller owns the first reference.
  LocalBinder(const AIBinder_Class* clazz, void* args);

  LocalBinder* AsLocal() override { return this; }
  void* user_data() const { return user_data_; }
  const std::string& descriptor() const { return clazz()->descriptor; }

  void MarkVintf() { vintf_.store(true, std::memory_order_relaxed); }
  bool vintf() const { return vintf_.load(std::memory_order_relaxed); }

  // The id other processes know this object by (0 = never exported). The runtime picks it at
  // first export; ClaimNodeId keeps whichever id was stored first and returns it, so two
  // threads exporting the same new object agree.
  uint64_t node_id() const { return node_id_.load(std::memory_order_acquire); }
  uint64_t ClaimNodeId(uint64_t candidate) {
    uint64_t expected = 0;
    if (node_id_.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
      return candidate;
    }
    return expected;
  }

 private:
  void OnLastStrongRef() override;
  std::atomic<uint64_t> node_id_{0};
  void* user_data_ = nullptr;
  std::atomic<bool> vintf_{false};
};

// Runs the class's transaction callback for a transaction on a local binder: checks the
// interface token at the head of `in`, then calls onTransact with `in` positioned after it.
// System codes (ping, dump, shell command, interface query) are answered here.
binder_status_t TransactLocal(LocalBinder* binder, transaction_code_t code, const AParcel* in,
                              AParcel* out);

// Writes and checks the interface token at the head of every request.
binder_status_t WriteInterfaceToken(AParcel* parcel, const std::string& descriptor);
binder_status_t ReadInterfaceToken(const AParcel* parcel, std::string* descriptor);

// Transaction codes the runtime answers itself, beyond LAST_CALL_TRANSACTION as on a device.
inline constexpr transaction_code_t kPingTransaction = ('_' << 24) | ('P' << 16) | ('N' << 8) | 'G';
inline constexpr transaction_code_t kDumpTransaction = ('_' << 24) | ('D' << 16) | ('M' << 8) | 'P';
inline constexpr transaction_code_t kShellCommandTransaction =
    ('_' << 24) | ('C' << 16) | ('M' << 8) | 'D';
inline constexpr transaction_code_t kInterfaceTransaction =
    ('_' << 24) | ('N' << 16) | ('T' << 8) | 'F';

}  // namespace binder_host
