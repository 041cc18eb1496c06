// AServiceManager_* and the host's registry extras, on top of the registry client.
//
// Lookups that wait do so in slices (the registry parks a thread for one slice at most) and
// wait through registry outages up to their own deadline; a registry that refuses or is not
// trusted ends them at once.
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <binder_host/binder_host.h>
#include <errno.h>  // program_invocation_short_name: lines are the program's own
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "base/export.h"
#include "base/string_allocator.h"
#include "base/unique_fd.h"
#include "manager/registry_client.h"
#include "manager/registry_protocol.h"
#include "manager/registry_socket.h"

namespace binder_host {
namespace {

using Clock = std::chrono::steady_clock;

// Pauses between attempts while the registry is away or busy.
constexpr auto kFirstRetry = std::chrono::milliseconds(10);
// Doubling from 10 ms stops here, so the pauses of one outage run 10, 20, 40, 80, 100, 100 ms: a
// restarted registry is noticed within about a tenth of a second, without a busy loop.
constexpr auto kLongestRetry = std::chrono::milliseconds(100);
// Fixed, not doubled: used when the registry is there but answered STATUS_WOULD_BLOCK.
constexpr auto kBusyRetry = std::chrono::milliseconds(50);

// Passes the length explicitly, and data() is never null, so an empty name travels as an empty
// string and not as a null one. ABinderHost_listServices relies on this for its first page.
binder_status_t WriteName(AParcel* in, const std::string& name) {
  return AParcel_writeString(in, name.data(), static_cast<int32_t>(name.size()));
}

// The null check must come first, since strlen on null is undefined.
bool ValidName(const char* instance) {
  return instance != nullptr && IsValidInstanceName(instance, strlen(instance));
}

// What a refusal of the registry means as a status.
binder_status_t StatusFromException(binder_exception_t exception) {
  // The choice of status decides what Find does next: STATUS_BAD_VALUE and
  // STATUS_PERMISSION_DENIED end its loop, while STATUS_WOULD_BLOCK and STATUS_FAILED_TRANSACTION
  // are tried again until the deadline.
  switch (exception) {
    case EX_NONE:
      return STATUS_OK;
    case EX_ILLEGAL_ARGUMENT:
    case EX_NULL_POINTER:
      return STATUS_BAD_VALUE;
    case EX_SECURITY:
      return STATUS_PERMISSION_DENIED;
    case EX_ILLEGAL_STATE:
      return STATUS_WOULD_BLOCK;  // a cap of the registry: ask again later
    default:
      return STATUS_FAILED_TRANSACTION;
  }
}

// One lookup; waits up to wait_ms inside the registry. STATUS_OK with a null *binder: the
// registry answered that no such name is registered.
binder_status_t LookupOnce(const std::string& instance, int32_t wait_ms, ndk::SpAIBinder* binder) {
  RegistryClient::Answer answer;
  // Code and payload change together: a check carries the name alone, a wait carries the name and
  // then the slice in milliseconds. Sending one code with the other's payload would make the two
  // sides disagree about the parcel.
  binder_status_t status = RegistryClient::Get().Call(
      wait_ms > 0 ? kRegistryWait : kRegistryCheck,
      [&](AParcel* in) {
        binder_status_t rc = WriteName(in, instance);
        return rc == STATUS_OK && wait_ms > 0 ? AParcel_writeInt32(in, wait_ms) : rc;
      },
      &answer);
  // Two layers of failure: a bad status means the call itself did not go through, and the answer
  // is only looked at after that. An exception means the registry did answer, and refused.
  if (status != STATUS_OK) return status;
  if (answer.exception != EX_NONE) {
    SetLastRegistryError("the service registry refused the lookup of " + instance + ": " +
                         answer.message);
    return StatusFromException(answer.exception);
  }
  AIBinder* found = nullptr;
  status = AParcel_readStrongBinder(answer.reply.get(), &found);
  // Done before the status is looked at, so that a reference left in *binder by an earlier round
  // of Find is replaced in either case. The smart pointer takes over the strong reference that the
  // read handed out.
  binder->set(found);
  if (status != STATUS_OK) SetLastRegistryError("the service registry sent a malformed reply");
  return status;
}

// Looks instance up until `deadline` (none when `forever`). Unless `wait_for_registry`, a
// registry that cannot be reached at the start ends the wait at once; an outage after that is
// a restart to wait through.
binder_status_t Find(const std::string& instance, bool forever, Clock::time_point deadline,
                     bool wait_for_registry, ndk::SpAIBinder* binder) {
  // True once the registry has shown that it is there; a failure after that counts as an outage to
  // wait through.
  bool answered = false;
  if (!wait_for_registry) {
    binder_status_t status = RegistryClient::Get().Reach();
    if (status != STATUS_OK) return status;
    answered = true;
  }
  auto retry = kFirstRetry;
  for (;;) {
    // The cast to milliseconds drops fractions, and a deadline already passed gives a negative
    // number. Both end as slice 0: 0.4 ms left becomes 0, and 25 ms too late becomes -25, clamped
    // to 0. A wait without a deadline always asks for the full slice.
    int64_t left =
        forever ? kMaxWaitSliceMs
                : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                      .count();
    int32_t slice = static_cast<int32_t>(std::clamp<int64_t>(left, 0, kMaxWaitSliceMs));
    // Runs at least once even when the deadline has passed, so a registered name is still found;
    // with slice 0 it is a plain check.
    binder_status_t status = LookupOnce(instance, slice, binder);
    if (status == STATUS_OK) {
      if (binder->get() != nullptr) return STATUS_OK;
      answered = true;
      // An answer ends the outage, so the next one starts again from the short pause.
      retry = kFirstRetry;
      // Only a check made with no time left is final. A null answer to a longer slice just means
      // that this slice ran out.
      if (slice == 0) {
        SetLastRegistryError("no service named " + instance + " is registered");
        return STATUS_NAME_NOT_FOUND;
      }
      // No sleep here: the waiting was asked of the registry itself, so the next slice is
      // requested at once.
      continue;
    }
    // Asking again cannot change these two: the request is bad, or the registry refuses or is not
    // trusted.
    if (status == STATUS_BAD_VALUE || status == STATUS_PERMISSION_DENIED) return status;
    if (status == STATUS_WOULD_BLOCK) answered = true;  // there, only busy
    if (!answered && !wait_for_registry) return status;
    // The result is the last failure and not STATUS_NAME_NOT_FOUND, because the registry never
    // said that the name is missing.
    if (!forever && Clock::now() >= deadline) return status;
    Clock::duration pause = status == STATUS_WOULD_BLOCK ? kBusyRetry : retry;
    // Keeps the sleep from running past the deadline: with 30 ms left, a 50 ms busy pause becomes
    // 30 ms, and the loop then makes one last check with slice 0. If the deadline passes just
    // before this line the pause is negative, and sleep_for returns at once.
    if (!forever) pause = std::min<Clock::duration>(pause, deadline - Clock::now());
    std::this_thread::sleep_for(pause);
    retry = std::min(retry * 2, kLongestRetry);
  }
}

// AServiceManager_* tell the user in one line when the registry cannot be used.
AIBinder* Logged(binder_status_t status, ndk::SpAIBinder binder) {
  // A missing name is an ordinary result and stays silent; STATUS_BAD_VALUE is not printed either.
  if (status != STATUS_OK && status != STATUS_NAME_NOT_FOUND && status != STATUS_BAD_VALUE) {
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, LastRegistryError());
  }
  // Hands the strong reference to the C caller, who must drop it; null when nothing was found.
  return binder.release();
}

}  // namespace
}  // namespace binder_host

using binder_host::Clock;
using binder_host::RegistryClient;

extern "C" {

// NOLINTBEGIN(readability-identifier-naming): the C API, spelled as its headers declare it.

BH_EXPORT binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
  // Returns without touching the last registry error, unlike the bad name below.
  if (binder == nullptr) return EX_NULL_POINTER;
  if (!binder_host::ValidName(instance)) {
    binder_host::SetLastRegistryError("bad instance name");
    return EX_ILLEGAL_ARGUMENT;
  }
  std::string name = instance;
  RegistryClient::Answer answer;
  binder_status_t status = RegistryClient::Get().Call(
      binder_host::kRegistryAdd,
      [&](AParcel* in) {
        binder_status_t rc = binder_host::WriteName(in, name);
        return rc == STATUS_OK ? AParcel_writeStrongBinder(in, binder) : rc;
      },
      &answer);
  // A transport failure is printed and reported as EX_TRANSACTION_FAILED. A refusal by the
  // registry is not printed: its exception goes back unchanged, with its message kept as the last
  // error.
  if (status != STATUS_OK) {
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, binder_host::LastRegistryError());
    return EX_TRANSACTION_FAILED;
  }
  if (answer.exception != EX_NONE) {
    binder_host::SetLastRegistryError(answer.message);
    return answer.exception;
  }
  // SpAIBinder takes over one reference without adding its own, so one is added first; otherwise
  // the remembered entry would use up the caller's reference. Reached only after the registry
  // accepted the name, so a refused service is not remembered.
  AIBinder_incStrong(binder);
  RegistryClient::Get().Remember(name, ndk::SpAIBinder(binder));
  return EX_NONE;
}

// One attempt with no wait and no retry during an outage. Null covers a bad name, a missing name
// and an unusable registry alike; only the last is printed.
BH_EXPORT AIBinder* AServiceManager_checkService(const char* instance) {
  if (!binder_host::ValidName(instance)) return nullptr;
  ndk::SpAIBinder binder;
  binder_status_t status = binder_host::LookupOnce(instance, 0, &binder);
  return binder_host::Logged(status, std::move(binder));
}

// Waits up to 5 seconds for the name, and spends the same 5 seconds on a registry that is not up
// yet.
BH_EXPORT AIBinder* AServiceManager_getService(const char* instance) {
  if (!binder_host::ValidName(instance)) return nullptr;
  ndk::SpAIBinder binder;
  binder_status_t status =
      binder_host::Find(instance, false, Clock::now() + std::chrono::seconds(5), true, &binder);
  return binder_host::Logged(status, std::move(binder));
}

// Waits for the name without limit, so the time passed to Find is not used. It still returns null
// at once when the registry cannot be reached at the start.
BH_EXPORT AIBinder* AServiceManager_waitForService(const char* instance) {
  if (!binder_host::ValidName(instance)) return nullptr;
  ndk::SpAIBinder binder;
  binder_status_t status = binder_host::Find(instance, true, Clock::now(), false, &binder);
  return binder_host::Logged(status, std::move(binder));
}

BH_EXPORT const char* ABinderHost_serviceManagerSocketPath(void) {
  return RegistryClient::Get().path().c_str();
}

BH_EXPORT const char* ABinderHost_serviceManagerError(void) {
  return binder_host::LastRegistryError();
}

// Tests the path with a connection of its own, which the UniqueFd closes on return; no request is
// sent over it.
BH_EXPORT binder_status_t ABinderHost_probeServiceManager(void) {
  binder_host::UniqueFd socket;
  std::string why;
  binder_status_t status =
      binder_host::ConnectTrustedRegistry(RegistryClient::Get().path(), &socket, &why);
  if (status != STATUS_OK) binder_host::SetLastRegistryError(why);
  return status;
}

// timeoutMs picks the mode: 0 makes one check without retries, a positive value waits that long, a
// negative one waits for ever. In the last two an unreachable registry is waited for as well.
BH_EXPORT binder_status_t ABinderHost_findService(const char* instance, int32_t timeoutMs,
                                                  AIBinder** binder) {
  if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
  *binder = nullptr;
  if (!binder_host::ValidName(instance)) {
    binder_host::SetLastRegistryError("bad instance name");
    return STATUS_BAD_VALUE;
  }
  ndk::SpAIBinder found;
  binder_status_t status =
      timeoutMs == 0
          ? binder_host::LookupOnce(instance, 0, &found)
          : binder_host::Find(instance, timeoutMs < 0,
                              Clock::now() + std::chrono::milliseconds(timeoutMs), true, &found);
  // Only the single check gets here with STATUS_OK and null; Find has already turned that case
  // into STATUS_NAME_NOT_FOUND.
  if (status == STATUS_OK && found.get() == nullptr) {
    binder_host::SetLastRegistryError(std::string("no service named ") + instance +
                                      " is registered");
    status = STATUS_NAME_NOT_FOUND;
  }
  *binder = found.release();
  return status;
}

BH_EXPORT binder_status_t ABinderHost_removeService(const char* instance) {
  if (!binder_host::ValidName(instance)) {
    binder_host::SetLastRegistryError("bad instance name");
    return STATUS_BAD_VALUE;
  }
  std::string name = instance;
  // Not registered again after a restart, whatever the registry answers now.
  RegistryClient::Get().Forget(name);
  RegistryClient::Answer answer;
  binder_status_t status = RegistryClient::Get().Call(
      binder_host::kRegistryRemove, [&](AParcel* in) { return binder_host::WriteName(in, name); },
      &answer);
  if (status != STATUS_OK) return status;
  if (answer.exception != EX_NONE) binder_host::SetLastRegistryError(answer.message);
  return binder_host::StatusFromException(answer.exception);
}

// Fetches the list page by page: each request names the last service seen, and the reply continues
// after it. With a first page of "a" and "b", the second request carries "b". The visitor runs as
// rows are decoded, so a listing that fails halfway has already reported its earlier rows.
BH_EXPORT binder_status_t ABinderHost_listServices(ABinderHost_serviceVisitor visitor,
                                                   void* cookie) {
  if (visitor == nullptr) return STATUS_UNEXPECTED_NULL;
  std::string after;
  for (;;) {
    RegistryClient::Answer answer;
    binder_status_t status = RegistryClient::Get().Call(
        binder_host::kRegistryList, [&](AParcel* in) { return binder_host::WriteName(in, after); },
        &answer);
    if (status != STATUS_OK) return status;
    if (answer.exception != EX_NONE) {
      binder_host::SetLastRegistryError("the service registry refused the listing: " +
                                        answer.message);
      return binder_host::StatusFromException(answer.exception);
    }
    AParcel* reply = answer.reply.get();
    int32_t count = 0;
    status = AParcel_readInt32(reply, &count);
    for (int32_t i = 0; status == STATUS_OK && i < count; ++i) {
      std::string name;
      int32_t pid = 0;
      int32_t uid = 0;
      status = AParcel_readString(reply, &name, binder_host::StdStringAllocator);
      if (status == STATUS_OK) status = AParcel_readInt32(reply, &pid);
      if (status == STATUS_OK) status = AParcel_readInt32(reply, &uid);
      // Pages come in name order: anything else would let a listing go round for ever.
      if (status == STATUS_OK && !after.empty() && name <= after) status = STATUS_BAD_VALUE;
      if (status != STATUS_OK) break;
      // The name is valid only during the call, because the string is moved away right after; a
      // visitor that wants to keep it must copy it.
      visitor(cookie, name.c_str(), pid, static_cast<uid_t>(uid));
      after = std::move(name);
    }
    bool more = false;
    if (status == STATUS_OK) status = AParcel_readBool(reply, &more);
    if (status != STATUS_OK) {
      binder_host::SetLastRegistryError("the service registry sent a malformed listing");
      return status;
    }
    if (!more) return STATUS_OK;
    if (count == 0) {
      binder_host::SetLastRegistryError("the service registry sent an empty page");
      return STATUS_BAD_VALUE;
    }
  }
}
// NOLINTEND(readability-identifier-naming)

}  // extern "C"
