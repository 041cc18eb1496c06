// The IOfflineAlgo unit: its binder class, dispatch function, proxy, stub, default
// implementation and statics.
//
// Static initialisation of this unit, in order: IOfflineAlgoListener::hash (defined first
// through IOfflineAlgo.h), IOfflineAlgo::hash, the binder class, then the destructor of
// IOfflineAlgo::default_impl is registered. The units initialise as IOfflineAlgo,
// IOfflineAlgoCallback, IOfflineAlgoListener, so exit destroys IOfflineAlgo::default_impl
// after the callback's statics and before both hash strings it may still be using. This unit
// must not include IOfflineAlgoCallback.h: that would build IOfflineAlgoCallback::hash here,
// ahead of IOfflineAlgo::default_impl, and reverse their destruction.
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgo.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BpOfflineAlgo.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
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
#include <vector>

#include "interface_call.h"
#include "record_descriptor_writes.h"

namespace aidl::vendor::vaurn::hardware::offlinealgo {
namespace {

using internal::DescriptorWrite;
using internal::NoArgs;
using internal::NoResults;
using internal::Transact;
using internal::WriteReply;

// Declared ahead of its definition because the initialiser of binderClass, just below, needs its
// address.
binder_status_t _aidl_vendor_vaurn_hardware_offlinealgo_IOfflineAlgo_onTransact(
    AIBinder* _aidl_binder, transaction_code_t _aidl_code, const AParcel* _aidl_in,
    AParcel* _aidl_out);

// Written once here, before main and before any other code of the library runs.
AIBinder_Class* const binderClass = ::ndk::ICInterface::defineClass(
    IOfflineAlgo::descriptor, _aidl_vendor_vaurn_hardware_offlinealgo_IOfflineAlgo_onTransact);

// Serves one incoming transaction. A first switch sorts the codes into self-description,
// operations and unknown ones; a second reads the arguments, calls the object and writes the
// reply. The returned binder_status_t speaks for the transport only: a failure the operation
// reports travels in the reply as its ScopedAStatus, and this function can still return STATUS_OK.
binder_status_t _aidl_vendor_vaurn_hardware_offlinealgo_IOfflineAlgo_onTransact(
    AIBinder* _aidl_binder, transaction_code_t _aidl_code, const AParcel* _aidl_in,
    AParcel* _aidl_out) {
  // Keeps the object alive for the whole transaction, whatever its other owners do.
  std::shared_ptr<BnOfflineAlgo> impl =
      std::static_pointer_cast<BnOfflineAlgo>(::ndk::ICInterface::asInterface(_aidl_binder));

  // Argument objects are fresh per transaction and declared before the status, so they die
  // after the reply is written: descriptors the operation left in a record travel in the
  // reply and are closed only then.
  switch (_aidl_code) {
    // Answered from the interface's own constants without touching impl, so these three work even
    // on a binder that has no object attached.
    case IOfflineAlgo::TRANSACTION_getInterfaceVersion:
    case IOfflineAlgo::TRANSACTION_getInterfaceHash:
    case IOfflineAlgo::TRANSACTION_getInterfaceMethods:
      return internal::WriteMetaReply<IOfflineAlgo>(_aidl_code, _aidl_out);
    // Listed one by one so that an unknown code is told apart before impl is looked at: an unknown
    // code gives STATUS_UNKNOWN_TRANSACTION even when impl is null, and only a known one can give
    // STATUS_DEAD_OBJECT.
    case IOfflineAlgo::TRANSACTION_InitAlg:
    case IOfflineAlgo::TRANSACTION_DeInitAlg:
    case IOfflineAlgo::TRANSACTION_Process:
    case IOfflineAlgo::TRANSACTION_GetParam:
    case IOfflineAlgo::TRANSACTION_SetParam:
    case IOfflineAlgo::TRANSACTION_QueryAblity:
    case IOfflineAlgo::TRANSACTION_registerListener:
    case IOfflineAlgo::TRANSACTION_unregisterListener:
    case IOfflineAlgo::TRANSACTION_GetVersion:
      // Every binder of this class is made by createBinder with its object attached; one
      // without is refused before anything is read.
      if (impl == nullptr) return STATUS_DEAD_OBJECT;
      break;
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }

  // Shared by the argument reads below. A read that fails returns its code at once, so the
  // operation is never called with half-read arguments and no reply is written.
  binder_status_t rc = STATUS_OK;
  switch (_aidl_code) {
    // Both operations have the same arguments and result, so one body serves them and the code
    // picks the method. TransactInit is the matching writer on the proxy side.
    case IOfflineAlgo::TRANSACTION_InitAlg:
    case IOfflineAlgo::TRANSACTION_DeInitAlg: {
      std::string str1;
      std::string str2;
      // Starts at 0 so that an implementation that succeeds without setting it still sends a
      // defined value.
      int32_t ret = 0;
      if ((rc = ::ndk::AParcel_readString(_aidl_in, &str1)) != STATUS_OK) return rc;
      if ((rc = ::ndk::AParcel_readString(_aidl_in, &str2)) != STATUS_OK) return rc;
      ::ndk::ScopedAStatus status = _aidl_code == IOfflineAlgo::TRANSACTION_InitAlg
                                        ? impl->InitAlg(str1, str2, &ret)
                                        : impl->DeInitAlg(str1, str2, &ret);
      // The status goes to WriteReply together with a lambda for the payload, so the result is
      // written by the same helper that handles the status, and the lambda's own error can become
      // the transaction's.
      return WriteReply(_aidl_out, status, [&] { return AParcel_writeInt32(_aidl_out, ret); });
    }
    // The reads follow the order in which BpOfflineAlgo::Process writes: two strings, then the
    // record. The parcel is read sequentially, so a change of order on one side must be made on
    // the other as well.
    case IOfflineAlgo::TRANSACTION_Process: {
      std::string str1;
      std::string str2;
      VnOffLineAlgoData data;
      int32_t ret = 0;
      if ((rc = ::ndk::AParcel_readString(_aidl_in, &str1)) != STATUS_OK) return rc;
      if ((rc = ::ndk::AParcel_readString(_aidl_in, &str2)) != STATUS_OK) return rc;
      if ((rc = ::ndk::AParcel_readData(_aidl_in, &data)) != STATUS_OK) return rc;
      ::ndk::ScopedAStatus status = impl->Process(str1, str2, &data, &ret);
      // The record dies after the reply: its descriptors move into it rather than being
      // duplicated and closed.
      return WriteReply(_aidl_out, status, [&] {
        // The int32 goes before the record because the proxy reads them in that order.
        binder_status_t w = AParcel_writeInt32(_aidl_out, ret);
        if (w != STATUS_OK) return w;
        return internal::writeRecordField(_aidl_out, &data, DescriptorWrite::kMove);
      });
    }
    // The record is an in-out argument for both codes: SetParam sends it back just as GetParam
    // does, and the proxy's shared reader expects it in either reply.
    case IOfflineAlgo::TRANSACTION_GetParam:
    case IOfflineAlgo::TRANSACTION_SetParam: {
      std::string str1;
      std::string str2;
      std::string str3;
      VnOffLineAlgoParam param;
      int32_t ret = 0;
      if ((rc = ::ndk::AParcel_readString(_aidl_in, &str1)) != STATUS_OK) return rc;
      if ((rc = ::ndk::AParcel_readString(_aidl_in, &str2)) != STATUS_OK) return rc;
      if ((rc = ::ndk::AParcel_readString(_aidl_in, &str3)) != STATUS_OK) return rc;
      if ((rc = ::ndk::AParcel_readData(_aidl_in, &param)) != STATUS_OK) return rc;
      ::ndk::ScopedAStatus status = _aidl_code == IOfflineAlgo::TRANSACTION_GetParam
                                        ? impl->GetParam(str1, str2, str3, &param, &ret)
                                        : impl->SetParam(str1, str2, str3, &param, &ret);
      // Runs after the operation has returned, so the reply carries ret and param as the
      // implementation left them, not as they arrived.
      return WriteReply(_aidl_out, status, [&] {
        binder_status_t w = AParcel_writeInt32(_aidl_out, ret);
        if (w != STATUS_OK) return w;
        return internal::writeRecordField(_aidl_out, &param, DescriptorWrite::kMove);
      });
    }
    // The answer starts as false, so an implementation that succeeds without setting it reports
    // the feature as absent.
    case IOfflineAlgo::TRANSACTION_QueryAblity: {
      std::string str1;
      std::string str2;
      bool ret = false;
      if ((rc = ::ndk::AParcel_readString(_aidl_in, &str1)) != STATUS_OK) return rc;
      if ((rc = ::ndk::AParcel_readString(_aidl_in, &str2)) != STATUS_OK) return rc;
      ::ndk::ScopedAStatus status = impl->QueryAblity(str1, str2, &ret);
      return WriteReply(_aidl_out, status, [&] { return AParcel_writeBool(_aidl_out, ret); });
    }
    // The arguments are the listener, an int32 and an int64, in the proxy's order. The listener is
    // held by a local shared_ptr, so an implementation that wants it after the call must keep a
    // copy of its own.
    case IOfflineAlgo::TRANSACTION_registerListener: {
      std::shared_ptr<IOfflineAlgoListener> listener;
      int32_t value = 0;
      int64_t id = 0;
      // The status covers only the reading of the binder. The listener itself may still be null
      // after STATUS_OK and is passed on as it is, so judging it is left to the implementation.
      if ((rc = IOfflineAlgoListener::readFromParcel(_aidl_in, &listener)) != STATUS_OK) {
        return rc;
      }
      if ((rc = AParcel_readInt32(_aidl_in, &value)) != STATUS_OK) return rc;
      if ((rc = AParcel_readInt64(_aidl_in, &id)) != STATUS_OK) return rc;
      ::ndk::ScopedAStatus status = impl->registerListener(listener, value, id);
      // There is no result to add, so the status header is the whole reply; the proxy passes
      // NoResults to match.
      return AParcel_writeStatusHeader(_aidl_out, status.get());
    }
    // Unlike registration there is no int32 between the listener and the id. Reading one here
    // would consume part of the id's bytes.
    case IOfflineAlgo::TRANSACTION_unregisterListener: {
      std::shared_ptr<IOfflineAlgoListener> listener;
      int64_t id = 0;
      if ((rc = IOfflineAlgoListener::readFromParcel(_aidl_in, &listener)) != STATUS_OK) {
        return rc;
      }
      if ((rc = AParcel_readInt64(_aidl_in, &id)) != STATUS_OK) return rc;
      ::ndk::ScopedAStatus status = impl->unregisterListener(listener, id);
      return AParcel_writeStatusHeader(_aidl_out, status.get());
    }
    // Nothing is read from the request, as the proxy sends it with NoArgs. The vector is local to
    // the transaction and starts empty, so the implementation only has to add entries.
    case IOfflineAlgo::TRANSACTION_GetVersion: {
      std::vector<OfflineAlgoVersionResult> results;
      ::ndk::ScopedAStatus status = impl->GetVersion(&results);
      // Always a counted array, never a null one: an empty list gives the count 0.
      return WriteReply(_aidl_out, status,
                        [&] { return ::ndk::AParcel_writeData(_aidl_out, results); });
    }
  }
  // Reached only by a code that the first switch lets through and this one does not handle. A new
  // operation therefore needs a case in both switches: missing in the first it is refused there,
  // missing in the second it ends up here.
  return STATUS_UNKNOWN_TRANSACTION;
}

}  // namespace

// A pointer to a literal is constant-initialised, so binderClass can use it during dynamic
// initialisation although it is defined further down. Both ends of a connection must use the same
// text, since associating a binder with the class compares descriptors; changing it cuts off every
// peer built with the old one.
const char* IOfflineAlgo::descriptor = "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo";

// Constant-initialised; its destructor is registered here, after the class is defined.
std::shared_ptr<IOfflineAlgo> IOfflineAlgo::default_impl = nullptr;

IOfflineAlgo::IOfflineAlgo() {}
IOfflineAlgo::~IOfflineAlgo() {}

// Turns a binder into an interface object: the object itself when it lives in this process, else a
// new proxy. Calls on a local object thus go straight to the implementation without a parcel.
// Every call for a remote binder makes another BpOfflineAlgo, with its own cached version and
// hash.
std::shared_ptr<IOfflineAlgo> IOfflineAlgo::fromBinder(const ::ndk::SpAIBinder& binder) {
  // Comes first because the rest depends on it: the static cast below is valid only for a binder
  // of this very class. A binder of another interface gives null here instead of a wrongly typed
  // pointer.
  if (!AIBinder_associateClass(binder.get(), binderClass)) return nullptr;
  std::shared_ptr<::ndk::ICInterface> local = ::ndk::ICInterface::asInterface(binder.get());
  if (local != nullptr) return std::static_pointer_cast<IOfflineAlgo>(local);
  return ::ndk::SharedRefBase::make<BpOfflineAlgo>(binder);
}

// A null instance is a legal value and travels as a null binder, so the reading side has to be
// ready for it.
binder_status_t IOfflineAlgo::writeToParcel(AParcel* parcel,
                                            const std::shared_ptr<IOfflineAlgo>& instance) {
  if (instance == nullptr) return AParcel_writeStrongBinder(parcel, nullptr);
  // The temporary returned by asBinder lives until the end of this full expression, which keeps
  // the raw pointer valid while it is being written. An IOfflineAlgoDefault has no binder, so it
  // is written as null.
  return AParcel_writeStrongBinder(parcel, instance->asBinder().get());
}

// Leaves *instance alone when the parcel cannot be read. After a good read it is always replaced,
// possibly by null: a binder of another interface still gives STATUS_OK here, so callers have to
// test the pointer as well as the status.
binder_status_t IOfflineAlgo::readFromParcel(const AParcel* parcel,
                                             std::shared_ptr<IOfflineAlgo>* instance) {
  ::ndk::SpAIBinder binder;
  // getR exposes the raw slot of the smart pointer, which then owns the reference that was read
  // and releases it on every path out.
  binder_status_t rc = AParcel_readStrongBinder(parcel, binder.getR());
  if (rc != STATUS_OK) return rc;
  *instance = fromBinder(binder);
  return STATUS_OK;
}

// Sets the object that the proxies' fallback lambdas are written for. Null is refused and changes
// nothing, so a default can be replaced by another but not cleared through this call; true means
// that the new one is in place, whether or not there was one before.
bool IOfflineAlgo::setDefaultImpl(const std::shared_ptr<IOfflineAlgo>& impl) {
  if (impl == nullptr) return false;
  // The previous default is released outside the slot's lock, once no fallback holds it.
  std::atomic_store(&default_impl, impl);
  return true;
}

// Null until setDefaultImpl has succeeded once.
const std::shared_ptr<IOfflineAlgo>& IOfflineAlgo::getDefaultImpl() { return default_impl; }

// Proxy.

BpOfflineAlgo::BpOfflineAlgo(const ::ndk::SpAIBinder& binder) : BpCInterface(binder) {}
BpOfflineAlgo::~BpOfflineAlgo() {}

namespace {

// InitAlg and DeInitAlg: the same request (two strings) and reply (an int32) under their own
// codes; `method` is the one a default implementation answers.
using InitMethod = ::ndk::ScopedAStatus (IOfflineAlgo::*)(const std::string&, const std::string&,
                                                          int32_t*);

::ndk::ScopedAStatus TransactInit(BpOfflineAlgo& proxy, transaction_code_t code, InitMethod method,
                                  const std::string& str1, const std::string& str2,
                                  int32_t* _aidl_return) {
  // Transact gets three callbacks: one writes the request, one answers through a default
  // implementation, one reads the reply. The second uses the caller's own arguments and result
  // pointer, so either way the answer lands in the same place. Calling through the member pointer
  // still dispatches virtually, so &IOfflineAlgo::InitAlg reaches the override in the actual
  // class.
  return Transact(
      proxy, code,
      [&](AParcel* in) {
        // The string order is the order the stub reads. Since both are strings, swapping them
        // would raise no parcel error and would simply hand the stub its arguments reversed.
        binder_status_t rc = ::ndk::AParcel_writeString(in, str1);
        if (rc != STATUS_OK) return rc;
        return ::ndk::AParcel_writeString(in, str2);
      },
      [&](IOfflineAlgo& impl) { return (impl.*method)(str1, str2, _aidl_return); },
      [&](const AParcel* out) { return AParcel_readInt32(out, _aidl_return); });
}

// GetParam and SetParam: the same request (three strings and the parameter) and reply (an
// int32 and the parameter back) under their own codes; `method` as above.
using ParamMethod = ::ndk::ScopedAStatus (IOfflineAlgo::*)(const std::string&, const std::string&,
                                                           const std::string&, VnOffLineAlgoParam*,
                                                           int32_t*);

::ndk::ScopedAStatus TransactParam(BpOfflineAlgo& proxy, transaction_code_t code,
                                   ParamMethod method, const std::string& str1,
                                   const std::string& str2, const std::string& str3,
                                   VnOffLineAlgoParam* param, int32_t* _aidl_return) {
  // param is both argument and result: it is written into the request, and the reply is read back
  // into the same object. The caller therefore must not share it with another thread during the
  // call.
  return Transact(
      proxy, code,
      [&](AParcel* in) {
        binder_status_t rc = ::ndk::AParcel_writeString(in, str1);
        if (rc != STATUS_OK) return rc;
        rc = ::ndk::AParcel_writeString(in, str2);
        if (rc != STATUS_OK) return rc;
        rc = ::ndk::AParcel_writeString(in, str3);
        if (rc != STATUS_OK) return rc;
        // The caller's record stays open across the call: the request refers to its
        // descriptors instead of duplicating them.
        return internal::writeRecordField(in, param, DescriptorWrite::kBorrow);
      },
      [&](IOfflineAlgo& impl) { return (impl.*method)(str1, str2, str3, param, _aidl_return); },
      [&](const AParcel* out) {
        // The int32 comes first in the reply. If it cannot be read, param is not touched; if the
        // record after it fails, *_aidl_return has already been set, so the results count only
        // when the returned status is OK.
        binder_status_t rc = AParcel_readInt32(out, _aidl_return);
        if (rc != STATUS_OK) return rc;
        return ::ndk::AParcel_readData(out, param);
      });
}

}  // namespace

::ndk::ScopedAStatus BpOfflineAlgo::InitAlg(const std::string& str1, const std::string& str2,
                                            int32_t* _aidl_return) {
  // The transaction code and the member pointer have to name the same operation. The compiler
  // cannot check this: both methods have one signature, and a wrong pair would make the default
  // implementation do something other than the remote service.
  return TransactInit(*this, TRANSACTION_InitAlg, &IOfflineAlgo::InitAlg, str1, str2, _aidl_return);
}

::ndk::ScopedAStatus BpOfflineAlgo::DeInitAlg(const std::string& str1, const std::string& str2,
                                              int32_t* _aidl_return) {
  return TransactInit(*this, TRANSACTION_DeInitAlg, &IOfflineAlgo::DeInitAlg, str1, str2,
                      _aidl_return);
}

::ndk::ScopedAStatus BpOfflineAlgo::Process(const std::string& str1, const std::string& str2,
                                            VnOffLineAlgoData* data, int32_t* _aidl_return) {
  // Has its own lambdas instead of sharing a helper, as no other operation sends two strings and
  // this record.
  return Transact(
      *this, TRANSACTION_Process,
      [&](AParcel* in) {
        binder_status_t rc = ::ndk::AParcel_writeString(in, str1);
        if (rc != STATUS_OK) return rc;
        rc = ::ndk::AParcel_writeString(in, str2);
        if (rc != STATUS_OK) return rc;
        // As for GetParam: the request refers to the record's own descriptors.
        return internal::writeRecordField(in, data, DescriptorWrite::kBorrow);
      },
      [&](IOfflineAlgo& impl) { return impl.Process(str1, str2, data, _aidl_return); },
      [&](const AParcel* out) {
        // Mirrors the stub's reply, result first and then the record. The caller's data is
        // overwritten by what the service sent back, so values in it that are needed later should
        // be saved before the call.
        binder_status_t rc = AParcel_readInt32(out, _aidl_return);
        if (rc != STATUS_OK) return rc;
        return ::ndk::AParcel_readData(out, data);
      });
}

::ndk::ScopedAStatus BpOfflineAlgo::GetParam(const std::string& str1, const std::string& str2,
                                             const std::string& str3, VnOffLineAlgoParam* param,
                                             int32_t* _aidl_return) {
  // Only the code and the method differ from SetParam; what was asked for comes back in param as
  // well as in the result.
  return TransactParam(*this, TRANSACTION_GetParam, &IOfflineAlgo::GetParam, str1, str2, str3,
                       param, _aidl_return);
}

::ndk::ScopedAStatus BpOfflineAlgo::SetParam(const std::string& str1, const std::string& str2,
                                             const std::string& str3, VnOffLineAlgoParam* param,
                                             int32_t* _aidl_return) {
  // param comes back here too and is overwritten by the reply, even though the caller's aim is to
  // send a value.
  return TransactParam(*this, TRANSACTION_SetParam, &IOfflineAlgo::SetParam, str1, str2, str3,
                       param, _aidl_return);
}

::ndk::ScopedAStatus BpOfflineAlgo::QueryAblity(const std::string& str1, const std::string& str2,
                                                bool* _aidl_return) {
  // The request has the same shape as InitAlg's, but the reply is a bool, so TransactInit with its
  // int32 reader does not fit.
  return Transact(
      *this, TRANSACTION_QueryAblity,
      [&](AParcel* in) {
        binder_status_t rc = ::ndk::AParcel_writeString(in, str1);
        if (rc != STATUS_OK) return rc;
        return ::ndk::AParcel_writeString(in, str2);
      },
      [&](IOfflineAlgo& impl) { return impl.QueryAblity(str1, str2, _aidl_return); },
      [&](const AParcel* out) { return AParcel_readBool(out, _aidl_return); });
}

::ndk::ScopedAStatus BpOfflineAlgo::registerListener(
    const std::shared_ptr<IOfflineAlgoListener>& listener, int32_t value, int64_t id) {
  // With NoResults the returned status is the only answer. The fallback gets the same listener
  // pointer as the request, so a default implementation can register the caller's object directly.
  return Transact(
      *this, TRANSACTION_registerListener,
      [&](AParcel* in) {
        // A null listener is not caught here; the decision about it is left to the side that
        // receives the call.
        binder_status_t rc = IOfflineAlgoListener::writeToParcel(in, listener);
        if (rc != STATUS_OK) return rc;
        rc = AParcel_writeInt32(in, value);
        if (rc != STATUS_OK) return rc;
        return AParcel_writeInt64(in, id);
      },
      [&](IOfflineAlgo& impl) { return impl.registerListener(listener, value, id); }, NoResults);
}

::ndk::ScopedAStatus BpOfflineAlgo::unregisterListener(
    const std::shared_ptr<IOfflineAlgoListener>& listener, int64_t id) {
  // Sends the listener along with the id, so the receiver has both to find the registration by.
  return Transact(
      *this, TRANSACTION_unregisterListener,
      [&](AParcel* in) {
        binder_status_t rc = IOfflineAlgoListener::writeToParcel(in, listener);
        if (rc != STATUS_OK) return rc;
        return AParcel_writeInt64(in, id);
      },
      [&](IOfflineAlgo& impl) { return impl.unregisterListener(listener, id); }, NoResults);
}

::ndk::ScopedAStatus BpOfflineAlgo::GetVersion(std::vector<OfflineAlgoVersionResult>* results) {
  // The results vector is filled straight from the reply or by the default implementation; this
  // method neither clears it nor checks it for null.
  return Transact(
      *this, TRANSACTION_GetVersion, NoArgs,
      [&](IOfflineAlgo& impl) { return impl.GetVersion(results); },
      [&](const AParcel* out) { return ::ndk::AParcel_readData(out, results); });
}

::ndk::ScopedAStatus BpOfflineAlgo::getInterfaceVersion(int32_t* _aidl_return) {
  // -1 marks a version not yet learned. Relaxed order is enough because the number is all that is
  // shared. Two threads that both see -1 just ask twice and store their answers. Once the far side
  // has answered 3, say, later calls return 3 without a transaction.
  int32_t known = cachedVersion.load(std::memory_order_relaxed);
  if (known != -1) {
    *_aidl_return = known;
    return ::ndk::ScopedAStatus::fromStatus(STATUS_OK);
  }
  return Transact(
      *this, TRANSACTION_getInterfaceVersion, NoArgs,
      [&](IOfflineAlgo& impl) { return impl.getInterfaceVersion(_aidl_return); },
      [&](const AParcel* out) {
        binder_status_t rc = AParcel_readInt32(out, _aidl_return);
        // Stored only after a good read, so a failed call is tried again next time. The fallback
        // lambda stores nothing, which keeps a default implementation's answer, such as the 0 of
        // IOfflineAlgoDefault, from being cached by it as the service's version.
        if (rc == STATUS_OK) cachedVersion.store(*_aidl_return, std::memory_order_relaxed);
        return rc;
      });
}

::ndk::ScopedAStatus BpOfflineAlgo::getInterfaceHash(std::string* _aidl_return) {
  // A string cannot be read while another thread assigns it, hence a mutex where the version uses
  // an atomic. It is held during the transaction as well: threads that arrive meanwhile wait, and
  // then find the cached hash instead of asking again.
  std::lock_guard<std::mutex> lock(cachedHashMutex);
  // The text "-1" stands for a hash not yet fetched, like the number -1 for the version.
  if (cachedHash != "-1") {
    *_aidl_return = cachedHash;
    return ::ndk::ScopedAStatus::fromStatus(STATUS_OK);
  }
  return Transact(
      *this, TRANSACTION_getInterfaceHash, NoArgs,
      [&](IOfflineAlgo& impl) { return impl.getInterfaceHash(_aidl_return); },
      [&](const AParcel* out) {
        binder_status_t rc = ::ndk::AParcel_readString(out, _aidl_return);
        // Runs inside Transact with cachedHashMutex still held by the caller, so it must not lock
        // again. As with the version, only a hash that was read successfully is kept.
        if (rc == STATUS_OK) cachedHash = *_aidl_return;
        return rc;
      });
}

// Stub.

BnOfflineAlgo::BnOfflineAlgo() {}
BnOfflineAlgo::~BnOfflineAlgo() {}

::ndk::SpAIBinder BnOfflineAlgo::createBinder() {
  // onCreate runs inside AIBinder_new and takes this object's first owner if it has none.
  AIBinder* binder = AIBinder_new(binderClass, static_cast<::ndk::ICInterface*>(this));
  // Marks the binder as stable across the system and vendor boundary. This has to happen before
  // anyone else gets the binder, so it is done here at creation; AIBinder_new may return null, and
  // there is then nothing to mark.
  if (binder != nullptr) AIBinder_markVintfStability(binder);
  // Takes over the reference that AIBinder_new returned, so no separate release is needed. A
  // failed creation gives an empty SpAIBinder.
  return ::ndk::SpAIBinder(binder);
}

::ndk::ScopedAStatus BnOfflineAlgo::getInterfaceVersion(int32_t* _aidl_return) {
  *_aidl_return = IOfflineAlgo::version;
  // Reports the version this library was built with. The wrapper owns the new status object and
  // deletes it.
  return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::ScopedAStatus BnOfflineAlgo::getInterfaceHash(std::string* _aidl_return) {
  *_aidl_return = IOfflineAlgo::hash;
  return ::ndk::ScopedAStatus(AStatus_newOk());
}

// Default implementation: refuses like a far side that lacks the code.

namespace {
::ndk::ScopedAStatus Refused() {
  // A transport status, not a service-specific error, so a caller sees the same code that the
  // dispatch function gives for a code it does not know.
  return ::ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}
}  // namespace

::ndk::ScopedAStatus IOfflineAlgoDefault::InitAlg(const std::string&, const std::string&,
                                                  int32_t*) {
  // The result pointer is left untouched, so callers must look at the status before using the
  // value. The refusals in this class let a subclass override just the operations it wants to
  // answer.
  return Refused();
}
::ndk::ScopedAStatus IOfflineAlgoDefault::DeInitAlg(const std::string&, const std::string&,
                                                    int32_t*) {
  return Refused();
}
::ndk::ScopedAStatus IOfflineAlgoDefault::Process(const std::string&, const std::string&,
                                                  VnOffLineAlgoData*, int32_t*) {
  // The record is neither read nor changed, so its descriptors stay with the caller.
  return Refused();
}
::ndk::ScopedAStatus IOfflineAlgoDefault::GetParam(const std::string&, const std::string&,
                                                   const std::string&, VnOffLineAlgoParam*,
                                                   int32_t*) {
  return Refused();
}
::ndk::ScopedAStatus IOfflineAlgoDefault::SetParam(const std::string&, const std::string&,
                                                   const std::string&, VnOffLineAlgoParam*,
                                                   int32_t*) {
  return Refused();
}
::ndk::ScopedAStatus IOfflineAlgoDefault::QueryAblity(const std::string&, const std::string&,
                                                      bool*) {
  // A refusal is not the answer false: the bool keeps whatever value the caller gave it.
  return Refused();
}
::ndk::ScopedAStatus IOfflineAlgoDefault::registerListener(
    const std::shared_ptr<IOfflineAlgoListener>&, int32_t, int64_t) {
  // Keeps no reference to the listener, so there is nothing to undo later.
  return Refused();
}
::ndk::ScopedAStatus IOfflineAlgoDefault::unregisterListener(
    const std::shared_ptr<IOfflineAlgoListener>&, int64_t) {
  return Refused();
}
::ndk::ScopedAStatus IOfflineAlgoDefault::GetVersion(std::vector<OfflineAlgoVersionResult>*) {
  return Refused();
}

::ndk::ScopedAStatus IOfflineAlgoDefault::getInterfaceVersion(int32_t* _aidl_return) {
  *_aidl_return = 0;
  // Succeeds where the operations refuse, so 0 with an OK status is what a caller gets from an
  // object that has no real service behind it.
  return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::ScopedAStatus IOfflineAlgoDefault::getInterfaceHash(std::string* _aidl_return) {
  *_aidl_return = "";
  return ::ndk::ScopedAStatus(AStatus_newOk());
}

::ndk::SpAIBinder IOfflineAlgoDefault::asBinder() { return ::ndk::SpAIBinder(); }

// Not remote, yet without a binder either: asBinder gives an empty pointer, so code that holds
// this object must not take "not remote" to mean that a local binder exists.
bool IOfflineAlgoDefault::isRemote() { return false; }

}  // namespace aidl::vendor::vaurn::hardware::offlinealgo
