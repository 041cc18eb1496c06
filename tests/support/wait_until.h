// Polling for a condition that another process or thread makes true. A test uses it to wait,
// never to measure: the timeout only bounds how long a failing test hangs. Header-only, for
// every test binary.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Polls done() until it is true (returns true) or the timeout has passed (returns false).
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing_support
