/*
 * Matches two events that can come in either order, an introduction of a receiver and that
 * receiver's hello. AddPending and Park each search the other's list and then add to their own
 * under one hold of `mu_`, so a receiver never has entries in `pending_` and `parked_` at once.
 * Whichever comes second gets the waiting part moved into its out parameters, for its caller to
 * complete. Sessions awaiting an answer sit in a third list until Confirmed takes them out. Adding
 * to a list wakes or starts one detached thread, which sweeps all three.
 */
#include "runtime/introduction_table.h"

#include <pthread.h>

#include <algorithm>
#include <set>
#include <thread>

#include "runtime/connection.h"
#include "runtime/session.h"

namespace binder_host {

bool IntroductionTable::AddPending(uint64_t middle, pid_t middle_pid, uid_t middle_uid,
                                   const IntroducedPeer& receiver, uint64_t node,
                                   StrongBinder binder, Parked* parked,
                                   std::vector<Grant>* grants) {
  PeerCharge charge;  // given back after the lock when it is not kept
  MutexLock lock(mu_);
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (it->peer == receiver) {
      *parked = std::move(it->parked);
      parked_.erase(it);
      // Also takes withdrawn entries, as any take does. The new grant goes straight to the caller,
      // so it is neither charged nor given a deadline.
      TakePendingLocked(receiver, grants);
      grants->push_back({node, std::move(binder)});
      return true;
    }
  }
  size_t of_receivers_uid = 0;
  for (Pending& p : pending_) {
    // A withdrawn entry is passed over, since a count added to it would go when it is swept; the
    // new introduction gets its own entry. A merge leaves the first deadline as it was.
    if (p.middle == middle && p.receiver == receiver && p.grant.node == node && !p.withdrawn) {
      // One more would wrap the count to 0 and lose every reference merged so far.
      if (p.grant.count == UINT32_MAX) return false;
      ++p.grant.count;  // the entry holds the object already
      return true;
    }
    if (p.charge.pid() == middle_pid && p.receiver.uid == receiver.uid) ++of_receivers_uid;
  }
  // With a per-pid cap of 8, the fourth entry for one receiver uid finds 3 and passes, the fifth
  // finds 4 and is refused. Merged repeats count as one entry.
  if (of_receivers_uid >= PeerBudget::Get().Caps(PeerResource::kPendingIntroductions).per_pid / 2) {
    return false;
  }
  charge = PeerBudget::Get().ChargePendingIntroduction(middle_pid, middle_uid);
  if (!charge.ok()) return false;
  pending_.push_back({middle,
                      receiver,
                      {node, std::move(binder)},
                      Clock::now() + kPendingDeadline,
                      std::move(charge)});
  StartExpiryLocked();
  return true;
}

void IntroductionTable::TakePendingLocked(const IntroducedPeer& receiver,
                                          std::vector<Grant>* grants) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->receiver == receiver) {
      grants->push_back(std::move(it->grant));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<IntroductionTable::Grant> IntroductionTable::TakePending(
    const IntroducedPeer& receiver) {
  std::vector<Grant> grants;
  MutexLock lock(mu_);
  TakePendingLocked(receiver, &grants);
  return grants;
}

// Only marks the entries, for every node this middle introduced the receiver to. Until the sweep
// erases them, a hello that arrives can still take them.
void IntroductionTable::Withdraw(uint64_t middle, const IntroducedPeer& receiver) {
  MutexLock lock(mu_);
  for (Pending& p : pending_) {
    if (p.middle == middle && p.receiver == receiver) p.withdrawn = true;
  }
  StartExpiryLocked();
}

bool IntroductionTable::Park(const IntroducedPeer& peer, Parked* parked,
                             std::vector<Grant>* grants) {
  MutexLock lock(mu_);
  TakePendingLocked(peer, grants);
  // `*grants` must come in empty, as anything in it is read as an introduction found here.
  if (!grants->empty()) return true;
  for (const ParkedEntry& p : parked_) {
    // Token alone, where other lookups also compare pid and uid: two processes presenting one
    // token cannot both be parked.
    if (p.peer.token == peer.token) return false;  // one attempt at a time per token
  }
  PeerCharge charge = PeerBudget::Get().ChargeParkedHello(peer.pid, peer.uid);
  if (!charge.ok()) return false;
  // Moved from only after the last refusal, so on false the connection and hello are still the
  // caller's.
  parked_.push_back({peer, std::move(*parked), Clock::now() + kParkedDeadline, std::move(charge)});
  StartExpiryLocked();
  return true;
}

bool IntroductionTable::TakeParked(const IntroducedPeer& peer, Parked* out) {
  MutexLock lock(mu_);
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (it->peer == peer) {
      *out = std::move(it->parked);
      parked_.erase(it);
      return true;
    }
  }
  return false;
}

bool IntroductionTable::AddUnconfirmed(const std::shared_ptr<Session>& session) {
  MutexLock lock(mu_);
  if (unconfirmed_.size() >= kMaxUnconfirmedSessions) return false;
  unconfirmed_.push_back({session, Clock::now() + kHelloDeadline});
  StartExpiryLocked();
  return true;
}

void IntroductionTable::Confirmed(const Session* session) {
  std::shared_ptr<Session> last;  // a session's last reference goes after the lock
  MutexLock lock(mu_);
  for (auto it = unconfirmed_.begin(); it != unconfirmed_.end(); ++it) {
    if (it->session.get() == session) {
      last = std::move(it->session);
      unconfirmed_.erase(it);
      return;
    }
  }
}

// The broadcast comes even when the thread runs already, because a new entry may be due before the
// time it sleeps until. The thread uses `this` and is never joined, so the table must outlive it.
void IntroductionTable::StartExpiryLocked() {
  changed_.Broadcast();
  if (expiry_running_) return;
  expiry_running_ = true;
  std::thread([this] { ExpiryLoop(); }).detach();
}

void IntroductionTable::ExpiryLoop() {
  pthread_setname_np(pthread_self(), "binder:expiry");
  for (;;) {
    std::vector<Grant> dropped;
    std::vector<Parked> refused;
    std::vector<std::shared_ptr<Session>> unanswered;
    // Receivers of withdrawn introductions with no hello waiting at the pool.
    std::set<pid_t> quiet;
    {
      std::vector<pid_t> withdrawn;
      {
        // The pids are copied out so that the pool is asked with `mu_` released. An entry
        // withdrawn after this copy is normally missing from `quiet` and is looked at again on a
        // later pass.
        MutexLock lock(mu_);
        for (const Pending& p : pending_) {
          if (p.withdrawn) withdrawn.push_back(p.receiver.pid);
        }
      }
      for (pid_t pid : withdrawn) {
        if (!waits_.HelloPendingFrom(pid)) quiet.insert(pid);
      }
    }
    {
      MutexLock lock(mu_);
      if (pending_.empty() && parked_.empty() && unconfirmed_.empty()) {
        // Cleared under the same lock that saw the lists empty: a later add finds it false and
        // starts a new thread, so no entry is left without one.
        expiry_running_ = false;
        return;
      }
      Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      for (auto it = pending_.begin(); it != pending_.end();) {
        // Withdrawn: gone once no hello of its receiver's waits unread (asked of the pool
        // below, outside our lock).
        const bool gone = it->withdrawn && quiet.count(it->receiver.pid) != 0;
        if (it->withdrawn && !gone) next = std::min(next, now + kWithdrawnCheck);
        if (gone || it->deadline <= now) {
          dropped.push_back(std::move(it->grant));
          it = pending_.erase(it);
        } else {
          next = std::min(next, it->deadline);
          ++it;
        }
      }
      for (auto it = parked_.begin(); it != parked_.end();) {
        // A receiver that hung up: what it sent before its end is still delivered if its
        // introduction comes (normally a moment behind), but it is not waited for long.
        if (it->parked.connection->channel().WaitHangup(0)) {
          // The min keeps repeated passes from pushing the deadline back. Parked at 0 s (due at 10
          // s) and seen hung up at 1 s, it is due at 3 s; the pass at 1.1 s offers 3.1 s and 3 s
          // stays.
          it->deadline = std::min(it->deadline, now + kParkedAfterHangup);
        }
        if (it->deadline <= now) {
          refused.push_back(std::move(it->parked));
          it = parked_.erase(it);
        } else {
          next = std::min(next, std::min(it->deadline, now + kParkedHangupCheck));
          ++it;
        }
      }
      for (auto it = unconfirmed_.begin(); it != unconfirmed_.end();) {
        if (it->session->dead()) {
          it = unconfirmed_.erase(it);
        } else if (it->deadline <= now) {
          unanswered.push_back(std::move(it->session));
          it = unconfirmed_.erase(it);
        } else {
          next = std::min(next, it->deadline);
          ++it;
        }
      }
      if (dropped.empty() && refused.empty() && unanswered.empty()) {
        // Reached only with nothing to drop; otherwise the loop cleans up first and works out
        // `next` afresh. A wake for whatever reason just starts another pass.
        changed_.WaitUntil(mu_, next);
        continue;
      }
    }
    // Outside the lock: references drop, sockets close, sessions end.
    for (Parked& parked : refused) parked.connection->channel().Shutdown();
    // A process without a pool reads its control connection never: an answer waiting there
    // is an answer.
    for (const auto& session : unanswered) {
      if (!session->ControlReadable()) session->Disconnect("introduced peer never answered");
    }
  }
}

}  // namespace binder_host
