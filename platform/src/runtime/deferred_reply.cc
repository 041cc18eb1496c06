#include "runtime/deferred_reply.h"

#include "runtime/ipc_thread.h"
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
  return session_->SendDeferredReply(connection_id_, status, reply);
}

}  // namespace binder_host
