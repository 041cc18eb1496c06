// The runtime side of the comparison: a service written on the raw C API, served by a thread
// pool in the child process, and the client calls that match the raw round trips in size.
//
// kSmall carries a kPayloadBytes string and an int32 (~64 bytes of parcel data, plus the
// interface token) and answers four int32s (16 bytes). kFds carries the same plus kCallFds
// descriptors and answers an int32 plus kCallFds descriptors of the server's own. Both sides
// close every descriptor they read, as the raw baseline does. kFdsBorrowed is kFds with both
// sides writing their descriptors with ABinderHost_writeBorrowedParcelFileDescriptor (no
// duplicate: each keeps its own open across the call), as the raw round trip passes its own. kBody
// carries an int32 array of up to kMaxBodyBytes and an int32 after it (as a call with an argument
// after a large one writes), and answers the same: the body sweep, against RawBody.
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
  kBody,
  kFdsBorrowed,
};

// The largest body the sweep sends: the 2 MiB message cap less room for the interface token
// and the words around the array.
inline constexpr size_t kMaxBodyBytes = (2u << 20) - 1024;

AIBinder_Class* EchoClass();

// Client calls on a proxy of the echo service (associated with EchoClass()).
binder_status_t CallSmall(AIBinder* echo);
// `fds`: kCallFds descriptors the caller keeps; the parcel sends duplicates.
binder_status_t CallFds(AIBinder* echo, const int* fds);
// The same with the borrowing write: `fds` stay open, untouched, for the whole call.
binder_status_t CallFdsBorrowed(AIBinder* echo, const int* fds);
binder_status_t CallCountMemfds(AIBinder* echo, int32_t* count);
// Sends bytes / 4 words of `words` and reads the echo into `echo` (as large), checking its ends.
binder_status_t CallBody(AIBinder* echo, const int32_t* words, int32_t* echo_words, size_t bytes);

}  // namespace bench
