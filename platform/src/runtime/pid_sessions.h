// Which session is each peer process's, and the charge for it: a process has at most one
// session with us, whatever tokens it presents (a token proves nothing by itself,
// token_proof.h). Each peer pid has one current session; a second one for the same pid is
// refused while the current one lives and its peer has not hung up. One whose peer hung up
// only reads what the peer sent before: the process, proving itself again with a new hello,
// gets the session that takes its place, and the one draining ends on its own.
//
// The pid's session is charged to it in the peer budget (PeerResource::kSessions: one per pid,
// and per uid and in all as peer_budget.h says) from its first session until its current one
// is forgotten; the session that takes a hung-up one's place takes over its charge.
//
// Part of the session table: no lock of its own, guarded by SessionTable::mu_ (its owner
// annotates it); nothing here blocks, and no session's last reference drops here.
#pragma once

#include <sys/types.h>

#include <memory>
#include <unordered_map>

#include "runtime/peer_budget.h"

namespace binder_host {

class Session;

class PidSessions {
 public:
  // Whether `session` (new, pid/uid from its hello) may become its pid's current one in place
  // of `replacing` (what its token's slot held, or null); if so it is, charged. False when
  // another session of that pid lives and its peer has not hung up, or the pid's uid holds all
  // the sessions it may (nothing changes then).
  bool Claim(const std::shared_ptr<Session>& session, const Session* replacing);
  // `session` left the table: if it is its pid's current one, the pid's charge goes with it.
  void Forget(const Session* session);
  // The pid's current session if it lives and its peer has not hung up, else null.
  std::shared_ptr<Session> Of(pid_t pid) const;

 private:
  struct Entry {
    std::weak_ptr<Session> current;
    const Session* key;  // current's address, to compare without taking a reference
    PeerCharge charge;
  };
  std::unordered_map<pid_t, Entry> by_pid_;
};

}  // namespace binder_host
