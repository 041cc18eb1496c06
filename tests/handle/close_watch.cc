#include "handle/close_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

// The sanitizers' own close(), present in sanitized builds: calling it keeps their view of
// descriptors right.
extern "C" int __interceptor_close(int fd) __attribute__((weak));

namespace handle_test {
namespace {

// Relaxed: the watching thread arms and reads around calls it makes itself.
std::atomic<bool> g_watching{false};
std::atomic<int> g_stray{0};
std::atomic<int> g_last_stray{-1};

}  // namespace

CloseWatch::CloseWatch() {
  g_stray.store(0, std::memory_order_relaxed);
  g_last_stray.store(-1, std::memory_order_relaxed);
  g_watching.store(true, std::memory_order_relaxed);
}

CloseWatch::~CloseWatch() { g_watching.store(false, std::memory_order_relaxed); }

int CloseWatch::stray_closes() const { return g_stray.load(std::memory_order_relaxed); }

int CloseWatch::last_stray() const { return g_last_stray.load(std::memory_order_relaxed); }

}  // namespace handle_test

extern "C" int close(int fd) {
  if (handle_test::g_watching.load(std::memory_order_relaxed)) {
    const int saved = errno;
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      handle_test::g_stray.fetch_add(1, std::memory_order_relaxed);
      handle_test::g_last_stray.store(fd, std::memory_order_relaxed);
    }
    errno = saved;
  }
  if (__interceptor_close != nullptr) return __interceptor_close(fd);
  return static_cast<int>(syscall(SYS_close, fd));
}
