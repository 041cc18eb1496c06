// One strong reference on a binder, held for as long as the holder lives: parcels' object
// tables, the export table and the runtime's object translation keep binders in these, so a
// rollback is a destructor and no count is kept by hand.
//
// Works on the C API's counts only, so the parcel layer (below the binder objects) can use it.
// Threads: one holder is used by one thread at a time; the counts themselves are atomic.
#pragma once

#include <android/binder_ibinder.h>

#include <utility>

namespace binder_host {

class StrongBinder {
 public:
  StrongBinder() = default;
  // Takes over a reference the caller already holds.
  static StrongBinder Adopt(AIBinder* binder) { return StrongBinder(binder); }
  // Adds a reference of its own.
  static StrongBinder Share(AIBinder* binder) {
    if (binder != nullptr) AIBinder_incStrong(binder);
    return StrongBinder(binder);
  }
  StrongBinder(StrongBinder&& other) noexcept : binder_(other.release()) {}
  StrongBinder& operator=(StrongBinder&& other) noexcept {
    reset(other.release());
    return *this;
  }
  StrongBinder(const StrongBinder&) = delete;
  StrongBinder& operator=(const StrongBinder&) = delete;
  ~StrongBinder() { reset(); }

  AIBinder* get() const { return binder_; }
  explicit operator bool() const { return binder_ != nullptr; }
  // Hands the reference to the caller.
  [[nodiscard]] AIBinder* release() { return std::exchange(binder_, nullptr); }
  // Drops the reference held (which may run the object's onDestroy: hold no lock).
  void reset(AIBinder* binder = nullptr) {
    AIBinder* old = std::exchange(binder_, binder);
    if (old != nullptr) AIBinder_decStrong(old);
  }

 private:
  explicit StrongBinder(AIBinder* binder) : binder_(binder) {}
  AIBinder* binder_ = nullptr;
};

}  // namespace binder_host
