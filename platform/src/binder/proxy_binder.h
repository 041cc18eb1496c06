// A proxy: this process's handle on an object that lives in another process.
//
// One proxy per remote object per process: the process state's proxy table maps
// (owner, node) to the proxy, and a proxy leaves the table when its last strong reference
// goes. Each time the owner sends us a reference to the object it counts one more reference
// held by us; the proxy remembers how many it has received (`remote_refs`, guarded by the
// process state's lock) and gives them all back in one release when it dies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "binder/ibinder.h"

namespace binder_host {

class Session;

struct DeathLink {
  AIBinder_DeathRecipient* recipient;
  void* cookie;
};

class ProxyBinder final : public AIBinder {
 public:
  ProxyBinder(std::shared_ptr<Session> session, uint64_t node, std::string descriptor);

  ProxyBinder* AsProxy() override { return this; }

  const std::shared_ptr<Session>& session() const { return session_; }
  uint64_t node() const { return node_; }
  const std::string& descriptor() const { return descriptor_; }
  bool alive() const;

  // Sets the class when the descriptors agree; a proxy keeps the first class it was given.
  bool AssociateClass(const AIBinder_Class* clazz);

  binder_status_t LinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie);
  binder_status_t UnlinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie);
  // Removes our side of a link whose recipient is being deleted.
  void DropLink(AIBinder_DeathRecipient* recipient, void* cookie);
  // Called once by the session when the owner's process is gone: runs every recipient.
  void NotifyDeath();

  // References received from the owner and not yet given back. Guarded by the process
  // state's table lock.
  uint32_t remote_refs = 0;

 private:
  void OnLastStrongRef() override;
  bool TakeRecipientEntry(AIBinder_DeathRecipient* recipient, void* cookie);
  bool TakeLinkLocked(AIBinder_DeathRecipient* recipient, void* cookie) REQUIRES(death_mu_);
  void FinishLink(const DeathLink& link, bool drop_weak);

  const std::shared_ptr<Session> session_;
  const uint64_t node_;
  const std::string descriptor_;
  Mutex death_mu_;
  bool death_notified_ GUARDED_BY(death_mu_) = false;
  std::vector<DeathLink> links_ GUARDED_BY(death_mu_);
};

}  // namespace binder_host
