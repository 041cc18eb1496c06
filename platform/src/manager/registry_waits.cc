#include "manager/registry_waits.h"

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <pthread.h>

#include <thread>

#include "manager/registry_protocol.h"

namespace binder_host {

bool WaitingLookups::Park(const std::string& name, uid_t uid, Clock::time_point deadline,
                          bool* full) {
  *full = false;
  std::vector<std::unique_ptr<DeferredReply>> gone;  // callers that died; dropped unlocked
  bool start = false;
  {
    MutexLock lock(mu_);
    if (per_uid_[uid] >= kMaxWaitersPerUid) {
      // Waiters whose callers died no longer count: the client that took their place is
      // usually the same program, started again.
      for (auto it = by_deadline_.begin(); it != by_deadline_.end();) {
        if (it->second.uid == uid && it->second.reply->peer_gone()) {
          gone.push_back(std::move(it->second.reply));
          --per_uid_[uid];
          it = by_deadline_.erase(it);
        } else {
          ++it;
        }
      }
      if (per_uid_[uid] >= kMaxWaitersPerUid) {
        *full = true;
        return false;
      }
    }
    std::unique_ptr<DeferredReply> reply = DeferredReply::TakeCurrent();
    if (reply == nullptr) {
      if (per_uid_[uid] == 0) per_uid_.erase(uid);
      return false;
    }
    ++per_uid_[uid];
    const bool earliest = by_deadline_.empty() || deadline < by_deadline_.begin()->first;
    by_deadline_.emplace(deadline, Waiter{name, uid, std::move(reply)});
    start = !expiry_started_;
    expiry_started_ = true;
    if (earliest) changed_.Signal();
  }
  // Lives as long as the registry: the table is never destroyed.
  if (start) std::thread([this] { ExpiryLoop(); }).detach();
  return true;
}

std::vector<std::unique_ptr<DeferredReply>> WaitingLookups::Take(const std::string& name) {
  std::vector<std::unique_ptr<DeferredReply>> taken;
  MutexLock lock(mu_);
  for (auto it = by_deadline_.begin(); it != by_deadline_.end();) {
    if (it->second.name == name) {
      taken.push_back(std::move(it->second.reply));
      auto count = per_uid_.find(it->second.uid);
      if (count != per_uid_.end() && --count->second == 0) per_uid_.erase(count);
      it = by_deadline_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void WaitingLookups::Answer(std::unique_ptr<DeferredReply> reply, AIBinder* binder) {
  ::ndk::ScopedAParcel out(AParcel_create());
  ::ndk::ScopedAStatus ok(AStatus_newOk());
  binder_status_t status = AParcel_writeStatusHeader(out.get(), ok.get());
  if (status == STATUS_OK) status = AParcel_writeStrongBinder(out.get(), binder);
  // A caller that is gone, or that broke the protocol, is nobody's concern here any more.
  (void)reply->Send(status, out.get());
}

void WaitingLookups::ExpiryLoop() {
  pthread_setname_np(pthread_self(), "registry:waits");
  for (;;) {
    std::vector<std::unique_ptr<DeferredReply>> expired;
    {
      MutexLock lock(mu_);
      while (by_deadline_.empty()) changed_.Wait(mu_);
      const Clock::time_point now = Clock::now();
      // A copy: the waiter may be taken (and its entry erased) while we sleep.
      const Clock::time_point first = by_deadline_.begin()->first;
      if (first > now) {
        // A new earliest deadline, or this one passing, wakes us.
        changed_.WaitUntil(mu_, first);
        continue;
      }
      while (!by_deadline_.empty() && by_deadline_.begin()->first <= now) {
        auto it = by_deadline_.begin();
        expired.push_back(std::move(it->second.reply));
        auto count = per_uid_.find(it->second.uid);
        if (count != per_uid_.end() && --count->second == 0) per_uid_.erase(count);
        by_deadline_.erase(it);
      }
    }
    for (auto& reply : expired) Answer(std::move(reply), nullptr);
  }
}

}  // namespace binder_host
