/*
 * Builds requests for an echo binder, sends them and unpacks the replies. CallEcho and CallSimple
 * first associate the binder with EchoClass, which AIBinder_prepareTransaction needs; LimitFds
 * does not, so it relies on an earlier call having done so. ReadBinderReply and IntReply go
 * through CallSimple and delete the reply it hands them.
 */
#include "echo_calls.h"

#include "support/wait_until.h"

namespace runtime_test {
namespace {

bool Alloc(void* data, int32_t length, char** buffer) {
  // The length counts the terminating NUL and is -1 for a null string, which is refused. "abc"
  // arrives as 4 and gives a string of size 3, whose own terminator takes the NUL.
  if (length < 1) return false;
  auto* s = static_cast<std::string*>(data);
  s->resize(static_cast<size_t>(length) - 1);
  *buffer = s->data();
  return true;
}

}  // namespace

bool ReadString(const AParcel* parcel, std::string* out) {
  return AParcel_readString(parcel, out, Alloc) == STATUS_OK;
}

binder_status_t CallEcho(AIBinder* binder, int32_t n, const std::string& s, int32_t* out_n,
                         std::string* out_s, int32_t* pid) {
  if (!AIBinder_associateClass(binder, EchoClass())) return STATUS_BAD_TYPE;
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(binder, &in);
  if (st != STATUS_OK) return st;
  AParcel_writeInt32(in, n);
  AParcel_writeString(in, s.data(), static_cast<int32_t>(s.size()));
  AParcel* out = nullptr;
  st = AIBinder_transact(binder, kEcho, &in, &out, FLAG_PRIVATE_VENDOR);
  if (st != STATUS_OK) return st;
  int32_t caller = 0;
  int32_t uid = 0;
  // The reads follow the order in which kEcho writes its answer, and the first failure stops the
  // rest; *pid may then be 0.
  st = AParcel_readInt32(out, out_n);
  if (st == STATUS_OK && !ReadString(out, out_s)) st = STATUS_BAD_VALUE;
  if (st == STATUS_OK) st = AParcel_readInt32(out, &caller);
  if (st == STATUS_OK) st = AParcel_readInt32(out, &uid);
  if (pid != nullptr) *pid = caller;
  AParcel_delete(out);
  return st;
}

binder_status_t CallSimple(AIBinder* binder, transaction_code_t code, AParcel** out,
                           AIBinder* argument) {
  if (!AIBinder_associateClass(binder, EchoClass())) return STATUS_BAD_TYPE;
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(binder, &in);
  if (st != STATUS_OK) return st;
  if (argument != nullptr) AParcel_writeStrongBinder(in, argument);
  AParcel* reply = nullptr;
  st = AIBinder_transact(binder, code, &in, &reply, FLAG_PRIVATE_VENDOR);
  // The reply is handed over whatever the status, so callers start from a null pointer and delete
  // it after a failure too.
  if (out != nullptr) {
    *out = reply;
  } else {
    AParcel_delete(reply);
  }
  return st;
}

binder_status_t LimitFds(AIBinder* service, int32_t extra) {
  AParcel* in = nullptr;
  AIBinder_prepareTransaction(service, &in);
  AParcel_writeInt32(in, extra);
  AParcel* out = nullptr;
  binder_status_t st = AIBinder_transact(service, kLimitFds, &in, &out, FLAG_PRIVATE_VENDOR);
  AParcel_delete(out);
  return st;
}

AIBinder* ReadBinderReply(AIBinder* from, transaction_code_t code) {
  AParcel* out = nullptr;
  AIBinder* binder = nullptr;
  if (CallSimple(from, code, &out) == STATUS_OK) AParcel_readStrongBinder(out, &binder);
  AParcel_delete(out);
  return binder;
}

int32_t IntReply(AIBinder* from, transaction_code_t code, int index) {
  AParcel* out = nullptr;
  int32_t value = STATUS_UNKNOWN_ERROR;
  if (CallSimple(from, code, &out) == STATUS_OK) {
    // Each read overwrites the last, so index 1 on kPingHeld passes over the status and leaves the
    // caller pid.
    for (int i = 0; i <= index; ++i) AParcel_readInt32(out, &value);
  }
  AParcel_delete(out);
  return value;
}

bool WaitFor(const std::function<bool()>& pred) { return testing_support::WaitUntil(pred); }

}  // namespace runtime_test
