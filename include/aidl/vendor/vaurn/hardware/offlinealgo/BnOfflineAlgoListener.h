// Service stub of IOfflineAlgoListener. Complete: a client may create it directly, without a
// subclass, and pass it to IOfflineAlgo::registerListener.
#pragma once

#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgoListener.h>
#include <android/binder_interface_utils.h>

#include <cstdint>
#include <string>

namespace aidl::vendor::vaurn::hardware::offlinealgo {

class BnOfflineAlgoListener : public ::ndk::BnCInterface<IOfflineAlgoListener> {
 public:
  BnOfflineAlgoListener();
  virtual ~BnOfflineAlgoListener();

  // Fixed answers: version 1 and IOfflineAlgoListener::hash.
  ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) final;
  ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) final;

 protected:
  // A new binder of this interface's class, marked as a stable vendor interface.
  ::ndk::SpAIBinder createBinder() override;
};

}  // namespace aidl::vendor::vaurn::hardware::offlinealgo
