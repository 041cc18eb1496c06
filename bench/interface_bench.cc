// Calls through the typed IOfflineAlgo proxy against the round trips they are built on.
//
// Every benchmark is one call measured from the client, to a server in another process:
//   Raw*      a blocking sendmsg/recvmsg echo on a SOCK_SEQPACKET socketpair (one socket and
//             one server thread per client thread), as in runtime_bench;
//   Runtime*  the same sizes through AIBinder_transact on the raw C API, as in runtime_bench:
//             the runtime's share of the gap, without the typed layer;
//   InitAlg   IOfflineAlgo::InitAlg (two short strings in, an int32 back);
//   Process   IOfflineAlgo::Process with a record of three handles, one memfd each (in
//             handles[0], handle1 and handle2), handed back unchanged so the descriptors
//             travel both ways. Each client thread reuses its own record: the reply is read
//             over it in place, closing the descriptors it held.
// The typed calls share one proxy from IOfflineAlgo::fromBinder, to a BnOfflineAlgo service
// whose process runs a pool of kAlgoServerThreads threads. *Small / InitAlg carry no
// descriptors; *Fds / Process carry three each way. *Latency times every call (raw fds,
// Process), at 1, 8 and 32 client threads, for the spread (latency_meter.h): p50, p99, p99.9.
//
// Run without arguments for the benchmarks; `--bench-child NAME` is how the binary starts its
// own servers, `--syscall-probe KIND CALLS` makes CALLS calls of one KIND (raw-small, raw-fds,
// initalg, process) on one thread after a warm-up and exits, for counting system calls per
// call from outside (run-interface-bench). After the run, every process checks that no descriptor
// it received is still open, and the exit code says whether that held. Every benchmark also says
// how many heap allocations a call makes on each side (allocs_client, allocs_server).
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_auto_utils.h>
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
#include <vector>

#include "algo_service.h"
#include "bench_process.h"
#include "call_meter.h"
#include "echo_service.h"
#include "latency_meter.h"
#include "raw_echo.h"
#include "raw_server.h"
#include "syscall_probe.h"

namespace bench {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;

constexpr int kMaxClientThreads = 8;
// The raw server has a socket for each of the latency benchmarks' threads.
constexpr int kRawClients = kMaxLatencyThreads;
static_assert(kRawFds == kCallFds && kRecordFds == kRawFds, "every fd call sends three");

struct Fixture {
  int client_fds[kCallFds] = {-1, -1, -1};
  ServerProcess raw_server;
  std::vector<std::unique_ptr<RawEchoClient>> raw_clients;
  ServerProcess runtime_server;
  AIBinder* echo = nullptr;
  ServerProcess algo_server;
  std::shared_ptr<oa::IOfflineAlgo> algo;
};

// Made before the benchmarks run and torn down after; the benchmark threads only read it.
Fixture* g_fixture = nullptr;

// Spawns `child` with one end of a new socketpair as its fd 3 and starts a session on the other;
// the child's context object lands in *binder.
bool StartBinderServer(const char* child, ServerProcess* server, AIBinder** binder) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
  *server = ServerProcess::Spawn(child, {}, {fds[1]});
  close(fds[1]);
  if (!server->running()) {
    close(fds[0]);
    return false;
  }
  return ABinderHost_connectSocket(fds[0], 10000, binder) == STATUS_OK && *binder != nullptr;
}

bool StartServers(Fixture* f) {
  for (int& fd : f->client_fds) {
    fd = MakeBenchMemfd("client");
    if (fd < 0) return false;
  }
  if (!StartRawServer(kRawClients, f->client_fds, false, &f->raw_server, &f->raw_clients)) {
    fprintf(stderr, "interface_bench: cannot start the raw server\n");
    return false;
  }
  if (!StartBinderServer("RuntimeEcho", &f->runtime_server, &f->echo) ||
      !AIBinder_associateClass(f->echo, EchoClass())) {
    fprintf(stderr, "interface_bench: cannot start the runtime echo server\n");
    return false;
  }
  AIBinder* algo = nullptr;
  if (!StartBinderServer("AlgoService", &f->algo_server, &algo)) {
    fprintf(stderr, "interface_bench: cannot start the algo service\n");
    return false;
  }
  f->algo = oa::IOfflineAlgo::fromBinder(ndk::SpAIBinder(algo));
  if (f->algo == nullptr || !f->algo->isRemote()) {
    fprintf(stderr, "interface_bench: the algo service gave no IOfflineAlgo proxy\n");
    return false;
  }
  return true;
}

// Ends every server and reports whether any process kept a descriptor it received.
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

  int32_t algo_server_memfds = -1;
  if (!f->algo->DeInitAlg("", "", &algo_server_memfds).isOk() || algo_server_memfds != 0) {
    fprintf(stderr, "algo service: %d bench memfds open, expected 0\n", algo_server_memfds);
    ok = false;
  }
  f->algo.reset();
  f->algo_server.Stop();

  // The raw server exits when its last socket closes.
  f->raw_clients.clear();
  int raw_exit = f->raw_server.Wait();
  if (raw_exit != 0) {
    fprintf(stderr, "raw server: exit code %d\n", raw_exit);
    ok = false;
  }

  // The records of the Process benchmark are gone with their threads; what is left are the
  // descriptors the raw and runtime clients send.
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

void BM_RawSmall(benchmark::State& state) {
  RawEchoClient& client = *g_fixture->raw_clients[static_cast<size_t>(state.thread_index())];
  CallMeter meter(state, &g_fixture->raw_server);
  for (auto _ : state) {
    if (!client.RoundTrip(false)) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
  meter.Finish(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_RawFds(benchmark::State& state) {
  RawEchoClient& client = *g_fixture->raw_clients[static_cast<size_t>(state.thread_index())];
  CallMeter meter(state, &g_fixture->raw_server);
  for (auto _ : state) {
    if (!client.RoundTrip(true)) {
      state.SkipWithError("raw fd round trip failed");
      break;
    }
  }
  meter.Finish(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_RuntimeSmall(benchmark::State& state) {
  AIBinder* echo = g_fixture->echo;
  CallMeter meter(state, &g_fixture->runtime_server);
  for (auto _ : state) {
    if (CallSmall(echo) != STATUS_OK) {
      state.SkipWithError("runtime call failed");
      break;
    }
  }
  meter.Finish(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_RuntimeFds(benchmark::State& state) {
  AIBinder* echo = g_fixture->echo;
  const int* fds = g_fixture->client_fds;
  CallMeter meter(state, &g_fixture->runtime_server);
  for (auto _ : state) {
    if (CallFds(echo, fds) != STATUS_OK) {
      state.SkipWithError("runtime fd call failed");
      break;
    }
  }
  meter.Finish(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_InitAlg(benchmark::State& state) {
  oa::IOfflineAlgo& algo = *g_fixture->algo;
  const std::string str1 = kInitStr1;
  const std::string str2 = kInitStr2;
  CallMeter meter(state, &g_fixture->algo_server);
  for (auto _ : state) {
    int32_t ret = 0;
    ndk::ScopedAStatus status = algo.InitAlg(str1, str2, &ret);
    if (!status.isOk() || ret != kInitAnswer) {
      state.SkipWithError("InitAlg failed");
      break;
    }
  }
  meter.Finish(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_Process(benchmark::State& state) {
  oa::IOfflineAlgo& algo = *g_fixture->algo;
  const std::string str1 = kProcessStr1;
  const std::string str2 = kProcessStr2;
  VnOffLineAlgoData record;
  if (!MakeRecord(&record)) {
    state.SkipWithError("cannot make the record's memfds");
    return;
  }
  CallMeter meter(state, &g_fixture->algo_server);
  for (auto _ : state) {
    int32_t ret = 0;
    ndk::ScopedAStatus status = algo.Process(str1, str2, &record, &ret);
    // The shape only: checking each descriptor here would add syscalls to the figure.
    if (!status.isOk() || ret != kRecordFds || record.handles.size() != 1 ||
        record.handle1.fds.size() != 1 || record.handle2.fds.size() != 1) {
      state.SkipWithError("Process failed or changed the record");
      break;
    }
  }
  if (!RecordIntact(record)) state.SkipWithError("the record came back without its descriptors");
  meter.Finish(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_RawFdsLatency(benchmark::State& state) {
  RawEchoClient& client = *g_fixture->raw_clients[static_cast<size_t>(state.thread_index())];
  LatencyMeter meter(state);
  for (auto _ : state) {
    const int64_t started = meter.Start();
    if (!client.RoundTrip(true)) {
      state.SkipWithError("raw fd round trip failed");
      break;
    }
    meter.Stop(started);
  }
  meter.Finish(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_ProcessLatency(benchmark::State& state) {
  oa::IOfflineAlgo& algo = *g_fixture->algo;
  const std::string str1 = kProcessStr1;
  const std::string str2 = kProcessStr2;
  VnOffLineAlgoData record;
  if (!MakeRecord(&record)) {
    state.SkipWithError("cannot make the record's memfds");
    return;
  }
  LatencyMeter meter(state);
  for (auto _ : state) {
    int32_t ret = 0;
    const int64_t started = meter.Start();
    ndk::ScopedAStatus status = algo.Process(str1, str2, &record, &ret);
    meter.Stop(started);
    if (!status.isOk() || ret != kRecordFds) {
      state.SkipWithError("Process failed");
      break;
    }
  }
  if (!RecordIntact(record)) state.SkipWithError("the record came back without its descriptors");
  meter.Finish(state);
  state.SetItemsProcessed(state.iterations());
}

// Real time: with several threads the figure is wall time per call of all threads together,
// and items/s is the whole process's throughput.
BENCHMARK(BM_RawSmall)->UseRealTime()->Threads(1)->Threads(kMaxClientThreads);
BENCHMARK(BM_RawFds)->UseRealTime()->Threads(1)->Threads(kMaxClientThreads);
BENCHMARK(BM_RuntimeSmall)->UseRealTime()->Threads(1)->Threads(kMaxClientThreads);
BENCHMARK(BM_RuntimeFds)->UseRealTime()->Threads(1)->Threads(kMaxClientThreads);
BENCHMARK(BM_InitAlg)->UseRealTime()->Threads(1)->Threads(kMaxClientThreads);
BENCHMARK(BM_Process)->UseRealTime()->Threads(1)->Threads(kMaxClientThreads);
BENCHMARK(BM_RawFdsLatency)->UseRealTime()->Threads(1)->Threads(8)->Threads(kMaxLatencyThreads);
BENCHMARK(BM_ProcessLatency)->UseRealTime()->Threads(1)->Threads(8)->Threads(kMaxLatencyThreads);

// `--syscall-probe KIND CALLS` (syscall_probe.h).
bool RunProbe(const char* kind_name, long calls) {
  const std::string kind = kind_name;
  RawEchoClient& raw = *g_fixture->raw_clients[0];
  oa::IOfflineAlgo& algo = *g_fixture->algo;
  const std::string init1 = kInitStr1;
  const std::string init2 = kInitStr2;
  const std::string process1 = kProcessStr1;
  const std::string process2 = kProcessStr2;
  VnOffLineAlgoData record;
  if (!MakeRecord(&record)) return false;
  auto call = [&]() -> bool {
    int32_t ret = 0;
    if (kind == "raw-small") return raw.RoundTrip(false);
    if (kind == "raw-fds") return raw.RoundTrip(true);
    if (kind == "initalg") return algo.InitAlg(init1, init2, &ret).isOk() && ret == kInitAnswer;
    if (kind == "process") {
      return algo.Process(process1, process2, &record, &ret).isOk() && ret == kRecordFds;
    }
    fprintf(stderr, "interface_bench: no probe %s\n", kind_name);
    return false;
  };
  return RunSyscallProbe(call, calls) && RecordIntact(record);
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
