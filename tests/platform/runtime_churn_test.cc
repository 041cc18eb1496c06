// Short clients coming and going around one service, half of them killed at random moments of
// their short lives (looking the service up, connecting, calling): the healthy ones' calls are
// neither failed nor held up by the dead ones' unfinished hand-overs, and once the churn stops
// nothing of the dead is left in the service. Latencies are measured and printed; only a bound
// far above what a healthy call takes on a loaded machine is asserted.
#include <android/binder_ibinder.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "handover_peer.h"
#include "support/child_process.h"
#include "support/registry_process.h"
#include "support/wait_until.h"

namespace handover_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kService[] = "test.churn.IService/default";

struct Client {
  testing_support::ChildProcess process;
  int report = -1;  // our end of its report socket
  bool healthy = true;
  Clock::time_point kill_at;
  Clock::time_point give_up;  // a healthy one that has not answered by then failed
};

// One client's report: the first call's latency from the lookup on (µs), or a failure status.
struct Report {
  int32_t status;
  int64_t first_call_us;
};

TEST(RuntimeChurn, KilledClientsCostTheHealthyOnesNothing) {
  testing_support::RegistryProcess registry;
  ASSERT_TRUE(registry.ok());
  PeerOptions options;
  options.id_base = 1 << 20;
  options.max_threads = 4;  // few threads: a dead client holding one would show
  options.register_as = kService;
  PeerChild service(options);
  ASSERT_NE(service.binder(), nullptr);
  std::vector<int32_t> state;
  ASSERT_EQ(Call(service.binder(), kHangups, {}, nullptr, &state), STATUS_OK);
  const int baseline_fds = state.at(0);

  constexpr int kClients = 160;
  constexpr int kAtOnce = 16;
  std::mt19937 random(2027);
  std::deque<Client> running;
  std::vector<int64_t> latencies;
  int failures = 0;
  int killed = 0;
  int started = 0;
  std::string first_failure;
  auto reap = [&](Client& c) {
    Report report{STATUS_UNKNOWN_ERROR, -1};
    const int code = c.process.Wait(std::chrono::seconds(60));
    const bool got = recv(c.report, &report, sizeof(report), MSG_DONTWAIT) == sizeof(report);
    close(c.report);
    if (!c.healthy) return;
    if (code != 0 || !got || report.status != STATUS_OK) {
      ++failures;
      if (first_failure.empty()) {
        first_failure =
            "exit " + std::to_string(code) + ", status " + std::to_string(got ? report.status : -1);
      }
      return;
    }
    latencies.push_back(report.first_call_us);
  };
  while (started < kClients || !running.empty()) {
    while (started < kClients && running.size() < static_cast<size_t>(kAtOnce)) {
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
      Client c;
      c.process = testing_support::ChildProcess::Spawn("ChurnClient", {kService}, {pair[1]});
      close(pair[1]);
      c.report = pair[0];
      c.healthy = random() % 2 == 0;
      // The sick die somewhere in their first milliseconds: before, during or after the lookup,
      // the connect to the service, the first calls.
      c.kill_at = Clock::now() + std::chrono::microseconds(random() % 15000);
      c.give_up = Clock::now() + std::chrono::seconds(30);
      running.push_back(std::move(c));
      ++started;
    }
    for (auto it = running.begin(); it != running.end();) {
      if (!it->healthy && it->process.running() && Clock::now() >= it->kill_at) {
        it->process.Kill(SIGKILL);
        ++killed;
      }
      pollfd pfd = {it->report, POLLIN, 0};
      const bool reported = poll(&pfd, 1, 0) == 1;
      const bool late = it->healthy && Clock::now() >= it->give_up;
      if (late) it->process.Kill(SIGKILL);
      if (reported || late || (!it->healthy && Clock::now() >= it->kill_at)) {
        reap(*it);
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    usleep(500);
  }
  std::sort(latencies.begin(), latencies.end());
  ASSERT_FALSE(latencies.empty());
  const int64_t median = latencies[latencies.size() / 2];
  const int64_t worst = latencies.back();
  printf(
      "churn: %zu healthy clients answered, %d failed, %d killed; first call (lookup, connect, "
      "call) median %lld us, worst %lld us\n",
      latencies.size(), failures, killed, static_cast<long long>(median),
      static_cast<long long>(worst));
  RecordProperty("first_call_median_us", static_cast<int>(median));
  RecordProperty("first_call_worst_us", static_cast<int>(worst));
  EXPECT_EQ(failures, 0) << first_failure;
  // A dead client's unfinished hand-over once held a healthy one's first call for 2 s or more.
  EXPECT_LT(worst, 1500 * 1000) << "a healthy client's first call took " << worst << " us";

  // Everything of the dead goes soon: no socket whose peer is gone, descriptors as before.
  const Clock::time_point churn_over = Clock::now();
  auto clean = [&] {
    std::vector<int32_t> now;
    return Call(service.binder(), kHangups, {}, nullptr, &now) == STATUS_OK && now.size() >= 2 &&
           now[1] == 0 && now[0] <= baseline_fds + 8;
  };
  EXPECT_TRUE(testing_support::WaitUntil(clean, std::chrono::seconds(20)));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - churn_over).count();
  printf("churn: the service was clean %lld ms after the last client\n",
         static_cast<long long>(took));
  RecordProperty("clean_after_ms", static_cast<int>(took));
}

// Receivers that a middle hands an owner's object to and that die before they ever reach the
// owner, many of them, through one middle: the owner keeps nothing for them (on the runtime as
// it was, each kept a pending introduction for 20 s, and past the cap of one middle's
// introductions a healthy receiver's hand-over was refused), and a healthy receiver handed the
// object by the same middle afterwards reaches it at once.
TEST(RuntimeChurn, ReceiversKilledBeforeTheyReachTheOwnerLeaveItNothing) {
  PeerChild owner(2 << 20);
  ASSERT_NE(owner.binder(), nullptr);
  std::vector<int32_t> ints;
  AIBinder* object = nullptr;
  ASSERT_EQ(Call(owner.binder(), kMake, {0}, nullptr, &ints, &object), STATUS_OK);
  const int32_t id = ints.at(0);
  // One more than a middle's share of an owner's pending introductions.
  constexpr int kDying = 257;
  for (int i = 0; i < kDying; ++i) {
    PeerChild receiver((3 << 20) + i * 16);
    ASSERT_NE(receiver.binder(), nullptr);
    ASSERT_EQ(Call(receiver.binder(), kPing, {}), STATUS_OK);
    ASSERT_EQ(kill(receiver.pid(), SIGSTOP), 0);
    // Told to the owner, then sent to a receiver that never reads it.
    ASSERT_EQ(Call(receiver.binder(), kHold, {0, id}, object, nullptr, nullptr, FLAG_ONEWAY),
              STATUS_OK);
    receiver.process().Kill(SIGKILL);
    ASSERT_EQ(receiver.process().Wait(), 128 + SIGKILL);
  }
  PeerChild healthy(4 << 20);
  ASSERT_NE(healthy.binder(), nullptr);
  ASSERT_EQ(Call(healthy.binder(), kHold, {0, id}, object), STATUS_OK);
  const Clock::time_point start = Clock::now();
  std::vector<int32_t> answer;
  ASSERT_EQ(Call(healthy.binder(), kPingSlot, {0}, nullptr, &answer), STATUS_OK);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(answer.at(0), STATUS_OK);
  EXPECT_LT(took, 1500) << "the healthy receiver's first call took " << took << " ms";
  // And once we and the healthy receiver let go, the object goes.
  AIBinder_decStrong(object);
  ASSERT_EQ(Call(owner.binder(), kDrop, {0}), STATUS_OK);
  ASSERT_EQ(Call(healthy.binder(), kDrop, {0}), STATUS_OK);
  EXPECT_TRUE(owner.WaitDestroyed(id));
}

}  // namespace
}  // namespace handover_test

// A client: looks the service up, calls it a few times, reports on fd 3 and exits.
TEST_CHILD(ChurnClient) {
  using handover_test::Report;
  if (argc < 2) return 2;
  const auto start = std::chrono::steady_clock::now();
  AIBinder* service = nullptr;
  Report report{ABinderHost_findService(argv[1], 10000, &service), -1};
  if (report.status == STATUS_OK) {
    std::vector<int32_t> ints;
    report.status = handover_test::Call(service, handover_test::kPing, {}, nullptr, &ints);
    report.first_call_us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    for (int i = 0; i < 3 && report.status == STATUS_OK; ++i) {
      report.status = handover_test::Call(service, handover_test::kPing, {}, nullptr, &ints);
    }
  }
  AIBinder_decStrong(service);
  (void)!send(3, &report, sizeof(report), MSG_NOSIGNAL);
  return report.status == STATUS_OK ? 0 : 1;
}
