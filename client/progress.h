// Everything the client writes on stderr while it works: diagnostics, the -v call trace, and
// on a terminal a one-line progress display (files done, the one in flight and its time so
// far) redrawn in place. Off a terminal there is no progress line, so logs hold only messages.
//
// Threads: any thread may call any method; mu_ keeps lines whole and the display consistent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace algo_client {

class Progress {
 public:
  // `show`: draw the progress line (the caller checks that stderr is a terminal).
  explicit Progress(bool show);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One whole line on stderr, above the progress line.
  void Line(const std::string& text);
  // `total` files will be worked on.
  void Start(int total);
  // `what` is being worked on now (shown with its time so far).
  void Working(const std::string& what);
  // One file is done.
  void Done();
  // Clears the progress line for good.
  void Finish();

 private:
  void DrawLocked();
  void ClearLocked();

  const bool show_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  bool drawn_ = false;
  int total_ = 0;
  int done_ = 0;
  std::string current_;
  std::chrono::steady_clock::time_point since_;
  std::thread ticker_;
};

}  // namespace algo_client
