// The sessions of this process, one per peer process, keyed by the peer's process token. A
// token is bound to the kernel identity that proved it in the session's hello: a second live
// session presenting the same token (a copy of it, or a fork of its process) is refused, and so
// is a second one for the same peer pid whatever token it presents (pid_sessions.h, which also
// charges each pid's session to its budget). Whoever installs a session under a token has
// proved first that the hello's sender owns it (token_proof.h).
//
// Makes each session with the parts of the process it needs (session_services.h), and is the
// SessionDirectory a session leaves when it ends.
//
// Owned by the process state. `mu_` guards the table (first in lock_order.h: a session's lock
// is taken under it to ask whether the session is connected); any thread. A session leaves
// the table when it dies.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>

#include "base/mutex.h"
#include "runtime/pid_sessions.h"
#include "runtime/session_services.h"
#include "transport/wire_format.h"

namespace binder_host {

class Session;

class SessionTable final : public SessionDirectory {
 public:
  // `services` (held by reference: the process state's) are what each new session is made with.
  explicit SessionTable(const SessionServices& services) : services_(services) {}

  // Whether a live session of the token may be kept instead of a new one: kNever refuses to
  // install beside a live one (session null) but replaces one whose peer hung up, kLive keeps
  // it (a hung-up one too: what we resolve through it is as dead as that session).
  enum class Reuse { kNever, kLive };

  struct Claim {
    std::shared_ptr<Session> session;  // null: refused
    bool created;  // new: the caller offers it our context object and connects it
  };
  // Looks and installs in one step: threads resolving the same peer at once must agree. A new
  // session has the peer's identity pid/uid from the start, and is marked as one we open to the
  // peer's endpoint before anyone can find it, when it is. Refused (session null) beside a live
  // session of the same pid under another token, or when the pid's uid holds all the sessions
  // it may.
  Claim FindOrInstall(const ProcessToken& token, Reuse reuse, pid_t pid, uid_t uid,
                      bool opened_to_endpoint = false) EXCLUDES(mu_);
  // The live session with `token`, or null.
  std::shared_ptr<Session> Find(const ProcessToken& token) EXCLUDES(mu_);
  // Whether a live session other than `token`'s, whose peer has not hung up, is the peer
  // process `pid`'s.
  bool OtherHasPid(const ProcessToken& token, pid_t pid) EXCLUDES(mu_);
  // Removes `session` if it is still the one installed for its peer.
  void Forget(const Session* session) override EXCLUDES(mu_);

 private:
  const SessionServices& services_;
  Mutex mu_;
  std::map<ProcessToken, std::shared_ptr<Session>> sessions_ GUARDED_BY(mu_);
  PidSessions by_pid_ GUARDED_BY(mu_);
};

}  // namespace binder_host
