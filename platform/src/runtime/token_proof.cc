#include "runtime/token_proof.h"

#include "transport/process_endpoint.h"

namespace binder_host {

bool MayPresentToken(const ProcessToken& token, pid_t pid, uid_t uid) {
  if (pid <= 0) return false;
  const binder_status_t status = ProbeProcessEndpoint(token, pid, uid);
  // Its owner listens there; or nobody does: no live process owns it (an owner that died
  // after sending its hello, whose last messages still take effect).
  return status == STATUS_OK || status == STATUS_DEAD_OBJECT;
}

}  // namespace binder_host
