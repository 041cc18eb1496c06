// Death recipients. A recipient is shared by the caller (until AIBinder_DeathRecipient_delete)
// and by every notification in progress, so that deleting it while a death is being delivered
// never frees what the delivering thread still uses.
//
// Threads: any; `mu_` guards the recipient's side of its links (see AddLink for the order).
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
  // The recipient's record of one link: a proxy it is linked to (holding a weak reference on
  // it) and the cookie.
  struct Link {
    binder_host::ProxyBinder* proxy;
    void* cookie;
  };

  explicit AIBinder_DeathRecipient(AIBinder_DeathRecipient_onBinderDied on_died)
      : on_died_(on_died) {}

  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

  void OnDied(void* cookie) const { on_died_(cookie); }
  void OnUnlinked(void* cookie) const {
    if (auto hook = on_unlinked_.load(std::memory_order_acquire)) hook(cookie);
  }
  void set_on_unlinked(AIBinder_DeathRecipient_onBinderUnlinked hook) {
    on_unlinked_.store(hook, std::memory_order_release);
  }

  // The recipient's side of the links. Lock order (runtime/lock_order.h): a proxy's death_mu_
  // before mu_; a link taken here takes over its weak reference on the proxy.
  void AddLink(binder_host::ProxyBinder* proxy, void* cookie) EXCLUDES(mu_) {
    binder_host::MutexLock lock(mu_);
    links_.push_back({proxy, cookie});
  }
  // True when the link was there (its weak reference is now the caller's).
  bool TakeLink(binder_host::ProxyBinder* proxy, void* cookie) EXCLUDES(mu_) {
    binder_host::MutexLock lock(mu_);
    for (auto it = links_.begin(); it != links_.end(); ++it) {
      if (it->proxy == proxy && it->cookie == cookie) {
        links_.erase(it);
        return true;
      }
    }
    return false;
  }
  // Any one link, for the recipient's deletion; false when none is left.
  bool TakeAnyLink(Link* link) EXCLUDES(mu_) {
    binder_host::MutexLock lock(mu_);
    if (links_.empty()) return false;
    *link = links_.back();
    links_.pop_back();
    return true;
  }

 private:
  ~AIBinder_DeathRecipient() = default;

  const AIBinder_DeathRecipient_onBinderDied on_died_;
  std::atomic<AIBinder_DeathRecipient_onBinderUnlinked> on_unlinked_{nullptr};
  binder_host::Mutex mu_;
  std::vector<Link> links_ GUARDED_BY(mu_);
  std::atomic<int32_t> refs_{1};
};
