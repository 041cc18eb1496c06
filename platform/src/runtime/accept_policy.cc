/*
 * Keeps one process-wide pair of allow lists, user ids and group ids, which the exported C
 * functions extend and Allows() consults; mu_ guards both, and entries are only ever added.
 */
#include "runtime/accept_policy.h"

#include <binder_host/binder_host.h>
#include <unistd.h>

#include <algorithm>

#include "base/export.h"

namespace binder_host {

AcceptPolicy& AcceptPolicy::Get() {
  // Never deleted, so threads still running during process exit can keep using it.
  static AcceptPolicy* policy = new AcceptPolicy();
  return *policy;
}

bool AcceptPolicy::AllowUid(uid_t uid) {
  MutexLock lock(mu_);
  // Searched before the size check, so repeating a listed id succeeds even when the list is full.
  if (std::find(uids_.begin(), uids_.end(), uid) != uids_.end()) return true;
  if (uids_.size() >= kMaxEntries) return false;
  uids_.push_back(uid);
  return true;
}

bool AcceptPolicy::AllowGroup(gid_t gid) {
  MutexLock lock(mu_);
  if (std::find(groups_.begin(), groups_.end(), gid) != groups_.end()) return true;
  if (groups_.size() >= kMaxEntries) return false;
  groups_.push_back(gid);
  return true;
}

bool AcceptPolicy::HasGroups() const {
  MutexLock lock(mu_);
  return !groups_.empty();
}

bool AcceptPolicy::AllowsUid(uid_t uid) const {
  // Root and the process's own effective user pass without an entry or the lock.
  if (uid == 0 || uid == geteuid()) return true;
  MutexLock lock(mu_);
  return std::find(uids_.begin(), uids_.end(), uid) != uids_.end();
}

bool AcceptPolicy::Allows(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) const {
  // Called before locking because AllowsUid takes mu_ itself.
  if (AllowsUid(uid)) return true;
  MutexLock lock(mu_);
  for (gid_t allowed : groups_) {
    // With 50 allowed, gid 100 and groups {20, 50} pass through the second test.
    if (allowed == gid || std::find(groups.begin(), groups.end(), allowed) != groups.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace binder_host

extern "C" {

BH_EXPORT binder_status_t ABinderHost_allowUid(uid_t uid) {
  if (uid == static_cast<uid_t>(-1)) return STATUS_BAD_VALUE;
  // False means a full list, reported as STATUS_NO_MEMORY.
  return binder_host::AcceptPolicy::Get().AllowUid(uid) ? STATUS_OK : STATUS_NO_MEMORY;
}

BH_EXPORT binder_status_t ABinderHost_allowGroup(gid_t gid) {
  if (gid == static_cast<gid_t>(-1)) return STATUS_BAD_VALUE;
  return binder_host::AcceptPolicy::Get().AllowGroup(gid) ? STATUS_OK : STATUS_NO_MEMORY;
}

}  // extern "C"
