// What the three interfaces share: fromBinder, interface references in parcels, the default
// slots and default implementations, the stubs' fixed answers, and the exit order of statics.
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoCallback.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgoListener.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgoCallback.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "interface/fake_far_side.h"
#include "interface/meta_constants.h"
#include "interface/recording_algo.h"
#include "support/child_process.h"

namespace offlinealgo_test {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;

// Bundles the interface, a stub that can be instantiated and the default implementation, so one
// typed test body serves all three interfaces. The algo entry uses RecordingAlgo; the listener and
// callback entries use their stubs directly.
struct Algo {
  using I = oa::IOfflineAlgo;
  using Bn = RecordingAlgo;
  using Default = oa::IOfflineAlgoDefault;
};
struct Listener {
  using I = oa::IOfflineAlgoListener;
  using Bn = oa::BnOfflineAlgoListener;
  using Default = oa::IOfflineAlgoListenerDefault;
};
struct Callback {
  using I = oa::IOfflineAlgoCallback;
  using Bn = oa::BnOfflineAlgoCallback;
  using Default = oa::IOfflineAlgoCallbackDefault;
};

template <typename T>
class FrameTest : public ::testing::Test {};
using Interfaces = ::testing::Types<Algo, Listener, Callback>;
// Runs each TYPED_TEST below three times, with TypeParam set to Algo, Listener and Callback in
// turn.
TYPED_TEST_SUITE(FrameTest, Interfaces);

TEST(FromBinderTest, BinderOfAnotherInterfaceOrNoneGivesAnEmptyReference) {
  auto algo = ndk::SharedRefBase::make<RecordingAlgo>();
  auto listener = ndk::SharedRefBase::make<oa::BnOfflineAlgoListener>();
  auto callback = ndk::SharedRefBase::make<oa::BnOfflineAlgoCallback>();
  FakeFarSide unrelated("vendor.vaurn.hardware.offlinealgo.INotOurs");
  // Null and unrelated binders are tried on three interfaces, the other three binders on the two
  // that are not theirs: 2 * 3 + 3 * 2 = 12 conversions, each of which must give an empty
  // reference.
  const std::pair<const char*, ndk::SpAIBinder> binders[] = {
      {"null", ndk::SpAIBinder()},        {"algo", algo->asBinder()},
      {"listener", listener->asBinder()}, {"callback", callback->asBinder()},
      {"unrelated", unrelated.binder()},
  };
  for (const auto& [name, binder] : binders) {
    SCOPED_TRACE(name);
    // Made a std::string so that the comparisons below look at the text and not at the pointer.
    const std::string which = name;
    if (which != "algo") {
      EXPECT_EQ(oa::IOfflineAlgo::fromBinder(binder), nullptr);
    }
    if (which != "listener") {
      EXPECT_EQ(oa::IOfflineAlgoListener::fromBinder(binder), nullptr);
    }
    if (which != "callback") {
      EXPECT_EQ(oa::IOfflineAlgoCallback::fromBinder(binder), nullptr);
    }
  }
}

// A local binder is unwrapped, not wrapped: the reference found is the original object, so calls
// through it need no proxy and isRemote() is false.
TYPED_TEST(FrameTest, FromBinderOfALocalObjectIsThatObject) {
  auto object = ndk::SharedRefBase::make<typename TypeParam::Bn>();
  ndk::SpAIBinder binder = object->asBinder();
  EXPECT_EQ(binder, object->asBinder());  // one binder while it lives
  std::shared_ptr<typename TypeParam::I> found = TypeParam::I::fromBinder(binder);
  EXPECT_EQ(found, object);
  EXPECT_FALSE(found->isRemote());
}

TYPED_TEST(FrameTest, ReferencesTravelAsStrongBinders) {
  using I = typename TypeParam::I;
  auto object = ndk::SharedRefBase::make<typename TypeParam::Bn>();
  auto other = ndk::SharedRefBase::make<typename TypeParam::Bn>();
  struct Case {
    const char* name;
    std::shared_ptr<I> sent;
    std::shared_ptr<I> received;
  };
  // A default implementation has no binder, so writing it stores a null one and it arrives as an
  // empty reference. The write still reports STATUS_OK.
  const Case cases[] = {
      {"empty", nullptr, nullptr},
      {"local object", object, object},
      {"default implementation", ndk::SharedRefBase::make<typename TypeParam::Default>(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(I::writeToParcel(parcel.get(), c.sent), STATUS_OK);
    // Writing leaves the position behind the reference; without going back to 0 the read would
    // start at the end of the data.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    std::shared_ptr<I> target = other;  // replaced, even by an empty reference
    EXPECT_EQ(I::readFromParcel(parcel.get(), &target), STATUS_OK);
    EXPECT_EQ(target, c.received);
  }
}

// The counterpart of the test above: an empty reference that was read successfully replaces the
// target, while a read that fails must not touch it.
TYPED_TEST(FrameTest, FailedReferenceReadLeavesTheTargetAlone) {
  using I = typename TypeParam::I;
  auto object = ndk::SharedRefBase::make<typename TypeParam::Bn>();
  ndk::ScopedAParcel parcel(AParcel_create());  // holds no binder
  std::shared_ptr<I> target = object;
  EXPECT_NE(I::readFromParcel(parcel.get(), &target), STATUS_OK);
  EXPECT_EQ(target, object);
}

TYPED_TEST(FrameTest, SetDefaultImplRefusesEmptyAndReplacesOnlyItsOwnSlot) {
  using I = typename TypeParam::I;
  // What the two other interfaces' slots hold.
  auto other_slots = [] {
    // getDefaultImpl() returns a reference to the slot, so its address identifies the slot and the
    // pointer inside tells what it holds.
    const std::pair<const void*, const void*> all[] = {
        {&oa::IOfflineAlgo::getDefaultImpl(), oa::IOfflineAlgo::getDefaultImpl().get()},
        {&oa::IOfflineAlgoListener::getDefaultImpl(),
         oa::IOfflineAlgoListener::getDefaultImpl().get()},
        {&oa::IOfflineAlgoCallback::getDefaultImpl(),
         oa::IOfflineAlgoCallback::getDefaultImpl().get()},
    };
    std::vector<const void*> held;
    for (const auto& [slot, value] : all) {
      if (slot != &I::getDefaultImpl()) held.push_back(value);
    }
    return held;
  };
  // Compared with a snapshot and not with null, because the slots are static and may still hold
  // defaults set when this test ran for another interface.
  const std::vector<const void*> others = other_slots();

  auto first = ndk::SharedRefBase::make<typename TypeParam::Default>();
  ASSERT_TRUE(I::setDefaultImpl(first));
  EXPECT_EQ(I::getDefaultImpl(), first);
  EXPECT_FALSE(I::setDefaultImpl(nullptr));
  EXPECT_EQ(I::getDefaultImpl(), first);

  // Watches the first default without keeping it alive. After the reset below only the slot owns
  // it, so replacing the slot's content must destroy it.
  std::weak_ptr<I> first_weak = first;
  first.reset();
  auto second = ndk::SharedRefBase::make<typename TypeParam::Default>();
  ASSERT_TRUE(I::setDefaultImpl(second));
  EXPECT_EQ(I::getDefaultImpl(), second);
  EXPECT_TRUE(first_weak.expired());  // the slot was the first default's last owner
  EXPECT_EQ(other_slots(), others);
}

TYPED_TEST(FrameTest, DefaultImplementationAnswersZeroAndEmptyWithoutABinder) {
  auto impl = ndk::SharedRefBase::make<typename TypeParam::Default>();
  // Starts with values that differ from the expected answers, so a method that returned OK without
  // writing its result would be noticed.
  int32_t version = 5;
  std::string hash = "x";
  EXPECT_TRUE(impl->getInterfaceVersion(&version).isOk());
  EXPECT_TRUE(impl->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(version, 0);
  EXPECT_EQ(hash, "");
  EXPECT_EQ(impl->asBinder().get(), nullptr);
  EXPECT_FALSE(impl->isRemote());
}

TYPED_TEST(FrameTest, StubAnswersVersionOneAndTheHashLocally) {
  auto object = ndk::SharedRefBase::make<typename TypeParam::Bn>();
  int32_t version = 0;
  std::string hash;
  EXPECT_TRUE(object->getInterfaceVersion(&version).isOk());
  EXPECT_TRUE(object->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(version, 1);
  EXPECT_EQ(hash, kHash);
  EXPECT_FALSE(object->isRemote());
  EXPECT_EQ(TypeParam::I::hash, kHash);
}

TEST(DefaultImplTest, EveryOperationOfTheAlgoDefaultIsRefusedAndTouchesNothing) {
  auto impl = ndk::SharedRefBase::make<oa::IOfflineAlgoDefault>();
  // These values differ from what a fresh variable or record would hold, so any write by the
  // default implementation, even of a zero or an empty list, shows in the checks at the end.
  int32_t ret = -99;
  bool bret = true;
  oa::VnOffLineAlgoData data;
  data.handle1.ints = {42};
  oa::VnOffLineAlgoParam param;
  param.handle2.ints = {43};
  std::vector<oa::OfflineAlgoVersionResult> results = {{"a", "b"}};
  // Wrapped in functions so that each call runs inside the loop, under the trace with its own
  // name.
  const std::pair<const char*, std::function<ndk::ScopedAStatus()>> calls[] = {
      {"InitAlg", [&] { return impl->InitAlg("", "", &ret); }},
      {"DeInitAlg", [&] { return impl->DeInitAlg("", "", &ret); }},
      {"Process", [&] { return impl->Process("", "", &data, &ret); }},
      {"GetParam", [&] { return impl->GetParam("", "", "", &param, &ret); }},
      {"SetParam", [&] { return impl->SetParam("", "", "", &param, &ret); }},
      {"QueryAblity", [&] { return impl->QueryAblity("", "", &bret); }},
      {"registerListener", [&] { return impl->registerListener(nullptr, 1, 2); }},
      {"unregisterListener", [&] { return impl->unregisterListener(nullptr, 2); }},
      {"GetVersion", [&] { return impl->GetVersion(&results); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    ndk::ScopedAStatus status = call();
    // The status reports a failed transaction with STATUS_UNKNOWN_TRANSACTION as its cause, even
    // though no binder was involved.
    EXPECT_EQ(status.getExceptionCode(), EX_TRANSACTION_FAILED);
    EXPECT_EQ(status.getStatus(), STATUS_UNKNOWN_TRANSACTION);
  }
  EXPECT_EQ(ret, -99);
  EXPECT_TRUE(bret);
  EXPECT_EQ(data.handle1.ints, (std::vector<int32_t>{42}));
  EXPECT_EQ(param.handle2.ints, (std::vector<int32_t>{43}));
  EXPECT_EQ(results, (std::vector<oa::OfflineAlgoVersionResult>{{"a", "b"}}));
}

TEST(HashTest, AllThreeInterfacesCarryTheSameFortyCharacterHash) {
  EXPECT_EQ(oa::IOfflineAlgo::hash, kHash);
  EXPECT_EQ(oa::IOfflineAlgoListener::hash, oa::IOfflineAlgo::hash);
  EXPECT_EQ(oa::IOfflineAlgoCallback::hash, oa::IOfflineAlgo::hash);
  EXPECT_EQ(oa::IOfflineAlgo::hash.size(), 40u);
  // Each interface has its own string.
  EXPECT_NE(&oa::IOfflineAlgoListener::hash, &oa::IOfflineAlgo::hash);
  // Equal text at different addresses. The exit order test below relies on this, as it watches the
  // three strings separately.
  EXPECT_NE(&oa::IOfflineAlgoCallback::hash, &oa::IOfflineAlgo::hash);
}

// A service object nobody owned yet: its first binder becomes its owner.
class CountedAlgo : public RecordingAlgo {
 public:
  // The flag belongs to the caller and has to outlive the object, since the destructor still
  // writes to it.
  explicit CountedAlgo(std::atomic<bool>* destroyed) : destroyed_(destroyed) {}
  ~CountedAlgo() override { *destroyed_ = true; }

 private:
  std::atomic<bool>* destroyed_;
};

TEST(StubBinderTest, FirstBinderOfAnUnownedObjectOwnsIt) {
  std::atomic<bool> destroyed{false};
  {
    // No shared_ptr holds the object at this point. asBinder() ties its lifetime to the binder, so
    // there must be no delete here.
    ndk::SpAIBinder binder = (new CountedAlgo(&destroyed))->asBinder();
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_NE(oa::IOfflineAlgo::fromBinder(binder), nullptr);
    // The reference from fromBinder is already released, so what keeps the object alive is the
    // binder alone. It is destroyed when the binder goes at the end of the block.
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

// Exit order of the library's statics. Each default's destructor reports, on descriptor 3,
// which slot went and whether the hash strings that must outlive it are still intact (under
// ASan a destroyed one is a use-after-free).
template <typename Base>
class ReportingDefault : public Base {
 public:
  // `alive` lists the strings that must still exist when this object is destroyed. They are
  // library statics that are only looked at, not owned.
  ReportingDefault(char tag, std::vector<const std::string*> alive) : tag_(tag), alive_(alive) {}
  ~ReportingDefault() override {
    char c = tag_;
    for (const std::string* hash : alive_) {
      // A hash that no longer matches turns the capital tag into its small letter, for example 'C'
      // (67) into 'c' (99), so one byte reports both the slot and the damage.
      if (*hash != kHash) c = static_cast<char>(c + ('a' - 'A'));
    }
    (void)!write(3, &c, 1);
  }

 private:
  char tag_;
  std::vector<const std::string*> alive_;
};

TEST_CHILD(InstallDefaultsAndExit) {
  // The slot becomes the only owner, so the destructor, and with it the report, runs when the slot
  // is destroyed. The callback's hash is left out of this list and is not checked at that moment.
  oa::IOfflineAlgo::setDefaultImpl(
      ndk::SharedRefBase::make<ReportingDefault<oa::IOfflineAlgoDefault>>(
          'A', std::vector<const std::string*>{&oa::IOfflineAlgo::hash,
                                               &oa::IOfflineAlgoListener::hash}));
  oa::IOfflineAlgoCallback::setDefaultImpl(
      ndk::SharedRefBase::make<ReportingDefault<oa::IOfflineAlgoCallbackDefault>>(
          'C',
          std::vector<const std::string*>{&oa::IOfflineAlgoCallback::hash, &oa::IOfflineAlgo::hash,
                                          &oa::IOfflineAlgoListener::hash}));
  oa::IOfflineAlgoListener::setDefaultImpl(
      ndk::SharedRefBase::make<ReportingDefault<oa::IOfflineAlgoListenerDefault>>(
          'L',
          std::vector<const std::string*>{&oa::IOfflineAlgoCallback::hash, &oa::IOfflineAlgo::hash,
                                          &oa::IOfflineAlgoListener::hash}));
  return 0;  // statics are destroyed by exit
}

TEST(ExitOrderTest, DefaultSlotsGoListenerCallbackAlgoBeforeTheHashesTheyNeed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child gets the write end of the pipe, where the destructors send their letters. A separate
  // process is needed because the order shows only when a process exits.
  auto child = testing_support::ChildProcess::Spawn("InstallDefaultsAndExit", {}, {fds[1]});
  // The parent must give up its own write end before reading; otherwise the pipe would not reach
  // its end after the child has exited, and the loop would wait forever.
  close(fds[1]);
  std::string order;
  char c;
  while (read(fds[0], &c, 1) == 1) order += c;
  close(fds[0]);
  EXPECT_EQ(child.Wait(), 0);
  // A missing letter would mean a default that was not destroyed, a small one a damaged hash, and
  // another sequence a changed destruction order.
  EXPECT_EQ(order, "LCA");
}

}  // namespace
}  // namespace offlinealgo_test
