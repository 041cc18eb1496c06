// Service stub of IOfflineAlgo. A service derives from it and supplies the nine operations;
// the version and hash answers are fixed here, and the dispatch answers the method description
// (IOfflineAlgo::methodSignatures) from its constant. Own it through ndk::SharedRefBase::make.
//
// Threads: incoming transactions may run the operations on several binder threads at once;
// serialising them where needed is the implementation's concern.
#pragma once

#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_interface_utils.h>

#include <cstdint>
#include <string>

namespace aidl::vendor::vaurn::hardware::offlinealgo {

class BnOfflineAlgo : public ::ndk::BnCInterface<IOfflineAlgo> {
 public:
  BnOfflineAlgo();
  virtual ~BnOfflineAlgo();

  // Fixed answers: version 1 and IOfflineAlgo::hash.
  ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) final;
  ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) final;

 protected:
  // A new binder of this interface's class, marked as a stable vendor interface.
  ::ndk::SpAIBinder createBinder() override;
};

}  // namespace aidl::vendor::vaurn::hardware::offlinealgo
