// Heap allocations per call of one benchmark run, on the client (this process) and on the
// server it calls: the counters allocs_client and allocs_server, and the bytes they asked for,
// alloc_bytes_client and alloc_bytes_server (-1: not counted in this build).
//
//   AllocationMeter meter(state, &server);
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

class AllocationMeter {
 public:
  AllocationMeter(const benchmark::State& state, const ServerProcess* server)
      : server_(server), measuring_(state.thread_index() == 0) {
    if (measuring_) before_ = Read();
  }

  void Finish(benchmark::State& state) const {
    if (!measuring_) return;
    Reading after = Read();
    double calls = static_cast<double>(state.iterations()) * state.threads();
    auto per_call = [calls](int64_t before, int64_t after) {
      return before < 0 || after < 0 || calls == 0 ? -1.0
                                                   : static_cast<double>(after - before) / calls;
    };
    state.counters["allocs_client"] = per_call(before_.client, after.client);
    state.counters["allocs_server"] = per_call(before_.server, after.server);
    state.counters["alloc_bytes_client"] = per_call(before_.client_bytes, after.client_bytes);
    state.counters["alloc_bytes_server"] = per_call(before_.server_bytes, after.server_bytes);
  }

 private:
  struct Reading {
    int64_t client = -1;
    int64_t client_bytes = -1;
    int64_t server = -1;
    int64_t server_bytes = -1;
  };
  Reading Read() const {
    Reading r;
    r.client = AllocationCount();
    r.client_bytes = AllocatedBytes();
    if (!server_->Allocations(&r.server, &r.server_bytes)) r.server = r.server_bytes = -1;
    return r;
  }

  const ServerProcess* server_;
  bool measuring_;
  Reading before_;
};

}  // namespace bench
