/*
 * Drives one callback through an uncounted loop and then a counted one, giving up at the first
 * failure. Between the loops it opens the optional fifo pair, which a local object holds until
 * return.
 */
#include "syscall_probe.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace bench {
namespace {

// perf stat's control protocol: a command line on CTL, "ack\n" back on ACK.
class PerfControl {
 public:
  bool Open(const char* spec) {
    const char* comma = strchr(spec, ',');
    if (comma == nullptr) return false;
    // Splits at the first comma: "a,b" gives ctl "a" and ack "b", so the CTL path cannot contain a
    // comma.
    const std::string ctl(spec, static_cast<size_t>(comma - spec));
    const std::string ack(comma + 1);
    ctl_ = open(ctl.c_str(), O_WRONLY | O_CLOEXEC);
    ack_ = open(ack.c_str(), O_RDONLY | O_CLOEXEC);
    // If just one open succeeded, the destructor still closes that descriptor.
    return ctl_ >= 0 && ack_ >= 0;
  }
  ~PerfControl() {
    if (ctl_ >= 0) close(ctl_);
    if (ack_ >= 0) close(ack_);
  }
  bool Command(const char* command) {
    const size_t length = strlen(command);
    if (write(ctl_, command, length) != static_cast<ssize_t>(length)) return false;
    // Reading at most 7 bytes into the zeroed buffer keeps it terminated for strncmp.
    char reply[8] = {};
    ssize_t n = read(ack_, reply, sizeof(reply) - 1);
    return n >= 3 && strncmp(reply, "ack", 3) == 0;
  }

 private:
  int ctl_ = -1;
  int ack_ = -1;
};

}  // namespace

bool RunSyscallProbe(const std::function<bool()>& call, long calls) {
  for (int i = 0; i < 1000; ++i) {
    if (!call()) return false;
  }
  const char* spec = getenv("SYSCALL_PROBE_CONTROL");
  PerfControl control;
  if (spec != nullptr && *spec != '\0') {
    if (!control.Open(spec) || !control.Command("enable\n")) {
      fprintf(stderr, "syscall probe: cannot use the control fifos %s\n", spec);
      return false;
    }
  }
  for (long i = 0; i < calls; ++i) {
    if (!call()) return false;
  }
  // Without a spec, control was never opened and ctl_ is still -1.
  if (spec != nullptr && *spec != '\0' && !control.Command("disable\n")) return false;
  return true;
}

}  // namespace bench
