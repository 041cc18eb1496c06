// A thread that is joined when it goes out of scope, whatever way the test leaves it (a failed
// ASSERT returns early; a std::thread still joinable then ends the process). What makes the
// thread's body return must be done before: either the body ends by itself, or `stop` (run
// just before the join) tells it to. Header-only, for every test binary.
//
// Used by the thread that made it.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace testing_support {

class JoiningThread {
 public:
  JoiningThread() = default;
  explicit JoiningThread(std::function<void()> body, std::function<void()> stop = nullptr)
      : stop_(std::move(stop)), thread_(std::move(body)) {}
  JoiningThread(JoiningThread&&) = default;
  JoiningThread& operator=(JoiningThread&& other) {
    Join();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~JoiningThread() { Join(); }

  // Stops (if it was given how) and joins; idempotent.
  void Join() {
    if (!thread_.joinable()) return;
    if (stop_) stop_();
    thread_.join();
  }
  bool joinable() const { return thread_.joinable(); }
  std::thread::native_handle_type native_handle() { return thread_.native_handle(); }

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

}  // namespace testing_support
