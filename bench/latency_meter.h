// The spread of one benchmark run's call times: every call of every benchmark thread goes into
// that thread's histogram, and after the timed loop thread 0 merges them into counters:
//   p50_us, p99_us, p999_us   the call time below which half, 99 % and 99.9 % of the calls
//                             ended, in µs (within 1/64 of the value: the histogram's buckets);
//   latency_samples           how many calls they were read from.
//
//   LatencyMeter meter(state);
//   for (auto _ : state) { int64_t t = meter.Start(); ...call...; meter.Stop(t); }
//   meter.Finish(state);
//
// Threads: each benchmark thread records into its own histogram only (kMaxLatencyThreads of
// them, one cache line apart from the next); the threads meet at the start and the end of the
// timed loop, so the clearing before it and the merge after it see no thread still recording.
// Two clock reads per call (a few tens of ns): measured apart from the benchmarks whose mean
// time is the figure.
#pragma once

#include <benchmark/benchmark.h>
#include <stdint.h>
#include <time.h>

#include <array>

namespace bench {

inline constexpr int kMaxLatencyThreads = 32;

class LatencyHistogram {
 public:
  // Values below 2^kSubBits ns have a bucket each; above, every power of two is cut into
  // 2^kSubBits buckets, up to 2^kTopBit ns (a minute); longer calls count in the last one.
  static constexpr int kSubBits = 6;
  static constexpr int kTopBit = 36;
  static constexpr int kBuckets = (1 << kSubBits) * (kTopBit - kSubBits + 2);

  void Clear() {
    counts_.fill(0);
    total_ = 0;
  }
  void Add(int64_t ns) {
    ++counts_[Index(ns < 0 ? 0 : static_cast<uint64_t>(ns))];
    ++total_;
  }
  void Merge(const LatencyHistogram& other) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
  }
  uint64_t count() const { return total_; }
  // The middle of the bucket that holds the q-th fraction of the values, in µs; 0 when empty.
  double QuantileUs(double q) const {
    if (total_ == 0) return 0;
    const double rank = q * static_cast<double>(total_);
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (static_cast<double>(seen) >= rank && counts_[i] > 0) return MiddleNs(i) / 1000.0;
    }
    return MiddleNs(kBuckets - 1) / 1000.0;
  }

 private:
  static int Index(uint64_t ns) {
    constexpr uint64_t kSub = uint64_t{1} << kSubBits;
    if (ns < kSub) return static_cast<int>(ns);
    int top = 63 - __builtin_clzll(ns);
    if (top > kTopBit) return kBuckets - 1;
    const int shift = top - kSubBits;
    return static_cast<int>(kSub * static_cast<uint64_t>(shift + 1) + ((ns >> shift) - kSub));
  }
  static double MiddleNs(int index) {
    constexpr int kSub = 1 << kSubBits;
    if (index < kSub) return index;
    const int shift = index / kSub - 1;
    const double low = static_cast<double>((uint64_t{1} << shift) * (kSub + index % kSub));
    return low + static_cast<double>(uint64_t{1} << shift) / 2;
  }

  std::array<uint64_t, kBuckets> counts_{};
  uint64_t total_ = 0;
};

class LatencyMeter {
 public:
  explicit LatencyMeter(const benchmark::State& state)
      : mine_(&Slots()[static_cast<size_t>(state.thread_index())].histogram) {
    mine_->Clear();
  }

  static int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  int64_t Start() const { return NowNs(); }
  void Stop(int64_t started_ns) { mine_->Add(NowNs() - started_ns); }

  void Finish(benchmark::State& state) const {
    if (state.thread_index() != 0) return;
    LatencyHistogram all;
    for (int t = 0; t < state.threads(); ++t) all.Merge(Slots()[static_cast<size_t>(t)].histogram);
    state.counters["p50_us"] = all.QuantileUs(0.5);
    state.counters["p99_us"] = all.QuantileUs(0.99);
    state.counters["p999_us"] = all.QuantileUs(0.999);
    state.counters["latency_samples"] = static_cast<double>(all.count());
  }

 private:
  struct alignas(64) Slot {
    LatencyHistogram histogram;
  };
  static std::array<Slot, kMaxLatencyThreads>& Slots() {
    static auto* slots = new std::array<Slot, kMaxLatencyThreads>();
    return *slots;
  }

  LatencyHistogram* mine_;
};

}  // namespace bench
