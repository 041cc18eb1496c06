/*
 * Builds the two tables the bad-input tests draw on: recorded interface calls and encoded records.
 * For a call, a real proxy talks to a ScriptedFarSide whose handler captures the request, replays
 * it to a real local object and captures the reply before passing it back, so both samples come
 * from the real writers. For a record, a value is encoded once and paired with a typed reader.
 * Both tables are built on first use, stay for the process and are searched by name. The tests
 * reuse ScriptedFarSide to answer proxies with mutated replies.
 */
#include "badinput/scenarios.h"

#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoCallback.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoListener.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BpOfflineAlgo.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BpOfflineAlgoCallback.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BpOfflineAlgoListener.h>
#include <android/binder_parcel_utils.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <utility>

#include "parcel/parcel.h"

namespace offlinealgo_badinput {
namespace {

using ::aidl::android::hardware::common::NativeHandle;
using ::aidl::vendor::vaurn::hardware::offlinealgo::BnOfflineAlgoCallback;
using ::aidl::vendor::vaurn::hardware::offlinealgo::BnOfflineAlgoListener;
using ::aidl::vendor::vaurn::hardware::offlinealgo::BpOfflineAlgo;
using ::aidl::vendor::vaurn::hardware::offlinealgo::BpOfflineAlgoCallback;
using ::aidl::vendor::vaurn::hardware::offlinealgo::BpOfflineAlgoListener;
using ::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgo;
using ::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgoCallback;
using ::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgoListener;
using ::aidl::vendor::vaurn::hardware::offlinealgo::OfflineAlgoVersionResult;
using ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoData;
using ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoParam;
using Versions = std::vector<OfflineAlgoVersionResult>;

// Recorded requests are replayed with the code of their scenario, and the far side ignores the
// code it receives, so these two must equal what the proxies send for the queries.
constexpr transaction_code_t kVersionCode = 16777215;
constexpr transaction_code_t kHashCode = 16777214;

// The file every handle's descriptors are duplicates of.
int SourceFd() {
  // Opened on first use and kept open. Building either table already reaches it, so it does not
  // show up as a leaked descriptor in a later count.
  static const int fd = [] {
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    close(fds[1]);
    return fds[0];
  }();
  return fd;
}

// `fds` descriptors (each a duplicate, or -1 for an empty entry where the flag is false).
NativeHandle Handle(std::vector<bool> fds, std::vector<int32_t> ints) {
  NativeHandle handle;
  for (bool present : fds) {
    handle.fds.emplace_back(present ? fcntl(SourceFd(), F_DUPFD_CLOEXEC, 0) : -1);
  }
  handle.ints = std::move(ints);
  return handle;
}

// Mixes the shapes a reader can meet: an empty descriptor entry, a handle with nothing in it, and
// one with integers only. It owns four open descriptors, two in handles and two in handle1.
VnOffLineAlgoData FullData() {
  VnOffLineAlgoData data;
  data.handles.push_back(Handle({true, false}, {1, -2}));
  data.handles.push_back(Handle({}, {}));
  data.handles.push_back(Handle({true}, {0x7fffffff}));
  data.handle1 = Handle({true, true}, {7});
  data.handle2 = Handle({}, {-1, 0, 3});
  return data;
}

VnOffLineAlgoParam FullParam() {
  VnOffLineAlgoParam param;
  param.handle1 = Handle({true}, {5, 6});
  param.handle2 = Handle({false, true}, {});
  return param;
}

Versions ThreeVersions() {
  return {{"1.0.0", "vaurn offline"}, {"", "second"}, {"third text that is longer", ""}};
}

// The value a prefilled read decodes over. This is only a declaration, so a type without a
// specialization below does not build when ReadValue uses it.
template <typename T>
T Filled();
template <>
NativeHandle Filled() {
  return Handle({true, false, true}, {11, 12});
}
template <>
VnOffLineAlgoData Filled() {
  return FullData();
}
template <>
VnOffLineAlgoParam Filled() {
  return FullParam();
}
template <>
OfflineAlgoVersionResult Filled() {
  return {"old one", "old two"};
}
template <>
Versions Filled() {
  return ThreeVersions();
}
template <>
std::vector<NativeHandle> Filled() {
  // Filled by push_back, since a handle owns its descriptors and cannot be copied out of an
  // initializer list.
  std::vector<NativeHandle> handles;
  handles.push_back(Handle({true}, {1}));
  handles.push_back(Handle({}, {2}));
  return handles;
}

// Encodes, decodes and encodes again, then compares the two encodings. The received bytes are no
// yardstick, since an envelope may hold trailing bytes that the reader skips. Descriptors appear
// in the data as a tag and an index, so fresh duplicates do not make the bytes differ.
template <typename T>
bool RoundTrips(const T& value) {
  ndk::ScopedAParcel first(AParcel_create());
  if (ndk::AParcel_writeData(first.get(), value) != STATUS_OK) return false;
  AParcel_setDataPosition(first.get(), 0);
  T again;
  if (ndk::AParcel_readData(first.get(), &again) != STATUS_OK) return false;
  ndk::ScopedAParcel second(AParcel_create());
  if (ndk::AParcel_writeData(second.get(), again) != STATUS_OK) return false;
  return first.get()->data() == second.get()->data();
}

// The decoded value dies on return, which closes its descriptors before Hammer counts them. The
// round-trip flag is written only on success, so the caller sets it to false beforehand.
template <typename T>
binder_status_t ReadValue(const AParcel* in, bool prefilled, bool* round_trip) {
  T value = prefilled ? Filled<T>() : T();
  binder_status_t status = ndk::AParcel_readData(in, &value);
  if (status == STATUS_OK) *round_trip = RoundTrips(value);
  return status;
}

template <typename T>
RecordSample MakeRecordSample(std::string name, const T& value) {
  ndk::ScopedAParcel parcel(AParcel_create());
  EXPECT_EQ(ndk::AParcel_writeData(parcel.get(), value), STATUS_OK) << name;
  RecordSample record;
  record.sample = Capture(name, parcel.get());
  record.name = std::move(name);
  // The instantiation remembers T, so records of different types fit in one vector.
  record.read = &ReadValue<T>;
  return record;
}

// What a caller of each method holds before the call: values a reply may read over.
struct Caller {
  int32_t ret = -99;
  bool flag = false;
  // A Caller owns six open descriptors, four here and two in param, and closes them when the call
  // is over.
  VnOffLineAlgoData data = FullData();
  VnOffLineAlgoParam param = FullParam();
  Versions results = ThreeVersions();
};

template <typename Proxy>
std::shared_ptr<Proxy> MakeProxy(const ndk::SpAIBinder& far) {
  return ndk::SharedRefBase::make<Proxy>(far);
}

struct Objects {
  std::shared_ptr<EchoAlgo> algo = ndk::SharedRefBase::make<EchoAlgo>();
  // A separate object, because refuse_init affects every InitAlg call on it and the plain InitAlg
  // scenario needs a success.
  std::shared_ptr<EchoAlgo> refusing = [] {
    auto algo = ndk::SharedRefBase::make<EchoAlgo>();
    algo->refuse_init = true;
    return algo;
  }();
  std::shared_ptr<BnOfflineAlgoListener> listener =
      ndk::SharedRefBase::make<BnOfflineAlgoListener>();
  std::shared_ptr<BnOfflineAlgoCallback> callback =
      ndk::SharedRefBase::make<BnOfflineAlgoCallback>();
};

// Objects live for the process: the samples hold references to their binders.
Objects& TheObjects() {
  static Objects* objects = new Objects();
  return *objects;
}

// Works in two passes: the calls are listed first, then each is made once to record its request
// and reply. The second pass holds references into the vector, so nothing may be added to it by
// then.
std::vector<Scenario> BuildScenarios() {
  Objects& o = TheObjects();
  const ndk::SpAIBinder algo = o.algo->asBinder();
  const ndk::SpAIBinder listener_binder = o.listener->asBinder();
  const ndk::SpAIBinder callback_binder = o.callback->asBinder();
  std::shared_ptr<IOfflineAlgoListener> listener = o.listener;
  const char* kAlgo = IOfflineAlgo::descriptor;

  auto algo_call = [](std::function<ndk::ScopedAStatus(BpOfflineAlgo&, Caller&)> body) {
    // The wrapper outlives this function inside a Scenario, so it keeps its own copy of the body.
    // A fresh Caller each time keeps what one reply wrote out of the next call.
    return [body](const ndk::SpAIBinder& far) {
      Caller caller;
      return body(*MakeProxy<BpOfflineAlgo>(far), caller);
    };
  };
  // Each query through a fresh proxy: a proxy caches what it once read.
  auto meta_call = [](auto make, bool version) {
    return [make, version](const ndk::SpAIBinder& far) {
      auto proxy = make(far);
      int32_t number = -99;
      std::string text = "old";
      return version ? proxy->getInterfaceVersion(&number) : proxy->getInterfaceHash(&text);
    };
  };
  auto algo_proxy = [](const ndk::SpAIBinder& far) { return MakeProxy<BpOfflineAlgo>(far); };
  auto listener_proxy = [](const ndk::SpAIBinder& far) {
    return MakeProxy<BpOfflineAlgoListener>(far);
  };
  auto callback_proxy = [](const ndk::SpAIBinder& far) {
    return MakeProxy<BpOfflineAlgoCallback>(far);
  };

  std::vector<Scenario> scenarios;
  auto add = [&](std::string name, const char* descriptor, transaction_code_t code,
                 ndk::SpAIBinder target,
                 std::function<ndk::ScopedAStatus(const ndk::SpAIBinder&)> call) {
    Scenario s;
    // The name also becomes part of a gtest test name, so it must be unique and made of letters,
    // digits or underscores.
    s.name = std::move(name);
    s.descriptor = descriptor;
    s.code = code;
    s.target = std::move(target);
    s.call = std::move(call);
    scenarios.push_back(std::move(s));
  };

  add("InitAlg", kAlgo, 1, algo, algo_call([](BpOfflineAlgo& p, Caller& c) {
        return p.InitAlg("init", "algorithm", &c.ret);
      }));
  // The reply here is a status header that carries an error, with no results behind it.
  add("InitAlgRefused", kAlgo, 1, o.refusing->asBinder(),
      algo_call([](BpOfflineAlgo& p, Caller& c) { return p.InitAlg("init", "", &c.ret); }));
  add("DeInitAlg", kAlgo, 2, algo,
      algo_call([](BpOfflineAlgo& p, Caller& c) { return p.DeInitAlg("", "x", &c.ret); }));
  add("Process", kAlgo, 3, algo, algo_call([](BpOfflineAlgo& p, Caller& c) {
        return p.Process("p1", "second string", &c.data, &c.ret);
      }));
  add("ProcessEmptyData", kAlgo, 3, algo, algo_call([](BpOfflineAlgo& p, Caller& c) {
        VnOffLineAlgoData empty;
        return p.Process("", "", &empty, &c.ret);
      }));
  add("GetParam", kAlgo, 4, algo, algo_call([](BpOfflineAlgo& p, Caller& c) {
        return p.GetParam("a", "bb", "ccc", &c.param, &c.ret);
      }));
  add("SetParam", kAlgo, 5, algo, algo_call([](BpOfflineAlgo& p, Caller& c) {
        return p.SetParam("dddd", "", "e", &c.param, &c.ret);
      }));
  add("QueryAblity", kAlgo, 6, algo, algo_call([](BpOfflineAlgo& p, Caller& c) {
        return p.QueryAblity("q", "ability", &c.flag);
      }));
  // The request carries a binder entry, and 1 << 40 = 1099511627776 needs more than 32 bits, so
  // both halves of the 64-bit argument matter.
  add("registerListener", kAlgo, 7, algo, algo_call([listener](BpOfflineAlgo& p, Caller&) {
        return p.registerListener(listener, -5, int64_t{1} << 40);
      }));
  // A null listener gives a request without a binder entry.
  add("registerNullListener", kAlgo, 7, algo,
      algo_call([](BpOfflineAlgo& p, Caller&) { return p.registerListener(nullptr, 0, -1); }));
  add("unregisterListener", kAlgo, 8, algo, algo_call([listener](BpOfflineAlgo& p, Caller&) {
        return p.unregisterListener(listener, 9);
      }));
  add("GetVersion", kAlgo, 9, algo,
      algo_call([](BpOfflineAlgo& p, Caller& c) { return p.GetVersion(&c.results); }));
  add("AlgoVersion", kAlgo, kVersionCode, algo, meta_call(algo_proxy, true));
  add("AlgoHash", kAlgo, kHashCode, algo, meta_call(algo_proxy, false));
  add("ListenerVersion", IOfflineAlgoListener::descriptor, kVersionCode, listener_binder,
      meta_call(listener_proxy, true));
  add("ListenerHash", IOfflineAlgoListener::descriptor, kHashCode, listener_binder,
      meta_call(listener_proxy, false));
  add("CallbackVersion", IOfflineAlgoCallback::descriptor, kVersionCode, callback_binder,
      meta_call(callback_proxy, true));
  add("CallbackHash", IOfflineAlgoCallback::descriptor, kHashCode, callback_binder,
      meta_call(callback_proxy, false));

  // Each call once against a far side that captures the request, hands it to the real
  // object and captures that object's reply on its way back.
  for (Scenario& s : scenarios) {
    ScriptedFarSide far(s.descriptor);
    far.set_answer([&s](const AParcel* in, AParcel* out) {
      s.request = Capture(s.name + " request", in);
      AParcel* forward = nullptr;
      AParcel* answer = nullptr;
      EXPECT_EQ(AIBinder_prepareTransaction(s.target.get(), &forward), STATUS_OK);
      // Replaces the whole content of the prepared parcel, the interface token included, since the
      // captured bytes start at position 0.
      EXPECT_EQ(Load(s.request, s.request.data, forward), STATUS_OK);
      // The transaction takes over `forward`, so only `answer` is deleted below. A refused
      // operation also gives STATUS_OK here, as its error is inside the reply.
      EXPECT_EQ(AIBinder_transact(s.target.get(), s.code, &forward, &answer, FLAG_PRIVATE_VENDOR),
                STATUS_OK)
          << s.name;
      s.reply = Capture(s.name + " reply", answer);
      AParcel_delete(answer);
      return Load(s.reply, s.reply.data, out);
    });
    ndk::ScopedAStatus status = s.call(far.binder());
    EXPECT_EQ(status.getExceptionCode(), s.name == "InitAlgRefused" ? EX_SERVICE_SPECIFIC : EX_NONE)
        << s.name << ": " << status.getDescription();
  }
  return scenarios;
}

std::vector<RecordSample> BuildRecordSamples() {
  std::vector<RecordSample> records;
  records.push_back(MakeRecordSample("Data", FullData()));
  records.push_back(MakeRecordSample("EmptyData", VnOffLineAlgoData()));
  records.push_back(MakeRecordSample("Param", FullParam()));
  records.push_back(MakeRecordSample("VersionResult", OfflineAlgoVersionResult{"one", "two two"}));
  records.push_back(MakeRecordSample("VersionResults", ThreeVersions()));
  records.push_back(MakeRecordSample("Handle", Handle({true, false, true}, {1, 2, 3})));
  std::vector<NativeHandle> handles;
  handles.push_back(Handle({true}, {}));
  handles.push_back(Handle({}, {4, 5}));
  records.push_back(MakeRecordSample("Handles", handles));
  return records;
}

}  // namespace

ndk::ScopedAStatus EchoAlgo::InitAlg(const std::string&, const std::string&, int32_t* ret) {
  *ret = 7;
  // The 7 set above does not reach the client in this case: results are written only after an OK
  // status.
  if (refuse_init) return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(12, "refused");
  return ndk::ScopedAStatus::ok();
}
ndk::ScopedAStatus EchoAlgo::DeInitAlg(const std::string&, const std::string&, int32_t* ret) {
  *ret = -7;
  return ndk::ScopedAStatus::ok();
}
// The record is left as it came in, so a reply that carries it shows what the dispatch code passed
// in.
ndk::ScopedAStatus EchoAlgo::Process(const std::string&, const std::string&, VnOffLineAlgoData*,
                                     int32_t* ret) {
  *ret = 3;
  return ndk::ScopedAStatus::ok();
}
ndk::ScopedAStatus EchoAlgo::GetParam(const std::string&, const std::string&, const std::string&,
                                      VnOffLineAlgoParam*, int32_t* ret) {
  *ret = 4;
  return ndk::ScopedAStatus::ok();
}
ndk::ScopedAStatus EchoAlgo::SetParam(const std::string&, const std::string&, const std::string&,
                                      VnOffLineAlgoParam*, int32_t* ret) {
  *ret = 5;
  return ndk::ScopedAStatus::ok();
}
ndk::ScopedAStatus EchoAlgo::QueryAblity(const std::string&, const std::string&, bool* ret) {
  *ret = true;
  return ndk::ScopedAStatus::ok();
}
// Nothing keeps the listener, so one replayed request leaves no state for the next.
ndk::ScopedAStatus EchoAlgo::registerListener(const std::shared_ptr<IOfflineAlgoListener>&, int32_t,
                                              int64_t) {
  return ndk::ScopedAStatus::ok();
}
ndk::ScopedAStatus EchoAlgo::unregisterListener(const std::shared_ptr<IOfflineAlgoListener>&,
                                                int64_t) {
  return ndk::ScopedAStatus::ok();
}
ndk::ScopedAStatus EchoAlgo::GetVersion(std::vector<OfflineAlgoVersionResult>* results) {
  *results = ThreeVersions();
  return ndk::ScopedAStatus::ok();
}

const std::vector<Scenario>& Scenarios() {
  // gtest asks for the names while it registers the tests, so the recording runs before the first
  // test body. The vector is never deleted, so references into it stay valid and no destructors
  // run for it at exit.
  static const auto* scenarios = new std::vector<Scenario>(BuildScenarios());
  return *scenarios;
}

std::vector<std::string> ScenarioNames() {
  std::vector<std::string> names;
  for (const Scenario& s : Scenarios()) names.push_back(s.name);
  return names;
}

const Scenario& FindScenario(const std::string& name) {
  for (const Scenario& s : Scenarios()) {
    if (s.name == name) return s;
  }
  // An unknown name fails the test and still returns the first entry, because a reference must
  // refer to something; the table is not empty.
  ADD_FAILURE() << "no scenario " << name;
  return Scenarios().front();
}

const std::vector<RecordSample>& RecordSamples() {
  static const auto* records = new std::vector<RecordSample>(BuildRecordSamples());
  return *records;
}

std::vector<std::string> RecordSampleNames() {
  std::vector<std::string> names;
  for (const RecordSample& r : RecordSamples()) names.push_back(r.name);
  return names;
}

const RecordSample& FindRecordSample(const std::string& name) {
  for (const RecordSample& r : RecordSamples()) {
    if (r.name == name) return r;
  }
  ADD_FAILURE() << "no record sample " << name;
  return RecordSamples().front();
}

namespace {

// The user data is the ScriptedFarSide itself, passed through unchanged. The binder does not own
// it, hence the empty OnDestroy, and it must outlive every call made through its binder.
void* OnCreate(void* args) { return args; }
void OnDestroy(void*) {}

// Finds or defines the class for a descriptor. A defined class stays for the process, so each
// descriptor gets one, however many far sides are made. The handler counts only on the first call
// for a descriptor, so callers must pass the same one.
AIBinder_Class* FarClass(const char* descriptor,
                         binder_status_t (*on_transact)(AIBinder*, transaction_code_t,
                                                        const AParcel*, AParcel*)) {
  static std::mutex mutex;
  static auto* classes = new std::vector<std::pair<std::string, AIBinder_Class*>>();
  // Held over both the search and the insertion, so two threads cannot define the same descriptor
  // twice.
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [name, clazz] : *classes) {
    if (name == descriptor) return clazz;
  }
  classes->emplace_back(descriptor,
                        AIBinder_Class_define(descriptor, OnCreate, OnDestroy, on_transact));
  return classes->back().second;
}

}  // namespace

ScriptedFarSide::ScriptedFarSide(const char* descriptor)
    : binder_(AIBinder_new(FarClass(descriptor, OnTransact), this)) {}

binder_status_t ScriptedFarSide::OnTransact(AIBinder* binder, transaction_code_t, const AParcel* in,
                                            AParcel* out) {
  auto* self = static_cast<ScriptedFarSide*>(AIBinder_getUserData(binder));
  // With no handler set, the proxy sees an unsupported call, which makes it try its default
  // implementation.
  if (self->answer_ == nullptr) return STATUS_UNKNOWN_TRANSACTION;
  return self->answer_(in, out);
}

}  // namespace offlinealgo_badinput
