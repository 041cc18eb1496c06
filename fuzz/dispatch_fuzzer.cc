// The three dispatch functions, through AIBinder_transact on local objects. The first byte
// picks the interface, the second the code; the rest is the request after its interface
// token (fuzz_parcel.h), whose binders are a listener. No descriptor may outlive an input.
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgo.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoCallback.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoListener.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgoCallback.h>
#include <android/binder_auto_utils.h>
#include <android/binder_parcel_utils.h>
#include <fcntl.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "fd_count.h"
#include "fuzz_parcel.h"
#include "fuzz_target.h"

namespace offlinealgo_fuzz {
namespace {

using ::aidl::android::hardware::common::NativeHandle;
using ::aidl::vendor::vaurn::hardware::offlinealgo::BnOfflineAlgo;
using ::aidl::vendor::vaurn::hardware::offlinealgo::BnOfflineAlgoCallback;
using ::aidl::vendor::vaurn::hardware::offlinealgo::BnOfflineAlgoListener;
using ::aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgoListener;
using ::aidl::vendor::vaurn::hardware::offlinealgo::OfflineAlgoVersionResult;
using ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoData;
using ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoParam;

// Keeps nothing: records go back as they came, so descriptors travel into the reply too.
class EchoAlgo : public BnOfflineAlgo {
 public:
  // Each method that returns an int32 sets its own number, 1 to 5 in declaration order, so replies
  // to different codes can be told apart.
  ndk::ScopedAStatus InitAlg(const std::string&, const std::string&, int32_t* ret) override {
    *ret = 1;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus DeInitAlg(const std::string&, const std::string&, int32_t* ret) override {
    *ret = 2;
    // The one method here that answers with an error status, so the path that carries a
    // service-specific code and message back is run as well.
    return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(3, "refused");
  }
  ndk::ScopedAStatus Process(const std::string&, const std::string&, VnOffLineAlgoData*,
                             int32_t* ret) override {
    *ret = 3;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus GetParam(const std::string&, const std::string&, const std::string&,
                              VnOffLineAlgoParam*, int32_t* ret) override {
    *ret = 4;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus SetParam(const std::string&, const std::string&, const std::string&,
                              VnOffLineAlgoParam*, int32_t* ret) override {
    *ret = 5;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus QueryAblity(const std::string&, const std::string&, bool* ret) override {
    *ret = true;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus registerListener(const std::shared_ptr<IOfflineAlgoListener>&, int32_t,
                                      int64_t) override {
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus unregisterListener(const std::shared_ptr<IOfflineAlgoListener>&,
                                        int64_t) override {
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus GetVersion(std::vector<OfflineAlgoVersionResult>* results) override {
    // Two records, the second with both strings empty, so the reply holds a vector with
    // zero-length strings in it.
    results->assign({{"1", "one"}, {"", ""}});
    return ndk::ScopedAStatus::ok();
  }
};

// Members are initialised in declaration order, and binders is built from the three objects above
// it, so it has to stay last.
struct Targets {
  int fd_source = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::shared_ptr<EchoAlgo> algo = ndk::SharedRefBase::make<EchoAlgo>();
  std::shared_ptr<BnOfflineAlgoListener> listener =
      ndk::SharedRefBase::make<BnOfflineAlgoListener>();
  std::shared_ptr<BnOfflineAlgoCallback> callback =
      ndk::SharedRefBase::make<BnOfflineAlgoCallback>();
  // The position is the interface number: the first input byte modulo 3 and the `which` of Seed
  // both index this array. Slot 1 must remain the listener, because the entry point hands that
  // slot to LoadParcel as the binder for object entries.
  ndk::SpAIBinder binders[3] = {algo->asBinder(), listener->asBinder(), callback->asBinder()};
};

// Alive for the whole process: inputs may leave nothing in them, but the binders must
// outlast every parcel that refers to them.
Targets& TheTargets() {
  static Targets* targets = new Targets();
  return *targets;
}

// The second input byte is an index into this table, not a code: index 0 sends 1 and index 9 sends
// 16777214. The seeds use indexes 0 to 10; the last two, codes 0 and 10, are reached by other
// inputs. Inserting an entry in the middle changes what existing corpus files call.
constexpr transaction_code_t kCodes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 16777214, 16777215, 0, 10};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);

// Each descriptor is a fresh duplicate of fd_source owned by the returned handle, so destroying
// the handle leaves the shared source open.
NativeHandle Handle(int fd_count, std::vector<int32_t> ints) {
  NativeHandle handle;
  for (int i = 0; i < fd_count; ++i) {
    handle.fds.emplace_back(fcntl(TheTargets().fd_source, F_DUPFD_CLOEXEC, 0));
  }
  handle.ints = std::move(ints);
  return handle;
}

// Writes `args` after the interface token of a request for binder `which` and encodes it.
std::vector<uint8_t> Seed(uint8_t which, uint8_t code_index,
                          const std::function<void(AParcel*)>& args) {
  AIBinder* binder = TheTargets().binders[which].get();
  AParcel* request = nullptr;
  AIBinder_prepareTransaction(binder, &request);
  // Only the token has been written at this point, so the size is the token's length; measured
  // after args it would cover the arguments too. EncodeParcel drops that many bytes and counts
  // offsets from there. With a 100-byte token, a descriptor at 140 is stored as word (140 - 100) /
  // 4 = 10, which LoadParcel turns back into 100 + 10 * 4 = 140.
  const size_t token_bytes = request->data().size();
  args(request);
  std::vector<uint8_t> seed = EncodeParcel({which, code_index}, request, token_bytes);
  // The request is never sent, so it is still owned here and has to be freed.
  AParcel_delete(request);
  return seed;
}

void Strings(AParcel* parcel, std::initializer_list<const char*> texts) {
  for (const char* text : texts) ndk::AParcel_writeString(parcel, text);
}

}  // namespace

// The replay build numbers seed files by position in this vector, here 00 to 15, so a seed added
// in the middle renames those after it.
std::vector<std::vector<uint8_t>> Seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  auto none = [](AParcel*) {};
  // The second argument is an index into kCodes, so 0 here means code 1.
  seeds.push_back(Seed(0, 0, [](AParcel* p) { Strings(p, {"init", "alg"}); }));
  seeds.push_back(Seed(0, 1, [](AParcel* p) { Strings(p, {"", "x"}); }));
  // Three descriptors in all, 1 + 0 + 2, spread over a vector and a single field, with one handle
  // that is completely empty. EncodeParcel keeps at most eight table entries, so a seed with more
  // would lose the last ones.
  seeds.push_back(Seed(0, 2, [](AParcel* p) {
    Strings(p, {"p1", "p2"});
    VnOffLineAlgoData data;
    data.handles.push_back(Handle(1, {1, 2}));
    data.handles.push_back(Handle(0, {}));
    data.handle1 = Handle(2, {7});
    ndk::AParcel_writeData(p, data);
  }));
  seeds.push_back(Seed(0, 3, [](AParcel* p) {
    Strings(p, {"a", "bb", "ccc"});
    VnOffLineAlgoParam param;
    param.handle1 = Handle(1, {5});
    param.handle2 = Handle(1, {});
    ndk::AParcel_writeData(p, param);
  }));
  seeds.push_back(Seed(0, 4, [](AParcel* p) {
    Strings(p, {"", "", ""});
    ndk::AParcel_writeData(p, VnOffLineAlgoParam());
  }));
  seeds.push_back(Seed(0, 5, [](AParcel* p) { Strings(p, {"q", "ability"}); }));
  // The arguments follow the order of registerListener. 1 << 40 has 32 zero low bits, so its value
  // is lost if only the low half is read.
  seeds.push_back(Seed(0, 6, [](AParcel* p) {
    AParcel_writeStrongBinder(p, TheTargets().listener->asBinder().get());
    AParcel_writeInt32(p, -5);
    AParcel_writeInt64(p, int64_t{1} << 40);
  }));
  // The same code with a null listener and zeros.
  seeds.push_back(Seed(0, 6, [](AParcel* p) {
    AParcel_writeStrongBinder(p, nullptr);
    AParcel_writeInt32(p, 0);
    AParcel_writeInt64(p, 0);
  }));
  seeds.push_back(Seed(0, 7, [](AParcel* p) {
    AParcel_writeStrongBinder(p, TheTargets().listener->asBinder().get());
    AParcel_writeInt64(p, 9);
  }));
  seeds.push_back(Seed(0, 8, none));
  // Indexes 9 and 10 are tried on all three interfaces with nothing after the token, which adds
  // six seeds.
  for (uint8_t which = 0; which < 3; ++which) {
    seeds.push_back(Seed(which, 9, none));
    seeds.push_back(Seed(which, 10, none));
  }
  return seeds;
}

}  // namespace offlinealgo_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace offlinealgo_fuzz;
  // Has to come before the count: the first call opens fd_source, which stays open, and would
  // otherwise look like a leak of one.
  Targets& targets = TheTargets();
  const int fds_before = OpenFdCount();
  {
    InputReader in(data, size);
    // Reads past the end give 0, so an empty input calls code 1 on the algorithm binder. Bytes 7
    // and 20 give 7 % 3 = 1, the listener, and 20 % 13 = 7, code 8.
    AIBinder* binder = targets.binders[in.Byte() % 3].get();
    const transaction_code_t code = kCodes[in.Byte() % kCodeCount];
    AParcel* request = nullptr;
    if (AIBinder_prepareTransaction(binder, &request) != STATUS_OK) abort();
    // Copied out because LoadParcel builds the whole data again, with these bytes in front of the
    // input's, and adopts the result into the same request.
    const std::vector<uint8_t> token(request->data().begin(), request->data().end());
    if (LoadParcel(in, token, targets.binders[1].get(), targets.fd_source, request) != STATUS_OK) {
      abort();  // LoadParcel only makes tables that match the data
    }
    AParcel* reply = nullptr;
    // The transaction takes ownership of the request, so only the reply is deleted below. The
    // status is ignored, since a refused request is an ordinary outcome.
    AIBinder_transact(binder, code, &request, &reply, FLAG_PRIVATE_VENDOR);
    AParcel_delete(reply);
  }
  // Runs after the inner block, when the reply and the locals of this input are gone.
  CheckFdCount(fds_before);
  return 0;
}
