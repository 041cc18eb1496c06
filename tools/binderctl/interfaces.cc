/*
 * Keeps a table of the interfaces known at build time and answers questions from it, by descriptor
 * or by transaction code. The table is built once from the constants of the generated AIDL
 * classes, and each entry carries a function pointer to the QueryVersion instance for its own
 * class. A caller first gets the descriptor from the live object with QueryDescriptor, looks it up
 * with FindInterface, and can then run that entry's query on the same binder. Names and entries
 * handed out point into the table, which is not changed or freed.
 */
#include "binderctl/interfaces.h"

#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgoCallback.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgoListener.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <binder_host/binder_host.h>

#include <memory>

namespace binderctl {

namespace {

using aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgo;
using aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgoCallback;
using aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgoListener;

// Codes every object answers, whatever its interface (the same on a device).
constexpr transaction_code_t Code(char a, char b, char c, char d) {
  // Packs four characters with the first in the top byte: '_', 'P', 'N', 'G' are 0x5F, 0x50, 0x4E,
  // 0x47 and give 0x5F504E47. The casts come before the shifts so that the shifting is done on the
  // unsigned code type.
  return (static_cast<transaction_code_t>(a) << 24) | (static_cast<transaction_code_t>(b) << 16) |
         (static_cast<transaction_code_t>(c) << 8) | static_cast<transaction_code_t>(d);
}
constexpr transaction_code_t kPingCode = Code('_', 'P', 'N', 'G');
constexpr transaction_code_t kDumpCode = Code('_', 'D', 'M', 'P');
constexpr transaction_code_t kShellCode = Code('_', 'C', 'M', 'D');
// The one of these codes that is also sent, by QueryDescriptor; the other three serve only to name
// a call.
constexpr transaction_code_t kInterfaceCode = Code('_', 'N', 'T', 'F');

// Version and hash through the interface's own proxy, so the answer is what its methods see.
template <typename Interface>
binder_status_t QueryVersion(const ndk::SpAIBinder& binder, int32_t* version, std::string* hash) {
  // fromBinder gives null when the binder cannot be used as this interface.
  std::shared_ptr<Interface> proxy = Interface::fromBinder(binder);
  if (proxy == nullptr) return STATUS_BAD_TYPE;
  ndk::ScopedAStatus status = proxy->getInterfaceVersion(version);
  // A status can be not ok and still report STATUS_OK as its transport status, for example when
  // the service threw an exception. Returning that would look like success, so it becomes
  // STATUS_FAILED_TRANSACTION.
  if (!status.isOk())
    return status.getStatus() != STATUS_OK ? status.getStatus() : STATUS_FAILED_TRANSACTION;
  status = proxy->getInterfaceHash(hash);
  if (!status.isOk())
    return status.getStatus() != STATUS_OK ? status.getStatus() : STATUS_FAILED_TRANSACTION;
  return STATUS_OK;
}

// The two methods AIDL adds to a versioned interface. Their codes lie at the top of the call
// range, hash just below version, so this order is code order and they go after the interface's
// own methods.
template <typename Interface>
std::vector<Method> CommonMethods() {
  return {{"getInterfaceHash", Interface::TRANSACTION_getInterfaceHash},
          {"getInterfaceVersion", Interface::TRANSACTION_getInterfaceVersion}};
}

std::vector<KnownInterface> BuildTable() {
  std::vector<Method> algo = {
      {"InitAlg", IOfflineAlgo::TRANSACTION_InitAlg},
      {"DeInitAlg", IOfflineAlgo::TRANSACTION_DeInitAlg},
      {"Process", IOfflineAlgo::TRANSACTION_Process},
      {"GetParam", IOfflineAlgo::TRANSACTION_GetParam},
      {"SetParam", IOfflineAlgo::TRANSACTION_SetParam},
      {"QueryAblity", IOfflineAlgo::TRANSACTION_QueryAblity},
      {"registerListener", IOfflineAlgo::TRANSACTION_registerListener},
      {"unregisterListener", IOfflineAlgo::TRANSACTION_unregisterListener},
      {"GetVersion", IOfflineAlgo::TRANSACTION_GetVersion},
  };
  for (Method& m : CommonMethods<IOfflineAlgo>()) algo.push_back(std::move(m));
  return {
      {IOfflineAlgo::descriptor, IOfflineAlgo::version, IOfflineAlgo::hash, std::move(algo),
       QueryVersion<IOfflineAlgo>},
      {IOfflineAlgoListener::descriptor, IOfflineAlgoListener::version, IOfflineAlgoListener::hash,
       CommonMethods<IOfflineAlgoListener>(), QueryVersion<IOfflineAlgoListener>},
      {IOfflineAlgoCallback::descriptor, IOfflineAlgoCallback::version, IOfflineAlgoCallback::hash,
       CommonMethods<IOfflineAlgoCallback>(), QueryVersion<IOfflineAlgoCallback>},
  };
}

}  // namespace

const std::vector<KnownInterface>& KnownInterfaces() {
  // Initialised once even when several threads come first together, and left on the heap so that
  // pointers into it stay good while the process exits.
  static const auto* table = new std::vector<KnownInterface>(BuildTable());
  return *table;
}

const KnownInterface* FindInterface(const std::string& descriptor) {
  for (const KnownInterface& known : KnownInterfaces()) {
    if (known.descriptor == descriptor) return &known;
  }
  return nullptr;
}

// The runtime's codes are tried first, so they get a name even when the descriptor is unknown or
// empty; for such an object code 1 gives null. The result is a literal or belongs to the table,
// and the caller must not free it.
const char* MethodName(const std::string& descriptor, transaction_code_t code) {
  switch (code) {
    case kPingCode:
      return "ping";
    case kDumpCode:
      return "dump";
    case kShellCode:
      return "shellCommand";
    case kInterfaceCode:
      return "interfaceDescriptor";
    default:
      break;
  }
  const KnownInterface* known = FindInterface(descriptor);
  if (known == nullptr) return nullptr;
  for (const Method& method : known->methods) {
    if (method.code == code) return method.name.c_str();
  }
  return nullptr;
}

binder_status_t QueryDescriptor(const ndk::SpAIBinder& binder, std::string* descriptor) {
  AParcel* in = nullptr;
  binder_status_t status = AIBinder_prepareTransaction(binder.get(), &in);
  if (status != STATUS_OK) return status;
  AParcel* out = nullptr;
  // The call takes over `in` whatever the outcome, so only the reply needs an owner here. Flags of
  // 0 make it a two-way call, which is needed to get a reply at all.
  status = AIBinder_transact(binder.get(), kInterfaceCode, &in, &out, 0);
  if (status != STATUS_OK) return status;
  ndk::ScopedAParcel reply(out);
  std::string answer;
  status = AParcel_readString(reply.get(), &answer, [](void* data, int32_t length, char** buffer) {
    auto* text = static_cast<std::string*>(data);
    if (length < 1) return false;  // a null descriptor is no answer
    // The length counts the terminating null: a five-character descriptor comes as 6, so the
    // string is resized to 5 and its own terminator takes the last byte. An empty string comes as
    // 1 and is accepted.
    text->resize(static_cast<size_t>(length) - 1);
    *buffer = text->data();
    return true;
  });
  if (status != STATUS_OK) return status;
  *descriptor = std::move(answer);
  // The caller's string is written only on success; on the earlier returns it keeps its old value.
  return STATUS_OK;
}

std::string StatusName(binder_status_t status) {
  const char* name = ABinderHost_statusName(status);
  return name != nullptr ? name : "status " + std::to_string(status);
}

}  // namespace binderctl
