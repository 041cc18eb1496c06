// Hand-over of an object between processes, a session's side: the middle's introduction of a
// receiver to the owner, and the owner's reading of it (handover.h has the whole protocol).
#include <string.h>

#include "runtime/identity.h"
#include "runtime/session.h"

namespace binder_host {

binder_status_t Session::SendIntroduction(const IntroducedPeer& to, uint64_t node) {
  if (dead() || hung_up()) return STATUS_DEAD_OBJECT;
  IntroduceBody body{};
  body.receiver = to.token;
  body.receiver_pid = to.pid;
  body.receiver_uid = to.uid;
  body.node = node;
  // Queued ahead of anything we send the owner later (our own release of the object above
  // all), and sent now unless the connection is busy: then whoever holds it sends ours next,
  // or, if the owner reads nothing just now (stopped, flooded), it waits for the owner. Never a
  // wait here; only an owner with too much waiting for it already refuses.
  if (!commands_.AddIntroduction(body)) return STATUS_WOULD_BLOCK;
  FlushCommands();
  return STATUS_OK;
}

bool Session::ServeIntroduce(const ReceivedMessage& message) {
  if (!message.fds.empty() || message.body.size() != sizeof(IntroduceBody)) return false;
  IntroduceBody body;
  memcpy(&body, message.body.data(), sizeof(body));
  const IntroducedPeer receiver{body.receiver, body.receiver_pid, body.receiver_uid};
  if (receiver.token == services_.identity.token() || receiver.token == peer_token_ ||
      receiver.pid <= 0) {
    return false;
  }
  if (message.header.type == static_cast<uint16_t>(MessageType::kWithdraw)) {
    // Only what this very peer introduced goes: another middle's word for the same receiver
    // stands.
    services_.handover.Withdraw(*this, receiver);
    exports_.ForgetReceiver(receiver);
    return true;
  }
  if (body.node == kRuntimeNode) return false;
  // The peer may introduce others only to objects it holds itself. One whose count is still on
  // its way to us (a third process handed it to the peer, and the peer hands it on at once) is
  // served when the count comes; one it never held (a hostile or confused peer) is dropped, and
  // the receiver's connect or call then fails.
  StrongBinder binder = exports_.Find(body.node);
  if (!binder) {
    if (services_.identity.MayBeOurNode(body.node)) {
      (void)exports_.AwaitCount(body.node, receiver);
    }
    return true;
  }
  services_.handover.ServeIntroduction(*this, receiver, body.node, std::move(binder));
  return true;
}

}  // namespace binder_host
