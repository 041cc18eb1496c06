#include "runtime/session_table.h"

#include "runtime/session.h"

namespace binder_host {

SessionTable::Claim SessionTable::FindOrInstall(const ProcessToken& token, Reuse reuse, pid_t pid,
                                                uid_t uid, bool opened_to_endpoint) {
  std::shared_ptr<Session> replaced;  // a dead session's last reference goes after the lock
  std::shared_ptr<Session> fresh = std::make_shared<Session>(token, services_);
  fresh->SetPeerIdentity(pid, uid);
  if (opened_to_endpoint) fresh->MarkOpenedToEndpoint();
  MutexLock lock(mu_);
  auto it = sessions_.find(token);
  const Session* held = it != sessions_.end() ? it->second.get() : nullptr;
  if (held != nullptr && !held->dead()) {
    if (reuse == Reuse::kLive) return {it->second, false};
    // One whose peer hung up only reads what came before: the peer, proving itself with a new
    // hello, opens the session that takes its place.
    if (!held->going()) return {nullptr, false};
  }
  if (!by_pid_.Claim(fresh, held)) return {nullptr, false};
  auto& slot = sessions_[token];
  replaced = std::move(slot);
  slot = fresh;
  return {slot, true};
}

bool SessionTable::OtherHasPid(const ProcessToken& token, pid_t pid) {
  MutexLock lock(mu_);
  std::shared_ptr<Session> of_pid = by_pid_.Of(pid);
  return of_pid != nullptr && of_pid->peer_token() != token;
}

std::shared_ptr<Session> SessionTable::Find(const ProcessToken& token) {
  MutexLock lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second->dead()) return nullptr;
  return it->second;
}

void SessionTable::Forget(const Session* session) {
  std::shared_ptr<Session> last;  // a session's last reference goes after the lock
  MutexLock lock(mu_);
  auto it = sessions_.find(session->peer_token());
  if (it != sessions_.end() && it->second.get() == session) {
    last = std::move(it->second);
    sessions_.erase(it);
  }
  by_pid_.Forget(session);
}

}  // namespace binder_host
