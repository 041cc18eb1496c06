// Round trips through the host binder runtime against the same round trips on a bare socket.
//
// Every benchmark is one call measured from the client, to a server in another process:
//   Raw*      a blocking sendmsg/recvmsg echo on a SOCK_SEQPACKET socketpair (one socket and
//             one server thread per client thread);
//   RawPool*  the same requests served by threads sharing one epoll set, as the runtime's pool
//             serves them: the part of the gap that is the dispatch design, not the code;
//   Runtime*  AIBinder_transact on one shared proxy of a service whose process runs a pool of
//             kServerThreads threads.
// *Small carries ~64 bytes in and 16 out; *Fds adds three descriptors each way; *Body/N
// sends N bytes and gets them back (the runtime as an int32 array, raw in packets cut as the
// runtime cuts them), from 64 B to the largest that fits a message. *FdsBorrowed is *Fds
// written with ABinderHost_writeBorrowedParcelFileDescriptor on both sides (no duplicate:
// each keeps its descriptors open across the call, as the raw round trip passes its own).
// Every benchmark also says how
// many heap allocations a call makes on each side (allocs_client, allocs_server). *SmallLatency
// times every small call, at 1, 8 and 32 client threads, for the spread (latency_meter.h): p50,
// p99, p99.9.
//
// Run without arguments for the benchmarks; `--bench-child NAME` is how the binary starts its
// own servers, `--syscall-probe KIND CALLS` makes CALLS calls of one KIND (raw-small, raw-fds,
// runtime-small, runtime-fds, runtime-fds-borrowed) on one thread after a warm-up and exits, for
// counting system calls per call from outside (run-bench). After the run, every process
// checks that no descriptor it received is still open, and the exit code says whether that
// held.
#include <android/binder_ibinder.h>
#include <benchmark/benchmark.h>
#include <binder_host/binder_host.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "call_meter.h"
#include "echo_service.h"
#include "latency_meter.h"
#include "raw_echo.h"
#include "raw_server.h"
#include "syscall_probe.h"

namespace bench {
namespace {

constexpr int kMaxClientThreads = 8;
// The blocking raw server has a socket for each of the latency benchmarks' threads.
constexpr int kRawClients = kMaxLatencyThreads;
static_assert(kRawFds == kCallFds, "both sides send the same descriptors");
static_assert(kMaxBodyBytes <= kRawMaxBody, "the raw sweep covers the runtime's");

struct Fixture {
  int client_fds[kCallFds] = {-1, -1, -1};
  ServerProcess raw_server;
  std::vector<std::unique_ptr<RawEchoClient>> raw_clients;
  ServerProcess raw_pool_server;
  std::vector<std::unique_ptr<RawEchoClient>> raw_pool_clients;
  ServerProcess runtime_server;
  AIBinder* echo = nullptr;
  int monitor_fd = -1;  // RUNTIME_BENCH_MONITOR: a call monitor attached to the runtime server
  std::thread monitor_reader;
};

// Made before the benchmarks run and torn down after; the benchmark threads only read it.
Fixture* g_fixture = nullptr;

bool StartRuntimeServer(Fixture* f) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
  f->runtime_server = ServerProcess::Spawn("RuntimeEcho", {}, {fds[1]});
  close(fds[1]);
  if (!f->runtime_server.running()) {
    close(fds[0]);
    return false;
  }
  if (ABinderHost_connectSocket(fds[0], 10000, &f->echo) != STATUS_OK || f->echo == nullptr) {
    return false;
  }
  if (!AIBinder_associateClass(f->echo, EchoClass())) return false;
  // RUNTIME_BENCH_MONITOR=read attaches a call monitor that reads every record (what a running
  // `binderctl monitor` costs the service), =stalled one that never reads (records dropped).
  const char* monitor = getenv("RUNTIME_BENCH_MONITOR");
  if (monitor == nullptr || *monitor == '\0') return true;
  if (ABinderHost_attachMonitor(f->echo, &f->monitor_fd) != STATUS_OK) return false;
  fprintf(stderr, "runtime_bench: a %s call monitor is attached to the runtime server\n", monitor);
  if (strcmp(monitor, "read") == 0) {
    f->monitor_reader = std::thread([fd = f->monitor_fd] {
      ABinderHost_MonitorEvent event;
      binder_status_t status;
      do {
        status = ABinderHost_readMonitorEvent(fd, &event);
      } while (status == STATUS_OK || status == STATUS_BAD_VALUE);
    });
  }
  return true;
}

bool StartServers(Fixture* f) {
  for (int& fd : f->client_fds) {
    fd = MakeBenchMemfd("client");
    if (fd < 0) return false;
  }
  if (!StartRawServer(kRawClients, f->client_fds, false, &f->raw_server, &f->raw_clients) ||
      !StartRawServer(kMaxClientThreads, f->client_fds, true, &f->raw_pool_server,
                      &f->raw_pool_clients)) {
    fprintf(stderr, "runtime_bench: cannot start the raw server\n");
    return false;
  }
  if (!StartRuntimeServer(f)) {
    fprintf(stderr, "runtime_bench: cannot start the runtime server\n");
    return false;
  }
  return true;
}

// Ends both servers and reports whether any process kept a descriptor it received.
bool StopServersAndCheckFds(Fixture* f) {
  bool ok = true;
  int32_t runtime_server_memfds = -1;
  if (CallCountMemfds(f->echo, &runtime_server_memfds) != STATUS_OK ||
      runtime_server_memfds != kCallFds) {
    fprintf(stderr, "runtime server: %d bench memfds open, expected %d\n", runtime_server_memfds,
            kCallFds);
    ok = false;
  }
  AIBinder_decStrong(f->echo);
  f->echo = nullptr;
  f->runtime_server.Stop();
  if (f->monitor_reader.joinable()) f->monitor_reader.join();  // ends with the server
  if (f->monitor_fd >= 0) close(f->monitor_fd);

  // A raw server exits when its last socket closes.
  f->raw_clients.clear();
  f->raw_pool_clients.clear();
  for (ServerProcess* raw : {&f->raw_server, &f->raw_pool_server}) {
    int raw_exit = raw->Wait();
    if (raw_exit != 0) {
      fprintf(stderr, "raw server: exit code %d\n", raw_exit);
      ok = false;
    }
  }

  int client_memfds = CountBenchMemfds();
  if (client_memfds != kCallFds) {
    fprintf(stderr, "client: %d bench memfds open, expected %d\n", client_memfds, kCallFds);
    ok = false;
  }
  for (int fd : f->client_fds) close(fd);
  fprintf(stderr, "descriptor check: %s (client %d fds open at the end)\n",
          ok ? "no received descriptor left open" : "LEAK", CountOpenFds());
  return ok;
}

void RawRoundTrips(benchmark::State& state, bool with_fds, bool pool = false) {
  const auto& clients = pool ? g_fixture->raw_pool_clients : g_fixture->raw_clients;
  RawEchoClient& client = *clients[static_cast<size_t>(state.thread_index())];
  const ServerProcess* server = pool ? &g_fixture->raw_pool_server : &g_fixture->raw_server;
  CallMeter meter(state, server);
  for (auto _ : state) {
    if (!client.RoundTrip(with_fds)) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
  meter.Finish(state);
  state.SetItemsProcessed(state.iterations());
}

enum class Kind { kSmall, kFds, kFdsBorrowed };

binder_status_t RuntimeCall(Kind kind) {
  switch (kind) {
    case Kind::kSmall:
      return CallSmall(g_fixture->echo);
    case Kind::kFds:
      return CallFds(g_fixture->echo, g_fixture->client_fds);
    case Kind::kFdsBorrowed:
      return CallFdsBorrowed(g_fixture->echo, g_fixture->client_fds);
  }
  return STATUS_BAD_VALUE;
}

void RuntimeCalls(benchmark::State& state, Kind kind) {
  CallMeter meter(state, &g_fixture->runtime_server);
  for (auto _ : state) {
    binder_status_t st = RuntimeCall(kind);
    if (st != STATUS_OK) {
      state.SkipWithError("runtime call failed");
      break;
    }
  }
  meter.Finish(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_RawBody(benchmark::State& state) {
  RawEchoClient& client = *g_fixture->raw_clients[static_cast<size_t>(state.thread_index())];
  const size_t bytes = static_cast<size_t>(state.range(0));
  CallMeter meter(state, &g_fixture->raw_server);
  for (auto _ : state) {
    if (!client.BodyRoundTrip(bytes)) {
      state.SkipWithError("raw body round trip failed");
      break;
    }
  }
  meter.Finish(state);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RuntimeBody(benchmark::State& state) {
  AIBinder* echo = g_fixture->echo;
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<int32_t> words(bytes / 4, 0x5a5a5a5a);
  std::vector<int32_t> echoed(bytes / 4);
  if (!words.empty()) words.back() = 7;
  CallMeter meter(state, &g_fixture->runtime_server);
  for (auto _ : state) {
    if (CallBody(echo, words.data(), echoed.data(), bytes) != STATUS_OK) {
      state.SkipWithError("runtime body call failed");
      break;
    }
  }
  meter.Finish(state);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// 64 B to the largest body a message can carry.
void BodySizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {int64_t{64}, int64_t{4} << 10, int64_t{64} << 10, int64_t{256} << 10,
                       int64_t{1} << 20, static_cast<int64_t>(kMaxBodyBytes)}) {
    b->Arg(size);
  }
}

void BM_RawSmall(benchmark::State& state) { RawRoundTrips(state, false); }
void BM_RawFds(benchmark::State& state) { RawRoundTrips(state, true); }
void BM_RawPoolSmall(benchmark::State& state) { RawRoundTrips(state, false, true); }
void BM_RuntimeSmall(benchmark::State& state) { RuntimeCalls(state, Kind::kSmall); }
void BM_RuntimeFds(benchmark::State& state) { RuntimeCalls(state, Kind::kFds); }
void BM_RuntimeFdsBorrowed(benchmark::State& state) { RuntimeCalls(state, Kind::kFdsBorrowed); }

void BM_RawSmallLatency(benchmark::State& state) {
  RawEchoClient& client = *g_fixture->raw_clients[static_cast<size_t>(state.thread_index())];
  LatencyMeter meter(state);
  for (auto _ : state) {
    const int64_t started = meter.Start();
    if (!client.RoundTrip(false)) {
      state.SkipWithError("raw round trip failed");
      break;
    }
    meter.Stop(started);
  }
  meter.Finish(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_RuntimeSmallLatency(benchmark::State& state) {
  AIBinder* echo = g_fixture->echo;
  LatencyMeter meter(state);
  for (auto _ : state) {
    const int64_t started = meter.Start();
    if (CallSmall(echo) != STATUS_OK) {
      state.SkipWithError("runtime call failed");
      break;
    }
    meter.Stop(started);
  }
  meter.Finish(state);
  state.SetItemsProcessed(state.iterations());
}

// Real time: with several threads the figure is wall time per call of all threads together,
// and items/s is the whole process's throughput.
BENCHMARK(BM_RawSmall)->UseRealTime()->Threads(1)->Threads(kMaxClientThreads);
BENCHMARK(BM_RawFds)->UseRealTime()->Threads(1)->Threads(kMaxClientThreads);
BENCHMARK(BM_RawPoolSmall)->UseRealTime()->Threads(1)->Threads(kMaxClientThreads);
BENCHMARK(BM_RuntimeSmall)->UseRealTime()->Threads(1)->Threads(kMaxClientThreads);
BENCHMARK(BM_RuntimeFds)->UseRealTime()->Threads(1)->Threads(kMaxClientThreads);
BENCHMARK(BM_RuntimeFdsBorrowed)->UseRealTime()->Threads(1)->Threads(kMaxClientThreads);
BENCHMARK(BM_RawSmallLatency)->UseRealTime()->Threads(1)->Threads(8)->Threads(kMaxLatencyThreads);
BENCHMARK(BM_RuntimeSmallLatency)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8)
    ->Threads(kMaxLatencyThreads);
BENCHMARK(BM_RawBody)->UseRealTime()->Apply(BodySizes);
BENCHMARK(BM_RuntimeBody)->UseRealTime()->Apply(BodySizes);

}  // namespace
}  // namespace bench

namespace bench {
namespace {

// `--syscall-probe KIND CALLS` (syscall_probe.h).
bool RunProbe(const char* kind_name, long calls) {
  const std::string kind = kind_name;
  RawEchoClient& raw = *g_fixture->raw_clients[0];
  auto call = [&]() -> bool {
    if (kind == "raw-small") return raw.RoundTrip(false);
    if (kind == "raw-fds") return raw.RoundTrip(true);
    if (kind == "runtime-small") return RuntimeCall(Kind::kSmall) == STATUS_OK;
    if (kind == "runtime-fds") return RuntimeCall(Kind::kFds) == STATUS_OK;
    if (kind == "runtime-fds-borrowed") return RuntimeCall(Kind::kFdsBorrowed) == STATUS_OK;
    fprintf(stderr, "runtime_bench: no probe %s\n", kind_name);
    return false;
  };
  return RunSyscallProbe(call, calls);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  int exit_code = 0;
  if (bench::RunChildIfRequested(argc, argv, &exit_code)) return exit_code;
  const bool probe = argc == 4 && strcmp(argv[1], "--syscall-probe") == 0;
  if (!probe) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  }
  bench::Fixture fixture;
  bench::g_fixture = &fixture;
  if (!bench::StartServers(&fixture)) return 1;
  if (probe) {
    if (!bench::RunProbe(argv[2], atol(argv[3]))) exit_code = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  bool fds_ok = bench::StopServersAndCheckFds(&fixture);
  bench::g_fixture = nullptr;
  if (exit_code != 0) return exit_code;
  return fds_ok ? 0 : 3;
}
