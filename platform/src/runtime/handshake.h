// The handshake: the kHello each side sends first on a new session's socket, carrying its
// process token, pid and flags, our context object's descriptor, and (through the transport's
// credentials) the kernel-checked identity that AIBinder_getCallingPid/Uid report. The
// initiator's hello carries the socket that becomes the acceptor's control connection. A hello
// that arrives on our own endpoint is accepted only against an introduction (handover.h).
//
// Owns the context object (the object offered as kContextNode on every new session, held for
// the process's life) and makes the sessions that hellos prove. Owned by the process state.
// Threads: the thread that runs the handshake (a caller of ConnectSocket, a pool thread that
// read a hello, or the thread resolving an introduced object). No lock of its own: the context
// object is an atomic set once.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "runtime/session_table.h"
#include "transport/channel.h"
#include "transport/wire_format.h"

namespace binder_host {

class Connection;
class ProcessIdentity;
class ProxyDirectory;
class Session;
class SessionConnections;

struct ParsedHello {
  HelloBody body;
  std::string context_descriptor;
};

// False for anything but a well-formed hello of our protocol version.
bool ParseHello(const ReceivedMessage& message, ParsedHello* hello);

// What the handshake leaves to hand-overs (handover.h implements it).
class IntroducedHellos {
 public:
  virtual ~IntroducedHellos() = default;
  // A hello on our endpoint: accepted only against an introduction naming its sender.
  virtual bool AcceptIntroducedHello(const std::shared_ptr<Connection>& connection,
                                     ReceivedMessage& message) = 0;
  // The owner answered the session we opened to its endpoint.
  virtual void Confirmed(const Session* session) = 0;
};

class Handshake {
 public:
  Handshake(ProcessIdentity& identity, SessionTable& sessions, ProxyDirectory& proxies,
            SessionConnections& connections, IntroducedHellos& introduced)
      : identity_(identity),
        sessions_(sessions),
        proxies_(proxies),
        connections_(connections),
        introduced_(introduced) {}

  // The object offered as node kContextNode to every peer; held for the process's life.
  void SetContextObject(AIBinder* binder);
  AIBinder* context_object() const { return context_object_.load(std::memory_order_acquire); }

  // Find-or-install (session_table.h), offering our context object to a new session.
  SessionTable::Claim ClaimSession(const ProcessToken& token, SessionTable::Reuse reuse, pid_t pid,
                                   uid_t uid, bool opened_to_endpoint = false);
  // A new session with the peer `token`, proved as pid/uid by the hello it just sent; null
  // when a live session has that token already.
  std::shared_ptr<Session> InstallSession(const ProcessToken& token, pid_t pid, uid_t uid);

  // Sends our hello on `channel`; with `reverse` when the peer should make it its control.
  [[nodiscard]] binder_status_t SendHello(Channel& channel, UniqueFd reverse);

  // Answers the hello that `connection` brought for `session`, now a member of it. A peer gone
  // already may have sent more after its hello (commands, calls on a new connection): that is
  // read before the session ends, as for any hang-up. False when the session must end now.
  bool AnswerHello(Session& session, Connection& connection);

  // Answers a hello that arrived on a connection waiting for one (accepted or introduced), and
  // joins or makes its session. False when the hello is not acceptable: the caller ends it.
  bool AcceptHello(const std::shared_ptr<Connection>& connection, ReceivedMessage& message);

  // Starts a session on a connected socket whose peer runs the same handshake (tests, tools,
  // the registry client). Blocks until the peer's hello arrives or timeout_ms passes.
  // *peer_context: the peer's context object, or null when it offers none.
  binder_status_t ConnectSocket(UniqueFd socket, int timeout_ms, AIBinder** peer_context);

 private:
  uint16_t HeaderFlags() const;

  ProcessIdentity& identity_;
  SessionTable& sessions_;
  ProxyDirectory& proxies_;
  SessionConnections& connections_;
  IntroducedHellos& introduced_;
  std::atomic<AIBinder*> context_object_{nullptr};
};

}  // namespace binder_host
