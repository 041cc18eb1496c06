#include "client/progress.h"

#include <stdio.h>

namespace algo_client {

Progress::Progress(bool show) : show_(show) {
  if (!show_) return;
  // Redraws a few times a second, so a long call shows its time going on.
  ticker_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(200));
      if (!stop_ && total_ > 0) DrawLocked();
    }
  });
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
  std::lock_guard<std::mutex> lock(mu_);
  ClearLocked();
  fprintf(stderr, "%s\n", text.c_str());
  if (show_ && total_ > 0 && !stop_) DrawLocked();
  fflush(stderr);
}

void Progress::Start(int total) {
  std::lock_guard<std::mutex> lock(mu_);
  total_ = total;
  done_ = 0;
  since_ = std::chrono::steady_clock::now();
}

void Progress::Working(const std::string& what) {
  std::lock_guard<std::mutex> lock(mu_);
  current_ = what;
  since_ = std::chrono::steady_clock::now();
  if (!stop_) DrawLocked();
}

void Progress::Done() {
  std::lock_guard<std::mutex> lock(mu_);
  ++done_;
  if (!stop_) DrawLocked();
}

void Progress::Finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    stop_ = true;
    ClearLocked();
    fflush(stderr);
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

}  // namespace algo_client
