// A listening socket (the registry's): each accepted connection becomes a channel.
//
// Owns the listening descriptor. Threads: Accept by one thread at a time (the pool thread the
// poller woke for it).
#pragma once

#include <memory>

#include "base/result.h"
#include "base/unique_fd.h"
#include "transport/channel.h"

namespace binder_host {

class Listener {
 public:
  explicit Listener(UniqueFd socket) : socket_(std::move(socket)) {}

  // The next waiting connection, or
  // STATUS_WOULD_BLOCK when none waits; other failures (out of descriptors) leave it armed.
  Result<std::unique_ptr<Channel>> Accept();

  int poll_handle() const { return socket_.get(); }

 private:
  UniqueFd socket_;
};

}  // namespace binder_host
