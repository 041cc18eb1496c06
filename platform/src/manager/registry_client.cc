#include "manager/registry_client.h"

#include <errno.h>  // program_invocation_short_name: lines are the program's own
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "manager/registry_protocol.h"
#include "manager/registry_socket.h"
#include "runtime/process_state.h"

namespace binder_host {
namespace {

// How long a registry that accepted us may take to answer our hello: well above anything the
// registry's threads may wait for (none waits for a lookup; a send to a peer that stops
// reading waits at most 1 s), so that only a registry that is stopped or gone runs it out.
constexpr int kHelloTimeoutMs = 3000;
// Reconnection back-off of the keeper: quick at first (a restart is usually over at once),
// then a steady 20 tries a second (each a failing connect, cheap), so a registry that comes
// back finds our names within 50 ms.
constexpr auto kFirstRetry = std::chrono::milliseconds(10);
constexpr auto kLongestRetry = std::chrono::milliseconds(50);
// A registry away for less than this is not announced: a restart is over by then, and a
// registry stopped together with this process (`kill %2 %1`) is not news either, as this
// process forgets its names on its way out.
constexpr auto kQuietLoss = std::chrono::milliseconds(300);

thread_local std::string t_last_error;

// The callbacks are stubs because the class is only associated with the registry's proxy, where
// the descriptor has to match; no local object is created from it here.
AIBinder_Class* RegistryClass() {
  static AIBinder_Class* clazz = AIBinder_Class_define(
      kRegistryDescriptor, [](void* args) { return args; }, [](void*) {},
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
        return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
      });
  return clazz;
}

std::string CallFailure(const std::string& path, binder_status_t status) {
  if (status == STATUS_DEAD_OBJECT) return "the service registry at " + path + " went away";
  return "the service registry at " + path + " failed the call (status " + std::to_string(status) +
         ")";
}

}  // namespace

// The text belongs to the calling thread, and the pointer holds until that thread stores another
// message. A successful call does not clear it.
const char* LastRegistryError() { return t_last_error.c_str(); }
void SetLastRegistryError(std::string message) { t_last_error = std::move(message); }

RegistryClient& RegistryClient::Get() {
  static auto* client = new RegistryClient();
  return *client;
}

// One death recipient serves every session; the cookie given at link time says which session a
// notice is about.
RegistryClient::RegistryClient()
    : path_(DefaultRegistrySocketPath()),
      death_(AIBinder_DeathRecipient_new(&RegistryClient::OnRegistryDied)) {}

binder_status_t RegistryClient::Connect(::ndk::SpAIBinder* registry, std::string* why) {
  UniqueFd fd;
  binder_status_t status = ConnectTrustedRegistry(path_, &fd, why);
  if (status != STATUS_OK) return status;
  AIBinder* context = nullptr;
  status = ProcessState::Get().ConnectSocket(std::move(fd), kHelloTimeoutMs, &context);
  // Hands over the reference before the status is looked at, so each return below leaves its
  // release to the caller's holder.
  registry->set(context);
  if (status == STATUS_TIMED_OUT) {
    *why = "the service registry at " + path_ + " does not answer";
    return status;
  }
  if (status != STATUS_OK || registry->get() == nullptr ||
      !AIBinder_associateClass(registry->get(), RegistryClass())) {
    *why = "the service registry at " + path_ + " broke off the handshake";
    // A handshake that succeeds but yields no object, or one with another descriptor, has no error
    // status of its own and becomes STATUS_BAD_TYPE.
    return status != STATUS_OK ? status : STATUS_BAD_TYPE;
  }
  uint64_t generation;
  {
    MutexLock lock(state_mu_);
    // Raised before the link is made: a death notice may arrive as soon as the link exists, and
    // OnRegistryDied drops one whose cookie differs from generation_.
    generation = ++generation_;
    changed_.Broadcast();  // a new session after a lost one: the keeper registers our names
  }
  // The cookie carries the generation, a number the death notice only compares, never follows.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (AIBinder_linkToDeath(registry->get(), death_.get(), reinterpret_cast<void*>(generation)) !=
      STATUS_OK) {
    *why = "the service registry at " + path_ + " went away";
    return STATUS_DEAD_OBJECT;
  }
  return STATUS_OK;
}

binder_status_t RegistryClient::Registry(::ndk::SpAIBinder* registry) {
  std::string why;
  binder_status_t status = STATUS_OK;
  // Released after the lock: the last reference of a proxy reaches the runtime.
  ::ndk::SpAIBinder stale;
  ::ndk::SpAIBinder fresh;
  {
    MutexLock lock(connect_mu_);
    if (registry_.get() == nullptr || !AIBinder_isAlive(registry_.get())) {
      stale = std::move(registry_);
      status = Connect(&fresh, &why);
      // Stored only after a full connect, so a failed attempt leaves no live session here and the
      // next call connects again.
      if (status == STATUS_OK) registry_ = fresh;
    }
    if (status == STATUS_OK) *registry = registry_;
  }
  if (status != STATUS_OK) SetLastRegistryError(why);
  return status;
}

// STATUS_OK means only that a well-formed reply arrived; the caller must still check
// answer->exception. On success answer->reply is positioned just after the status header.
binder_status_t RegistryClient::Call(transaction_code_t code,
                                     const std::function<binder_status_t(AParcel*)>& write,
                                     Answer* answer) {
  ::ndk::SpAIBinder registry;
  binder_status_t status = Registry(&registry);
  if (status != STATUS_OK) return status;
  ::ndk::ScopedAParcel in;
  status = AIBinder_prepareTransaction(registry.get(), in.getR());
  if (status == STATUS_OK) status = write(in.get());
  if (status != STATUS_OK) {
    SetLastRegistryError("cannot write a registry request (status " + std::to_string(status) + ")");
    return status;
  }
  // AIBinder_transact consumes the request even when it fails, so the scoped holder must let go
  // first or the parcel would be freed twice.
  AParcel* request = in.release();
  AParcel* out = nullptr;
  status = AIBinder_transact(registry.get(), code, &request, &out, FLAG_PRIVATE_VENDOR);
  ::ndk::ScopedAParcel reply(out);
  if (status != STATUS_OK) {
    SetLastRegistryError(CallFailure(path_, status));
    return status;
  }
  AStatus* header = nullptr;
  status = AParcel_readStatusHeader(reply.get(), &header);
  if (status != STATUS_OK) {
    SetLastRegistryError("the service registry at " + path_ + " sent a malformed reply");
    return status;
  }
  answer->exception = AStatus_getExceptionCode(header);
  const char* message = AStatus_getMessage(header);
  // Copied because the message belongs to the header, which is deleted next.
  answer->message = message != nullptr ? message : "";
  AStatus_delete(header);
  answer->reply = std::move(reply);
  return STATUS_OK;
}

binder_status_t RegistryClient::Reach() {
  ::ndk::SpAIBinder registry;
  return Registry(&registry);
}

void RegistryClient::Remember(const std::string& name, ::ndk::SpAIBinder binder) {
  bool start = false;
  {
    MutexLock lock(state_mu_);
    // The replaced binder comes out into `binder`, released after the lock.
    std::swap(names_[name], binder);
    start = !keeper_started_;
    // Without this the new keeper would see a generation it had not handled and send the first
    // name a second time.
    if (start) registered_generation_ = generation_;  // the session the name went to
    keeper_started_ = true;
  }
  // Lives as long as the process: the client itself is never destroyed.
  if (start) std::thread([this] { KeeperLoop(); }).detach();
}

// Only stops later re-registration; nothing is sent to the registry.
void RegistryClient::Forget(const std::string& name) {
  ::ndk::SpAIBinder dropped;
  MutexLock lock(state_mu_);
  auto it = names_.find(name);
  if (it == names_.end()) return;
  dropped = std::move(it->second);
  names_.erase(it);
  // `dropped` goes after the lock: a last reference may run the binder's destruction.
}

void RegistryClient::OnRegistryDied(void* cookie) {
  RegistryClient& client = Get();
  MutexLock lock(client.state_mu_);
  // If session 1 dies and a caller has already opened session 2, the late notice with cookie 1 is
  // ignored; the changed generation wakes the keeper instead.
  if (reinterpret_cast<uint64_t>(cookie) != client.generation_) return;  // an older session
  client.lost_ = true;
  client.changed_.Broadcast();
}

bool RegistryClient::RegisterAgain() {
  std::vector<std::pair<std::string, ::ndk::SpAIBinder>> names;
  {
    MutexLock lock(state_mu_);
    for (const auto& [name, binder] : names_) names.emplace_back(name, binder);
  }
  size_t done = 0;
  for (const auto& entry : names) {
    const std::string& name = entry.first;
    const ::ndk::SpAIBinder& binder = entry.second;
    Answer answer;
    binder_status_t status = Call(
        kRegistryAdd,
        [&](AParcel* in) {
          binder_status_t rc =
              AParcel_writeString(in, name.data(), static_cast<int32_t>(name.size()));
          return rc == STATUS_OK ? AParcel_writeStrongBinder(in, binder.get()) : rc;
        },
        &answer);
    if (status != STATUS_OK) return false;
    if (answer.exception == EX_NONE) {
      ++done;
    } else {
      fprintf(stderr, "%s: cannot register %s again with the registry at %s: %s\n",
              program_invocation_short_name, name.c_str(), path_.c_str(), answer.message.c_str());
    }
  }
  fprintf(stderr, "%s: registered %zu name%s again with the registry at %s\n",
          program_invocation_short_name, done, done == 1 ? "" : "s", path_.c_str());
  return true;
}

void RegistryClient::KeeperLoop() {
  for (;;) {
    {
      MutexLock lock(state_mu_);
      // A death notice, or a new session that another thread's call made after one.
      while (!lost_ && generation_ == registered_generation_) changed_.Wait(state_mu_);
    }
    const auto lost_at = std::chrono::steady_clock::now();
    bool announced = false;
    auto retry = kFirstRetry;
    for (;;) {
      {
        // From here on a death notice means this attempt's session died too.
        MutexLock lock(state_mu_);
        lost_ = false;
        // Nothing to register (never anything, or forgotten meanwhile): nothing to say.
        if (names_.empty()) {
          registered_generation_ = generation_;
          break;
        }
        if (!announced && std::chrono::steady_clock::now() - lost_at >= kQuietLoss) {
          fprintf(stderr,
                  "%s: lost the service registry at %s; registering again when it is back\n",
                  program_invocation_short_name, path_.c_str());
          announced = true;
        }
      }
      ::ndk::SpAIBinder registry;
      uint64_t generation = 0;
      if (Registry(&registry) == STATUS_OK) {
        {
          MutexLock lock(state_mu_);
          generation = generation_;
        }
        if (RegisterAgain()) {
          MutexLock lock(state_mu_);
          registered_generation_ = generation;
          break;
        }
      }
      std::this_thread::sleep_for(retry);
      retry = std::min(retry * 2, kLongestRetry);
    }
  }
}

}  // namespace binder_host
