// The monitor's own side of the C API: attaching to a process and reading its records.
#include <binder_host/binder_host.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>

#include "base/export.h"
#include "binder/ibinder.h"
#include "binder/proxy_binder.h"
#include "parcel/parcel.h"
#include "runtime/monitor.h"
#include "binder/remote_peer.h"
#include "runtime/identity.h"

using binder_host::CallMonitor;
using binder_host::MonitorRecord;
using binder_host::UniqueFd;

extern "C" {

BH_EXPORT binder_status_t ABinderHost_attachMonitor(AIBinder* binder, int* monitorFd) {
  if (binder == nullptr || monitorFd == nullptr) return STATUS_UNEXPECTED_NULL;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return errno == EMFILE || errno == ENFILE ? STATUS_NO_MEMORY : -errno;
  }
  UniqueFd mine(pair[0]);
  UniqueFd theirs(pair[1]);
  binder_status_t status;
  if (binder_host::ProxyBinder* proxy = binder->AsProxy()) {
    auto request = std::make_unique<AParcel>();
    status = AParcel_writeParcelFileDescriptor(request.get(), theirs.get());
    if (status != STATUS_OK) return status;
    theirs.reset();  // the parcel holds its own duplicate
    AParcel* reply = nullptr;
    status = proxy->peer()->Transact(binder_host::kRuntimeNode, binder_host::kMonitorAttachCode,
                                     std::move(request), &reply, 0);
    AParcel_delete(reply);
  } else {
    status = CallMonitor::Attach(geteuid(), std::move(theirs));
  }
  if (status != STATUS_OK) return status;
  *monitorFd = mine.release();
  return STATUS_OK;
}

BH_EXPORT binder_status_t ABinderHost_readMonitorEvent(int monitorFd,
                                                       ABinderHost_MonitorEvent* event) {
  if (event == nullptr) return STATUS_UNEXPECTED_NULL;
  if (monitorFd < 0) return STATUS_BAD_VALUE;
  // One byte more than the largest record: a longer packet shows as too long, not cut short.
  char packet[binder_host::kMaxMonitorPacket + 1];
  ssize_t got;
  do {
    got = recv(monitorFd, packet, sizeof(packet), MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got == 0) {
    // The end of the stream and an empty packet both read as 0 bytes; only the end hangs up.
    pollfd hangup = {monitorFd, POLLRDHUP, 0};
    if (poll(&hangup, 1, 0) == 1 && (hangup.revents & (POLLHUP | POLLRDHUP)) != 0) {
      return STATUS_DEAD_OBJECT;  // the monitored process is gone
    }
    return STATUS_BAD_VALUE;
  }
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return STATUS_WOULD_BLOCK;
    return errno == ECONNRESET ? STATUS_DEAD_OBJECT : -errno;
  }
  // Whatever the monitored process sends is checked: it may lie.
  MonitorRecord record;
  if (static_cast<size_t>(got) < sizeof(record)) return STATUS_BAD_VALUE;
  memcpy(&record, packet, sizeof(record));
  if (record.magic != binder_host::kMonitorRecordMagic ||
      record.descriptor_size > binder_host::kMaxDescriptorBytes ||
      static_cast<size_t>(got) != sizeof(record) + record.descriptor_size) {
    return STATUS_BAD_VALUE;
  }
  ABinderHost_MonitorEvent out{};
  out.startRealtimeNs = record.start_realtime_ns;
  out.durationNs = record.duration_ns;
  out.callerPid = record.caller_pid;
  out.callerUid = record.caller_uid;
  out.code = record.code;
  out.flags = record.flags;
  out.requestBytes = record.request_bytes;
  out.requestFds = record.request_fds;
  out.replyBytes = record.reply_bytes;
  out.replyFds = record.reply_fds;
  out.status = record.status;
  out.droppedBefore = record.dropped_before;
  memcpy(out.descriptor, packet + sizeof(record), record.descriptor_size);
  out.descriptor[record.descriptor_size] = '\0';
  *event = out;
  return STATUS_OK;
}

}  // extern "C"
