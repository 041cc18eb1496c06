// The registry client: this process's one session to the registry, the calls on it, and the
// names this process registered, which it registers again by itself whenever a new registry
// comes up on the same socket (after a crash or a restart, or, with socket activation, when
// its own reconnection starts one).
//
// Threads: any thread may call; `mu_` guards the session and the names and is never held
// across a call on the registry. The keeper thread, started by the first registration, waits
// for the registry's death (told by a death recipient on the runtime's watcher thread) and
// reconnects with a short back-off.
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
      EXCLUDES(mu_);

  // Makes sure there is a live session to the registry (connecting when needed).
  binder_status_t Reach() EXCLUDES(mu_);

  // Names to register again after a registry restart (the binder is held until Forget).
  void Remember(const std::string& name, ::ndk::SpAIBinder binder) EXCLUDES(mu_);
  void Forget(const std::string& name) EXCLUDES(mu_);

 private:
  RegistryClient();
  // The live registry, connecting when needed.
  binder_status_t Registry(::ndk::SpAIBinder* registry) EXCLUDES(mu_);
  binder_status_t Connect(std::string* why) REQUIRES(mu_);
  static void OnRegistryDied(void* cookie);
  void KeeperLoop() EXCLUDES(mu_);
  // Registers every remembered name with the current registry; false when it went away.
  bool RegisterAgain() EXCLUDES(mu_);

  const std::string path_;
  ::ndk::ScopedAIBinder_DeathRecipient death_;
  Mutex mu_;
  CondVar changed_;
  ::ndk::SpAIBinder registry_ GUARDED_BY(mu_);
  // Numbers the sessions to the registry: a death notice of an older session is ignored, and
  // the keeper registers our names on every session newer than the one it last did.
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  uint64_t registered_generation_ GUARDED_BY(mu_) = 0;
  bool lost_ GUARDED_BY(mu_) = false;  // the current session died
  bool keeper_started_ GUARDED_BY(mu_) = false;
  std::map<std::string, ::ndk::SpAIBinder> names_ GUARDED_BY(mu_);
};

}  // namespace binder_host
