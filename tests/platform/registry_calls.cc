#include "registry_calls.h"

#include <android/binder_parcel.h>
#include <android/binder_status.h>

namespace runtime_test {
namespace {

// The registry's protocol as any peer sees it.
constexpr char kRegistryDescriptor[] = "android.os.IServiceManager";

}  // namespace

AIBinder_Class* RegistryClass() {
  static AIBinder_Class* clazz = AIBinder_Class_define(
      kRegistryDescriptor, [](void* args) { return args; }, [](void*) {},
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
        return static_cast<binder_status_t>(STATUS_UNKNOWN_TRANSACTION);
      });
  return clazz;
}

RegistryAnswer AskRegistry(AIBinder* registry, transaction_code_t code, const std::string& name,
                           AIBinder* binder, int32_t wait_ms) {
  RegistryAnswer answer;
  AParcel* in = nullptr;
  answer.status = AIBinder_prepareTransaction(registry, &in);
  if (answer.status != STATUS_OK) return answer;
  AParcel_writeString(in, name.data(), static_cast<int32_t>(name.size()));
  if (code == kRegistryAdd) AParcel_writeStrongBinder(in, binder);
  if (code == kRegistryWait) AParcel_writeInt32(in, wait_ms);
  AParcel* out = nullptr;
  answer.status = AIBinder_transact(registry, code, &in, &out, FLAG_PRIVATE_VENDOR);
  AStatus* header = nullptr;
  if (answer.status == STATUS_OK) answer.status = AParcel_readStatusHeader(out, &header);
  if (answer.status == STATUS_OK) {
    answer.exception = AStatus_getExceptionCode(header);
    if (code == kRegistryWait && answer.exception == EX_NONE) {
      answer.status = AParcel_readStrongBinder(out, &answer.binder);
    }
  }
  AStatus_delete(header);
  AParcel_delete(out);
  return answer;
}

}  // namespace runtime_test
