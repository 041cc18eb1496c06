#include "runtime/token_proof.h"

#include "transport/process_endpoint.h"

namespace binder_host {

bool OwnsToken(const ProcessToken& token, pid_t pid, uid_t uid) {
  if (pid <= 0) return false;
  return ProbeProcessEndpoint(token, pid, uid) == STATUS_OK;
}

}  // namespace binder_host
