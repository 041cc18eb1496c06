// A proxy: this process's handle on an object that lives in another process.
//
// A proxy reaches the owner only through its RemotePeer (remote_peer.h), which the runtime
// implements: calls go there, and so does the news that the proxy's last strong reference
// went (the runtime then gives back every reference the owner counted for us, and keeps the
// one-proxy-per-object table). The proxy itself keeps its death links: `death_mu_` guards
// them; any thread links and unlinks, and the thread that learns of the owner's death (the
// watcher, or a caller that found the peer gone) runs the recipients. Lock order
// (runtime/lock_order.h): death_mu_ before a recipient's mu; neither is held while user code
// runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "binder/ibinder.h"

namespace binder_host {

class RemotePeer;

struct DeathLink {
  AIBinder_DeathRecipient* recipient;
  void* cookie;
};

class ProxyBinder final : public AIBinder {
 public:
  ProxyBinder(std::shared_ptr<RemotePeer> peer, uint64_t node, std::string descriptor);

  ProxyBinder* AsProxy() override { return this; }

  const std::shared_ptr<RemotePeer>& peer() const { return peer_; }
  uint64_t node() const { return node_; }
  const std::string& descriptor() const { return descriptor_; }
  bool alive() const;

  // A call to the object; consumes `in`.
  binder_status_t Transact(transaction_code_t code, std::unique_ptr<AParcel> in, AParcel** out,
                           binder_flags_t flags);

  // Sets the class when the descriptors agree; a proxy keeps the first class it was given.
  bool AssociateClass(const AIBinder_Class* clazz);

  binder_status_t LinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie);
  binder_status_t UnlinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie);
  // Removes our side of a link whose recipient is being deleted.
  void DropLink(AIBinder_DeathRecipient* recipient, void* cookie);
  // Called once by the runtime when the owner's process is gone: runs every recipient.
  void NotifyDeath();

 private:
  void OnLastStrongRef() override;
  bool TakeRecipientEntry(AIBinder_DeathRecipient* recipient, void* cookie);
  bool TakeLinkLocked(AIBinder_DeathRecipient* recipient, void* cookie) REQUIRES(death_mu_);
  void FinishLink(const DeathLink& link, bool drop_weak);

  const std::shared_ptr<RemotePeer> peer_;
  const uint64_t node_;
  const std::string descriptor_;
  Mutex death_mu_;
  bool death_notified_ GUARDED_BY(death_mu_) = false;
  std::vector<DeathLink> links_ GUARDED_BY(death_mu_);
};

}  // namespace binder_host
