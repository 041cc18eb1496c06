// IOfflineAlgoCallback: exported for users of the package; no operation of IOfflineAlgo uses
// it. It has no operations of its own, only the version, hash and method-description queries
// every interface of the package answers.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <memory>
#include <string>

namespace aidl::vendor::vaurn::hardware::offlinealgo {

class IOfflineAlgoCallbackDefault;

class IOfflineAlgoCallback : public ::ndk::ICInterface {
 public:
  using DefaultImpl = IOfflineAlgoCallbackDefault;
  static const char* descriptor;
  IOfflineAlgoCallback();
  virtual ~IOfflineAlgoCallback();

  static constexpr int32_t version = 1;
  // Guarded dynamic initialisation, built by this interface's own unit only (the IOfflineAlgo
  // unit must not include this header), which fixes its place in the exit order.
  static inline const std::string hash = "3f0c9a7e12b84d6650e1ab7c9d2f4e8813c7a5b0";
  static constexpr uint32_t TRANSACTION_getInterfaceVersion = 16777215;
  static constexpr uint32_t TRANSACTION_getInterfaceHash = 16777214;
  static constexpr uint32_t TRANSACTION_getInterfaceMethods = 16777213;
  // The interface's own description of its methods, answered by TRANSACTION_getInterfaceMethods
  // from this constant (the form is IOfflineAlgo::methodSignatures'): only the queries that
  // every interface of the package answers.
  static constexpr const char* methodSignatures =
      "16777213 getInterfaceMethods() -> String\n"
      "16777214 getInterfaceHash() -> String\n"
      "16777215 getInterfaceVersion() -> int\n";

  // Empty for a null binder or a binder of another interface; the object itself for a local
  // binder of this interface; otherwise a new proxy (one per call, never shared).
  static std::shared_ptr<IOfflineAlgoCallback> fromBinder(const ::ndk::SpAIBinder& binder);
  // A strong binder: the object's asBinder(), or null for an empty reference.
  static binder_status_t writeToParcel(AParcel* parcel,
                                       const std::shared_ptr<IOfflineAlgoCallback>& instance);
  // On failure *instance is untouched.
  static binder_status_t readFromParcel(const AParcel* parcel,
                                        std::shared_ptr<IOfflineAlgoCallback>* instance);
  // Refuses an empty reference. Install before proxies of this interface run on other threads.
  static bool setDefaultImpl(const std::shared_ptr<IOfflineAlgoCallback>& impl);
  // The slot itself. Reading it while another thread installs a default is a race; proxies
  // take their own reference with std::atomic_load instead.
  static const std::shared_ptr<IOfflineAlgoCallback>& getDefaultImpl();

  virtual ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) = 0;
  virtual ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) = 0;

 private:
  static std::shared_ptr<IOfflineAlgoCallback> default_impl;
};

// Answers version 0 and the empty hash; has no binder.
class IOfflineAlgoCallbackDefault : public IOfflineAlgoCallback {
 public:
  ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) override;
  ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) override;
  ::ndk::SpAIBinder asBinder() override;
  bool isRemote() override;
};

}  // namespace aidl::vendor::vaurn::hardware::offlinealgo
