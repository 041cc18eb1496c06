// CPU time per call of one benchmark run, on the client (this process, all its threads) and on
// the server it calls (its whole process): the counters cpu_us_client and cpu_us_server, user
// plus system time in µs (the server's in clock ticks, so a run needs some 100 ms of its CPU to
// be read to a few per cent; -1: not readable). What waiting costs shows here: a thread that
// polls for its answer spends CPU that a blocked one does not.
//
// Threads: as AllocationMeter: one per benchmark thread, only thread 0's measures, its
// readings bracket every call of every thread.
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "bench_process.h"

namespace bench {

class CpuMeter {
 public:
  CpuMeter(const benchmark::State& state, const ServerProcess* server)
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
    state.counters["cpu_us_client"] = per_call(before_.client_us, after.client_us);
    state.counters["cpu_us_server"] = per_call(before_.server_us, after.server_us);
  }

 private:
  struct Reading {
    double client_us = -1;
    double server_us = -1;
  };

  static double ProcessCpuUs(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = fopen(path, "re");
    if (file == nullptr) return -1;
    // Fields 14 and 15, utime and stime; the name (field 2) ends at the last ')'.
    char line[1024];
    size_t n = fread(line, 1, sizeof(line) - 1, file);
    fclose(file);
    line[n] = '\0';
    const char* rest = strrchr(line, ')');
    unsigned long long user = 0, sys = 0;
    if (rest == nullptr || sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                                  &user, &sys) != 2) {
      return -1;
    }
    return static_cast<double>(user + sys) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  Reading Read() const {
    Reading r;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
      r.client_us = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    }
    if (server_->running()) r.server_us = ProcessCpuUs(server_->pid());
    return r;
  }

  const ServerProcess* server_;
  bool measuring_;
  Reading before_;
};

}  // namespace bench
