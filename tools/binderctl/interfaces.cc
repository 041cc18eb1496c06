#include "binderctl/interfaces.h"

#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgoCallback.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgoListener.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <binder_host/binder_host.h>

#include <memory>
#include <utility>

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

// The header's own description of the interface's methods. It is a constant of this build
// (the tests parse it), so it cannot fail here short of a broken build: then no methods.
std::vector<MethodSignature> Methods(const char* text) {
  std::vector<MethodSignature> methods;
  std::string why;
  if (!ParseSignatures(text, &methods, &why)) methods.clear();
  return methods;
}

template <typename Interface>
KnownInterface Known() {
  return {Interface::descriptor, Interface::version, Interface::hash,
          Methods(Interface::methodSignatures)};
}

// A plain two-way call with no arguments after the token, its reply's status header read; on
// STATUS_OK *reply is positioned at the answer.
binder_status_t AskMeta(const ndk::SpAIBinder& binder, transaction_code_t code,
                        ndk::ScopedAParcel* reply) {
  ndk::ScopedAParcel request;
  binder_status_t status = AIBinder_prepareTransaction(binder.get(), request.getR());
  if (status != STATUS_OK) return status;
  status =
      AIBinder_transact(binder.get(), code, request.getR(), reply->getR(), FLAG_PRIVATE_VENDOR);
  if (status != STATUS_OK) return status;
  AStatus* header = nullptr;
  status = AParcel_readStatusHeader(reply->get(), &header);
  ndk::ScopedAStatus answered(header);
  if (status != STATUS_OK) return status;
  if (!answered.isOk()) {
    return answered.getStatus() != STATUS_OK ? answered.getStatus() : STATUS_FAILED_TRANSACTION;
  }
  return STATUS_OK;
}

std::vector<KnownInterface> BuildTable() {
  return {Known<IOfflineAlgo>(), Known<IOfflineAlgoListener>(), Known<IOfflineAlgoCallback>()};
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
  for (const MethodSignature& method : known->methods) {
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

binder_status_t QueryVersion(const ndk::SpAIBinder& binder, int32_t* version, std::string* hash) {
  ndk::ScopedAParcel reply;
  binder_status_t status = AskMeta(binder, IOfflineAlgo::TRANSACTION_getInterfaceVersion, &reply);
  if (status != STATUS_OK) return status;
  int32_t answer = 0;
  status = AParcel_readInt32(reply.get(), &answer);
  if (status != STATUS_OK) return status;
  ndk::ScopedAParcel hash_reply;
  status = AskMeta(binder, IOfflineAlgo::TRANSACTION_getInterfaceHash, &hash_reply);
  if (status != STATUS_OK) return status;
  std::string text;
  status =
      AParcel_readString(hash_reply.get(), &text, [](void* data, int32_t length, char** buffer) {
        // A hash is 40 characters; anything much longer is no hash.
        if (length < 1 || length > 1024) return false;
        auto* out = static_cast<std::string*>(data);
        out->resize(static_cast<size_t>(length) - 1);
        *buffer = out->data();
        return true;
      });
  if (status != STATUS_OK) return status;
  *version = answer;
  *hash = std::move(text);
  return STATUS_OK;
}

std::string StatusName(binder_status_t status) {
  const char* name = ABinderHost_statusName(status);
  return name != nullptr ? name : "status " + std::to_string(status);
}

}  // namespace binderctl
