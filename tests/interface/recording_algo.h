// A service implementation for tests: records every call it receives and answers as told.
//
// Threads: operations may run on several threads at once; the record is under a mutex, the
// answers are set before calls start.
#pragma once

#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgo.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace offlinealgo_test {

using ::aidl::vendor::vaurn::hardware::offlinealgo::BnOfflineAlgo;
using ::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgoListener;
using ::aidl::vendor::vaurn::hardware::offlinealgo::OfflineAlgoVersionResult;
using ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoData;
using ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoParam;

// Each operation records its arguments before anything else, so a call appears in calls() even
// when `status` makes an error. status() runs last, after the hook and the out-value, so the
// implementation fills its out-values even for a call that it fails.
class RecordingAlgo : public BnOfflineAlgo {
 public:
  // One received call. Whatever an operation does not have keeps its default: the string
  // operations leave value, id and listener alone, and the listener operations leave strs empty.
  struct Call {
    // The defaults let an operation be recorded from a short brace list such as {"InitAlg", {str1,
    // str2}}.
    Call(std::string op, std::vector<std::string> strs = {}, int32_t value = 0, int64_t id = 0,
         std::shared_ptr<IOfflineAlgoListener> listener = nullptr)
        : op(std::move(op)),
          strs(std::move(strs)),
          value(value),
          id(id),
          listener(std::move(listener)) {}
    std::string op;
    std::vector<std::string> strs;
    int32_t value;
    int64_t id;
    // A strong reference: a recorded listener stays alive as long as the record or a copy of it
    // does.
    std::shared_ptr<IOfflineAlgoListener> listener;
  };

  // Answers. `status` makes each operation's status; the hooks see the in-out records.
  std::function<ndk::ScopedAStatus()> status = [] { return ndk::ScopedAStatus::ok(); };
  int32_t int_return = 0;
  bool bool_return = false;
  // An empty hook is skipped and the record goes back as it came.
  std::function<void(VnOffLineAlgoData*)> on_data;
  std::function<void(VnOffLineAlgoParam*)> on_param;
  std::vector<OfflineAlgoVersionResult> versions;

  // Returns a copy made under the lock, so a test can walk through it while further calls arrive.
  // The copies share the listeners.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  ndk::ScopedAStatus InitAlg(const std::string& str1, const std::string& str2,
                             int32_t* ret) override {
    Record({"InitAlg", {str1, str2}});
    *ret = int_return;
    return status();
  }
  ndk::ScopedAStatus DeInitAlg(const std::string& str1, const std::string& str2,
                               int32_t* ret) override {
    Record({"DeInitAlg", {str1, str2}});
    *ret = int_return;
    return status();
  }
  ndk::ScopedAStatus Process(const std::string& str1, const std::string& str2,
                             VnOffLineAlgoData* data, int32_t* ret) override {
    Record({"Process", {str1, str2}});
    // Runs outside the mutex, so a hook may call calls() without deadlock, but hooks of concurrent
    // calls can overlap.
    if (on_data) on_data(data);
    *ret = int_return;
    return status();
  }
  ndk::ScopedAStatus GetParam(const std::string& str1, const std::string& str2,
                              const std::string& str3, VnOffLineAlgoParam* param,
                              int32_t* ret) override {
    Record({"GetParam", {str1, str2, str3}});
    if (on_param) on_param(param);
    *ret = int_return;
    return status();
  }
  ndk::ScopedAStatus SetParam(const std::string& str1, const std::string& str2,
                              const std::string& str3, VnOffLineAlgoParam* param,
                              int32_t* ret) override {
    Record({"SetParam", {str1, str2, str3}});
    if (on_param) on_param(param);
    *ret = int_return;
    return status();
  }
  ndk::ScopedAStatus QueryAblity(const std::string& str1, const std::string& str2,
                                 bool* ret) override {
    Record({"QueryAblity", {str1, str2}});
    *ret = bool_return;
    return status();
  }
  ndk::ScopedAStatus registerListener(const std::shared_ptr<IOfflineAlgoListener>& listener,
                                      int32_t value, int64_t id) override {
    Record({"registerListener", {}, value, id, listener});
    return status();
  }
  ndk::ScopedAStatus unregisterListener(const std::shared_ptr<IOfflineAlgoListener>& listener,
                                        int64_t id) override {
    // There is no value argument; the 0 only fills its place so that id lands in the right field.
    Record({"unregisterListener", {}, 0, id, listener});
    return status();
  }
  ndk::ScopedAStatus GetVersion(std::vector<OfflineAlgoVersionResult>* results) override {
    Record({"GetVersion", {}});
    *results = versions;
    return status();
  }

 private:
  // Holds the lock just for the append, so it is free again before any hook or status() runs.
  void Record(Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }

  // Mutable because calls() is const and still has to lock it.
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace offlinealgo_test
