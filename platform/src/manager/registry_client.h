// The registry client: this process's one session to the registry, the calls on it, and the
// names this process registered, which it registers again by itself whenever a new registry
// comes up on the same socket (after a crash or a restart, or, with socket activation, when
// its own reconnection starts one).
//
// Threads: any thread may call. `connect_mu_` guards the session and is held while a session
// is made (up to the hello timeout), never across a call on it; `state_mu_` guards the names and
// the keeper's state and is only ever held briefly, so the death recipient (on the runtime's
// watcher thread) never waits long. Lock order: connect_mu_, then state_mu_. The keeper thread,
// started by the first registration, waits for the registry's death and reconnects with a short
// back-off. No binder reference is dropped with either lock held.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include <functional>
#include <map>
#include <string>

#include "base/mutex.h"

namespace binder_host {

// One line about the last failed registry call of the calling thread ("" when none failed).
const char* LastRegistryError();
void SetLastRegistryError(std::string message);

class RegistryClient {
 public:
  static RegistryClient& Get();

  const std::string& path() const { return path_; }

  // What the registry answered to one call: its exception and message, and the rest of the
  // reply past the status header.
  struct Answer {
    binder_exception_t exception = EX_NONE;
    std::string message;
    ::ndk::ScopedAParcel reply;
  };
  // Connects when there is no live session, writes the request with `write` and waits for the
  // answer. A failure (no registry, untrusted, not answering, died during the call) is a
  // status, with LastRegistryError() saying why.
  binder_status_t Call(transaction_code_t code,
                       const std::function<binder_status_t(AParcel*)>& write, Answer* answer)
      EXCLUDES(connect_mu_, state_mu_);

  // Makes sure there is a live session to the registry (connecting when needed).
  binder_status_t Reach() EXCLUDES(connect_mu_, state_mu_);

  // Names to register again after a registry restart (the binder is held until Forget).
  void Remember(const std::string& name, ::ndk::SpAIBinder binder) EXCLUDES(state_mu_);
  void Forget(const std::string& name) EXCLUDES(state_mu_);

 private:
  RegistryClient();
  // The live registry, connecting when needed.
  binder_status_t Registry(::ndk::SpAIBinder* registry) EXCLUDES(connect_mu_, state_mu_);
  // A new session; *registry may hold a proxy even on failure (for the caller to drop).
  binder_status_t Connect(::ndk::SpAIBinder* registry, std::string* why) REQUIRES(connect_mu_)
      EXCLUDES(state_mu_);
  static void OnRegistryDied(void* cookie);
  void KeeperLoop() EXCLUDES(connect_mu_, state_mu_);
  // Registers every remembered name with the current registry; false when it went away.
  bool RegisterAgain() EXCLUDES(connect_mu_, state_mu_);

  const std::string path_;
  ::ndk::ScopedAIBinder_DeathRecipient death_;
  Mutex connect_mu_;
  ::ndk::SpAIBinder registry_ GUARDED_BY(connect_mu_);
  Mutex state_mu_;
  CondVar changed_;  // with state_mu_
  // Numbers the sessions to the registry: a death notice of an older session is ignored, and
  // the keeper registers our names on every session newer than the one it last did.
  uint64_t generation_ GUARDED_BY(state_mu_) = 0;
  uint64_t registered_generation_ GUARDED_BY(state_mu_) = 0;
  bool lost_ GUARDED_BY(state_mu_) = false;  // the current session died
  bool keeper_started_ GUARDED_BY(state_mu_) = false;
  std::map<std::string, ::ndk::SpAIBinder> names_ GUARDED_BY(state_mu_);
};

}  // namespace binder_host
