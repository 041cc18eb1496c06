// Everything the client writes on stderr while it works: diagnostics, the -v call trace, and
// on a terminal a one-line progress display (files done, the one in flight and its time so
// far) redrawn in place. Off a terminal there is no progress line, so logs hold only messages.
//
// Threads: any thread may call any method; mu_ keeps lines whole and the display consistent
// (a leaf: nothing else is taken under it). The redrawing thread runs from the constructor to
// Finish (or the destructor), which joins it.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace algo_client {

class Progress {
 public:
  // `show`: draw the progress line (the caller checks that stderr is a terminal).
  explicit Progress(bool show);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One whole line on stderr, above the progress line.
  void Line(const std::string& text) EXCLUDES(mu_);
  // `total` files will be worked on.
  void Start(int total) EXCLUDES(mu_);
  // `what` is being worked on now (shown with its time so far).
  void Working(const std::string& what) EXCLUDES(mu_);
  // One file is done.
  void Done() EXCLUDES(mu_);
  // Clears the progress line for good.
  void Finish() EXCLUDES(mu_);

 private:
  void DrawLocked() REQUIRES(mu_);
  void ClearLocked() REQUIRES(mu_);
  void TickerLoop() EXCLUDES(mu_);

  const bool show_;
  binder_host::Mutex mu_;
  binder_host::CondVar wake_;  // signalled when the display stops
  bool stop_ GUARDED_BY(mu_) = false;
  bool drawn_ GUARDED_BY(mu_) = false;
  int total_ GUARDED_BY(mu_) = 0;
  int done_ GUARDED_BY(mu_) = 0;
  std::string current_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point since_ GUARDED_BY(mu_);
  // Started in the constructor; joined by the Finish that stops the display.
  std::thread ticker_;
};

}  // namespace algo_client
