#include "runtime/session_introductions.h"

#include <string.h>

#include "runtime/identity.h"
#include "runtime/session.h"
#include "transport/wire_format.h"

namespace binder_host {

bool SessionIntroductions::Serve(const ReceivedMessage& message) {
  if (!message.fds.empty() || message.body.size() != sizeof(IntroduceBody)) return false;
  IntroduceBody body;
  memcpy(&body, message.body.data(), sizeof(body));
  const IntroducedPeer receiver{body.receiver, body.receiver_pid, body.receiver_uid};
  if (receiver.token == session_.services().identity.token() ||
      receiver.token == session_.peer_token() || receiver.pid <= 0) {
    return false;
  }
  if (message.header.type == static_cast<uint16_t>(MessageType::kWithdraw)) {
    // Only what this very peer introduced goes: another middle's word for the same receiver
    // stands.
    session_.services().handover.Withdraw(session_, receiver);
    session_.exports().ForgetReceiver(receiver);
    return true;
  }
  if (body.node == kRuntimeNode) return false;
  // The peer may introduce others only to objects it holds itself. One whose count is still on
  // its way to us (a third process handed it to the peer, and the peer hands it on at once) is
  // served when the count comes; one it never held (a hostile or confused peer) is dropped, and
  // the receiver's connect or call then fails.
  StrongBinder binder = session_.exports().Find(body.node);
  if (!binder) {
    if (session_.services().identity.MayBeOurNode(body.node)) {
      (void)session_.exports().AwaitCount(body.node, receiver);
    }
    return true;
  }
  session_.services().handover.ServeIntroduction(session_, receiver, body.node, std::move(binder));
  return true;
}

void SessionIntroductions::NoteIntroducedTo(const std::shared_ptr<Session>& owner) {
  MutexLock lock(mu_);
  for (auto it = introduced_to_.begin(); it != introduced_to_.end();) {
    std::shared_ptr<Session> known = it->lock();
    if (known == owner) return;
    it = known == nullptr ? introduced_to_.erase(it) : std::next(it);
  }
  if (introduced_to_.size() < kMaxIntroducedTo) introduced_to_.push_back(owner);
}

void SessionIntroductions::WithdrawFromOwners() {
  std::vector<std::weak_ptr<Session>> owners;
  {
    MutexLock lock(mu_);
    owners.swap(introduced_to_);
  }
  for (const auto& weak : owners) {
    if (std::shared_ptr<Session> owner = weak.lock()) owner->SendWithdrawal(session_.peer());
  }
}

}  // namespace binder_host
