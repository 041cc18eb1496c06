// The listeners clients registered, one per id, each dropped as soon as its client's process
// dies (a death recipient on the listener's binder).
//
// Threads: any thread may call any method. The table sits behind a shared State so that a
// death notice arriving while (or after) the registry goes away finds nothing to touch. Its
// mu is a leaf (lock_order.h): listener references are never released, nor links to death
// made or undone, under it, as the last reference of a proxy talks to the runtime.
#pragma once

#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgoListener.h>
#include <android/binder_auto_utils.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace algo_service {

class ListenerRegistry {
 public:
  using Listener = ::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgoListener;

  // Hostile clients: one process could otherwise register ids until we run out of memory.
  static constexpr size_t kMaxListeners = 256;

  struct Entry {
    int64_t id;
    int32_t value;
    pid_t pid;
    bool remote;
  };

  ListenerRegistry();
  ~ListenerRegistry();
  ListenerRegistry(const ListenerRegistry&) = delete;
  ListenerRegistry& operator=(const ListenerRegistry&) = delete;

  // Keeps listener under id, replacing what id held. 0 on success, else a service error code
  // with *why set.
  int32_t Register(const std::shared_ptr<Listener>& listener, int32_t value, int64_t id, pid_t pid,
                   std::string* why);
  // Drops the listener under id if it is this listener's binder.
  int32_t Unregister(const std::shared_ptr<Listener>& listener, int64_t id, std::string* why);

  std::vector<Entry> Snapshot() const;

 private:
  struct Slot {
    std::shared_ptr<Listener> listener;
    Entry entry{};
    uint64_t serial = 0;
    // Owned by the runtime's link from the moment linkToDeath succeeds (freed by OnUnlinked);
    // null for a listener of our own process, which cannot die apart from us.
    void* cookie = nullptr;
  };
  struct State {
    mutable binder_host::Mutex mu;
    std::map<int64_t, Slot> slots GUARDED_BY(mu);
    uint64_t next_serial GUARDED_BY(mu) = 1;
  };
  struct DeathCookie {
    std::weak_ptr<State> state;
    int64_t id;
    uint64_t serial;
  };

  static void OnDied(void* cookie);
  static void OnUnlinked(void* cookie);
  // Undoes slot's link to its listener's death, if it has one (the caller lets the slot go).
  void Unlink(const Slot& slot);

  std::shared_ptr<State> state_;
  ::ndk::ScopedAIBinder_DeathRecipient recipient_;
};

}  // namespace algo_service
