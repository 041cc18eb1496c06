/*
 * Keeps one status line on stderr up to date and lets whole messages through without mixing the
 * two. Start sets the total, Working names a file and restarts the clock, Done counts it, and the
 * ticker thread redraws in between until Finish.
 */
#include "client/progress.h"

#include <stdio.h>

namespace algo_client {

using binder_host::MutexLock;

Progress::Progress(bool show) : show_(show) {
  if (show_) ticker_ = std::thread([this] { TickerLoop(); });
}

void Progress::TickerLoop() {
  // Redraws a few times a second, so a long call shows its time going on.
  MutexLock lock(mu_);
  while (!stop_) {
    wake_.WaitUntil(mu_, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    // Finish may have set stop_ during the wait; drawing then would bring back the line it
    // cleared.
    if (!stop_ && total_ > 0) DrawLocked();
  }
}

Progress::~Progress() { Finish(); }

void Progress::ClearLocked() {
  if (drawn_) fputs("\r\033[K", stderr);
  drawn_ = false;
}

void Progress::DrawLocked() {
  if (!show_) return;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count();
  char line[512];
  snprintf(line, sizeof(line), "\r\033[K[%d/%d] %.60s %.1f s", done_, total_, current_.c_str(),
           seconds);
  fputs(line, stderr);
  fflush(stderr);
  drawn_ = true;
}

void Progress::Line(const std::string& text) {
  MutexLock lock(mu_);
  ClearLocked();
  fprintf(stderr, "%s\n", text.c_str());
  if (show_ && total_ > 0 && !stop_) DrawLocked();
  fflush(stderr);
}

void Progress::Start(int total) {
  MutexLock lock(mu_);
  total_ = total;
  done_ = 0;
  since_ = std::chrono::steady_clock::now();
}

void Progress::Working(const std::string& what) {
  MutexLock lock(mu_);
  current_ = what;
  since_ = std::chrono::steady_clock::now();
  if (!stop_) DrawLocked();
}

void Progress::Done() {
  MutexLock lock(mu_);
  ++done_;
  if (!stop_) DrawLocked();
}

void Progress::Finish() {
  {
    MutexLock lock(mu_);
    // A later call, such as the destructor's, ends here, so the ticker is joined once.
    if (stop_) return;
    stop_ = true;
    ClearLocked();
    fflush(stderr);
  }
  // Done after mu_ is released: the ticker needs it to see stop_ and return, so joining under the
  // lock would hang.
  wake_.Broadcast();
  if (ticker_.joinable()) ticker_.join();
}

}  // namespace algo_client
