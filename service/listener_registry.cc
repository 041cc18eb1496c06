#include "service/listener_registry.h"

#include <android/binder_ibinder.h>

#include <utility>

#include "service/service_errors.h"

namespace algo_service {

using binder_host::MutexLock;

ListenerRegistry::ListenerRegistry()
    : state_(std::make_shared<State>()),
      recipient_(AIBinder_DeathRecipient_new(&ListenerRegistry::OnDied)) {
  AIBinder_DeathRecipient_setOnUnlinked(recipient_.get(), &ListenerRegistry::OnUnlinked);
}

// Deleting the recipient unlinks it everywhere, which frees every cookie; the slots then go
// with the state (or with the last death notice still holding it).
ListenerRegistry::~ListenerRegistry() = default;

void ListenerRegistry::OnDied(void* cookie) {
  auto* death = static_cast<DeathCookie*>(cookie);
  std::shared_ptr<State> state = death->state.lock();
  if (state == nullptr) return;
  Slot dropped;
  {
    MutexLock lock(state->mu);
    auto it = state->slots.find(death->id);
    // The id may have been registered again since: only this link's own listener goes.
    if (it == state->slots.end() || it->second.serial != death->serial) return;
    dropped = std::move(it->second);
    state->slots.erase(it);
  }
  // The runtime unlinks a dead binder itself (and then frees the cookie): nothing to unlink.
}

void ListenerRegistry::OnUnlinked(void* cookie) { delete static_cast<DeathCookie*>(cookie); }

void ListenerRegistry::Unlink(const Slot& slot) {
  if (slot.cookie == nullptr || slot.listener == nullptr) return;
  ::ndk::SpAIBinder binder = slot.listener->asBinder();
  // STATUS_NAME_NOT_FOUND when a death notice took the link first; it frees the cookie then.
  (void)AIBinder_unlinkToDeath(binder.get(), recipient_.get(), slot.cookie);
}

int32_t ListenerRegistry::Register(const std::shared_ptr<Listener>& listener, int32_t value,
                                   int64_t id, pid_t pid, std::string* why) {
  if (listener == nullptr) {
    *why = "an empty listener cannot be registered";
    return kBadListener;
  }
  ::ndk::SpAIBinder binder = listener->asBinder();
  Slot slot{listener, Entry{id, value, pid, AIBinder_isRemote(binder.get())}, 0, nullptr};
  {
    MutexLock lock(state_->mu);
    slot.serial = state_->next_serial++;
  }
  if (slot.entry.remote) {
    auto* cookie = new DeathCookie{state_, id, slot.serial};
    binder_status_t status = AIBinder_linkToDeath(binder.get(), recipient_.get(), cookie);
    if (status != STATUS_OK) {
      delete cookie;  // not linked: nobody else will free it
      *why = status == STATUS_DEAD_OBJECT ? "the listener's process is gone"
                                          : "cannot watch the listener's process";
      return kBadListener;
    }
    slot.cookie = cookie;
  }
  // What leaves the table (the slot it replaces, or this one when the table is full) is
  // unlinked and let go outside the lock.
  Slot replaced;
  Slot refused;
  bool full = false;
  {
    MutexLock lock(state_->mu);
    auto it = state_->slots.find(id);
    if (it != state_->slots.end()) {
      replaced = std::move(it->second);
      it->second = std::move(slot);
    } else if (state_->slots.size() >= kMaxListeners) {
      full = true;
      refused = std::move(slot);
    } else {
      state_->slots.emplace(id, std::move(slot));
    }
  }
  if (full) {
    Unlink(refused);
    *why = "at most " + std::to_string(kMaxListeners) + " listeners";
    return kTooManyListeners;
  }
  Unlink(replaced);
  // A death notice that came between the link and the insertion found nothing to drop; the
  // binder says whether that happened.
  if (!AIBinder_isAlive(binder.get())) {
    Slot dead;
    {
      MutexLock lock(state_->mu);
      auto found = state_->slots.find(id);
      if (found != state_->slots.end() && found->second.listener == listener) {
        dead = std::move(found->second);
        state_->slots.erase(found);
      }
    }
    *why = "the listener's process is gone";
    return kBadListener;
  }
  return 0;
}

int32_t ListenerRegistry::Unregister(const std::shared_ptr<Listener>& listener, int64_t id,
                                     std::string* why) {
  if (listener == nullptr) {
    *why = "an empty listener cannot be unregistered";
    return kBadListener;
  }
  ::ndk::SpAIBinder binder = listener->asBinder();
  Slot removed;
  {
    MutexLock lock(state_->mu);
    auto it = state_->slots.find(id);
    // The binder names the listener: a second proxy object for it is the same listener.
    if (it == state_->slots.end() || it->second.listener->asBinder() != binder) {
      *why = "no such listener under id " + std::to_string(id);
      return kNoListener;
    }
    removed = std::move(it->second);
    state_->slots.erase(it);
  }
  Unlink(removed);
  return 0;
}

std::vector<ListenerRegistry::Entry> ListenerRegistry::Snapshot() const {
  MutexLock lock(state_->mu);
  std::vector<Entry> entries;
  for (const auto& [id, slot] : state_->slots) entries.push_back(slot.entry);
  return entries;
}

}  // namespace algo_service
