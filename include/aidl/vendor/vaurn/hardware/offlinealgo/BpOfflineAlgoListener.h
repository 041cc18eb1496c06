// Client proxy of IOfflineAlgoListener: one per fromBinder call on a binder of another process.
//
// Threads: any thread may call it. The version cache is a lone atomic; the hash query is
// serialised by cachedHashMutex, held across the whole query (transaction and fallback
// included), so concurrent first queries send one transaction.
#pragma once

#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgoListener.h>
#include <android/binder_interface_utils.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace aidl::vendor::vaurn::hardware::offlinealgo {

class BpOfflineAlgoListener : public ::ndk::BpCInterface<IOfflineAlgoListener> {
 public:
  explicit BpOfflineAlgoListener(const ::ndk::SpAIBinder& binder);
  virtual ~BpOfflineAlgoListener();

  ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) override;
  ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) override;

 private:
  // -1 until the far side has answered. Relaxed order is enough: the value carries no other
  // data with it, and a thread that still sees -1 only sends one query more.
  std::atomic<int32_t> cachedVersion{-1};
  std::string cachedHash = "-1";  // "-1" until known; guarded by cachedHashMutex
  std::mutex cachedHashMutex;
};

}  // namespace aidl::vendor::vaurn::hardware::offlinealgo
