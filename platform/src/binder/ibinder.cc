// Binder objects, classes and weak references: the C API over AIBinder.
#include "binder/ibinder.h"

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_stability.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/export.h"
#include "base/string_allocator.h"
#include "binder/proxy_binder.h"
#include "parcel/parcel.h"

using binder_host::LocalBinder;
using binder_host::ProxyBinder;

// Implements reference counting for binder objects, runs transactions on objects of this process,
// and exposes both through C functions. A transaction begins with AIBinder_prepareTransaction,
// which writes the interface token into a new parcel bound to one binder, and AIBinder_transact
// then consumes that parcel. Proxies forward the request to their peer, while local binders go
// through TransactLocal, which checks the token before the class callback runs. Dump and shell
// commands call a local class's hook directly, but for a proxy they are packed into a parcel in
// the order TransactLocal unpacks it.
void AIBinder::DecStrong() {
  // Acquire-release: our writes to the object happen before whoever destroys it, and the
  // destroying thread sees every other holder's writes. (A release decrement with an acquire
  // fence would do; ThreadSanitizer does not model fences, and on x86 both cost the same.)
  if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    OnLastStrongRef();
    // The strong side's collective weak reference goes only after the hook has run; dropped
    // earlier, it could free the object while OnLastStrongRef still uses it.
    DecWeak();
  }
}

// Lets a weak holder gain a strong reference without reviving an object whose last-reference hook
// has started. A plain increment could turn 0 into 1 and lead to a second destruction.
bool AIBinder::TryIncStrong() {
  int32_t count = strong_.load(std::memory_order_relaxed);
  while (count > 0) {
    // A failed exchange reloads `count`, so the loop tests the fresh value. If 1 was read and
    // another thread drops it to 0 first, the exchange fails, `count` becomes 0 and the loop ends.
    if (strong_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void AIBinder::DecWeak() {
  // With one weak handle outstanding the count is 2: the end of the strong side takes it to 1, and
  // deleting the handle takes it to 0 and frees the memory.
  if (weak_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

namespace binder_host {

// The callback runs inside the constructor, so `user_data_` is still null until it returns.
// Without a callback, `args` itself becomes the user data.
LocalBinder::LocalBinder(const AIBinder_Class* clazz, void* args) : AIBinder(clazz) {
  user_data_ = clazz->on_create != nullptr ? clazz->on_create(args) : args;
}

// Runs while the memory is still held by the collective weak reference. Weak handles may outlive
// this call, but promotion already fails, so the user data is not reached through them afterwards.
void LocalBinder::OnLastStrongRef() {
  if (clazz()->on_destroy != nullptr) clazz()->on_destroy(user_data_);
}

binder_status_t WriteInterfaceToken(AParcel* parcel, const std::string& descriptor) {
  return AParcel_writeString(parcel, descriptor.data(), static_cast<int32_t>(descriptor.size()));
}

binder_status_t ReadInterfaceToken(const AParcel* parcel, std::string* descriptor) {
  // The allocator sizes the string from a length that counts the terminator: length 4 gives 3
  // characters, length 1 an empty string, and -1 (null) is refused.
  return AParcel_readString(parcel, descriptor, StdStringAllocator);
}

namespace {

// Arguments of a dump or shell command: an int32 count, then the strings.
bool ReadArgs(const AParcel* in, std::vector<std::string>* args, std::vector<const char*>* argv) {
  int32_t count = 0;
  // The sign is tested before the cast below, where a negative count would turn into a huge
  // size_t.
  if (AParcel_readInt32(in, &count) != STATUS_OK || count < 0) return false;
  // Hostile peer: every argument takes at least 4 bytes, so the count is bounded by the data.
  if (static_cast<size_t>(count) > in->remaining() / 4) return false;
  // The bound above limits this allocation: with 40 bytes remaining, at most 10 strings are
  // created, whatever count the sender wrote.
  args->resize(static_cast<size_t>(count));
  for (auto& arg : *args) {
    if (ReadInterfaceToken(in, &arg) != STATUS_OK) return false;
  }
  // Pointers are gathered only once every string has been read, since filling a string can move
  // its buffer. They stay valid only while `args` lives and is unchanged, so callers keep both
  // vectors together.
  for (auto& arg : *args) argv->push_back(arg.c_str());
  return true;
}

}  // namespace

binder_status_t TransactLocal(LocalBinder* binder, transaction_code_t code, const AParcel* in,
                              AParcel* out) {
  const AIBinder_Class* clazz = binder->clazz();
  // Codes in this range belong to the class and must carry its token. The system codes handled
  // further down are answered without reading one.
  if (code <= LAST_CALL_TRANSACTION) {
    // Compared where it lies: no copy of the descriptor on every call.
    int32_t length = -1;
    // A null token has length -1, which becomes the largest size_t and so matches no descriptor.
    // Comparing lengths first also means the bytes below are compared over exactly the
    // descriptor's size.
    if (AParcel_readInt32(in, &length) != STATUS_OK ||
        static_cast<size_t>(length) != clazz->descriptor.size()) {
      return STATUS_BAD_TYPE;
    }
    const uint8_t* token = in->ReadInPlace(clazz->descriptor.size());
    if (token == nullptr ||
        memcmp(token, clazz->descriptor.data(), clazz->descriptor.size()) != 0) {
      return STATUS_BAD_TYPE;
    }
    return clazz->on_transact(binder, code, in, out);
  }
  switch (code) {
    case kPingTransaction:
      return STATUS_OK;
    case kInterfaceTransaction:
      return WriteInterfaceToken(out, clazz->descriptor);
    case kDumpTransaction: {
      int fd = -1;
      binder_status_t status = AParcel_readParcelFileDescriptor(in, &fd);
      if (status != STATUS_OK) return status;
      // Owns the received descriptor from here on, so it is closed on each return below. The hook
      // only borrows it and must duplicate it to use it after returning.
      UniqueFd owned(fd);
      std::vector<std::string> args;
      std::vector<const char*> argv;
      if (!ReadArgs(in, &args, &argv)) return STATUS_BAD_VALUE;
      // A class without a dump hook reports success with no output, whereas a missing shell
      // handler is an error. Arguments are parsed first, so malformed ones give STATUS_BAD_VALUE
      // either way.
      if (clazz->on_dump == nullptr) return STATUS_OK;
      return clazz->on_dump(binder, owned.get(), argv.data(), static_cast<uint32_t>(argv.size()));
    }
    case kShellCommandTransaction: {
      // Filled in the order input, output, error, matching the writes in ABinderHost_shellCommand.
      // If a later read fails, the descriptors already received are closed by the array's
      // destructor.
      UniqueFd fds[3];
      for (auto& owned : fds) {
        int fd = -1;
        binder_status_t status = AParcel_readParcelFileDescriptor(in, &fd);
        if (status != STATUS_OK) return status;
        owned.reset(fd);
      }
      std::vector<std::string> args;
      std::vector<const char*> argv;
      if (!ReadArgs(in, &args, &argv)) return STATUS_BAD_VALUE;
      if (clazz->handle_shell_command == nullptr) return STATUS_INVALID_OPERATION;
      return clazz->handle_shell_command(binder, fds[0].get(), fds[1].get(), fds[2].get(),
                                         argv.data(), static_cast<uint32_t>(argv.size()));
    }
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

}  // namespace binder_host

extern "C" {

// NOLINTBEGIN(readability-identifier-naming): the C API, spelled as its headers declare it.

BH_EXPORT AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                                AIBinder_Class_onCreate onCreate,
                                                AIBinder_Class_onDestroy onDestroy,
                                                AIBinder_Class_onTransact onTransact) {
  if (interfaceDescriptor == nullptr || onCreate == nullptr || onDestroy == nullptr ||
      onTransact == nullptr) {
    return nullptr;
  }
  // Classes live for the life of the process, as on a device.
  auto* clazz = new (std::nothrow) AIBinder_Class();
  if (clazz == nullptr) return nullptr;
  // The descriptor is copied, so the caller's string need not outlive this call.
  clazz->descriptor = interfaceDescriptor;
  clazz->on_create = onCreate;
  clazz->on_destroy = onDestroy;
  clazz->on_transact = onTransact;
  return clazz;
}

// A plain store with no synchronisation: set the hook before other threads can use binders of this
// class. The same goes for the shell command handler.
BH_EXPORT void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump) {
  if (clazz != nullptr) clazz->on_dump = onDump;
}

BH_EXPORT void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                                    AIBinder_handleShellCommand handler) {
  if (clazz != nullptr) clazz->handle_shell_command = handler;
}

// The pointer refers to the class's own string and must not be freed by the caller.
BH_EXPORT const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
  return clazz != nullptr ? clazz->descriptor.c_str() : nullptr;
}

BH_EXPORT AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
  if (clazz == nullptr) return nullptr;
  // The new object starts with a strong count of 1, which belongs to the caller and is given back
  // with AIBinder_decStrong.
  return new LocalBinder(clazz, args);
}

BH_EXPORT void AIBinder_markVintfStability(AIBinder* binder) {
  if (binder == nullptr) return;
  if (LocalBinder* local = binder->AsLocal()) local->MarkVintf();
}

BH_EXPORT bool AIBinder_isRemote(const AIBinder* binder) {
  return binder != nullptr && const_cast<AIBinder*>(binder)->AsProxy() != nullptr;
}

BH_EXPORT bool AIBinder_isAlive(const AIBinder* binder) {
  if (binder == nullptr) return false;
  ProxyBinder* proxy = const_cast<AIBinder*>(binder)->AsProxy();
  // A local binder lives in this process and so counts as alive; only a proxy can report false,
  // once its peer is going away.
  return proxy == nullptr || proxy->alive();
}

BH_EXPORT void AIBinder_incStrong(AIBinder* binder) {
  if (binder != nullptr) binder->IncStrong();
}

BH_EXPORT void AIBinder_decStrong(AIBinder* binder) {
  if (binder != nullptr) binder->DecStrong();
}

BH_EXPORT int32_t AIBinder_debugGetRefCount(AIBinder* binder) {
  return binder != nullptr ? binder->StrongCount() : -1;
}

BH_EXPORT bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
  if (binder == nullptr || clazz == nullptr) return false;
  // A proxy compares descriptors rather than class pointers, so a second class object with the
  // same descriptor is accepted, although the first one associated stays in place.
  if (ProxyBinder* proxy = binder->AsProxy()) return proxy->AssociateClass(clazz);
  // A local binder answers only to the class it was made with: its user data is that class's.
  return binder->clazz() == clazz;
}

BH_EXPORT const AIBinder_Class* AIBinder_getClass(AIBinder* binder) {
  return binder != nullptr ? binder->clazz() : nullptr;
}

BH_EXPORT void* AIBinder_getUserData(AIBinder* binder) {
  if (binder == nullptr) return nullptr;
  LocalBinder* local = binder->AsLocal();
  return local != nullptr ? local->user_data() : nullptr;
}

BH_EXPORT bool AIBinder_lt(const AIBinder* lhs, const AIBinder* rhs) { return lhs < rhs; }

BH_EXPORT binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
  if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
  // A proxy that was never associated still knows its object's descriptor.
  const AIBinder_Class* clazz = binder->clazz();
  ProxyBinder* proxy = binder->AsProxy();
  // Only a proxy can lack a class, as AIBinder_new refuses a null one, so `proxy` is non-null
  // whenever its descriptor is needed.
  const std::string& descriptor = clazz != nullptr ? clazz->descriptor : proxy->descriptor();
  auto* parcel = new (std::nothrow) AParcel();
  if (parcel == nullptr) return STATUS_NO_MEMORY;
  // Records the target, so that AIBinder_transact can refuse this parcel for any other binder,
  // whose token might differ.
  parcel->set_prepared_for(binder);
  binder_status_t status = binder_host::WriteInterfaceToken(parcel, descriptor);
  if (status != STATUS_OK) {
    delete parcel;
    return status;
  }
  *in = parcel;
  return STATUS_OK;
}

BH_EXPORT binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                            AParcel** out, binder_flags_t flags) {
  if (in == nullptr) return STATUS_UNEXPECTED_NULL;
  // The request is consumed on every path.
  std::unique_ptr<AParcel> request(*in);
  *in = nullptr;
  // Checked after ownership is taken, so even these failures free the request and leave the
  // caller's pointer null.
  if (binder == nullptr || out == nullptr || request == nullptr) return STATUS_UNEXPECTED_NULL;
  if (request->prepared_for() != binder) return STATUS_BAD_VALUE;
  if (ProxyBinder* proxy = binder->AsProxy()) {
    return proxy->Transact(code, std::move(request), out, flags);
  }
  LocalBinder* local = binder->AsLocal();
  // Writing left the position at the end; reading must begin at the token.
  request->SetPosition(0);
  auto reply = std::make_unique<AParcel>();
  binder_status_t status = binder_host::TransactLocal(local, code, request.get(), reply.get());
  // On failure or for a one-way call `*out` is left untouched and the local reply is freed here. A
  // one-way call on a local binder still runs on the caller's thread before this returns.
  if (status != STATUS_OK || (flags & FLAG_ONEWAY) != 0) return status;
  reply->SetPosition(0);
  *out = reply.release();
  return STATUS_OK;
}

BH_EXPORT binder_status_t AIBinder_ping(AIBinder* binder) {
  if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
  ProxyBinder* proxy = binder->AsProxy();
  if (proxy == nullptr) return STATUS_OK;
  // The request stays empty: TransactLocal answers a ping without reading any data.
  auto request = std::make_unique<AParcel>();
  AParcel* reply = nullptr;
  binder_status_t status =
      proxy->Transact(binder_host::kPingTransaction, std::move(request), &reply, 0);
  AParcel_delete(reply);
  return status;
}

namespace {

binder_status_t WriteArgs(AParcel* parcel, const char** args, uint32_t count) {
  binder_status_t status = AParcel_writeInt32(parcel, static_cast<int32_t>(count));
  for (uint32_t i = 0; i < count && status == STATUS_OK; ++i) {
    // A null entry is sent as an empty string, keeping the number of strings equal to the count
    // already written.
    const char* arg = args[i] != nullptr ? args[i] : "";
    status = AParcel_writeString(parcel, arg, static_cast<int32_t>(strlen(arg)));
  }
  return status;
}

binder_status_t SystemTransact(AIBinder* binder, transaction_code_t code,
                               std::unique_ptr<AParcel> request) {
  AParcel* reply = nullptr;
  binder_status_t status;
  if (ProxyBinder* proxy = binder->AsProxy()) {
    status = proxy->Transact(code, std::move(request), &reply, 0);
  } else {
    request->SetPosition(0);
    auto local_reply = std::make_unique<AParcel>();
    status = binder_host::TransactLocal(binder->AsLocal(), code, request.get(), local_reply.get());
  }
  AParcel_delete(reply);
  return status;
}

}  // namespace

BH_EXPORT binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args,
                                        uint32_t numArgs) {
  if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
  if (numArgs > 0 && args == nullptr) return STATUS_UNEXPECTED_NULL;
  if (LocalBinder* local = binder->AsLocal()) {
    // Locally the hook runs on the caller's own descriptor; nothing is duplicated.
    const AIBinder_Class* clazz = local->clazz();
    return clazz->on_dump != nullptr ? clazz->on_dump(binder, fd, args, numArgs) : STATUS_OK;
  }
  auto request = std::make_unique<AParcel>();
  // The descriptor comes first, then the count and strings, because TransactLocal reads them in
  // that order.
  binder_status_t status = AParcel_writeParcelFileDescriptor(request.get(), fd);
  if (status == STATUS_OK) status = WriteArgs(request.get(), args, numArgs);
  if (status != STATUS_OK) return status;
  return SystemTransact(binder, binder_host::kDumpTransaction, std::move(request));
}

BH_EXPORT binder_status_t ABinderHost_shellCommand(AIBinder* binder, int in, int out, int err,
                                                   const char** argv, uint32_t argc) {
  if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
  if (argc > 0 && argv == nullptr) return STATUS_UNEXPECTED_NULL;
  if (LocalBinder* local = binder->AsLocal()) {
    const AIBinder_Class* clazz = local->clazz();
    if (clazz->handle_shell_command == nullptr) return STATUS_INVALID_OPERATION;
    return clazz->handle_shell_command(binder, in, out, err, argv, argc);
  }
  auto request = std::make_unique<AParcel>();
  binder_status_t status = STATUS_OK;
  for (int fd : {in, out, err}) {
    if (status == STATUS_OK) status = AParcel_writeParcelFileDescriptor(request.get(), fd);
  }
  if (status == STATUS_OK) status = WriteArgs(request.get(), argv, argc);
  if (status != STATUS_OK) return status;
  return SystemTransact(binder, binder_host::kShellCommandTransaction, std::move(request));
}

// Weak references: the memory of the binder stays while a weak reference exists.
struct AIBinder_Weak {
  // Carries one weak count of its own, so the address stays valid, and is not reused, for as long
  // as this handle exists.
  AIBinder* binder;
};

// The caller must already hold a reference on the binder, since the increment touches its memory.
BH_EXPORT AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
  if (binder == nullptr) return nullptr;
  binder->IncWeak();
  return new AIBinder_Weak{binder};
}

BH_EXPORT void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) {
  if (weakBinder == nullptr) return;
  weakBinder->binder->DecWeak();
  delete weakBinder;
}

// On success the caller owns a new strong reference and the weak handle remains its own to delete.
// Null means that the last strong reference has already gone.
BH_EXPORT AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder) {
  if (weakBinder == nullptr) return nullptr;
  return weakBinder->binder->TryIncStrong() ? weakBinder->binder : nullptr;
}

BH_EXPORT AIBinder_Weak* AIBinder_Weak_clone(const AIBinder_Weak* weak) {
  if (weak == nullptr) return nullptr;
  weak->binder->IncWeak();
  return new AIBinder_Weak{weak->binder};
}

BH_EXPORT bool AIBinder_Weak_lt(const AIBinder_Weak* lhs, const AIBinder_Weak* rhs) {
  // Null sorts before any handle, and two nulls are equivalent. Handles are ordered by binder
  // address, so two separate handles to one binder compare as equivalent too.
  if (lhs == nullptr || rhs == nullptr) return lhs == nullptr && rhs != nullptr;
  return lhs->binder < rhs->binder;
}
// NOLINTEND(readability-identifier-naming)

}  // extern "C"
