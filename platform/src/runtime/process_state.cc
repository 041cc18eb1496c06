#include "runtime/process_state.h"

#include "binder/ibinder.h"
#include "runtime/session.h"
#include "transport/process_endpoint.h"

namespace binder_host {

ProcessState& ProcessState::Get() {
  // Never destroyed: pool threads and late reference drops may outlive static destructors.
  static ProcessState* state = new ProcessState();
  return *state;
}

ProcessState::ProcessState() {
  // Bound before our token is ever sent, so nobody can take its name first; without it (out
  // of descriptors) our objects just cannot be handed to third processes.
  UniqueFd endpoint = ListenOnProcessEndpoint(identity_.token());
  if (endpoint.ok()) endpoint_id_ = pool_.AddListener(std::move(endpoint));
}

SessionTable::Claim ProcessState::ClaimSession(const ProcessToken& token, SessionTable::Reuse reuse,
                                               pid_t pid, uid_t uid, bool opened_to_endpoint) {
  SessionTable::Claim claim = sessions_.FindOrInstall(token, reuse, pid, uid, opened_to_endpoint);
  AIBinder* context = context_object();
  if (claim.created && context != nullptr) {
    // The peer's hold on the context object is permanent for the session: its floor is 1.
    claim.session->exports().Add(context->AsLocal(), kContextNode, 1);
  }
  return claim;
}

std::shared_ptr<Session> ProcessState::InstallSession(const ProcessToken& token, pid_t pid,
                                                      uid_t uid) {
  return ClaimSession(token, SessionTable::Reuse::kNever, pid, uid).session;
}

void ProcessState::SetContextObject(AIBinder* binder) {
  LocalBinder* local = binder != nullptr ? binder->AsLocal() : nullptr;
  if (local == nullptr) return;
  local->IncStrong();  // held for the life of the process
  local->ClaimNodeId(kContextNode);
  context_object_.store(binder, std::memory_order_release);
}

}  // namespace binder_host
