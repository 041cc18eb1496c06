// Counts close() calls on numbers that are not open: a descriptor closed twice. This test
// binary interposes close() (the only one that does, so other suites keep the plain libc
// call); calls pass straight on, and are only looked at while a CloseWatch is alive.
//
// One watch at a time; closes of every thread count while it lives.
#pragma once

namespace handle_test {

class CloseWatch {
 public:
  CloseWatch();
  ~CloseWatch();
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

  // close() calls so far on a number that no open descriptor had.
  int stray_closes() const;
  // The number of the last such call, or -1.
  int last_stray() const;
};

}  // namespace handle_test
