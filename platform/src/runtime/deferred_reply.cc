#include "runtime/deferred_reply.h"

#include "runtime/ipc_thread.h"
#include "runtime/process_state.h"
#include "runtime/session.h"

namespace binder_host {

std::unique_ptr<DeferredReply> DeferredReply::TakeCurrent() {
  CallFrame* frame = IpcThread::Self().Innermost();
  if (frame == nullptr || !frame->incoming || !frame->may_defer || frame->reply_taken) {
    return nullptr;
  }
  frame->reply_taken = true;
  return std::make_unique<DeferredReply>(frame->session->shared_from_this(),
                                         frame->connection->id());
}

DeferredReply::DeferredReply(std::shared_ptr<Session> session, uint64_t connection_id)
    : session_(std::move(session)), connection_id_(connection_id) {}

DeferredReply::~DeferredReply() {
  if (!sent_) (void)Send(STATUS_DEAD_OBJECT, nullptr);
}

bool DeferredReply::peer_gone() const { return session_->dead(); }

binder_status_t DeferredReply::Send(binder_status_t status, const AParcel* reply) {
  if (sent_) return STATUS_INVALID_OPERATION;
  sent_ = true;
  if (session_->dead()) return STATUS_DEAD_OBJECT;
  // The connection is the session's while it is registered; gone means the session ended.
  std::shared_ptr<Connection> connection = ProcessState::Get().pool().Lookup(connection_id_);
  if (connection == nullptr || connection->session() != session_) return STATUS_DEAD_OBJECT;
  return session_->SendDeferredReply(connection.get(), status, reply);
}

}  // namespace binder_host
