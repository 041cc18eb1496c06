#include "runtime/monitor.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/mutex.h"
#include "binder/ibinder.h"
#include "parcel/parcel.h"
#include "runtime/identity.h"
#include "transport/record_socket.h"

namespace binder_host {

namespace {

struct Sink {
  UniqueFd socket;
  uint64_t dropped = 0;  // records missed since the last one it got
  // A monitor whose socket was full is not tried again for this many records (counted as
  // dropped), doubling while it stays full: a stopped monitor costs a failed send only once
  // in kMaxBackoff calls, a slow one loses little more than what did not fit.
  uint32_t backoff = 0;
  uint32_t skip = 0;
};

constexpr uint32_t kMaxBackoff = 64;

// The attached monitors. A leaf lock (see monitor.h); never destroyed, so that pool threads
// still serving at exit find it.
class SinkTable {
 public:
  static SinkTable& Get() {
    static auto* table = new SinkTable();
    return *table;
  }
  Mutex mu;
  std::vector<Sink> sinks GUARDED_BY(mu);
};

int64_t RealtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

binder_status_t CallMonitor::Attach(uid_t caller_uid, UniqueFd socket) {
  if (caller_uid != geteuid() && caller_uid != 0) return STATUS_PERMISSION_DENIED;
  if (!socket.ok() || !MakeWriteOnlyRecordSocket(socket.get())) return STATUS_BAD_VALUE;
  SinkTable& table = SinkTable::Get();
  MutexLock lock(table.mu);
  if (table.sinks.size() >= kMaxMonitors) return STATUS_NO_MEMORY;
  table.sinks.push_back({std::move(socket), 0});
  active_.store(true, std::memory_order_relaxed);
  return STATUS_OK;
}

binder_status_t CallMonitor::ServeAttach(uid_t caller_uid, const AParcel* in) {
  int fd = -1;
  binder_status_t status = AParcel_readParcelFileDescriptor(in, &fd);
  if (status != STATUS_OK) return status;
  return Attach(caller_uid, UniqueFd(fd));
}

void CallMonitor::Record(MonitorRecord record, const char* descriptor) {
  char packet[kMaxMonitorPacket];
  const size_t size = sizeof(record) + record.descriptor_size;
  memcpy(packet + sizeof(record), descriptor, record.descriptor_size);
  SinkTable& table = SinkTable::Get();
  MutexLock lock(table.mu);
  for (auto it = table.sinks.begin(); it != table.sinks.end();) {
    if (it->skip > 0) {
      --it->skip;
      ++it->dropped;
      ++it;
      continue;
    }
    record.dropped_before = it->dropped;
    memcpy(packet, &record, sizeof(record));
    // Never blocks: a full socket costs the monitor this record.
    RecordSend sent = TrySendRecord(it->socket.get(), packet, size);
    if (sent == RecordSend::kSent) {
      it->dropped = 0;
      it->backoff = 0;
    } else if (sent == RecordSend::kFull) {
      ++it->dropped;
      it->backoff = std::min(kMaxBackoff, it->backoff == 0 ? 1 : it->backoff * 2);
      it->skip = it->backoff;
    } else {
      it = table.sinks.erase(it);  // the monitor hung up
      continue;
    }
    ++it;
  }
  active_.store(!table.sinks.empty(), std::memory_order_relaxed);
}

void CallWatch::Start(const WireHeader& request) {
  if (request.node == kRuntimeNode) {
    active_ = false;  // the runtime's own traffic, not a call of the service
    return;
  }
  started_ = std::chrono::steady_clock::now();
  record_ = {};
  record_.magic = kMonitorRecordMagic;
  record_.start_realtime_ns = RealtimeNs();
  record_.code = request.code;
  record_.flags = request.txn_flags;
  record_.request_bytes = request.data_size;
  record_.request_fds = request.parcel_fd_count;
}

void CallWatch::FinishActive(pid_t caller_pid, uid_t caller_uid, const LocalBinder* target,
                             binder_status_t status, const AParcel* reply) {
  record_.duration_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - started_)
                            .count();
  record_.caller_pid = caller_pid;
  record_.caller_uid = caller_uid;
  record_.status = status;
  if (status == STATUS_OK && (record_.flags & FLAG_ONEWAY) == 0 && reply != nullptr) {
    record_.reply_bytes = static_cast<uint32_t>(reply->data().size());
    record_.reply_fds = static_cast<uint32_t>(reply->fds().size());
  }
  const char* descriptor = "";
  if (target != nullptr) {
    const std::string& name = target->descriptor();
    descriptor = name.data();
    record_.descriptor_size = static_cast<uint32_t>(std::min(name.size(), kMaxDescriptorBytes));
  }
  CallMonitor::Record(record_, descriptor);
}

}  // namespace binder_host
