// What one peer may hold of this process, and for how long: the per-session caps and every
// deadline of the runtime in one place (platform/README.md "Limits" lists them for users, with
// what happens to a peer that reaches one). What a peer holds across all its connections
// (descriptors, pending hellos, descriptors in flight, ring memory, monitors, its one session,
// hellos set aside and introductions left pending) is counted per pid and per uid by
// peer_budget.h, whose caps follow the descriptor limit. A process has one session with us
// (pid_sessions.h), so what is counted per session here is counted per process too.
//
// Constants only; no state, no lock.
#pragma once

#include <stdint.h>

namespace binder_host {

// Connections a listener keeps from one process at once (hello pending or set aside, session
// running or draining); one more is closed as soon as it is accepted: the per-pid cap of the
// peer budget's accepted connections (peer_budget.h adds the caps per uid and in all, and the
// descriptors they hold). A second line: a process has one session, at most
// kMaxPendingHellosPerPeer hellos pending and a few set aside; what is left is sessions of its
// that hung up and are still read.
inline constexpr uint32_t kMaxAcceptedPerPeer = 16;
// Of those, connections whose hello has not come yet (the per-pid cap of the budget's pending
// hellos): the first line against connections that say nothing or half a hello (the memory of a
// hello that promises 2 MiB), and the deadline below ends each of them.
inline constexpr uint32_t kMaxPendingHellosPerPeer = 4;
// An accepted connection whose hello has not come within this is closed.
inline constexpr int kHelloDeadlineMs = 2000;
// Sessions one process holds with us, whatever tokens it presents (pid_sessions.h): a second
// hello from it is refused while its session lives and its peer has not hung up. Per uid and in
// all the budget follows the descriptor limit (F/8 and F/4: 128 and 256 at 1024).
inline constexpr uint32_t kMaxSessionsPerPeer = 1;
// Hellos of one process on our endpoint set aside until the introduction naming them comes
// (introduction_table.h: 10 s each, 2 s once their sender hung up); per uid F/16 within 16..64.
inline constexpr uint32_t kMaxParkedHellosPerPeer = 8;
// Introductions one middle process leaves pending with us for receivers that have not come yet
// (introduction_table.h: 20 s each, or until the middle says the receiver is gone); 1024 per
// its uid, 4096 in all; the receivers of one user hold at most half of one middle's.
inline constexpr uint32_t kMaxPendingIntroductionsPerPeer = 256;
// Call connections one peer may announce to us (kAddConnection) in one session; one more ends
// the session. The only bound on them (each holds a descriptor, and may hold a thread). Our own
// side never makes more than this towards one peer: a caller beyond it waits for one of them to
// come free.
inline constexpr uint32_t kMaxCallConnectionsPerPeer = 32;
// Descriptors one process may have us hold in messages it began and has not finished (two
// whole messages' worth), over all its connections and sessions, where our descriptor limit
// leaves room for it (peer_budget.h: one message's worth at least); one more ends the session.
// The message deadline bounds how long.
inline constexpr uint32_t kMaxFdsInFlightPerPeer = 2 * 253;
// A send on a connection whose peer we serve (replies, calls back, our hello) waits at most
// this for room in the peer's queue; then the session ends. The only thing that frees a thread
// writing to a peer that stopped reading.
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
// Commands a pool thread serves from one peer's control connection in one turn of the shared
// queue before the connection goes back to the end of it: a peer flooding commands shares the
// thread, and an honest one's introductions do not pile up behind everyone's calls.
inline constexpr int kControlMessagesPerTurn = 64;

}  // namespace binder_host
