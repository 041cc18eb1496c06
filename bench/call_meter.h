// What one benchmark run costs per call, on the client (this process, all its threads) and on
// the server it calls (its whole process), as benchmark counters:
//   allocs_client, allocs_server            heap allocations (alloc_count.h; -1: not counted
//   alloc_bytes_client, alloc_bytes_server  in this build) and the bytes they asked for;
//   cpu_us_client, cpu_us_server            user plus system time in µs (the server's in clock
//                                           ticks, so a run needs some 100 ms of its CPU to be
//                                           read to a few per cent; -1: not readable).
// What waiting costs shows in the CPU figures: a thread that polls for its answer spends CPU
// that a blocked one does not.
//
//   CallMeter meter(state, &server);
//   for (auto _ : state) { ... }
//   meter.Finish(state);
//
// Threads: one meter per benchmark thread; only thread 0's measures. The benchmark's threads
// meet at the start and the end of the timed loop, so thread 0's readings before and after it
// bracket every call of every thread.
#pragma once

#include <benchmark/benchmark.h>
#include <stdint.h>

#include "alloc_count.h"
#include "bench_process.h"

namespace bench {

class CallMeter {
 public:
  CallMeter(const benchmark::State& state, const ServerProcess* server)
      : server_(server), measuring_(state.thread_index() == 0) {
    if (measuring_) before_ = Read();
  }

  void Finish(benchmark::State& state) const {
    if (!measuring_) return;
    Reading after = Read();
    double calls = static_cast<double>(state.iterations()) * state.threads();
    auto per_call = [calls](double before, double after) {
      return before < 0 || after < 0 || calls == 0 ? -1.0 : (after - before) / calls;
    };
    for (int i = 0; i < kCounters; ++i) {
      state.counters[kNames[i]] = per_call(before_.values[i], after.values[i]);
    }
  }

 private:
  static constexpr int kCounters = 6;
  static constexpr const char* kNames[kCounters] = {"allocs_client",      "allocs_server",
                                                    "alloc_bytes_client", "alloc_bytes_server",
                                                    "cpu_us_client",      "cpu_us_server"};
  struct Reading {
    double values[kCounters] = {-1, -1, -1, -1, -1, -1};  // in kNames' order
  };

  Reading Read() const {
    Reading r;
    int64_t count = AllocationCount();
    int64_t bytes = AllocatedBytes();
    r.values[0] = static_cast<double>(count);
    r.values[2] = static_cast<double>(bytes);
    int64_t server_count = -1;
    int64_t server_bytes = -1;
    if (server_->Allocations(&server_count, &server_bytes)) {
      r.values[1] = static_cast<double>(server_count);
      r.values[3] = static_cast<double>(server_bytes);
    }
    r.values[4] = SelfCpuUs();
    if (server_->running()) r.values[5] = ProcessCpuUs(server_->pid());
    return r;
  }

  const ServerProcess* server_;
  bool measuring_;
  Reading before_;
};

}  // namespace bench
