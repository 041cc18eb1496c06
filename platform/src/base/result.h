// Failure as a value: Result<T> holds a value or a non-OK status, and cannot be dropped
// unlooked-at ([[nodiscard]]); value() is for a Result that is ok(). StatusFromErrno maps the
// errno of a failed OS call to a status, everywhere one becomes the other.
#pragma once

#include <android/binder_status.h>
#include <errno.h>

#include <optional>
#include <utility>

namespace binder_host {

// Maps the errno of a failed OS call to a binder status. Peer loss is its own status.
inline binder_status_t StatusFromErrno(int err) {
  switch (err) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
      return STATUS_DEAD_OBJECT;
    case ENOMEM:
    case ENOBUFS:
      return STATUS_NO_MEMORY;
    case EAGAIN:
      return STATUS_WOULD_BLOCK;
    case ETIMEDOUT:
      return STATUS_TIMED_OUT;
    case EMFILE:
    case ENFILE:
      return STATUS_NO_MEMORY;
    default:
      return err > 0 ? -err : STATUS_UNKNOWN_ERROR;
  }
}

// Retries an OS call while it fails with EINTR; never use it for close().
template <typename F>
auto RetryOnEintr(F&& call) -> decltype(call()) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc == -1 && errno == EINTR);
  return rc;
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)), status_(STATUS_OK) {}  // NOLINT: implicit by design
  static Result Error(binder_status_t status) { return Result(status, 0); }

  bool ok() const { return status_ == STATUS_OK; }
  binder_status_t status() const { return status_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  T& operator*() { return *value_; }

 private:
  // A failure must carry a non-zero status; STATUS_OK here is a programming error.
  Result(binder_status_t status, int)
      : status_(status == STATUS_OK ? STATUS_UNKNOWN_ERROR : status) {}
  std::optional<T> value_;
  binder_status_t status_;
};

}  // namespace binder_host
