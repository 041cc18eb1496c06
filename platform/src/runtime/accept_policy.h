// Who may open sessions with this process: at its own endpoint and at every listener it serves
// (the registry's socket), a connection is refused at accept, before it costs anything but the
// accept itself, unless its peer (the kernel's SO_PEERCRED record of the connecting process)
// is root, of this process's effective uid, of a uid allowed here, or in a group allowed here:
// its effective gid or one of its supplementary groups (SO_PEERGROUPS), as the kernel recorded
// them when it connected. Peers that are allowed are then counted as any other (peer_budget.h).
//
// The allowances are set by the process (ABinderHost_allowUid / ABinderHost_allowGroup, the
// programs' --allow-uid / --allow-group) and only ever grow. Process-wide; any thread. `mu_`
// is a leaf of lock_order.h.
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/mutex.h"

namespace binder_host {

class AcceptPolicy {
 public:
  static AcceptPolicy& Get();

  // At most this many uids and as many groups.
  static constexpr size_t kMaxEntries = 256;

  // False when the table is full.
  bool AllowUid(uid_t uid) EXCLUDES(mu_);
  bool AllowGroup(gid_t gid) EXCLUDES(mu_);

  // Whether any group is allowed: only then do the peer's supplementary groups need reading.
  bool HasGroups() const EXCLUDES(mu_);

  // Whether a peer of `uid`, effective gid `gid` and supplementary `groups` may connect.
  bool Allows(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) const EXCLUDES(mu_);
  // The same, for a peer whose groups are not known (none is allowed, or they were not read).
  bool AllowsUid(uid_t uid) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<uid_t> uids_ GUARDED_BY(mu_);
  std::vector<gid_t> groups_ GUARDED_BY(mu_);
};

}  // namespace binder_host
