// The call/reply protocol of one session (numbered as in session.h) and what each connection
// role may carry: our calls to the peer and the wait for their replies, the peer's calls served
// on the thread that read them, the reply a handler deferred (deferred_reply.h), and the
// commands a peer's control connection brings.
//
// Owned by its session; holds no state of its own. Threads: any (a caller, a pool thread, the
// command reader); no lock of its own, and none held while user code runs.
#pragma once

#include <android/binder_ibinder.h>
#include <stdint.h>

#include <memory>

#include "parcel/parcel.h"
#include "transport/channel.h"
#include "transport/wire_format.h"

namespace binder_host {

class Connection;
class Session;

class CallPath {
 public:
  explicit CallPath(Session& session) : session_(session) {}

  // (1)-(4): calls `node` of the peer, and waits for the reply unless FLAG_ONEWAY.
  binder_status_t Transact(uint64_t node, transaction_code_t code, std::unique_ptr<AParcel> in,
                           AParcel** out, binder_flags_t flags);

  // Serves one message that a reader took off `connection` (a pool thread, or a caller waiting
  // for its reply). Returns false when the session must end.
  bool HandleIncoming(Connection* connection, ReceivedMessage& message);
  // A message that came whole but without its descriptors (we are at our descriptor limit):
  // a call is answered STATUS_NO_MEMORY, anything else is dropped; the session goes on.
  // Returns false when the session must end.
  bool HandleUnreceivable(Connection* connection, ReceivedMessage& message);

  // Sends the reply of a call on our connection `connection_id` whose handler deferred it,
  // without waiting on the peer; a peer with no room for it is disconnected.
  // STATUS_DEAD_OBJECT when the session is over.
  binder_status_t SendDeferredReply(uint64_t connection_id, binder_status_t status,
                                    const AParcel* reply);

 private:
  // may_block false: only a message that can go at once and whole (no descriptors, one
  // packet), or STATUS_WOULD_BLOCK / STATUS_FAILED_TRANSACTION with nothing sent.
  binder_status_t SendParcel(Connection* connection, WireHeader header, const AParcel* parcel,
                             bool may_block = true);
  void ServeTransaction(Connection* connection, ReceivedMessage& message);
  binder_status_t WaitForReply(Connection* connection, AParcel** out);

  Session& session_;
};

}  // namespace binder_host
