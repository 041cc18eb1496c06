#include "runtime/identity.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>

namespace binder_host {
namespace {

ProcessToken RandomToken() {
  ProcessToken token;
  uint64_t words[2] = {0, 0};
  if (getrandom(words, sizeof(words), 0) != sizeof(words)) {
    // No entropy source: pid and time still tell processes apart on one machine.
    words[0] = static_cast<uint64_t>(getpid()) << 32 ^
               static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    words[1] = reinterpret_cast<uintptr_t>(&token);
  }
  token.hi = words[0];
  token.lo = words[1] | 1;  // never the all-zero token
  return token;
}

}  // namespace

ProcessIdentity::ProcessIdentity() : token_(RandomToken()) {}

uint64_t ProcessIdentity::NodeIdOf(LocalBinder* binder) {
  uint64_t id = binder->node_id();
  if (id != 0) return id;
  return binder->ClaimNodeId(next_node_.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace binder_host
