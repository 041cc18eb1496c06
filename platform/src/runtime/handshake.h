// The handshake: the kHello each side sends first on a new session's socket, carrying its
// process token, pid and flags, our context object's descriptor, and (through the transport's
// credentials) the kernel-checked identity that AIBinder_getCallingPid/Uid report. The
// initiator's hello carries the socket that becomes the acceptor's control connection. A hello
// that arrives on our own endpoint is accepted only against an introduction (introduction.cc).
//
// Threads: the thread that runs the handshake (a caller of ConnectSocket, a pool thread that
// read a hello, or the thread resolving an introduced object). No lock of its own.
#pragma once

#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "transport/channel.h"
#include "transport/wire_format.h"

namespace binder_host {

class Connection;
class Session;

struct ParsedHello {
  HelloBody body;
  std::string context_descriptor;
};

// False for anything but a well-formed hello of our protocol version.
bool ParseHello(const ReceivedMessage& message, ParsedHello* hello);

// Sends our hello on `channel`; with `reverse` when the peer should make it its control.
[[nodiscard]] binder_status_t SendHello(Channel& channel, UniqueFd reverse);

// Answers the hello that `connection` brought for `session`, now a member of it. A peer gone
// already may have sent more after its hello (commands, calls on a new connection): that is
// read before the session ends, as for any hang-up. False when the session must end now.
bool AnswerHello(Session& session, Connection& connection);

// Answers a hello that arrived on a connection waiting for one (accepted or introduced), and
// joins or makes its session. False when the hello is not acceptable: the caller ends it.
bool AcceptHello(const std::shared_ptr<Connection>& connection, ReceivedMessage& message);

}  // namespace binder_host
