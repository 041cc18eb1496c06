// The IOfflineAlgoCallback unit: its binder class, dispatch function, proxy, stub, default
// implementation and statics.
//
// Static initialisation of this unit, in order: IOfflineAlgoCallback::hash (built here: no
// other unit of the library includes its header), the binder class, then the destructor of
// IOfflineAlgoCallback::default_impl is registered. This unit runs after the IOfflineAlgo
// unit and before the IOfflineAlgoListener unit, so exit destroys the listener slot, then this
// slot, then this hash, and only then IOfflineAlgo's statics.
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoCallback.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BpOfflineAlgoCallback.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgoCallback.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "interface_call.h"

namespace aidl::vendor::vaurn::hardware::offlinealgo {
namespace {

binder_status_t _aidl_vendor_vaurn_hardware_offlinealgo_IOfflineAlgoCallback_onTransact(
    AIBinder* _aidl_binder, transaction_code_t _aidl_code, const AParcel* _aidl_in,
    AParcel* _aidl_out);

// Written once here, before main and before any other code of the library runs.
AIBinder_Class* const binderClass = ::ndk::ICInterface::defineClass(
    IOfflineAlgoCallback::descriptor,
    _aidl_vendor_vaurn_hardware_offlinealgo_IOfflineAlgoCallback_onTransact);

// Only the queries every interface answers exist (version, hash, methods); their answers are
// fixed, so the request is never read and the object is only held, not used.
binder_status_t _aidl_vendor_vaurn_hardware_offlinealgo_IOfflineAlgoCallback_onTransact(
    AIBinder* _aidl_binder, transaction_code_t _aidl_code, const AParcel* /*_aidl_in*/,
    AParcel* _aidl_out) {
  std::shared_ptr<::ndk::ICInterface> impl = ::ndk::ICInterface::asInterface(_aidl_binder);
  return internal::WriteMetaReply<IOfflineAlgoCallback>(_aidl_code, _aidl_out);
}

}  // namespace

const char* IOfflineAlgoCallback::descriptor =
    "vendor.vaurn.hardware.offlinealgo.IOfflineAlgoCallback";

// Constant-initialised; its destructor is registered here, after the class is defined.
std::shared_ptr<IOfflineAlgoCallback> IOfflineAlgoCallback::default_impl = nullptr;

IOfflineAlgoCallback::IOfflineAlgoCallback() {}
IOfflineAlgoCallback::~IOfflineAlgoCallback() {}

std::shared_ptr<IOfflineAlgoCallback> IOfflineAlgoCallback::fromBinder(
    const ::ndk::SpAIBinder& binder) {
  if (!AIBinder_associateClass(binder.get(), binderClass)) return nullptr;
  std::shared_ptr<::ndk::ICInterface> local = ::ndk::ICInterface::asInterface(binder.get());
  if (local != nullptr) return std::static_pointer_cast<IOfflineAlgoCallback>(local);
  return ::ndk::SharedRefBase::make<BpOfflineAlgoCallback>(binder);
}

binder_status_t IOfflineAlgoCallback::writeToParcel(
    AParcel* parcel, const std::shared_ptr<IOfflineAlgoCallback>& instance) {
  if (instance == nullptr) return AParcel_writeStrongBinder(parcel, nullptr);
  return AParcel_writeStrongBinder(parcel, instance->asBinder().get());
}

binder_status_t IOfflineAlgoCallback::readFromParcel(
    const AParcel* parcel, std::shared_ptr<IOfflineAlgoCallback>* instance) {
  ::ndk::SpAIBinder binder;
  binder_status_t rc = AParcel_readStrongBinder(parcel, binder.getR());
  if (rc != STATUS_OK) return rc;
  *instance = fromBinder(binder);
  return STATUS_OK;
}

bool IOfflineAlgoCallback::setDefaultImpl(const std::shared_ptr<IOfflineAlgoCallback>& impl) {
  if (impl == nullptr) return false;
  std::atomic_store(&default_impl, impl);
  return true;
}

const std::shared_ptr<IOfflineAlgoCallback>& IOfflineAlgoCallback::getDefaultImpl() {
  return default_impl;
}

// Proxy.

BpOfflineAlgoCallback::BpOfflineAlgoCallback(const ::ndk::SpAIBinder& binder)
    : BpCInterface(binder) {}
BpOfflineAlgoCallback::~BpOfflineAlgoCallback() {}

::ndk::ScopedAStatus BpOfflineAlgoCallback::getInterfaceVersion(int32_t* _aidl_return) {
  int32_t known = cachedVersion.load(std::memory_order_relaxed);
  if (known != -1) {
    *_aidl_return = known;
    return ::ndk::ScopedAStatus::fromStatus(STATUS_OK);
  }
  return internal::Transact(
      *this, TRANSACTION_getInterfaceVersion, internal::NoArgs,
      [&](IOfflineAlgoCallback& impl) { return impl.getInterfaceVersion(_aidl_return); },
      [&](const AParcel* out) {
        binder_status_t rc = AParcel_readInt32(out, _aidl_return);
        if (rc == STATUS_OK) cachedVersion.store(*_aidl_return, std::memory_order_relaxed);
        return rc;
      });
}

::ndk::ScopedAStatus BpOfflineAlgoCallback::getInterfaceHash(std::string* _aidl_return) {
  std::lock_guard<std::mutex> lock(cachedHashMutex);
  if (cachedHash != "-1") {
    *_aidl_return = cachedHash;
    return ::ndk::ScopedAStatus::fromStatus(STATUS_OK);
  }
  return internal::Transact(
      *this, TRANSACTION_getInterfaceHash, internal::NoArgs,
      [&](IOfflineAlgoCallback& impl) { return impl.getInterfaceHash(_aidl_return); },
      [&](const AParcel* out) {
        binder_status_t rc = ::ndk::AParcel_readString(out, _aidl_return);
        if (rc == STATUS_OK) cachedHash = *_aidl_return;
        return rc;
      });
}

// Stub.

BnOfflineAlgoCallback::BnOfflineAlgoCallback() {}
BnOfflineAlgoCallback::~BnOfflineAlgoCallback() {}

::ndk::SpAIBinder BnOfflineAlgoCallback::createBinder() {
  // onCreate runs inside AIBinder_new and takes this object's first owner if it has none.
  AIBinder* binder = AIBinder_new(binderClass, static_cast<::ndk::ICInterface*>(this));
  if (binder != nullptr) AIBinder_markVintfStability(binder);
  return ::ndk::SpAIBinder(binder);
}

::ndk::ScopedAStatus BnOfflineAlgoCallback::getInterfaceVersion(int32_t* _aidl_return) {
  *_aidl_return = IOfflineAlgoCallback::version;
  return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::ScopedAStatus BnOfflineAlgoCallback::getInterfaceHash(std::string* _aidl_return) {
  *_aidl_return = IOfflineAlgoCallback::hash;
  return ::ndk::ScopedAStatus(AStatus_newOk());
}

// Default implementation.

::ndk::ScopedAStatus IOfflineAlgoCallbackDefault::getInterfaceVersion(int32_t* _aidl_return) {
  *_aidl_return = 0;
  return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::ScopedAStatus IOfflineAlgoCallbackDefault::getInterfaceHash(std::string* _aidl_return) {
  *_aidl_return = "";
  return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::SpAIBinder IOfflineAlgoCallbackDefault::asBinder() { return ::ndk::SpAIBinder(); }

bool IOfflineAlgoCallbackDefault::isRemote() { return false; }

}  // namespace aidl::vendor::vaurn::hardware::offlinealgo
