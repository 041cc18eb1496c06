// The IOfflineAlgoListener unit: its binder class, dispatch function, proxy, stub, default
// implementation and statics.
//
// Static initialisation of this unit, in order: IOfflineAlgoListener::hash (already built by
// the IOfflineAlgo unit, which runs first; the guard skips it here), the binder class, then
// the destructor of IOfflineAlgoListener::default_impl is registered, last of the library's
// statics, so exit destroys this slot first.
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoListener.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BpOfflineAlgoListener.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgoListener.h>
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

binder_status_t _aidl_vendor_vaurn_hardware_offlinealgo_IOfflineAlgoListener_onTransact(
    AIBinder* _aidl_binder, transaction_code_t _aidl_code, const AParcel* _aidl_in,
    AParcel* _aidl_out);

// Written once here, before main and before any other code of the library runs.
AIBinder_Class* const binderClass = ::ndk::ICInterface::defineClass(
    IOfflineAlgoListener::descriptor,
    _aidl_vendor_vaurn_hardware_offlinealgo_IOfflineAlgoListener_onTransact);

// Only the queries every interface answers exist (version, hash, methods); their answers are
// fixed, so the request is never read and the object is only held, not used.
binder_status_t _aidl_vendor_vaurn_hardware_offlinealgo_IOfflineAlgoListener_onTransact(
    AIBinder* _aidl_binder, transaction_code_t _aidl_code, const AParcel* /*_aidl_in*/,
    AParcel* _aidl_out) {
  std::shared_ptr<::ndk::ICInterface> impl = ::ndk::ICInterface::asInterface(_aidl_binder);
  return internal::WriteMetaReply<IOfflineAlgoListener>(_aidl_code, _aidl_out);
}

}  // namespace

const char* IOfflineAlgoListener::descriptor =
    "vendor.vaurn.hardware.offlinealgo.IOfflineAlgoListener";

// Constant-initialised; its destructor is registered here, after the class is defined.
std::shared_ptr<IOfflineAlgoListener> IOfflineAlgoListener::default_impl = nullptr;

IOfflineAlgoListener::IOfflineAlgoListener() {}
IOfflineAlgoListener::~IOfflineAlgoListener() {}

std::shared_ptr<IOfflineAlgoListener> IOfflineAlgoListener::fromBinder(
    const ::ndk::SpAIBinder& binder) {
  if (!AIBinder_associateClass(binder.get(), binderClass)) return nullptr;
  std::shared_ptr<::ndk::ICInterface> local = ::ndk::ICInterface::asInterface(binder.get());
  if (local != nullptr) return std::static_pointer_cast<IOfflineAlgoListener>(local);
  return ::ndk::SharedRefBase::make<BpOfflineAlgoListener>(binder);
}

binder_status_t IOfflineAlgoListener::writeToParcel(
    AParcel* parcel, const std::shared_ptr<IOfflineAlgoListener>& instance) {
  if (instance == nullptr) return AParcel_writeStrongBinder(parcel, nullptr);
  return AParcel_writeStrongBinder(parcel, instance->asBinder().get());
}

binder_status_t IOfflineAlgoListener::readFromParcel(
    const AParcel* parcel, std::shared_ptr<IOfflineAlgoListener>* instance) {
  ::ndk::SpAIBinder binder;
  binder_status_t rc = AParcel_readStrongBinder(parcel, binder.getR());
  if (rc != STATUS_OK) return rc;
  *instance = fromBinder(binder);
  return STATUS_OK;
}

bool IOfflineAlgoListener::setDefaultImpl(const std::shared_ptr<IOfflineAlgoListener>& impl) {
  if (impl == nullptr) return false;
  std::atomic_store(&default_impl, impl);
  return true;
}

const std::shared_ptr<IOfflineAlgoListener>& IOfflineAlgoListener::getDefaultImpl() {
  return default_impl;
}

// Proxy.

BpOfflineAlgoListener::BpOfflineAlgoListener(const ::ndk::SpAIBinder& binder)
    : BpCInterface(binder) {}
BpOfflineAlgoListener::~BpOfflineAlgoListener() {}

::ndk::ScopedAStatus BpOfflineAlgoListener::getInterfaceVersion(int32_t* _aidl_return) {
  int32_t known = cachedVersion.load(std::memory_order_relaxed);
  if (known != -1) {
    *_aidl_return = known;
    return ::ndk::ScopedAStatus::fromStatus(STATUS_OK);
  }
  return internal::Transact(
      *this, TRANSACTION_getInterfaceVersion, internal::NoArgs,
      [&](IOfflineAlgoListener& impl) { return impl.getInterfaceVersion(_aidl_return); },
      [&](const AParcel* out) {
        binder_status_t rc = AParcel_readInt32(out, _aidl_return);
        if (rc == STATUS_OK) cachedVersion.store(*_aidl_return, std::memory_order_relaxed);
        return rc;
      });
}

::ndk::ScopedAStatus BpOfflineAlgoListener::getInterfaceHash(std::string* _aidl_return) {
  std::lock_guard<std::mutex> lock(cachedHashMutex);
  if (cachedHash != "-1") {
    *_aidl_return = cachedHash;
    return ::ndk::ScopedAStatus::fromStatus(STATUS_OK);
  }
  return internal::Transact(
      *this, TRANSACTION_getInterfaceHash, internal::NoArgs,
      [&](IOfflineAlgoListener& impl) { return impl.getInterfaceHash(_aidl_return); },
      [&](const AParcel* out) {
        binder_status_t rc = ::ndk::AParcel_readString(out, _aidl_return);
        if (rc == STATUS_OK) cachedHash = *_aidl_return;
        return rc;
      });
}

// Stub.

BnOfflineAlgoListener::BnOfflineAlgoListener() {}
BnOfflineAlgoListener::~BnOfflineAlgoListener() {}

::ndk::SpAIBinder BnOfflineAlgoListener::createBinder() {
  // onCreate runs inside AIBinder_new and takes this object's first owner if it has none.
  AIBinder* binder = AIBinder_new(binderClass, static_cast<::ndk::ICInterface*>(this));
  if (binder != nullptr) AIBinder_markVintfStability(binder);
  return ::ndk::SpAIBinder(binder);
}

::ndk::ScopedAStatus BnOfflineAlgoListener::getInterfaceVersion(int32_t* _aidl_return) {
  *_aidl_return = IOfflineAlgoListener::version;
  return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::ScopedAStatus BnOfflineAlgoListener::getInterfaceHash(std::string* _aidl_return) {
  *_aidl_return = IOfflineAlgoListener::hash;
  return ::ndk::ScopedAStatus(AStatus_newOk());
}

// Default implementation.

::ndk::ScopedAStatus IOfflineAlgoListenerDefault::getInterfaceVersion(int32_t* _aidl_return) {
  *_aidl_return = 0;
  return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::ScopedAStatus IOfflineAlgoListenerDefault::getInterfaceHash(std::string* _aidl_return) {
  *_aidl_return = "";
  return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::SpAIBinder IOfflineAlgoListenerDefault::asBinder() { return ::ndk::SpAIBinder(); }

bool IOfflineAlgoListenerDefault::isRemote() { return false; }

}  // namespace aidl::vendor::vaurn::hardware::offlinealgo
