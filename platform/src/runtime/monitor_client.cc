// The monitor's own side of the C API: attaching to a process and reading its records.
#include <binder_host/binder_host.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "base/export.h"
#include "binder/ibinder.h"
#include "binder/proxy_binder.h"
#include "binder/remote_peer.h"
#include "parcel/parcel.h"
#include "runtime/identity.h"
#include "runtime/monitor.h"
#include "transport/record_socket.h"
#include "transport/transport.h"

using binder_host::CallMonitor;
using binder_host::MonitorRecord;
using binder_host::UniqueFd;

extern "C" {

// NOLINTBEGIN(readability-identifier-naming): the C API, spelled as its headers declare it.

BH_EXPORT binder_status_t ABinderHost_attachMonitor(AIBinder* binder, int* monitorFd) {
  if (binder == nullptr || monitorFd == nullptr) return STATUS_UNEXPECTED_NULL;
  UniqueFd mine;
  UniqueFd theirs;
  binder_status_t status = binder_host::MakeSocketPair(&mine, &theirs);
  if (status != STATUS_OK) return status;
  if (binder_host::ProxyBinder* proxy = binder->AsProxy()) {
    auto request = std::make_unique<AParcel>();
    status = request->WriteOwnedFd(&theirs);  // the parcel's now: no duplicate to close
    if (status != STATUS_OK) return status;
    AParcel* reply = nullptr;
    status = proxy->peer()->Transact(binder_host::kRuntimeNode, binder_host::kMonitorAttachCode,
                                     std::move(request), &reply, 0);
    AParcel_delete(reply);
  } else {
    status = CallMonitor::Attach(getpid(), geteuid(), {}, std::move(theirs));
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
  size_t got = 0;
  // STATUS_DEAD_OBJECT: the monitored process is gone.
  binder_status_t status = binder_host::ReceiveRecord(monitorFd, packet, sizeof(packet), &got);
  if (status != STATUS_OK) return status;
  // Whatever the monitored process sends is checked: it may lie.
  MonitorRecord record;
  if (got < sizeof(record)) return STATUS_BAD_VALUE;
  memcpy(&record, packet, sizeof(record));
  if (record.magic != binder_host::kMonitorRecordMagic ||
      record.descriptor_size > binder_host::kMaxDescriptorBytes ||
      got != sizeof(record) + record.descriptor_size) {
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
// NOLINTEND(readability-identifier-naming)

}  // extern "C"
