// The call and reply steps every interface unit of the library shares: a proxy's two-way call
// with its default-implementation fallback, and a stub's reply (status header, then results
// only for an OK status), including the answers to the version, hash and method queries.
//
// Private to the interface units. Templates only, over the interface type, and it includes no
// interface header: which unit builds which hash string first depends on the units' own
// includes, and this header must not change that order.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>

#include <atomic>
#include <memory>
#include <string>

namespace aidl {
namespace vendor {
namespace vaurn {
namespace hardware {
namespace offlinealgo {
namespace internal {

// Every call carries the vendor flag and is two-way.
inline constexpr binder_flags_t kCallFlags = FLAG_PRIVATE_VENDOR;

// One two-way call of a proxy of `Interface`. `write_args` fills the request after the token;
// on STATUS_UNKNOWN_TRANSACTION `call_default` runs the installed default implementation, if
// any, and its status is the result; after an OK status header `read_results` reads into the
// caller's variables. The caller's variables are touched only by those two. Both parcels are
// released on every path by their holders.
template <typename Interface, typename WriteArgs, typename CallDefault, typename ReadResults>
::ndk::ScopedAStatus Transact(Interface& proxy, transaction_code_t code, WriteArgs write_args,
                              CallDefault call_default, ReadResults read_results) {
  ::ndk::ScopedAParcel request;
  ::ndk::ScopedAParcel reply;
  // Each temporary binder reference lives for its one platform call only.
  binder_status_t rc = AIBinder_prepareTransaction(proxy.asBinder().get(), request.getR());
  if (rc != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(rc);
  rc = write_args(request.get());
  if (rc != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(rc);
  rc = AIBinder_transact(proxy.asBinder().get(), code, request.getR(), reply.getR(), kCallFlags);
  if (rc == STATUS_UNKNOWN_TRANSACTION) {
    // Our own reference for the call, so that setDefaultImpl may replace the slot meanwhile.
    auto fallback = std::atomic_load(&Interface::getDefaultImpl());
    if (fallback != nullptr) return call_default(*fallback);
  }
  if (rc != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(rc);
  ::ndk::ScopedAStatus status;
  rc = AParcel_readStatusHeader(reply.get(), status.getR());
  if (rc != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(rc);
  if (!AStatus_isOk(status.get())) return status;
  return ::ndk::ScopedAStatus::fromStatus(read_results(reply.get()));
}

// A call whose request carries nothing after the token: the version and hash queries.
inline binder_status_t NoArgs(AParcel*) { return STATUS_OK; }
// A call whose reply carries nothing after the status header.
inline binder_status_t NoResults(const AParcel*) { return STATUS_OK; }

// The reply after the operation returned `status`: the status header, then the results that
// `write_results` lays down, only when the status is OK. A refused operation still answers
// STATUS_OK: its error travels to the client inside the header.
template <typename WriteResults>
binder_status_t WriteReply(AParcel* out, const ::ndk::ScopedAStatus& status,
                           WriteResults write_results) {
  binder_status_t rc = AParcel_writeStatusHeader(out, status.get());
  if (rc != STATUS_OK) return rc;
  if (!AStatus_isOk(status.get())) return STATUS_OK;
  return write_results();
}

// A stub's answer to the version, hash or method-description query of `Interface`, from
// constants: the implementation is not asked. STATUS_UNKNOWN_TRANSACTION for any other code.
template <typename Interface>
binder_status_t WriteMetaReply(transaction_code_t code, AParcel* out) {
  ::ndk::ScopedAStatus ok(AStatus_newOk());
  switch (code) {
    case Interface::TRANSACTION_getInterfaceVersion:
      return WriteReply(out, ok, [&] { return AParcel_writeInt32(out, Interface::version); });
    case Interface::TRANSACTION_getInterfaceHash: {
      std::string hash = Interface::hash;
      return WriteReply(out, ok, [&] { return ::ndk::AParcel_writeString(out, hash); });
    }
    case Interface::TRANSACTION_getInterfaceMethods:
      return WriteReply(out, ok, [&] {
        return ::ndk::AParcel_writeString(out, std::string(Interface::methodSignatures));
      });
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

}  // namespace internal
}  // namespace offlinealgo
}  // namespace hardware
}  // namespace vaurn
}  // namespace vendor
}  // namespace aidl
