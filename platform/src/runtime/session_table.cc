#include "runtime/session_table.h"

#include "runtime/session.h"

namespace binder_host {

SessionTable::Claim SessionTable::FindOrInstall(const ProcessToken& token, Reuse reuse) {
  MutexLock lock(mu_);
  auto& slot = sessions_[token];
  bool keep = slot != nullptr && !slot->dead() &&
              (reuse == Reuse::kLive || (reuse == Reuse::kAwaiting && !slot->connected()));
  if (keep) return {slot, false};
  slot = std::make_shared<Session>(token);
  return {slot, true};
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
