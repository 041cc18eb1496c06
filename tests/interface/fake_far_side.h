// A far side that misbehaves on purpose: a local binder of its own class, defined with the
// descriptor of the interface a proxy expects, whose transaction callback answers with
// whatever the test scripts. Proxies under test are built on its binder directly.
//
// Threads: the handler may run on several threads at once; the counters are atomic.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace offlinealgo_test {

class FakeFarSide {
 public:
  // Gets the request after the interface token; its result is the transaction's.
  using Handler =
      std::function<binder_status_t(transaction_code_t code, const AParcel* in, AParcel* out)>;

  explicit FakeFarSide(const char* descriptor, Handler handler = nullptr);
  ~FakeFarSide();
  FakeFarSide(const FakeFarSide&) = delete;
  FakeFarSide& operator=(const FakeFarSide&) = delete;

  // Set before proxies call in.
  void set_handler(Handler handler) { handler_ = std::move(handler); }
  const ndk::SpAIBinder& binder() const { return binder_; }
  int transactions() const { return transactions_.load(); }
  std::vector<transaction_code_t> codes() const;

 private:
  static binder_status_t OnTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                    AParcel* out);

  Handler handler_;
  std::atomic<int> transactions_{0};
  mutable std::mutex codes_mutex_;
  std::vector<transaction_code_t> codes_;  // guarded by codes_mutex_
  ndk::SpAIBinder binder_;
};

// Scripted answers.
binder_status_t WriteOkHeader(AParcel* out);
binder_status_t WriteHeader(AParcel* out, const ndk::ScopedAStatus& status);

}  // namespace offlinealgo_test
