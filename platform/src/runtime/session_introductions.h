// The hand-overs one session takes part in (handover.h has the whole protocol): as middle, the
// owners we introduced this session's peer to, who are told when the session ends (kWithdraw)
// so that they keep nothing for a receiver that never comes; as owner, the introductions and
// withdrawals the peer sends us on its control connection.
//
// Owned by its session. `mu_` (a leaf, see lock_order.h) guards the owners; any thread.
// Owners' sessions are told outside it.
#pragma once

#include <stddef.h>

#include <memory>
#include <vector>

#include "base/mutex.h"
#include "transport/channel.h"

namespace binder_host {

class Session;

class SessionIntroductions {
 public:
  explicit SessionIntroductions(Session& session) : session_(session) {}

  // A kIntroduce or kWithdraw from the peer. False for a malformed one.
  bool Serve(const ReceivedMessage& message);
  // Remembers that we introduced the peer to `owner`'s objects.
  void NoteIntroducedTo(const std::shared_ptr<Session>& owner) EXCLUDES(mu_);
  // The session ended: every owner we introduced its peer to learns that it will never come.
  void WithdrawFromOwners() EXCLUDES(mu_);

 private:
  // Owners this peer was introduced to whom we tell of its end; beyond these, their deadline
  // does the work.
  static constexpr size_t kMaxIntroducedTo = 64;

  Session& session_;
  Mutex mu_;
  std::vector<std::weak_ptr<Session>> introduced_to_ GUARDED_BY(mu_);
};

}  // namespace binder_host
