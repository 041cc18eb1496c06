// Sockets that carry small fixed records one way, from a process that must never wait on the
// reader: the call monitor's (runtime/monitor.h). One record is one SOCK_SEQPACKET packet.
//
// Threads: any; a socket is written by one thread at a time (the caller's lock) and read by
// one.
#pragma once

#include <android/binder_status.h>
#include <stddef.h>

namespace binder_host {

// Checks that `fd` is an AF_UNIX SOCK_SEQPACKET socket and shuts its reading side, so that
// whatever the far end writes back cannot pile up in our receive queue. False otherwise.
bool MakeWriteOnlyRecordSocket(int fd);

enum class RecordSend { kSent, kFull, kGone };
// Sends one record without blocking and without SIGPIPE: kFull when the socket cannot take
// it now (the record is lost), kGone when the reader hung up.
RecordSend TrySendRecord(int fd, const void* record, size_t size);

// Reads one record into `buffer` (capacity bytes; a longer packet is cut short, so give one
// byte more than the largest record to tell it apart). STATUS_OK with *size set;
// STATUS_DEAD_OBJECT when the writer hung up; STATUS_BAD_VALUE for an empty packet;
// STATUS_WOULD_BLOCK on a non-blocking socket with nothing to read.
binder_status_t ReceiveRecord(int fd, void* buffer, size_t capacity, size_t* size);

}  // namespace binder_host
