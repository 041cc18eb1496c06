// soak-load-client: one client process of the soak (tests/soak/load-soak), written against the
// installed library as any client of the reference service would be.
//
//   soak-load-client --stats FILE [--threads N] [--seconds S] [--seed N] [--name INSTANCE]
//   soak-load-client --burst --start-at NS --stats FILE [--threads N]
//
// Mixed load (the default): every thread calls the service over and over until --seconds pass
// or SIGTERM comes: Process with grayscale, blur and average on images of many sizes, formats
// and strides, in sealed memfds (mapped by the service) and unsealed ones (copied), plus the
// small calls (GetVersion, GetParam, QueryAblity) and fresh registry lookups. Every byte of
// every output buffer is checked: the pixels against the algorithm computed here, the padding
// between rows against the pattern it was filled with. A call that fails is counted by kind;
// a dead service is looked up again (waiting in the registry while it restarts) and its
// sessions opened again.
//
// Burst (--burst): each thread sleeps until --start-at (CLOCK_REALTIME, ns), then makes this
// process's first lookup and first call (GetVersion) at once with the others; the stats give
// how long each took from the start.
//
// Stats are written to FILE (a JSON object, replaced atomically) twice a second and at the end,
// so a client killed mid-call still leaves its counts. Exit code 0 unless the arguments are
// bad or an output was wrong.
//
// Threads: the load threads share only the service proxy (under proxy_mu), the sessions
// (under session_mu) and the counters (relaxed atomics: only totals are read, by the stats
// writer, which needs no order with the calls).
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imaging/algorithms.h"
#include "imaging/image.h"
#include "imaging/memfd_buffer.h"
#include "service/service_errors.h"

namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using imaging::Image;
using imaging::ImageLayout;
using imaging::PixelFormat;
using Clock = std::chrono::steady_clock;

constexpr char kDefaultInstance[] = "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/default";
// How long a thread waits for the service to come back after it died or went away.
constexpr int32_t kLookupTimeoutMs = 30000;
constexpr int32_t kLookupSliceMs = 2000;
constexpr uint8_t kPadding = 0xa5;

std::atomic<bool> g_stop{false};

void OnStop(int) { g_stop.store(true, std::memory_order_relaxed); }

// What went wrong with a call, as the summary counts it.
enum Kind : int {
  kDeadObject,      // the service died under the call
  kStopping,        // the service refused: it is stopping (SIGTERM)
  kNoSessionAgain,  // its sessions were gone (a restarted service): opened again
  kServiceError,    // another service-specific error (e.g. over the memory budget)
  kOtherStatus,     // any other binder status or exception
  kLookupFailed,    // the registry did not give the service within the lookup timeout
  kRegistryAway,    // a lookup without wait found no registry (it was being restarted)
  kBadAnswer,       // a small call answered something other than it must
  kKindCount
};
constexpr const char* kKindNames[] = {"dead-object",   "stopping",     "no-session-reopened",
                                      "service-error", "other-status", "lookup-failed",
                                      "registry-away", "bad-answer"};

// Latencies in buckets of a quarter power of two of microseconds: 1 us .. ~18 min.
constexpr int kBuckets = 120;
int Bucket(int64_t us) {
  if (us < 1) return 0;
  int b = static_cast<int>(std::log2(static_cast<double>(us)) * 4.0) + 1;
  return std::min(b, kBuckets - 1);
}

struct Stats {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> process_calls{0};
  std::atomic<uint64_t> outputs_checked{0};
  std::atomic<uint64_t> bytes_checked{0};
  std::atomic<uint64_t> mismatches{0};
  std::atomic<uint64_t> lookups{0};
  std::array<std::atomic<uint64_t>, kKindCount> errors{};
  std::map<int32_t, uint64_t> service_errors;  // by code, under errors_mu
  std::mutex errors_mu;
  std::array<std::atomic<uint64_t>, kBuckets> latency{};
  // Burst mode: per thread, µs from the start to the answer of the first call (-1: none),
  // and when (CLOCK_REALTIME, ns) that answer came.
  std::vector<std::atomic<int64_t>> first_call_us;
  std::vector<std::atomic<int64_t>> answered_at_ns;
  // The oldest call in flight started at this steady time (ns since epoch of the clock), per
  // thread; 0 while the thread is between calls.
  std::vector<std::atomic<int64_t>> in_call_since;
  std::string last_error;  // under errors_mu

  void Error(Kind kind, const std::string& what, int32_t service_code = 0) {
    errors[kind].fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(errors_mu);
    if (kind == kServiceError) ++service_errors[service_code];
    last_error = what;
  }
};

Stats* g_stats = nullptr;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void WriteStats(const std::string& path, bool final_write) {
  Stats& s = *g_stats;
  std::string out = "{\"pid\":" + std::to_string(getpid());
  out += ",\"final\":" + std::string(final_write ? "true" : "false");
  out += ",\"calls\":" + std::to_string(s.calls.load(std::memory_order_relaxed));
  out += ",\"process_calls\":" + std::to_string(s.process_calls.load(std::memory_order_relaxed));
  out +=
      ",\"outputs_checked\":" + std::to_string(s.outputs_checked.load(std::memory_order_relaxed));
  out += ",\"bytes_checked\":" + std::to_string(s.bytes_checked.load(std::memory_order_relaxed));
  out += ",\"mismatches\":" + std::to_string(s.mismatches.load(std::memory_order_relaxed));
  out += ",\"lookups\":" + std::to_string(s.lookups.load(std::memory_order_relaxed));
  out += ",\"errors\":{";
  for (int k = 0; k < kKindCount; ++k) {
    if (k > 0) out += ",";
    out += Json(kKindNames[k]) + ":" + std::to_string(s.errors[k].load(std::memory_order_relaxed));
  }
  out += "},\"service_errors\":{";
  {
    std::lock_guard<std::mutex> lock(s.errors_mu);
    bool first = true;
    for (const auto& [code, count] : s.service_errors) {
      if (!first) out += ",";
      first = false;
      out += Json(algo_service::ServiceErrorName(code)) + ":" + std::to_string(count);
    }
    out += "},\"last_error\":" + Json(s.last_error);
  }
  out += ",\"latency_buckets\":[";
  for (int b = 0; b < kBuckets; ++b) {
    if (b > 0) out += ",";
    out += std::to_string(s.latency[b].load(std::memory_order_relaxed));
  }
  out += "],\"first_call_us\":[";
  for (size_t t = 0; t < s.first_call_us.size(); ++t) {
    if (t > 0) out += ",";
    out += std::to_string(s.first_call_us[t].load(std::memory_order_relaxed));
  }
  out += "],\"answered_at_ns\":[";
  for (size_t t = 0; t < s.answered_at_ns.size(); ++t) {
    if (t > 0) out += ",";
    out += std::to_string(s.answered_at_ns[t].load(std::memory_order_relaxed));
  }
  int64_t oldest = 0;
  const int64_t now = NowNs();
  for (const auto& since : s.in_call_since) {
    int64_t v = since.load(std::memory_order_relaxed);
    if (v != 0) oldest = std::max(oldest, now - v);
  }
  out += "],\"oldest_call_ms\":" + std::to_string(oldest / 1000000) + "}\n";
  const std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  fwrite(out.data(), 1, out.size(), f);
  fclose(f);
  rename(tmp.c_str(), path.c_str());
}

// The service proxy all threads share, looked up again once it died.
class ServiceRef {
 public:
  explicit ServiceRef(std::string instance) : instance_(std::move(instance)) {}

  // The live proxy, looking it up (waiting up to the lookup timeout) when there is none.
  std::shared_ptr<oa::IOfflineAlgo> Get(uint64_t* generation) {
    std::lock_guard<std::mutex> lock(mu_);
    if (service_ == nullptr || !AIBinder_isAlive(service_->asBinder().get())) {
      service_.reset();
      AIBinder* binder = nullptr;
      g_stats->lookups.fetch_add(1, std::memory_order_relaxed);
      // In slices, so that SIGTERM ends the wait soon.
      const auto give_up = Clock::now() + std::chrono::milliseconds(kLookupTimeoutMs);
      binder_status_t status;
      do {
        status = ABinderHost_findService(instance_.c_str(), kLookupSliceMs, &binder);
      } while (status != STATUS_OK && status != STATUS_BAD_VALUE &&
               status != STATUS_PERMISSION_DENIED && !g_stop.load() && Clock::now() < give_up);
      if (status != STATUS_OK || binder == nullptr) {
        if (!g_stop.load()) {
          g_stats->Error(kLookupFailed, std::string("lookup: ") + ABinderHost_statusName(status) +
                                            ": " + ABinderHost_serviceManagerError());
        }
        return nullptr;
      }
      ndk::SpAIBinder owned(binder);
      service_ = oa::IOfflineAlgo::fromBinder(owned);
      ++generation_;
    }
    *generation = generation_;
    return service_;
  }

  // Forgets the proxy of `generation` (its service is stopping): the next Get looks it up
  // again, waiting for the next service to register.
  void Drop(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation == generation_) service_.reset();
  }

  // A registry lookup of the name alone (no wait), for the registry's share of the load.
  binder_status_t LookUpAgain() {
    AIBinder* binder = nullptr;
    g_stats->lookups.fetch_add(1, std::memory_order_relaxed);
    binder_status_t status = ABinderHost_findService(instance_.c_str(), 0, &binder);
    AIBinder_decStrong(binder);
    return status;
  }

 private:
  const std::string instance_;
  std::mutex mu_;
  std::shared_ptr<oa::IOfflineAlgo> service_;
  uint64_t generation_ = 0;
};

// This process's sessions, one per algorithm, opened again on a new service.
class Sessions {
 public:
  explicit Sessions(int radius) : radius_(radius) {}
  int radius() const { return radius_; }

  std::string Name(const std::string& algorithm) const {
    return "soak-" + std::to_string(getpid()) + "-" + algorithm;
  }

  // Opens the session of `algorithm` on the service of `generation` unless it is open there.
  ndk::ScopedAStatus Ensure(const std::shared_ptr<oa::IOfflineAlgo>& service, uint64_t generation,
                            const std::string& algorithm) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t& opened = opened_[algorithm];
    if (opened == generation) return ndk::ScopedAStatus::ok();
    int32_t ret = 0;
    ndk::ScopedAStatus status = service->InitAlg(algorithm, Name(algorithm), &ret);
    if (!status.isOk() && !(status.getExceptionCode() == EX_SERVICE_SPECIFIC &&
                            status.getServiceSpecificError() == algo_service::kSessionExists)) {
      return status;
    }
    if (algorithm == "blur") {
      oa::VnOffLineAlgoParam param;
      param.handle1 = aidl::android::hardware::common::NativeHandle({}, {radius_});
      status = service->SetParam(algorithm, Name(algorithm), "radius", &param, &ret);
      if (!status.isOk()) return status;
    }
    opened = generation;
    return ndk::ScopedAStatus::ok();
  }

  void Lost(const std::string& algorithm) {
    std::lock_guard<std::mutex> lock(mu_);
    opened_[algorithm] = 0;
  }

 private:
  const int radius_;
  std::mutex mu_;
  std::map<std::string, uint64_t> opened_;
};

// A memfd of `bytes`, sealed against shrinking (the service maps it) or not (it copies).
ndk::ScopedFileDescriptor Buffer(size_t bytes, bool sealed) {
  ndk::ScopedFileDescriptor fd(memfd_create("soak-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0 || ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) {
    return ndk::ScopedFileDescriptor();
  }
  if (sealed && fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0)
    return ndk::ScopedFileDescriptor();
  return fd;
}

bool WriteImage(int fd, const Image& image, const ImageLayout& layout) {
  std::vector<uint8_t> bytes(layout.RequiredBytes(), kPadding);
  for (int32_t y = 0; y < layout.height; ++y) {
    memcpy(bytes.data() + static_cast<size_t>(y) * layout.stride, image.at(0, y),
           image.row_bytes());
  }
  return pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

// Compares the whole buffer: rows against `expected`, padding against the fill pattern.
bool CheckOutput(int fd, const Image& expected, const ImageLayout& layout, uint64_t* checked) {
  std::vector<uint8_t> bytes(layout.RequiredBytes());
  if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return false;
  }
  *checked += bytes.size();
  const size_t row = expected.row_bytes();
  for (int32_t y = 0; y < layout.height; ++y) {
    const uint8_t* got = bytes.data() + static_cast<size_t>(y) * layout.stride;
    if (memcmp(got, expected.at(0, y), row) != 0) return false;
    if (y + 1 < layout.height) {
      for (size_t i = row; i < static_cast<size_t>(layout.stride); ++i) {
        if (got[i] != kPadding) return false;
      }
    }
  }
  return true;
}

struct Shape {
  int32_t width;
  int32_t height;
};
// Mostly small frames (the calls' own cost is what the soak stresses), some camera-sized.
constexpr Shape kShapes[] = {{1, 1},     {8, 8},     {37, 23},   {64, 48},    {160, 120},
                             {320, 240}, {640, 480}, {257, 511}, {1280, 720}, {1920, 1080}};
constexpr int kShapeWeights[] = {4, 10, 10, 10, 8, 6, 4, 3, 2, 1};
constexpr PixelFormat kFormats[] = {PixelFormat::kRgba8888, PixelFormat::kRgb888, PixelFormat::kY8};

class LoadThread {
 public:
  LoadThread(int index, uint32_t seed, ServiceRef* service, Sessions* sessions)
      : index_(index), rng_(seed), service_(service), sessions_(sessions) {}

  void Run(Clock::time_point until) {
    while (!g_stop.load(std::memory_order_relaxed) && Clock::now() < until) RunOne();
  }

  // Burst mode: the first lookup and the first call, timed from `start_ns` (realtime).
  void First(int64_t start_ns) {
    timespec at{static_cast<time_t>(start_ns / 1000000000),
                static_cast<long>(start_ns % 1000000000)};
    clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr);
    const auto start = Clock::now();
    uint64_t generation = 0;
    std::shared_ptr<oa::IOfflineAlgo> service = service_->Get(&generation);
    if (service == nullptr) return;
    std::vector<oa::OfflineAlgoVersionResult> versions;
    ndk::ScopedAStatus status = service->GetVersion(&versions);
    const int64_t us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    g_stats->calls.fetch_add(1, std::memory_order_relaxed);
    g_stats->latency[Bucket(us)].fetch_add(1, std::memory_order_relaxed);
    if (!status.isOk()) {
      g_stats->Error(status.getStatus() == STATUS_DEAD_OBJECT ? kDeadObject : kOtherStatus,
                     status.getDescription());
      return;
    }
    if (versions.empty() || versions[0].text1 != "offlinealgo-service") {
      g_stats->Error(kBadAnswer, "GetVersion answered something else");
      return;
    }
    g_stats->first_call_us[static_cast<size_t>(index_)].store(us, std::memory_order_relaxed);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    g_stats->answered_at_ns[static_cast<size_t>(index_)].store(
        int64_t{now.tv_sec} * 1000000000 + now.tv_nsec, std::memory_order_relaxed);
  }

 private:
  int Pick(const int* weights, int count) {
    int total = 0;
    for (int i = 0; i < count; ++i) total += weights[i];
    int r = static_cast<int>(rng_() % static_cast<uint32_t>(total));
    for (int i = 0; i < count; ++i) {
      if ((r -= weights[i]) < 0) return i;
    }
    return count - 1;
  }

  Image RandomImage(int32_t width, int32_t height, PixelFormat format) {
    Image image(width, height, format);
    for (uint8_t& p : image.pixels) p = static_cast<uint8_t>(rng_());
    return image;
  }

  // Times one call and files its failure; true when it succeeded.
  template <typename Call>
  bool Timed(const std::string& algorithm, uint64_t generation, Call call) {
    std::atomic<int64_t>& since = g_stats->in_call_since[static_cast<size_t>(index_)];
    since.store(NowNs(), std::memory_order_relaxed);
    const auto start = Clock::now();
    ndk::ScopedAStatus status = call();
    const int64_t us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    since.store(0, std::memory_order_relaxed);
    g_stats->calls.fetch_add(1, std::memory_order_relaxed);
    g_stats->latency[Bucket(us)].fetch_add(1, std::memory_order_relaxed);
    if (status.isOk()) return true;
    const std::string what = algorithm + ": " + status.getDescription();
    if (status.getStatus() == STATUS_DEAD_OBJECT) {
      g_stats->Error(kDeadObject, what);
      service_->Drop(generation);
    } else if (status.getExceptionCode() == EX_ILLEGAL_STATE) {
      g_stats->Error(kStopping, what);
      service_->Drop(generation);
    } else if (status.getExceptionCode() == EX_SERVICE_SPECIFIC &&
               status.getServiceSpecificError() == algo_service::kNoSession) {
      g_stats->Error(kNoSessionAgain, what);
      sessions_->Lost(algorithm);
    } else if (status.getExceptionCode() == EX_SERVICE_SPECIFIC) {
      g_stats->Error(kServiceError, what, status.getServiceSpecificError());
    } else {
      g_stats->Error(kOtherStatus, what);
    }
    return false;
  }

  void RunOne() {
    static constexpr int kOpWeights[] = {45, 20, 13, 8, 7, 3, 4};
    const int op = Pick(kOpWeights, 7);
    uint64_t generation = 0;
    std::shared_ptr<oa::IOfflineAlgo> service = service_->Get(&generation);
    if (service == nullptr) {
      // Not there within the lookup timeout (or stopping): try again, not in a hot loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return;
    }
    if (op <= 2) {
      ProcessCall(service, generation, op);
    } else if (op == 3) {
      std::vector<oa::OfflineAlgoVersionResult> versions;
      if (Timed("GetVersion", generation, [&] { return service->GetVersion(&versions); }) &&
          (versions.size() != 4 || versions[0].text1 != "offlinealgo-service")) {
        g_stats->Error(kBadAnswer, "GetVersion answered " + std::to_string(versions.size()));
      }
    } else if (op == 4) {
      if (!sessions_->Ensure(service, generation, "blur").isOk()) return;
      oa::VnOffLineAlgoParam param;
      int32_t value = -1;
      if (Timed("blur", generation,
                [&] {
                  return service->GetParam("blur", sessions_->Name("blur"), "radius", &param,
                                           &value);
                }) &&
          value != sessions_->radius()) {
        g_stats->Error(kBadAnswer, "GetParam radius answered " + std::to_string(value));
      }
    } else if (op == 5) {
      bool has = false;
      if (Timed("QueryAblity", generation,
                [&] { return service->QueryAblity("blur", "param:radius", &has); }) &&
          !has) {
        g_stats->Error(kBadAnswer, "QueryAblity blur param:radius answered no");
      }
    } else {
      const binder_status_t status = service_->LookUpAgain();
      g_stats->calls.fetch_add(1, std::memory_order_relaxed);
      if (status == STATUS_DEAD_OBJECT || status == STATUS_TIMED_OUT ||
          status == STATUS_WOULD_BLOCK) {
        g_stats->Error(kRegistryAway,
                       std::string("lookup without wait: ") + ABinderHost_serviceManagerError());
      } else if (status != STATUS_OK && status != STATUS_NAME_NOT_FOUND) {
        g_stats->Error(kOtherStatus,
                       std::string("lookup without wait: ") + ABinderHost_statusName(status));
      }
    }
  }

  void ProcessCall(const std::shared_ptr<oa::IOfflineAlgo>& service, uint64_t generation, int op) {
    const std::string algorithm = op == 0 ? "grayscale" : op == 1 ? "blur" : "average";
    ndk::ScopedAStatus opened = sessions_->Ensure(service, generation, algorithm);
    if (!opened.isOk()) {
      Timed(algorithm, generation, [&] { return std::move(opened); });
      return;
    }
    const Shape shape = kShapes[Pick(kShapeWeights, 10)];
    const PixelFormat format = kFormats[rng_() % 3];
    static constexpr int kAligns[] = {1, 4, 64};
    const ImageLayout layout =
        imaging::PackedLayout(shape.width, shape.height, format, kAligns[rng_() % 3]);
    const int frames = op == 2 ? 2 + static_cast<int>(rng_() % 3) : 1;
    std::vector<Image> inputs;
    std::vector<ndk::ScopedFileDescriptor> fds;
    for (int i = 0; i < frames; ++i) {
      inputs.push_back(RandomImage(shape.width, shape.height, format));
      fds.push_back(Buffer(layout.RequiredBytes(), rng_() % 5 != 0));
      if (fds.back().get() < 0 || !WriteImage(fds.back().get(), inputs.back(), layout)) {
        g_stats->Error(kOtherStatus, "cannot make an input buffer");
        return;
      }
    }
    ndk::ScopedFileDescriptor out = Buffer(layout.RequiredBytes(), rng_() % 5 != 0);
    Image garbage = RandomImage(shape.width, shape.height, format);
    if (out.get() < 0 || !WriteImage(out.get(), garbage, layout)) {
      g_stats->Error(kOtherStatus, "cannot make an output buffer");
      return;
    }
    oa::VnOffLineAlgoData data;
    data.handle1 = imaging::BufferHandle(fds[0], layout);
    for (int i = 1; i < frames; ++i) {
      data.handles.push_back(imaging::BufferHandle(fds[static_cast<size_t>(i)], layout));
    }
    data.handle2 = imaging::BufferHandle(out, layout);
    int32_t used = 0;
    const std::string session = sessions_->Name(algorithm);
    g_stats->process_calls.fetch_add(1, std::memory_order_relaxed);
    if (!Timed(algorithm, generation,
               [&] { return service->Process(algorithm, session, &data, &used); })) {
      return;
    }
    Image expected = op == 0   ? imaging::Grayscale(inputs[0])
                     : op == 1 ? imaging::BoxBlur(inputs[0], sessions_->radius())
                               : imaging::AverageFrames(inputs);
    uint64_t checked = 0;
    const bool good = used == frames && CheckOutput(out.get(), expected, layout, &checked);
    g_stats->outputs_checked.fetch_add(1, std::memory_order_relaxed);
    g_stats->bytes_checked.fetch_add(checked, std::memory_order_relaxed);
    if (!good) {
      g_stats->mismatches.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(g_stats->errors_mu);
      g_stats->last_error = "mismatch: " + algorithm + " " + std::to_string(shape.width) + "x" +
                            std::to_string(shape.height) + " format " +
                            std::to_string(static_cast<int>(format)) + " stride " +
                            std::to_string(layout.stride);
    }
  }

  const int index_;
  std::mt19937 rng_;
  ServiceRef* const service_;
  Sessions* const sessions_;
};

int Usage(const char* why) {
  fprintf(stderr,
          "soak-load-client: %s\nusage: soak-load-client --stats FILE [--threads N] "
          "[--seconds S] [--seed N] [--name INSTANCE] [--burst --start-at NS]\n",
          why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string stats_path;
  std::string instance = kDefaultInstance;
  int threads = 4;
  double seconds = 1e9;
  uint32_t seed = static_cast<uint32_t>(getpid());
  bool burst = false;
  int64_t start_at = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--burst") {
      burst = true;
      continue;
    }
    if (value == nullptr) return Usage(("missing value for " + arg).c_str());
    ++i;
    if (arg == "--stats") {
      stats_path = value;
    } else if (arg == "--threads") {
      threads = atoi(value);
    } else if (arg == "--seconds") {
      seconds = atof(value);
    } else if (arg == "--seed") {
      seed = static_cast<uint32_t>(strtoul(value, nullptr, 10));
    } else if (arg == "--name") {
      instance = value;
    } else if (arg == "--start-at") {
      start_at = strtoll(value, nullptr, 10);
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  if (stats_path.empty()) return Usage("--stats is needed");
  if (threads < 1 || threads > 256) return Usage("--threads: 1..256");
  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);

  Stats stats;
  stats.first_call_us = std::vector<std::atomic<int64_t>>(static_cast<size_t>(threads));
  for (auto& v : stats.first_call_us) v.store(-1);
  stats.answered_at_ns = std::vector<std::atomic<int64_t>>(static_cast<size_t>(threads));
  stats.in_call_since = std::vector<std::atomic<int64_t>>(static_cast<size_t>(threads));
  g_stats = &stats;
  ServiceRef service(instance);
  Sessions sessions(1 + static_cast<int>(seed % 4));

  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(std::min(seconds, 1e8)));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done.load()) {
      WriteStats(stats_path, false);
      for (int i = 0; i < 5 && !done.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      LoadThread thread(t, seed * 1000003u + static_cast<uint32_t>(t), &service, &sessions);
      if (burst) {
        thread.First(start_at);
      } else {
        thread.Run(until);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  done.store(true);
  writer.join();
  WriteStats(stats_path, true);
  fflush(stderr);
  // Proxies and the runtime's threads may still be busy: leave without static destructors.
  _exit(stats.mismatches.load() == 0 ? 0 : 1);
}
