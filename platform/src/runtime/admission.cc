#include "runtime/admission.h"

#include "runtime/accept_policy.h"
#include "runtime/identity.h"

namespace binder_host {

std::shared_ptr<Connection> Admission::Admit(AcceptedChannel accepted) {
  // The kernel could not say who connected (it always can for AF_UNIX): nobody to charge.
  if (accepted.pid <= 0) return nullptr;
  const AcceptPolicy& policy = AcceptPolicy::Get();
  if (!policy.AllowsUid(accepted.uid) &&
      (!policy.HasGroups() || !policy.Allows(accepted.uid, accepted.gid, accepted.groups))) {
    return nullptr;
  }
  // The connection's socket and the control socket its hello brings, for as long as it lives;
  // its wait for the hello until that comes.
  PeerAmounts amounts{};
  amounts[static_cast<size_t>(PeerResource::kDescriptors)] = 2;
  amounts[static_cast<size_t>(PeerResource::kAccepted)] = 1;
  PeerCharge charge = PeerBudget::Get().Charge(accepted.pid, accepted.uid, amounts);
  if (!charge.ok()) return nullptr;
  PeerCharge hello =
      PeerBudget::Get().Charge(accepted.pid, accepted.uid, PeerResource::kPendingHellos, 1);
  if (!hello.ok()) return nullptr;
  const uint64_t connection_id = identity_.NextConnectionId();
  auto connection = std::make_shared<Connection>(
      std::move(accepted.channel), Connection::Role::kIncomingControl, connection_id, nullptr);
  connection->set_charge(std::move(charge));
  connection->set_expects_hello(true);
  MutexLock lock(mu_);
  accepted_[connection_id] = {accepted.pid, accepted.uid, std::move(hello)};
  return connection;
}

void Admission::HelloCame(uint64_t id) {
  PeerCharge hello;  // given back after the lock
  MutexLock lock(mu_);
  auto from = accepted_.find(id);
  if (from != accepted_.end()) hello = std::move(from->second.hello);
}

void Admission::HelloServed(uint64_t id) {
  MutexLock lock(mu_);
  auto from = accepted_.find(id);
  if (from != accepted_.end()) from->second.hello_served = true;
}

bool Admission::AcceptedFrom(uint64_t id, pid_t* pid, uid_t* uid) const {
  MutexLock lock(mu_);
  auto from = accepted_.find(id);
  if (from == accepted_.end()) return false;
  *pid = from->second.pid;
  *uid = from->second.uid;
  return true;
}

void Admission::Forget(uint64_t id) {
  PeerCharge hello;  // given back after the lock
  MutexLock lock(mu_);
  auto from = accepted_.find(id);
  if (from == accepted_.end()) return;
  hello = std::move(from->second.hello);
  accepted_.erase(from);
}

bool Admission::HelloPendingFrom(pid_t pid) {
  MutexLock lock(mu_);
  if (accepting_ > 0) return true;
  for (const auto& [id, from] : accepted_) {
    if (from.pid == pid && !from.hello_served) return true;
  }
  return false;
}

}  // namespace binder_host
