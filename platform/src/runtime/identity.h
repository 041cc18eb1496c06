// Who this process is to its peers, and the numbers it hands out: the random process token
// that keys our sessions on the other side, the node ids of our exported objects, and the ids
// of connections (the thread pool's and watcher's keys).
//
// Made once with the process's binder state; everything is atomic or constant, any thread.
#pragma once

#include <stdint.h>

#include <atomic>

#include "binder/ibinder.h"
#include "transport/wire_format.h"

namespace binder_host {

// Node numbers with a meaning of their own.
inline constexpr uint64_t kRuntimeNode = 0;  // never an object: refused wherever it is named
inline constexpr uint64_t kContextNode = 1;  // the object a process offers on new sessions
inline constexpr uint64_t kFirstObjectNode = 16;

class ProcessIdentity {
 public:
  ProcessIdentity();

  const ProcessToken& token() const { return token_; }
  // The id other processes know `binder` by, picked at its first export.
  uint64_t NodeIdOf(LocalBinder* binder);
  uint64_t NextConnectionId() { return next_connection_id_.fetch_add(1); }
  // Whether `node` is one we ever handed out (a call or release may name it before the
  // introduction that counts it reaches us).
  bool MayBeOurNode(uint64_t node) const {
    return node == kContextNode ||
           (node >= kFirstObjectNode && node < next_node_.load(std::memory_order_relaxed));
  }

 private:
  const ProcessToken token_;
  std::atomic<uint64_t> next_node_{kFirstObjectNode};
  std::atomic<uint64_t> next_connection_id_{1};
};

}  // namespace binder_host
