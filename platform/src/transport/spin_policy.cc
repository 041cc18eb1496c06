#include "transport/spin_policy.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "base/result.h"

namespace binder_host {
namespace {

int UsableCpus() {
  cpu_set_t set;
  // On failure 1 makes SpinAllowed refuse polling in auto mode.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// A small file's text into buf (NUL-terminated); its length, or -1.
ssize_t ReadSmallFile(const char* path, char* buf, size_t size) {
  int fd = RetryOnEintr([&] { return open(path, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return -1;
  ssize_t n = RetryOnEintr([&] { return read(fd, buf, size - 1); });
  ::close(fd);
  if (n < 0) return -1;
  buf[n] = '\0';
  return n;
}

// The 4th field of /proc/loadavg, "running/total": running includes the reader itself.
// 0 when it cannot be read (no /proc): the machine is left out then.
int RunningThreads() {
  char text[128];
  if (ReadSmallFile("/proc/loadavg", text, sizeof(text)) <= 0) return 0;
  const char* field = text;
  for (int skip = 0; skip < 3 && field != nullptr; ++skip) {
    field = strchr(field, ' ');
    if (field != nullptr) ++field;
  }
  return field != nullptr ? atoi(field) : 0;
}

std::string ReadWholeFile(const char* path) {
  std::string text;
  int fd = RetryOnEintr([&] { return open(path, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = RetryOnEintr([&] { return read(fd, buf, sizeof(buf)); });
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The cpu.max files that cap this process: its cgroup's and its ancestors' up to the mount.
// Found once (allocates: the first wait only); empty without cgroup v2.
std::vector<std::string> QuotaFiles() {
  std::vector<std::string> files;
  std::string mount;
  std::string root;
  const std::string path = CgroupV2Path(ReadWholeFile("/proc/self/cgroup"));
  if (path.empty() || !Cgroup2Mount(ReadWholeFile("/proc/self/mountinfo"), &mount, &root)) {
    return files;
  }
  // Inside a cgroup namespace the path is the namespace's; outside it, the hierarchy's, of
  // which the mount shows `root`.
  std::string relative = path;
  if (root != "/" && relative.compare(0, root.size(), root) == 0) {
    relative = relative.substr(root.size());
  }
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  for (;;) {
    const std::string file = mount + relative + "/cpu.max";
    if (access(file.c_str(), R_OK) == 0) files.push_back(file);
    const size_t slash = relative.rfind('/');
    if (relative.empty() || slash == std::string::npos) break;
    relative.erase(slash);
  }
  return files;
}

// The tightest cap of those files, in CPUs; 0 for none.
double QuotaCpus(const std::vector<std::string>& files) {
  double cap = 0;
  for (const std::string& file : files) {
    char text[64];
    if (ReadSmallFile(file.c_str(), text, sizeof(text)) <= 0) continue;
    const double cpus = CpuMaxCpus(text);
    if (cpus > 0 && (cap == 0 || cpus < cap)) cap = cpus;
  }
  return cap;
}

// The sample: written by the one caller that holds g_sampling.
struct Sampler {
  bool discovered = false;
  std::vector<std::string> quota_files;
  double quota_cpus = 0;
  int online_cpus = 0;
  int64_t next_quota_ns = 0;
  // The machine's runnable threads, smoothed: one reading is a moment's count, which jumps.
  double machine_running = -1;
  ActiveThreads active;
};

Sampler& TheSampler() {
  static auto* sampler = new Sampler();  // never destroyed: waits may run during exit
  return *sampler;
}

std::atomic<int64_t> g_next_sample_ns{0};
std::atomic<bool> g_sampling{false};
std::atomic<int> g_share_permille{0};

void Sample(Sampler& s, int64_t now_ns) {
  if (!s.discovered) {
    s.quota_files = QuotaFiles();
    s.discovered = true;
  }
  if (now_ns >= s.next_quota_ns) {
    s.quota_cpus = QuotaCpus(s.quota_files);
    s.online_cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    s.next_quota_ns = now_ns + kQuotaSampleNs;
  }
  SpinLoad load;
  load.allowed_cpus = AllowedCpus(UsableCpus(), s.quota_cpus);
  load.active_threads = s.active.Roll();
  const int running = RunningThreads();
  if (running > 0) {
    // Each sample weighs 1/4: the share follows a change of load within a few samples.
    s.machine_running =
        s.machine_running < 0 ? running : s.machine_running + (running - s.machine_running) / 4;
  }
  load.machine_running =
      s.machine_running < 0 ? 0 : static_cast<int>(std::lround(s.machine_running));
  load.online_cpus = s.online_cpus;
  g_share_permille.store(static_cast<int>(std::lround(SpinShare(SpinMode::kAuto, load) * 1000)),
                         std::memory_order_relaxed);
}

}  // namespace

double CpuMaxCpus(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (strncmp(p, "max", 3) == 0) return 0;
  char* end = nullptr;
  const double quota = strtod(p, &end);
  if (end == p) return 0;
  const char* q = end;
  const double period = strtod(q, &end);
  if (end == q || quota <= 0 || period <= 0) return 0;
  return quota / period;
}

std::string CgroupV2Path(const std::string& proc_self_cgroup) {
  size_t at = 0;
  while (at < proc_self_cgroup.size()) {
    size_t end = proc_self_cgroup.find('\n', at);
    if (end == std::string::npos) end = proc_self_cgroup.size();
    if (proc_self_cgroup.compare(at, 3, "0::") == 0 && end > at + 3) {
      return proc_self_cgroup.substr(at + 3, end - at - 3);
    }
    at = end + 1;
  }
  return "";
}

bool Cgroup2Mount(const std::string& mountinfo, std::string* mount_point, std::string* root) {
  size_t at = 0;
  while (at < mountinfo.size()) {
    size_t end = mountinfo.find('\n', at);
    if (end == std::string::npos) end = mountinfo.size();
    const std::string line = mountinfo.substr(at, end - at);
    at = end + 1;
    // ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::vector<std::string> fields;
    size_t f = 0;
    while (fields.size() < 5 && f < dash) {
      size_t space = line.find(' ', f);
      if (space == std::string::npos || space > dash) space = dash;
      fields.push_back(line.substr(f, space - f));
      f = space + 1;
    }
    if (fields.size() < 5) continue;
    *root = fields[3];
    *mount_point = fields[4] == "/" ? "" : fields[4];
    return true;
  }
  return false;
}

void ActiveThreads::Note() {
  // Which counter and period this thread last counted itself in.
  struct Seen {
    const ActiveThreads* counter = nullptr;
    uint64_t period = 0;
  };
  thread_local Seen seen;
  const uint64_t period = period_.load(std::memory_order_relaxed);
  if (seen.counter == this && seen.period == period) return;
  seen = {this, period};
  counts_[period & 1].fetch_add(1, std::memory_order_relaxed);
}

int ActiveThreads::Roll() {
  const uint64_t period = period_.load(std::memory_order_relaxed);
  // The next period's counter last held the one before this; what a late thread added to it
  // since is dropped.
  counts_[(period + 1) & 1].store(0, std::memory_order_relaxed);
  period_.store(period + 1, std::memory_order_relaxed);
  return counts_[period & 1].load(std::memory_order_relaxed);
}

SpinMode SpinModeSetting() {
  static const SpinMode mode = ParseSpinMode(getenv("BINDER_SPIN"));
  return mode;
}

double SpinShareNow(int64_t now_ns) {
  const SpinMode mode = SpinModeSetting();
  if (mode != SpinMode::kAuto) return mode == SpinMode::kOn ? 1.0 : 0.0;
  Sampler& sampler = TheSampler();
  sampler.active.Note();
  if (now_ns >= g_next_sample_ns.load(std::memory_order_relaxed) &&
      !g_sampling.exchange(true, std::memory_order_acquire)) {
    if (now_ns >= g_next_sample_ns.load(std::memory_order_relaxed)) {
      Sample(sampler, now_ns);
      g_next_sample_ns.store(now_ns + kSpinSampleNs, std::memory_order_relaxed);
    }
    g_sampling.store(false, std::memory_order_release);
  }
  return g_share_permille.load(std::memory_order_relaxed) / 1000.0;
}

int64_t SpinClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace binder_host
