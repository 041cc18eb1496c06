// Service-specific error codes of the reference service. They travel in the status of a failed
// call (with a message saying what exactly was wrong), so clients can tell them apart.
#pragma once

#include <cstdint>

namespace algo_service {

enum ServiceError : int32_t {
  kUnknownAlgorithm = 1,
  kNoSession = 2,
  kSessionExists = 3,
  kTooManySessions = 4,
  kBadLayout = 5,      // width, height, stride or format unusable, or missing
  kBadBuffer = 6,      // no descriptor, not a regular file, too small, or not writable
  kTooFewFrames = 7,   // an average needs more frames than were given
  kFrameMismatch = 8,  // frames or output of another size than the input
  kUnknownParam = 9,
  kBadParamValue = 10,
  kIoError = 11,  // the buffer could not be read or written in full
  kBadListener = 12,
  kNoListener = 13,
  kTooManyListeners = 14,
  kOverBudget = 15,  // the call's memory does not fit in the service's budget (now, or at all)
};

// A short name for the code ("bad-buffer"), or "unknown" for a code not listed above.
inline const char* ServiceErrorName(int32_t code) {
  switch (code) {
    case kUnknownAlgorithm:
      return "unknown-algorithm";
    case kNoSession:
      return "no-session";
    case kSessionExists:
      return "session-exists";
    case kTooManySessions:
      return "too-many-sessions";
    case kBadLayout:
      return "bad-layout";
    case kBadBuffer:
      return "bad-buffer";
    case kTooFewFrames:
      return "too-few-frames";
    case kFrameMismatch:
      return "frame-mismatch";
    case kUnknownParam:
      return "unknown-param";
    case kBadParamValue:
      return "bad-param-value";
    case kIoError:
      return "io-error";
    case kBadListener:
      return "bad-listener";
    case kNoListener:
      return "no-listener";
    case kTooManyListeners:
      return "too-many-listeners";
    case kOverBudget:
      return "over-budget";
  }
  return "unknown";
}

}  // namespace algo_service
