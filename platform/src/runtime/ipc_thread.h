// Per-thread state of calls in progress: which connections this thread is using, innermost
// last, and who called us (the identity the transport stamped on the message being served).
// A call to a peer reuses the innermost connection of that peer's session on this thread's
// stack, so calls back and forth nest on one socket and never need a second thread on either
// side.
//
// Thread-local: only its own thread touches it, so no lock.
#pragma once

#include <sys/types.h>

#include <vector>

namespace binder_host {

class Connection;
class Session;

struct CallFrame {
  Connection* connection;
  Session* session;
  bool incoming;  // we are serving the peer's call
  pid_t calling_pid;
  uid_t calling_uid;
  // Serving a two-way call from the peer's pool-served call connection: its reply may be
  // deferred (deferred_reply.h).
  bool may_defer = false;
  // The handler took the reply over: the serving thread sends none.
  bool reply_taken = false;
};

class IpcThread {
 public:
  static IpcThread& Self();

  // The innermost connection of `session` on this thread's stack, or null.
  Connection* NestedConnection(const Session* session) const;

  void Push(const CallFrame& frame) { frames_.push_back(frame); }
  void Pop() { frames_.pop_back(); }
  // The innermost call in progress on this thread, or null.
  CallFrame* Innermost() { return frames_.empty() ? nullptr : &frames_.back(); }

  static pid_t CallingPid();
  static uid_t CallingUid();

 private:
  std::vector<CallFrame> frames_;
};

}  // namespace binder_host
