// Client proxy of IOfflineAlgo: one per fromBinder call on a binder of another process. Each
// operation is one transaction; on STATUS_UNKNOWN_TRANSACTION it falls back to the installed
// default implementation, if any, with the caller's own arguments.
//
// Threads: any number of threads may call it at once. The operations share nothing but the
// held binder; the version cache is a lone atomic; the hash query is serialised by
// cachedHashMutex, held across the whole query (transaction and fallback included).
#pragma once

#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_interface_utils.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace aidl::vendor::vaurn::hardware::offlinealgo {

class BpOfflineAlgo : public ::ndk::BpCInterface<IOfflineAlgo> {
 public:
  explicit BpOfflineAlgo(const ::ndk::SpAIBinder& binder);
  virtual ~BpOfflineAlgo();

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

 private:
  // -1 until the far side has answered. Relaxed order is enough: the value carries no other
  // data with it, and a thread that still sees -1 only sends one query more.
  std::atomic<int32_t> cachedVersion{-1};
  std::string cachedHash = "-1";  // "-1" until known; guarded by cachedHashMutex
  std::mutex cachedHashMutex;
};

}  // namespace aidl::vendor::vaurn::hardware::offlinealgo
