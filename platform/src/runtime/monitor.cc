#include "runtime/monitor.h"

#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/mutex.h"
#include "binder/ibinder.h"
#include "binder/remote_peer.h"
#include "parcel/parcel.h"
#include "runtime/identity.h"
#include "runtime/peer_budget.h"
#include "transport/record_socket.h"

namespace binder_host {

namespace {

struct Sink {
  uint64_t id;
  UniqueFd socket;
  PeerCharge charge;                  // the caller's monitor slot and the socket's descriptor
  std::weak_ptr<RemotePeer> session;  // the caller's session; empty for this process itself
  bool remote = false;
  uint64_t dropped = 0;  // records missed since the last one it got
  // A monitor whose socket was full is not tried again for this many records (counted as
  // dropped), doubling while it stays full: a stopped monitor costs a failed send only once
  // in kMaxBackoff calls, a slow one loses little more than what did not fit.
  uint32_t backoff = 0;
  uint32_t skip = 0;
  // When a try first found the socket full, while every try since did too.
  std::chrono::steady_clock::time_point full_since{};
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
  uint64_t next_id GUARDED_BY(mu) = 1;
};

int64_t RealtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

binder_status_t CallMonitor::Attach(pid_t caller_pid, uid_t caller_uid,
                                    std::weak_ptr<RemotePeer> session, UniqueFd socket) {
  if (caller_uid != geteuid() && caller_uid != 0) return STATUS_PERMISSION_DENIED;
  if (!socket.ok() || !MakeWriteOnlyRecordSocket(socket.get())) return STATUS_BAD_VALUE;
  // Slots of monitors that are gone are free again first.
  Prune();
  PeerAmounts amounts{};
  amounts[static_cast<size_t>(PeerResource::kMonitors)] = 1;
  amounts[static_cast<size_t>(PeerResource::kDescriptors)] = 1;
  PeerCharge charge = PeerBudget::Get().Charge(caller_pid, caller_uid, amounts);
  if (!charge.ok()) return STATUS_NO_MEMORY;
  const bool remote = !session.expired();
  SinkTable& table = SinkTable::Get();
  MutexLock lock(table.mu);
  if (table.sinks.size() >= kMaxMonitors) return STATUS_NO_MEMORY;
  Sink sink;
  sink.id = table.next_id++;
  sink.socket = std::move(socket);
  sink.charge = std::move(charge);
  sink.session = std::move(session);
  sink.remote = remote;
  table.sinks.push_back(std::move(sink));
  active_.store(true, std::memory_order_relaxed);
  return STATUS_OK;
}

binder_status_t CallMonitor::ServeAttach(pid_t caller_pid, uid_t caller_uid,
                                         std::weak_ptr<RemotePeer> session, const AParcel* in) {
  int fd = -1;
  binder_status_t status = AParcel_readParcelFileDescriptor(in, &fd);
  if (status != STATUS_OK) return status;
  return Attach(caller_pid, caller_uid, std::move(session), UniqueFd(fd));
}

void CallMonitor::Prune() {
  if (!Active()) return;
  SinkTable& table = SinkTable::Get();
  struct Look {
    uint64_t id;
    std::weak_ptr<RemotePeer> session;
    bool remote;
    int fd;
  };
  std::vector<Look> looks;
  {
    MutexLock lock(table.mu);
    for (const Sink& sink : table.sinks) {
      looks.push_back({sink.id, sink.session, sink.remote, sink.socket.get()});
    }
  }
  // Sessions are looked at outside the table's lock: the last reference to one may drop here.
  std::vector<uint64_t> gone;
  for (const Look& look : looks) {
    bool ended = false;
    if (look.remote) {
      std::shared_ptr<RemotePeer> session = look.session.lock();
      ended = session == nullptr || session->dead();
    }
    if (!ended) {
      // A sink removed meanwhile closed this descriptor (the number may be another's now), but
      // its id matches nothing any more: what is seen here drops only sinks still there.
      pollfd p{look.fd, 0, 0};
      ended = poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    if (ended) gone.push_back(look.id);
  }
  if (gone.empty()) return;
  MutexLock lock(table.mu);
  table.sinks.erase(std::remove_if(table.sinks.begin(), table.sinks.end(),
                                   [&](const Sink& sink) {
                                     return std::find(gone.begin(), gone.end(), sink.id) !=
                                            gone.end();
                                   }),
                    table.sinks.end());
  active_.store(!table.sinks.empty(), std::memory_order_relaxed);
}

size_t CallMonitor::Count() {
  SinkTable& table = SinkTable::Get();
  MutexLock lock(table.mu);
  return table.sinks.size();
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
      const auto now = std::chrono::steady_clock::now();
      if (it->backoff == 0) {
        it->full_since = now;
      } else if (now - it->full_since >= kDropWhenFullFor) {
        it = table.sinks.erase(it);  // it stopped reading: its slot is for someone who does
        continue;
      }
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
