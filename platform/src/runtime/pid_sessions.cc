/*
 * Keeps one entry per peer pid, pairing a weak reference to its session with the budget charge,
 * which a successor inherits and erasing the entry gives back.
 */
#include "runtime/pid_sessions.h"

#include "runtime/session.h"

namespace binder_host {

bool PidSessions::Claim(const std::shared_ptr<Session>& session, const Session* replacing) {
  const pid_t pid = session->peer_pid();
  const uid_t uid = session->peer_uid();
  auto it = by_pid_.find(pid);
  if (it != by_pid_.end()) {
    std::shared_ptr<Session> current = it->second.current.lock();
    // An expired session, the one being replaced or one already going does not block the claim.
    if (current != nullptr && current.get() != replacing && !current->going()) return false;
    if (it->second.charge.ok() && it->second.charge.uid() == uid) {
      it->second.current = session;  // takes over the pid's charge
      it->second.key = session.get();
      return true;
    }
  }
  // A pid seen for the first time, or reused by another user's process since.
  PeerCharge charge = PeerBudget::Get().ChargeSession(pid, uid);
  if (!charge.ok()) return false;
  // Overwriting an entry left by another uid releases its old charge, only after the new one was
  // granted.
  by_pid_[pid] = {session, session.get(), std::move(charge)};
  return true;
}

void PidSessions::Forget(const Session* session) {
  auto it = by_pid_.find(session->peer_pid());
  if (it == by_pid_.end()) return;
  // A replaced session that leaves late no longer matches the key, so its living successor keeps
  // the entry.
  if (it->second.key == session || it->second.current.expired()) by_pid_.erase(it);
}

std::shared_ptr<Session> PidSessions::Of(pid_t pid) const {
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end()) return nullptr;
  std::shared_ptr<Session> current = it->second.current.lock();
  return current != nullptr && !current->going() ? current : nullptr;
}

}  // namespace binder_host
