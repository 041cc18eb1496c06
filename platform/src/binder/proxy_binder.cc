// Proxies and death recipients.
#include "binder/proxy_binder.h"

#include <algorithm>

#include "base/export.h"
#include "binder/death_recipient.h"
#include "binder/remote_peer.h"
#include "parcel/parcel.h"

namespace binder_host {

ProxyBinder::ProxyBinder(std::shared_ptr<RemotePeer> peer, uint64_t node, std::string descriptor)
    : AIBinder(nullptr), peer_(std::move(peer)), node_(node), descriptor_(std::move(descriptor)) {}

bool ProxyBinder::alive() const { return !peer_->going(); }

binder_status_t ProxyBinder::Transact(transaction_code_t code, std::unique_ptr<AParcel> in,
                                      AParcel** out, binder_flags_t flags) {
  return peer_->Transact(node_, code, std::move(in), out, flags);
}

bool ProxyBinder::AssociateClass(const AIBinder_Class* clazz) {
  if (clazz->descriptor != descriptor_) return false;
  const AIBinder_Class* expected = nullptr;
  // Release: the class is published whole; a racing associate with another class object of
  // the same descriptor keeps the first, which answers the same.
  clazz_.compare_exchange_strong(expected, clazz, std::memory_order_acq_rel);
  return true;
}

// The recipient's side of a link: found and erased under the recipient's lock. True when it
// was there, and so held a weak reference on us that the caller now drops.
bool ProxyBinder::TakeRecipientEntry(AIBinder_DeathRecipient* recipient, void* cookie) {
  return recipient->TakeLink(this, cookie);
}

// Our side of a link, found and erased. death_mu_ held.
bool ProxyBinder::TakeLinkLocked(AIBinder_DeathRecipient* recipient, void* cookie) {
  auto it = std::find_if(links_.begin(), links_.end(), [&](const DeathLink& link) {
    return link.recipient == recipient && link.cookie == cookie;
  });
  if (it == links_.end()) return false;
  links_.erase(it);
  return true;
}

// The end of every link, however it ended: the unlinked hook, then our reference on the
// recipient goes. No lock held: this runs user code.
void ProxyBinder::FinishLink(const DeathLink& link, bool drop_weak) {
  link.recipient->OnUnlinked(link.cookie);
  // Never the last weak reference: the strong side (or its collective weak one) still holds.
  if (drop_weak) DecWeak();
  link.recipient->Unref();
}

void ProxyBinder::OnLastStrongRef() {
  peer_->ProxyGone(this);
  // Recipients still linked to a binder that nobody holds are unlinked, as on a device.
  std::vector<DeathLink> links;
  {
    MutexLock lock(death_mu_);
    links.swap(links_);
  }
  for (const DeathLink& link : links) {
    FinishLink(link, TakeRecipientEntry(link.recipient, link.cookie));
  }
}

binder_status_t ProxyBinder::LinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) {
  MutexLock lock(death_mu_);
  if (death_notified_ || peer_->going()) return STATUS_DEAD_OBJECT;
  links_.push_back({recipient, cookie});
  recipient->Ref();
  recipient->AddLink(this, cookie);
  IncWeak();
  return STATUS_OK;
}

binder_status_t ProxyBinder::UnlinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) {
  bool drop_weak;
  {
    MutexLock lock(death_mu_);
    if (!TakeLinkLocked(recipient, cookie)) return STATUS_NAME_NOT_FOUND;
    drop_weak = TakeRecipientEntry(recipient, cookie);
  }
  FinishLink({recipient, cookie}, drop_weak);
  return STATUS_OK;
}

void ProxyBinder::DropLink(AIBinder_DeathRecipient* recipient, void* cookie) {
  {
    MutexLock lock(death_mu_);
    if (!TakeLinkLocked(recipient, cookie)) return;
  }
  // The recipient being deleted took its side of the link (and its weak reference) already.
  FinishLink({recipient, cookie}, /*drop_weak=*/false);
}

void ProxyBinder::NotifyDeath() {
  std::vector<DeathLink> links;
  {
    MutexLock lock(death_mu_);
    if (death_notified_) return;
    death_notified_ = true;
    links.swap(links_);
  }
  // User code runs with no lock of ours held; each link's recipient stays alive through its
  // own reference until we are done with it.
  for (const DeathLink& link : links) {
    link.recipient->OnDied(link.cookie);
    FinishLink(link, TakeRecipientEntry(link.recipient, link.cookie));
  }
}

}  // namespace binder_host

using binder_host::ProxyBinder;

extern "C" {

// NOLINTBEGIN(readability-identifier-naming): the C API, spelled as its headers declare it.

BH_EXPORT AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(
    AIBinder_DeathRecipient_onBinderDied onBinderDied) {
  if (onBinderDied == nullptr) return nullptr;
  return new AIBinder_DeathRecipient(onBinderDied);
}

BH_EXPORT void AIBinder_DeathRecipient_setOnUnlinked(
    AIBinder_DeathRecipient* recipient, AIBinder_DeathRecipient_onBinderUnlinked onUnlinked) {
  if (recipient != nullptr) recipient->set_on_unlinked(onUnlinked);
}

BH_EXPORT void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient) {
  if (recipient == nullptr) return;
  for (;;) {
    AIBinder_DeathRecipient::Link link{};
    // Taking the entry takes over its weak reference on the proxy; whoever else removes this
    // link later finds no entry and drops nothing.
    if (!recipient->TakeAnyLink(&link)) break;
    if (link.proxy->TryIncStrong()) {
      link.proxy->DropLink(recipient, link.cookie);
      link.proxy->DecStrong();
    }
    // Else the proxy is being destroyed and unlinks its side itself.
    link.proxy->DecWeak();
  }
  recipient->Unref();
}

BH_EXPORT binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                               void* cookie) {
  if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
  ProxyBinder* proxy = binder->AsProxy();
  // A local object cannot die apart from this process, as on a device.
  if (proxy == nullptr) return STATUS_INVALID_OPERATION;
  return proxy->LinkToDeath(recipient, cookie);
}

BH_EXPORT binder_status_t AIBinder_unlinkToDeath(AIBinder* binder,
                                                 AIBinder_DeathRecipient* recipient, void* cookie) {
  if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
  ProxyBinder* proxy = binder->AsProxy();
  if (proxy == nullptr) return STATUS_INVALID_OPERATION;
  return proxy->UnlinkToDeath(recipient, cookie);
}
// NOLINTEND(readability-identifier-naming)

}  // extern "C"
