// Death recipients. A recipient is shared by the caller (until AIBinder_DeathRecipient_delete)
// and by every notification in progress, so that deleting it while a death is being delivered
// never frees what the delivering thread still uses.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <vector>

#include "base/mutex.h"

namespace binder_host {
class ProxyBinder;
}

struct AIBinder_DeathRecipient {
 public:
  explicit AIBinder_DeathRecipient(AIBinder_DeathRecipient_onBinderDied on_died)
      : on_died(on_died) {}

  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

  const AIBinder_DeathRecipient_onBinderDied on_died;
  std::atomic<AIBinder_DeathRecipient_onBinderUnlinked> on_unlinked{nullptr};

  // Proxies this recipient is linked to, each holding a weak reference on the proxy.
  // Lock order (runtime/lock_order.h): a proxy's death_mu_ before mu.
  binder_host::Mutex mu;
  struct Link {
    binder_host::ProxyBinder* proxy;
    void* cookie;
  };
  std::vector<Link> links GUARDED_BY(mu);

 private:
  ~AIBinder_DeathRecipient() = default;
  std::atomic<int32_t> refs_{1};
};
