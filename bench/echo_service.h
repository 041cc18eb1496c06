// The runtime side of the comparison: a service written on the raw C API, served by a thread
// pool in the child process, and the client calls that match the raw round trips in size.
//
// kSmall carries a kPayloadBytes string and an int32 (~64 bytes of parcel data, plus the
// interface token) and answers four int32s (16 bytes). kFds carries the same plus kCallFds
// descriptors and answers an int32 plus kCallFds descriptors of the server's own. Both sides
// close every descriptor they read, as the raw baseline does.
#pragma once

#include <android/binder_ibinder.h>
#include <stddef.h>

namespace bench {

inline constexpr char kEchoDescriptor[] = "bench.IEcho";
inline constexpr size_t kPayloadBytes = 56;
inline constexpr int kCallFds = 3;
inline constexpr uint32_t kServerThreads = 8;

enum EchoCode : transaction_code_t {
  kSmall = FIRST_CALL_TRANSACTION,
  kFds,
  kCountMemfds,  // -> int32: the server's open bench memfds (its own three when nothing leaks)
};

AIBinder_Class* EchoClass();

// Client calls on a proxy of the echo service (associated with EchoClass()).
binder_status_t CallSmall(AIBinder* echo);
// `fds`: kCallFds descriptors the caller keeps; the parcel sends duplicates.
binder_status_t CallFds(AIBinder* echo, const int* fds);
binder_status_t CallCountMemfds(AIBinder* echo, int32_t* count);

}  // namespace bench
