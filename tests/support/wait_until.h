// Polling for a condition that another process or thread makes true. A test uses it to wait,
// never to measure: the timeout only bounds how long a failing test hangs.
#pragma once

#include <chrono>
#include <functional>

namespace testing_support {

// Polls done() until it is true (returns true) or the timeout has passed (returns false).
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testing_support
