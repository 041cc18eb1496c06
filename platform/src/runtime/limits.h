// What one peer may hold of this process, and for how long: every per-peer cap and deadline of
// the runtime in one place (platform/README.md "Limits" lists them for users, with what
// happens to a peer that reaches one). A peer is one process: the kernel's SO_PEERCRED pid of
// an accepted connection, or one session.
//
// Constants only; no state, no lock.
#pragma once

#include <stdint.h>

namespace binder_host {

// Connections a listener keeps from one process at once (hello pending or session running);
// one more is closed as soon as it is accepted.
inline constexpr uint32_t kMaxAcceptedPerPeer = 16;
// Of those, connections whose hello has not come yet.
inline constexpr uint32_t kMaxPendingHellosPerPeer = 4;
// An accepted connection whose hello has not come within this is closed.
inline constexpr int kHelloDeadlineMs = 2000;
// Call connections one peer may announce to us (kAddConnection) in one session; one more ends
// the session. Our own side never makes more than this towards one peer: a caller beyond it
// waits for one of them to come free.
inline constexpr uint32_t kMaxCallConnectionsPerPeer = 32;
// Descriptors one peer may have us hold in messages it began and has not finished (two whole
// messages' worth); one more ends the session.
inline constexpr uint32_t kMaxFdsInFlightPerPeer = 2 * 253;
// A send on a connection whose peer we serve (replies, calls back, our hello) waits at most
// this for room in the peer's queue; then the session ends.
inline constexpr int kServedSendTimeoutMs = 1000;
// A peer that hung up: its session ends once what it sent before is read, or when this long
// passed without any of it being read (a reader that is busy, a loaded machine, or a peer that
// closed only some of its sockets).
inline constexpr int kHangupDrainMs = 2000;
// A call naming an object the peer does not hold yet, or the object coming home in a message,
// waits this long for the introduction that counts it (the middle's message and the peer's race
// on two sessions).
inline constexpr int kAwaitIntroductionMs = 2000;
// How often the watcher looks for hellos and messages past their deadline.
inline constexpr int kDeadlineSweepMs = 200;

}  // namespace binder_host
