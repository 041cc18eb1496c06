#include "runtime/session_table.h"

#include "runtime/session.h"

namespace binder_host {

SessionTable::Claim SessionTable::FindOrInstall(const ProcessToken& token, Reuse reuse, pid_t pid,
                                                uid_t uid, bool opened_to_endpoint) {
  std::shared_ptr<Session> replaced;  // a dead session's last reference goes after the lock
  MutexLock lock(mu_);
  auto& slot = sessions_[token];
  if (slot != nullptr && !slot->dead()) {
    if (reuse == Reuse::kLive) return {slot, false};
    // One whose peer hung up only reads what came before: the peer, proving itself with a new
    // hello, opens the session that takes its place.
    if (!slot->going()) return {nullptr, false};
  }
  replaced = std::move(slot);
  slot = std::make_shared<Session>(token, services_);
  slot->SetPeerIdentity(pid, uid);
  if (opened_to_endpoint) slot->MarkOpenedToEndpoint();
  return {slot, true};
}

bool SessionTable::OtherHasPid(const ProcessToken& token, pid_t pid) {
  MutexLock lock(mu_);
  for (const auto& [key, session] : sessions_) {
    if (key != token && !session->dead() && session->peer_pid() == pid) return true;
  }
  return false;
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
}

}  // namespace binder_host
