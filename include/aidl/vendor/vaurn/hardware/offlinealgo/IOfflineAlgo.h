// IOfflineAlgo: the offline algorithm service. Every operation is one two-way transaction with
// the vendor flag; the return value and in-out records are valid only when the returned status
// is OK. They are written only after the reply's status header says OK: a refused operation
// leaves them untouched, but a reply found malformed after an OK header (a null record, data
// cut short) may leave those read before the fault already written.
#pragma once

// IOfflineAlgoListener::hash is defined through this include, ahead of IOfflineAlgo::hash
// below: the IOfflineAlgo unit therefore builds it first, and exit destroys it last.
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgoListener.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/OfflineAlgoVersionResult.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/VnOffLineAlgoData.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/VnOffLineAlgoParam.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace aidl::vendor::vaurn::hardware::offlinealgo {

class IOfflineAlgoDefault;

class IOfflineAlgo : public ::ndk::ICInterface {
 public:
  using DefaultImpl = IOfflineAlgoDefault;
  static const char* descriptor;
  IOfflineAlgo();
  virtual ~IOfflineAlgo();

  static constexpr int32_t version = 1;
  static inline const std::string hash = "3f0c9a7e12b84d6650e1ab7c9d2f4e8813c7a5b0";
  static constexpr uint32_t TRANSACTION_InitAlg = FIRST_CALL_TRANSACTION + 0;
  static constexpr uint32_t TRANSACTION_DeInitAlg = FIRST_CALL_TRANSACTION + 1;
  static constexpr uint32_t TRANSACTION_Process = FIRST_CALL_TRANSACTION + 2;
  static constexpr uint32_t TRANSACTION_GetParam = FIRST_CALL_TRANSACTION + 3;
  static constexpr uint32_t TRANSACTION_SetParam = FIRST_CALL_TRANSACTION + 4;
  static constexpr uint32_t TRANSACTION_QueryAblity = FIRST_CALL_TRANSACTION + 5;
  static constexpr uint32_t TRANSACTION_registerListener = FIRST_CALL_TRANSACTION + 6;
  static constexpr uint32_t TRANSACTION_unregisterListener = FIRST_CALL_TRANSACTION + 7;
  static constexpr uint32_t TRANSACTION_GetVersion = FIRST_CALL_TRANSACTION + 8;
  static constexpr uint32_t TRANSACTION_getInterfaceVersion = 16777215;
  static constexpr uint32_t TRANSACTION_getInterfaceHash = 16777214;
  static constexpr uint32_t TRANSACTION_getInterfaceMethods = 16777213;
  // The interface's own description of its methods, answered by TRANSACTION_getInterfaceMethods
  // from this constant as the version and hash are: one line per method in code order,
  // "CODE NAME(TYPE ARG, ...) -> TYPE", where an argument that travels back too is "inout" and
  // the types are those of the interface definition (int, long, boolean, String, a record, an
  // interface, T[] for a list). Tools read it to show and call methods they were not built with.
  static constexpr const char* methodSignatures =
      "1 InitAlg(String str1, String str2) -> int\n"
      "2 DeInitAlg(String str1, String str2) -> int\n"
      "3 Process(String str1, String str2, inout VnOffLineAlgoData data) -> int\n"
      "4 GetParam(String str1, String str2, String str3, inout VnOffLineAlgoParam param) -> int\n"
      "5 SetParam(String str1, String str2, String str3, inout VnOffLineAlgoParam param) -> int\n"
      "6 QueryAblity(String str1, String str2) -> boolean\n"
      "7 registerListener(IOfflineAlgoListener listener, int value, long id) -> void\n"
      "8 unregisterListener(IOfflineAlgoListener listener, long id) -> void\n"
      "9 GetVersion() -> OfflineAlgoVersionResult[]\n"
      "16777213 getInterfaceMethods() -> String\n"
      "16777214 getInterfaceHash() -> String\n"
      "16777215 getInterfaceVersion() -> int\n";

  // Empty for a null binder or a binder of another interface; the object itself for a local
  // binder of this interface; otherwise a new proxy (one per call, never shared).
  static std::shared_ptr<IOfflineAlgo> fromBinder(const ::ndk::SpAIBinder& binder);
  // A strong binder: the object's asBinder(), or null for an empty reference.
  static binder_status_t writeToParcel(AParcel* parcel,
                                       const std::shared_ptr<IOfflineAlgo>& instance);
  // On failure *instance is untouched.
  static binder_status_t readFromParcel(const AParcel* parcel,
                                        std::shared_ptr<IOfflineAlgo>* instance);
  // Refuses an empty reference. Replacing the default while proxies fall back to it is safe:
  // each fallback holds its own reference for the duration of the call.
  static bool setDefaultImpl(const std::shared_ptr<IOfflineAlgo>& impl);
  // The slot itself. Reading it while another thread installs a default is a race; proxies
  // take their own reference with std::atomic_load instead.
  static const std::shared_ptr<IOfflineAlgo>& getDefaultImpl();

  virtual ::ndk::ScopedAStatus InitAlg(const std::string& str1, const std::string& str2,
                                       int32_t* _aidl_return) = 0;
  virtual ::ndk::ScopedAStatus DeInitAlg(const std::string& str1, const std::string& str2,
                                         int32_t* _aidl_return) = 0;
  virtual ::ndk::ScopedAStatus Process(const std::string& str1, const std::string& str2,
                                       VnOffLineAlgoData* data, int32_t* _aidl_return) = 0;
  virtual ::ndk::ScopedAStatus GetParam(const std::string& str1, const std::string& str2,
                                        const std::string& str3, VnOffLineAlgoParam* param,
                                        int32_t* _aidl_return) = 0;
  virtual ::ndk::ScopedAStatus SetParam(const std::string& str1, const std::string& str2,
                                        const std::string& str3, VnOffLineAlgoParam* param,
                                        int32_t* _aidl_return) = 0;
  virtual ::ndk::ScopedAStatus QueryAblity(const std::string& str1, const std::string& str2,
                                           bool* _aidl_return) = 0;
  // An empty listener is allowed and travels as a null binder.
  virtual ::ndk::ScopedAStatus registerListener(
      const std::shared_ptr<IOfflineAlgoListener>& listener, int32_t value, int64_t id) = 0;
  virtual ::ndk::ScopedAStatus unregisterListener(
      const std::shared_ptr<IOfflineAlgoListener>& listener, int64_t id) = 0;
  virtual ::ndk::ScopedAStatus GetVersion(std::vector<OfflineAlgoVersionResult>* results) = 0;
  virtual ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) = 0;
  virtual ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) = 0;

 private:
  static std::shared_ptr<IOfflineAlgo> default_impl;
};

// Refuses all nine operations with STATUS_UNKNOWN_TRANSACTION, touching no argument; answers
// version 0 and the empty hash; has no binder. A base for defaults that override a few calls.
class IOfflineAlgoDefault : public IOfflineAlgo {
 public:
  ::ndk::ScopedAStatus InitAlg(const std::string& str1, const std::string& str2,
                               int32_t* _aidl_return) override;
  ::ndk::ScopedAStatus DeInitAlg(const std::string& str1, const std::string& str2,
                                 int32_t* _aidl_return) override;
  ::ndk::ScopedAStatus Process(const std::string& str1, const std::string& str2,
                               VnOffLineAlgoData* data, int32_t* _aidl_return) override;
  ::ndk::ScopedAStatus GetParam(const std::string& str1, const std::string& str2,
                                const std::string& str3, VnOffLineAlgoParam* param,
                                int32_t* _aidl_return) override;
  ::ndk::ScopedAStatus SetParam(const std::string& str1, const std::string& str2,
                                const std::string& str3, VnOffLineAlgoParam* param,
                                int32_t* _aidl_return) override;
  ::ndk::ScopedAStatus QueryAblity(const std::string& str1, const std::string& str2,
                                   bool* _aidl_return) override;
  ::ndk::ScopedAStatus registerListener(const std::shared_ptr<IOfflineAlgoListener>& listener,
                                        int32_t value, int64_t id) override;
  ::ndk::ScopedAStatus unregisterListener(const std::shared_ptr<IOfflineAlgoListener>& listener,
                                          int64_t id) override;
  ::ndk::ScopedAStatus GetVersion(std::vector<OfflineAlgoVersionResult>* results) override;
  ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) override;
  ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) override;
  ::ndk::SpAIBinder asBinder() override;
  bool isRemote() override;
};

}  // namespace aidl::vendor::vaurn::hardware::offlinealgo
