// A reply that its transaction's handler leaves to be sent later, from any thread: so that a
// server can answer a call when something happens (the registry, when a name it is asked to
// wait for comes, or when the wait's deadline passes) without a pool thread waiting for it.
//
//   (1) The handler, on the pool thread serving a peer's two-way call, calls TakeCurrent():
//       the runtime sends no reply when the handler returns, whatever it returns, and the
//       pool thread goes back to serving. The caller's thread keeps waiting for its reply on
//       its call connection, which carries nothing else meanwhile.
//   (2) Later, whoever holds the DeferredReply calls Send() once, from any thread: the reply
//       goes on the connection the call came on. A DeferredReply destroyed unsent answers
//       STATUS_DEAD_OBJECT, so that no caller is left waiting for ever.
//
// Send never waits on the peer: a caller that waits for its reply always has room for it (its
// queue towards it is empty), so a reply that cannot go at once means a peer breaking the
// protocol, whose session then ends. Only a reply without descriptors and within one packet
// can be deferred that way; a bigger one is answered STATUS_FAILED_TRANSACTION instead.
//
// Who holds what: the DeferredReply holds the session (a shared pointer) and the connection's
// id, never the connection itself: a session that died meanwhile makes Send a no-op
// (STATUS_DEAD_OBJECT). Threads: TakeCurrent on the serving thread inside the handler; the
// object then moves freely; Send and the destructor from any thread, one at a time.
#pragma once

#include <android/binder_status.h>

#include <memory>

#include "parcel/parcel.h"

namespace binder_host {

class Session;

class DeferredReply {
 public:
  // Takes over the reply of the peer's two-way call this thread's handler is serving now
  // (1). Null when there is none to take: a call from our own process, a one-way call, a
  // call back served by a thread waiting for its own reply, or a reply taken already.
  static std::unique_ptr<DeferredReply> TakeCurrent();

  DeferredReply(std::shared_ptr<Session> session, uint64_t connection_id);
  ~DeferredReply();
  DeferredReply(const DeferredReply&) = delete;
  DeferredReply& operator=(const DeferredReply&) = delete;

  // Whether the caller is gone (its session ended): nobody waits for this reply any more.
  bool peer_gone() const;

  // (2) Sends `status` and, when it is STATUS_OK, `reply` (may be null: an empty reply). Once.
  // STATUS_DEAD_OBJECT when the caller is gone or broke the protocol (its session ended).
  binder_status_t Send(binder_status_t status, const AParcel* reply);

 private:
  std::shared_ptr<Session> session_;
  const uint64_t connection_id_;
  bool sent_ = false;
};

}  // namespace binder_host
