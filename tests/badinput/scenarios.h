// The valid traffic that every hostile variant starts from: one call per scenario, its
// request as the real proxy writes it and its reply as the real dispatch function writes it,
// plus the records on their own.
//
// Threads: built once, on first use, then read only.
#pragma once

#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgo.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "badinput/sample.h"

namespace offlinealgo_badinput {

// A service that keeps nothing: records come back as they arrived, GetVersion lists three
// results, and one method can be told to refuse.
class EchoAlgo : public aidl::vendor::vaurn::hardware::offlinealgo::BnOfflineAlgo {
 public:
  using VnOffLineAlgoData = aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoData;
  using VnOffLineAlgoParam = aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoParam;
  using OfflineAlgoVersionResult =
      aidl::vendor::vaurn::hardware::offlinealgo::OfflineAlgoVersionResult;
  using IOfflineAlgoListener = aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgoListener;

  bool refuse_init = false;  // set before calls start

  ndk::ScopedAStatus InitAlg(const std::string&, const std::string&, int32_t* ret) override;
  ndk::ScopedAStatus DeInitAlg(const std::string&, const std::string&, int32_t* ret) override;
  ndk::ScopedAStatus Process(const std::string&, const std::string&, VnOffLineAlgoData*,
                             int32_t* ret) override;
  ndk::ScopedAStatus GetParam(const std::string&, const std::string&, const std::string&,
                              VnOffLineAlgoParam*, int32_t* ret) override;
  ndk::ScopedAStatus SetParam(const std::string&, const std::string&, const std::string&,
                              VnOffLineAlgoParam*, int32_t* ret) override;
  ndk::ScopedAStatus QueryAblity(const std::string&, const std::string&, bool* ret) override;
  ndk::ScopedAStatus registerListener(const std::shared_ptr<IOfflineAlgoListener>&, int32_t,
                                      int64_t) override;
  ndk::ScopedAStatus unregisterListener(const std::shared_ptr<IOfflineAlgoListener>&,
                                        int64_t) override;
  ndk::ScopedAStatus GetVersion(std::vector<OfflineAlgoVersionResult>* results) override;
};

struct Scenario {
  std::string name;
  const char* descriptor;  // of the interface called
  transaction_code_t code;
  ndk::SpAIBinder target;  // the real local object that answers it
  // Makes the call through a fresh proxy of the interface built on `far`, with the caller's
  // variables already holding values (descriptors included) that a reply may read over.
  std::function<ndk::ScopedAStatus(const ndk::SpAIBinder& far)> call;
  Sample request;  // as the proxy wrote it, interface token included
  Sample reply;    // as the target's dispatch function answered it
};

const std::vector<Scenario>& Scenarios();
std::vector<std::string> ScenarioNames();
const Scenario& FindScenario(const std::string& name);

// A record standing as a value (non-null marker and envelope), and how to read one back.
struct RecordSample {
  std::string name;
  Sample sample;
  // Reads one value of the sample's type from `in`, into a fresh object or into one that
  // already holds values and descriptors. When the read succeeds, re-encodes the value,
  // decodes that again and reports in *round_trip whether the second encoding has the same
  // bytes as the first.
  std::function<binder_status_t(const AParcel* in, bool prefilled, bool* round_trip)> read;
};

const std::vector<RecordSample>& RecordSamples();
std::vector<std::string> RecordSampleNames();
const RecordSample& FindRecordSample(const std::string& name);

// A scripted far side: a local binder of its own class with an interface's descriptor, whose
// transaction callback answers with whatever `answer` lays into the reply.
class ScriptedFarSide {
 public:
  using Answer = std::function<binder_status_t(const AParcel* in, AParcel* out)>;
  explicit ScriptedFarSide(const char* descriptor);
  const ndk::SpAIBinder& binder() const { return binder_; }
  void set_answer(Answer answer) { answer_ = std::move(answer); }

 private:
  static binder_status_t OnTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                    AParcel* out);
  Answer answer_;
  ndk::SpAIBinder binder_;
};

}  // namespace offlinealgo_badinput
