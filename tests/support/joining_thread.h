// A thread that is joined when it goes out of scope, whatever way the test leaves it: a failed
// ASSERT returns early, and a std::thread still joinable then ends the whole process. A test
// that leaves early may leave the thread waiting for something that now never happens: `stop`
// (run by the destructor, before it joins, only when the thread was not joined yet) tells the
// thread to return. Join() is the test's own way out, without `stop`. Header-only, for every
// test binary.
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
  JoiningThread& operator=(JoiningThread&& other) noexcept {
    StopAndJoin();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~JoiningThread() { StopAndJoin(); }

  // Waits for the body to return; idempotent.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool joinable() const { return thread_.joinable(); }

 private:
  void StopAndJoin() {
    if (!thread_.joinable()) return;
    if (stop_) stop_();
    thread_.join();
  }

  std::function<void()> stop_;
  std::thread thread_;
};

}  // namespace testing_support
