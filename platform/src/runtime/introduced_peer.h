// Who a hand-over names: a process token and the kernel identity that goes with it, as a
// session with that process proved them. A value; no state.
#pragma once

#include <sys/types.h>

#include "transport/wire_format.h"

namespace binder_host {

struct IntroducedPeer {
  ProcessToken token;
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  bool operator==(const IntroducedPeer& o) const {
    return token == o.token && pid == o.pid && uid == o.uid;
  }
};

}  // namespace binder_host
