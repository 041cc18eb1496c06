// One socket of a session.
//
// Roles, seen from this process:
//  - kCall: we create it (announcing it on our control connection) and our threads make calls
//    on it, one call at a time; the peer's pool serves it. Calls back from the peer made while
//    one of ours waits arrive on it and run on the waiting thread.
//  - kIncoming: the peer's kCall connection; our pool serves it.
//  - kControl: ours, for commands only (new connections, released references); the peer's pool
//    reads it. Never carries calls, so a command is never stuck behind a slow call.
//  - kIncomingControl: the peer's control connection; our pool reads it.
//
// Who holds references: the session (until it dies), the pool's lookup table while the
// connection is registered, and any thread using it.
#pragma once

#include <atomic>
#include <memory>

#include "transport/socket_channel.h"

namespace binder_host {

class Session;

class Connection {
 public:
  enum class Role { kCall, kIncoming, kControl, kIncomingControl };

  Connection(UniqueFd socket, Role role, uint64_t id)
      : channel(std::move(socket)), role(role), id(id) {}

  bool served_by_pool() const { return role == Role::kIncoming || role == Role::kIncomingControl; }

  SocketChannel channel;
  const Role role;
  const uint64_t id;  // key of the pool's lookup table
  // Set once when the connection joins a session, before any other thread can see it.
  std::shared_ptr<Session> session;
  // True while the connection waits for the peer's hello (a session being introduced).
  std::atomic<bool> expects_hello{false};
};

}  // namespace binder_host
