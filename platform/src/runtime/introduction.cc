// Introductions: a proxy sent to a third process makes the object's owner count the receiver
// first, in a synchronous call on the owner's runtime node, which also hands the receiver a
// new session to the owner when it has none. Three parties:
//   the middle (forwards the proxy)  Session::Introduce, on its session with the owner
//   the owner                        Session::ServeIntroduce, on its session with the middle
//   the receiver                     ProcessState::AdoptIntroduced, from the object codec
#include <android/binder_parcel.h>

#include "runtime/handshake.h"
#include "runtime/identity.h"
#include "runtime/process_state.h"
#include "runtime/session.h"
#include "transport/transport.h"

namespace binder_host {

binder_status_t Session::Introduce(const ProcessToken& to, pid_t to_pid, uint64_t node,
                                   UniqueFd* session_fd_for_receiver) {
  UniqueFd ours, theirs;
  binder_status_t status = MakeSocketPair(&ours, &theirs);
  if (status != STATUS_OK) return status;
  auto request = std::make_unique<AParcel>();
  status = AParcel_writeUint64(request.get(), to.hi);
  if (status == STATUS_OK) status = AParcel_writeUint64(request.get(), to.lo);
  if (status == STATUS_OK) status = AParcel_writeInt32(request.get(), to_pid);
  if (status == STATUS_OK) status = AParcel_writeUint64(request.get(), node);
  if (status == STATUS_OK) status = AParcel_writeParcelFileDescriptor(request.get(), ours.get());
  if (status != STATUS_OK) return status;
  ours.reset();
  AParcel* reply = nullptr;
  status = Transact(kRuntimeNode, kIntroduceCode, std::move(request), &reply, 0);
  if (status != STATUS_OK) return status;
  int32_t created = 0;
  status = AParcel_readInt32(reply, &created);
  AParcel_delete(reply);
  if (status == STATUS_OK && created == 1) *session_fd_for_receiver = std::move(theirs);
  return status;
}

binder_status_t Session::ServeIntroduce(const AParcel* in, AParcel* out) {
  ProcessToken to;
  int32_t to_pid = 0;
  uint64_t node = 0;
  int fd = -1;
  binder_status_t status = AParcel_readUint64(in, &to.hi);
  if (status == STATUS_OK) status = AParcel_readUint64(in, &to.lo);
  if (status == STATUS_OK) status = AParcel_readInt32(in, &to_pid);
  if (status == STATUS_OK) status = AParcel_readUint64(in, &node);
  if (status == STATUS_OK) status = AParcel_readParcelFileDescriptor(in, &fd);
  if (status != STATUS_OK) return status;
  UniqueFd socket(fd);
  ProcessState& process = ProcessState::Get();
  if (!socket.ok() || to == process.identity().token() || to == peer_token_) {
    return STATUS_BAD_VALUE;
  }
  // The asking peer may introduce others only to objects it holds itself.
  StrongBinder binder = exports_.Find(node);
  if (!binder) return STATUS_BAD_VALUE;
  // Find-or-create in one step: two introductions of the same newcomer at once must agree on
  // one session, or it would end up with two and two proxies for one object.
  SessionTable::Claim claim = process.FindOrAwaitSession(to);
  int32_t created = 0;
  if (claim.created) {
    // The newcomer's hello on it says who it is.
    std::unique_ptr<Channel> channel = ChannelOnSocket(std::move(socket));
    auto connection =
        std::make_shared<Connection>(std::move(channel), Connection::Role::kIncomingControl,
                                     process.identity().NextConnectionId(), claim.session);
    connection->set_expects_hello(true);
    claim.session->AddConnection(connection);
    created = 1;
  }
  claim.session->exports().Add(binder.get()->AsLocal(), node, 1);
  return AParcel_writeInt32(out, created);
}

std::shared_ptr<Session> ProcessState::AdoptIntroduced(const ProcessToken& owner, UniqueFd socket) {
  std::unique_ptr<Channel> channel = ChannelOnSocket(std::move(socket));
  // Only a session still waiting for its socket takes this one; a connected one means the
  // owner lost ours (it made a new session for us), so start afresh.
  std::shared_ptr<Session> session = ClaimSession(owner, SessionTable::Reuse::kAwaiting).session;
  auto control = std::make_shared<Connection>(std::move(channel), Connection::Role::kControl,
                                              identity_.NextConnectionId(), session);
  control->set_expects_hello(true);
  UniqueFd mine, theirs;
  if (MakeSocketPair(&mine, &theirs) != STATUS_OK ||
      SendHello(control->channel(), std::move(theirs)) != STATUS_OK) {
    session->Die();
    return session;
  }
  session->SetControl(control);
  auto incoming = std::make_shared<Connection>(ChannelOnSocket(std::move(mine)),
                                               Connection::Role::kIncomingControl,
                                               identity_.NextConnectionId(), session);
  session->AddConnection(incoming);
  return session;
}

}  // namespace binder_host
