// The sessions of this process, one per peer process, keyed by the peer's process token.
//
// Owned by the process state. `mu_` guards the table (first in lock_order.h: a session's lock
// is taken under it to ask whether the session is connected); any thread. A session leaves
// the table when it dies.
#pragma once

#include <map>
#include <memory>

#include "base/mutex.h"
#include "transport/wire_format.h"

namespace binder_host {

class Session;

class SessionTable {
 public:
  // Which session of a token a caller may keep instead of a new one: none, any live one, or
  // a live one still waiting for its socket.
  enum class Reuse { kNever, kLive, kAwaiting };

  struct Claim {
    std::shared_ptr<Session> session;
    bool created;  // new: the caller offers it our context object and connects it
  };
  // Looks and installs in one step: threads resolving the same peer at once must agree.
  Claim FindOrInstall(const ProcessToken& token, Reuse reuse) EXCLUDES(mu_);
  // The live session with `token`, or null.
  std::shared_ptr<Session> Find(const ProcessToken& token) EXCLUDES(mu_);
  // Removes `session` if it is still the one installed for its peer.
  void Forget(const Session* session) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<ProcessToken, std::shared_ptr<Session>> sessions_ GUARDED_BY(mu_);
};

}  // namespace binder_host
