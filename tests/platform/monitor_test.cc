// The live call monitor against a service in another process: what each record says, who may
// attach, and that a monitor which does not read never holds up the service.
#include <binder_host/binder_host.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/monitor_record.h"
#include "runtime_fixture.h"

namespace runtime_test {
namespace {

// Reads every record already in the monitor's socket; `wait_ms` for the first one.
std::vector<ABinderHost_MonitorEvent> Drain(int fd, int wait_ms = 0) {
  std::vector<ABinderHost_MonitorEvent> events;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, events.empty() ? wait_ms : 0) <= 0) return events;
    ABinderHost_MonitorEvent event;
    if (ABinderHost_readMonitorEvent(fd, &event) != STATUS_OK) return events;
    events.push_back(event);
  }
}

binder_status_t FdRoundTrip(AIBinder* binder) {
  int mem = memfd_create("request", MFD_CLOEXEC);
  if (mem < 0 || write(mem, "abc", 3) != 3) return STATUS_UNKNOWN_ERROR;
  AParcel* in = nullptr;
  binder_status_t status = AIBinder_prepareTransaction(binder, &in);
  if (status == STATUS_OK) status = AParcel_writeParcelFileDescriptor(in, mem);
  close(mem);
  if (status != STATUS_OK) return status;
  AParcel* out = nullptr;
  status = AIBinder_transact(binder, kFdRoundTrip, &in, &out, FLAG_PRIVATE_VENDOR);
  int32_t length = 0;
  int fd = -1;
  if (status == STATUS_OK) status = AParcel_readInt32(out, &length);
  if (status == STATUS_OK) status = AParcel_readParcelFileDescriptor(out, &fd);
  if (fd >= 0) close(fd);
  AParcel_delete(out);
  return status;
}

TEST(Monitor, EachServedCallArrivesWithCallerSizesDescriptorsAndStatus) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  int fd = -1;
  ASSERT_EQ(ABinderHost_attachMonitor(child.binder(), &fd), STATUS_OK);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  // When each call was sent: the service takes it later, and its record reaches us after its
  // duration ends (both processes read the same monotonic clock).
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> sent;
  int32_t n = 0;
  std::string s;
  sent.push_back(Clock::now());
  ASSERT_EQ(CallEcho(child.binder(), 1, "hello", &n, &s), STATUS_OK);
  sent.push_back(Clock::now());
  ASSERT_EQ(FdRoundTrip(child.binder()), STATUS_OK);
  AParcel* out = nullptr;
  sent.push_back(Clock::now());
  EXPECT_EQ(CallSimple(child.binder(), 0x00ffff00, &out), STATUS_UNKNOWN_TRANSACTION);
  AParcel_delete(out);
  sent.push_back(Clock::now());
  ASSERT_EQ(AIBinder_ping(child.binder()), STATUS_OK);

  std::vector<ABinderHost_MonitorEvent> events;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& event : Drain(fd, 100)) events.push_back(event);
    return events.size() >= 4;
  }));
  const Clock::time_point seen = Clock::now();
  ASSERT_EQ(events.size(), 4u);
  struct Expected {
    transaction_code_t code;
    binder_status_t status;
    uint32_t request_fds, reply_fds;
    bool replied;
  } expected[] = {
      {kEcho, STATUS_OK, 0, 0, true},
      {kFdRoundTrip, STATUS_OK, 1, 1, true},
      {0x00ffff00, STATUS_UNKNOWN_TRANSACTION, 0, 0, false},
      {('_' << 24) | ('P' << 16) | ('N' << 8) | 'G', STATUS_OK, 0, 0, false},
  };
  for (size_t i = 0; i < events.size(); ++i) {
    const ABinderHost_MonitorEvent& e = events[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.code, expected[i].code);
    EXPECT_EQ(e.status, expected[i].status);
    EXPECT_EQ(e.callerPid, getpid());
    EXPECT_EQ(e.callerUid, getuid());
    EXPECT_STREQ(e.descriptor, kEchoDescriptor);
    EXPECT_EQ(e.requestFds, expected[i].request_fds);
    EXPECT_EQ(e.replyFds, expected[i].reply_fds);
    EXPECT_EQ(e.replyBytes > 0, expected[i].replied);
    EXPECT_EQ(e.droppedBefore, 0u);
    // From the moment the service took the call until its reply went: after we sent it, and
    // over before its record came.
    EXPECT_GT(e.durationNs, 0);
    EXPECT_LE(e.durationNs,
              std::chrono::duration_cast<std::chrono::nanoseconds>(seen - sent[i]).count());
    if (i > 0) {
      EXPECT_GE(e.startRealtimeNs, events[i - 1].startRealtimeNs);
    }
  }
  // The echo request carries an interface token, an int and a string: more than the ping.
  EXPECT_GT(events[0].requestBytes, 16u);
  EXPECT_EQ(events[3].requestBytes, 0u);

  // The service going away ends the stream.
  close(fd);
}

// A monitor that never reads: every call still completes, and what it missed is counted in the
// first record that reaches it once it reads again.
TEST(Monitor, AMonitorThatDoesNotReadNeverHoldsUpCallsAndIsToldWhatItMissed) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  int fd = -1;
  ASSERT_EQ(ABinderHost_attachMonitor(child.binder(), &fd), STATUS_OK);
  // Calls until the monitor's socket is full: what waits in it stops growing while calls go on.
  // Stopping there keeps it full for a few calls only, far less than the time after which a
  // monitor that stays full is dropped (however slow the machine).
  constexpr int kMaxCalls = 5000;
  constexpr int kCallsWithoutGrowth = 20;
  int32_t n = 0;
  std::string s;
  int calls = 0;
  int queued = -1;
  for (int still = 0; calls < kMaxCalls && still < kCallsWithoutGrowth; ++calls) {
    ASSERT_EQ(CallEcho(child.binder(), calls, "x", &n, &s), STATUS_OK);
    int bytes = 0;
    ASSERT_EQ(ioctl(fd, FIONREAD, &bytes), 0);
    still = bytes == queued ? still + 1 : 0;
    queued = bytes;
  }
  std::vector<ABinderHost_MonitorEvent> events = Drain(fd);
  ASSERT_LT(events.size(), static_cast<size_t>(calls)) << "the socket never filled";
  // Now that there is room, more calls: the monitor, tried again after its backoff, gets
  // records again, and the first says how many were dropped just before it. (A record goes after
  // its call's reply, so the last records of the burst may still come too.)
  uint64_t accounted = 0;
  uint64_t dropped = 0;
  size_t received = 0;
  auto account = [&](const std::vector<ABinderHost_MonitorEvent>& batch) {
    for (const auto& e : batch) {
      accounted += 1 + e.droppedBefore;
      dropped += e.droppedBefore;
    }
    received += batch.size();
  };
  account(events);
  const size_t before = received;
  int more = 0;
  for (; more < 1000 && received == before; ++more) {
    ASSERT_EQ(CallEcho(child.binder(), -1, "more", &n, &s), STATUS_OK);
    account(Drain(fd));
  }
  ASSERT_GT(received, before) << "the monitor never got a record again";
  EXPECT_TRUE(WaitFor([&] {
    account(Drain(fd, 100));
    return accounted >= static_cast<uint64_t>(calls + more);
  }));
  EXPECT_EQ(accounted, static_cast<uint64_t>(calls + more));
  EXPECT_GT(dropped, 0u);
  close(fd);
}

// A monitor that hangs up is dropped at the service's next call, which makes room under the
// cap on monitors.
TEST(Monitor, AHungUpMonitorIsDroppedAndMakesRoomUnderTheCap) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  std::vector<int> fds;
  for (;;) {
    int fd = -1;
    binder_status_t status = ABinderHost_attachMonitor(child.binder(), &fd);
    if (status != STATUS_OK) {
      EXPECT_EQ(status, STATUS_NO_MEMORY);
      break;
    }
    fds.push_back(fd);
    ASSERT_LE(fds.size(), 64u) << "no cap on monitors";
  }
  ASSERT_GT(fds.size(), 1u);
  for (int fd : fds) close(fd);
  int32_t n = 0;
  std::string s;
  ASSERT_EQ(CallEcho(child.binder(), 1, "x", &n, &s), STATUS_OK);
  int fd = -1;
  ASSERT_EQ(ABinderHost_attachMonitor(child.binder(), &fd), STATUS_OK);
  ASSERT_EQ(CallEcho(child.binder(), 2, "y", &n, &s), STATUS_OK);
  std::vector<ABinderHost_MonitorEvent> events = Drain(fd, 10000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, static_cast<transaction_code_t>(kEcho));
  close(fd);
}

// The monitored process may lie: every packet is checked before it becomes an event, and a bad
// one leaves the event untouched and the stream usable.
TEST(Monitor, MalformedRecordsAreRefusedAndTheStreamGoesOn) {
  using binder_host::MonitorRecord;
  auto packet = [](uint32_t magic, uint32_t descriptor_size, size_t descriptor_bytes) {
    MonitorRecord record{};
    record.magic = magic;
    record.descriptor_size = descriptor_size;
    record.code = 7;
    std::string bytes(reinterpret_cast<const char*>(&record), sizeof(record));
    return bytes + std::string(descriptor_bytes, 'd');
  };
  const uint32_t kMagic = binder_host::kMonitorRecordMagic;
  struct Case {
    const char* name;
    std::string bytes;
    binder_status_t status;
  } cases[] = {
      {"empty", "", STATUS_BAD_VALUE},
      {"shorter than a record", packet(kMagic, 0, 0).substr(0, 20), STATUS_BAD_VALUE},
      {"wrong magic", packet(kMagic + 1, 0, 0), STATUS_BAD_VALUE},
      {"descriptor longer than it says", packet(kMagic, 3, 4), STATUS_BAD_VALUE},
      {"descriptor shorter than it says", packet(kMagic, 4, 3), STATUS_BAD_VALUE},
      {"descriptor over the limit", packet(kMagic, 600, 600), STATUS_BAD_VALUE},
      {"larger than any record", packet(kMagic, 512, 4000), STATUS_BAD_VALUE},
      {"well formed", packet(kMagic, 4, 4), STATUS_OK},
  };
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  for (const Case& c : cases) {
    ASSERT_EQ(send(pair[1], c.bytes.data(), c.bytes.size(), 0),
              static_cast<ssize_t>(c.bytes.size()));
    ABinderHost_MonitorEvent event;
    event.code = 99;
    EXPECT_EQ(ABinderHost_readMonitorEvent(pair[0], &event), c.status) << c.name;
    EXPECT_EQ(event.code, c.status == STATUS_OK ? 7u : 99u) << c.name;
    if (c.status == STATUS_OK) {
      EXPECT_STREQ(event.descriptor, "dddd");
    }
  }
  close(pair[1]);
  ABinderHost_MonitorEvent event;
  EXPECT_EQ(ABinderHost_readMonitorEvent(pair[0], &event), STATUS_DEAD_OBJECT);
  close(pair[0]);
}

// A process of another uid may call the service but not watch its calls.
TEST(Monitor, OnlyTheServicesUidOrRootMayAttach) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a helper under another uid";
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  testing_support::ChildProcess intruder =
      testing_support::ChildProcess::Spawn("MonitorIntruder", {}, {pair[1]});
  close(pair[1]);
  // The echo service takes the intruder's end of the socket as a session of its own.
  AParcel* in = nullptr;
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  ASSERT_EQ(AIBinder_prepareTransaction(child.binder(), &in), STATUS_OK);
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(in, pair[0]), STATUS_OK);
  close(pair[0]);
  AParcel* out = nullptr;
  ASSERT_EQ(AIBinder_transact(child.binder(), kAdoptSocket, &in, &out, FLAG_PRIVATE_VENDOR),
            STATUS_OK);
  AParcel_delete(out);
  EXPECT_EQ(intruder.Wait(), 0);
}

}  // namespace
}  // namespace runtime_test

// Runs as uid 65534 on fd 3: exits 0 when its calls work and its attach is refused.
TEST_CHILD(MonitorIntruder) {
  if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
  AIBinder* echo = nullptr;
  if (ABinderHost_connectSocket(3, 10000, &echo) != STATUS_OK || echo == nullptr) return 11;
  if (AIBinder_ping(echo) != STATUS_OK) return 12;
  int fd = -1;
  binder_status_t status = ABinderHost_attachMonitor(echo, &fd);
  AIBinder_decStrong(echo);
  if (status == STATUS_OK) return 13;
  return status == STATUS_PERMISSION_DENIED ? 0 : 14;
}
