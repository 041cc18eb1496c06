// What one peer may hold of this process, and for how long: the per-session caps and every
// deadline of the runtime in one place (platform/README.md "Limits" lists them for users, with
// what happens to a peer that reaches one). What a peer holds across all its sessions and
// connections (descriptors, pending hellos, descriptors in flight, ring memory, monitors) is
// counted per pid and per uid by peer_budget.h, whose caps follow the descriptor limit.
//
// Constants only; no state, no lock.
#pragma once

#include <stdint.h>

namespace binder_host {

// An accepted connection whose hello has not come within this is closed.
inline constexpr int kHelloDeadlineMs = 2000;
// Call connections one peer may announce to us (kAddConnection) in one session; one more ends
// the session. Our own side never makes more than this towards one peer: a caller beyond it
// waits for one of them to come free.
inline constexpr uint32_t kMaxCallConnectionsPerPeer = 32;
// A send on a connection whose peer we serve (replies, calls back, our hello) waits at most
// this for room in the peer's queue; then the session ends.
inline constexpr int kServedSendTimeoutMs = 1000;
// How often the watcher looks for hellos and messages past their deadline.
inline constexpr int kDeadlineSweepMs = 200;

}  // namespace binder_host
