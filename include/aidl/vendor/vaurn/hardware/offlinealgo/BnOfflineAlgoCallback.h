// Service stub of IOfflineAlgoCallback. Complete: it may be created directly, without a
// subclass.
#pragma once

#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgoCallback.h>
#include <android/binder_interface_utils.h>

#include <cstdint>
#include <string>

namespace aidl::vendor::vaurn::hardware::offlinealgo {

class BnOfflineAlgoCallback : public ::ndk::BnCInterface<IOfflineAlgoCallback> {
 public:
  BnOfflineAlgoCallback();
  virtual ~BnOfflineAlgoCallback();

  // Fixed answers: version 1 and IOfflineAlgoCallback::hash.
  ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) final;
  ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) final;

 protected:
  // A new binder of this interface's class, marked as a stable vendor interface.
  ::ndk::SpAIBinder createBinder() override;
};

}  // namespace aidl::vendor::vaurn::hardware::offlinealgo
