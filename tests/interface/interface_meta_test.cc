// The version and hash queries of the three proxies against scripted far sides: what is
// sent, what is cached, what falls back.
#include <aidl/vendor/vaurn/hardware/offlinealgo/BpOfflineAlgo.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BpOfflineAlgoCallback.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/BpOfflineAlgoListener.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "interface/fake_far_side.h"
#include "interface/meta_constants.h"
#include "interface/parcel_util.h"

namespace offlinealgo_test {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;

// Ties one interface to its proxy and its default implementation. The typed tests reach all three
// through I, Bp and Default, so one test body serves the three interfaces.
struct Algo {
  using I = oa::IOfflineAlgo;
  using Bp = oa::BpOfflineAlgo;
  using Default = oa::IOfflineAlgoDefault;
};
struct Listener {
  using I = oa::IOfflineAlgoListener;
  using Bp = oa::BpOfflineAlgoListener;
  using Default = oa::IOfflineAlgoListenerDefault;
};
struct Callback {
  using I = oa::IOfflineAlgoCallback;
  using Bp = oa::BpOfflineAlgoCallback;
  using Default = oa::IOfflineAlgoCallbackDefault;
};

// Answers both queries with `version` and `hash`, or with `status` in the header.
FakeFarSide::Handler Answer(int32_t version, std::string hash,
                            std::function<ndk::ScopedAStatus()> status = ndk::ScopedAStatus::ok) {
  // Captures by copy, since the handler outlives this call. The status comes from a factory
  // because ScopedAStatus cannot be copied, while a std::function target must be copyable and may
  // run many times.
  return [=](transaction_code_t code, const AParcel* in, AParcel* out) -> binder_status_t {
    EXPECT_TRUE(AtEnd(in));  // the queries carry nothing after the token
    ndk::ScopedAStatus header = status();
    binder_status_t rc = WriteHeader(out, header);
    // A refused reply ends with its header: no version or hash follows, so the proxy has nothing
    // but the status to go by.
    if (rc != STATUS_OK || !header.isOk()) return rc;
    if (code == kVersionCode) return AParcel_writeInt32(out, version);
    if (code == kHashCode) return ndk::AParcel_writeString(out, hash);
    return STATUS_UNKNOWN_TRANSACTION;
  };
}

// Builds a new far side and a new proxy for each test, so no test starts with a cached answer. The
// proxy's initializer calls far.binder(), so far has to stay declared first.
template <typename T>
class MetaQueryTest : public ::testing::Test {
 protected:
  FakeFarSide far{T::I::descriptor};
  std::shared_ptr<typename T::I> proxy = ndk::SharedRefBase::make<typename T::Bp>(far.binder());
};

using Interfaces = ::testing::Types<Algo, Listener, Callback>;
TYPED_TEST_SUITE(MetaQueryTest, Interfaces);

// The fixture is a template base here, so its members are reached through this->.
TYPED_TEST(MetaQueryTest, FirstGoodAnswerIsCachedAndLaterQueriesSendNothing) {
  this->far.set_handler(Answer(1, kHash));
  for (int round = 0; round < 3; ++round) {
    int32_t version = 0;
    std::string hash;
    EXPECT_TRUE(this->proxy->getInterfaceVersion(&version).isOk());
    EXPECT_TRUE(this->proxy->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(version, 1);
    EXPECT_EQ(hash, kHash);
    // Round 0 sends one version and one hash query, which makes 2. Rounds 1 and 2 must leave the
    // count there.
    EXPECT_EQ(this->far.transactions(), 2);
  }
  EXPECT_EQ(this->far.codes(), (std::vector<transaction_code_t>{kVersionCode, kHashCode}));

  // Each proxy has its own cache.
  auto other = ndk::SharedRefBase::make<typename TypeParam::Bp>(this->far.binder());
  int32_t version = 0;
  EXPECT_TRUE(other->getInterfaceVersion(&version).isOk());
  // The two transactions of the first proxy plus one from the new proxy make 3.
  EXPECT_EQ(this->far.transactions(), 3);
}

// One proxy goes through all the cases, so an answer cached in one case would show up as a missing
// transaction in the next.
TYPED_TEST(MetaQueryTest, AnswersThatAreNotCachedAreAskedAgain) {
  struct Case {
    const char* name;
    FakeFarSide::Handler reply;
    bool ok;
    // -2 here and "-2" in hash mean that the value is not checked, because a failed read may leave
    // anything in it.
    int32_t version;   // expected after the call
    std::string hash;  // expected after the call
  };
  const Case cases[] = {
      {"marker values", Answer(-1, "-1"), true, -1, "-1"},
      {"refused", Answer(1, kHash, [] { return ndk::ScopedAStatus::fromServiceSpecificError(4); }),
       false, 77, "keep"},
      {"transport failure", [](auto, auto, auto) { return STATUS_DEAD_OBJECT; }, false, 77, "keep"},
      {"header without answer",
       [](transaction_code_t, const AParcel*, AParcel* out) { return WriteOkHeader(out); }, false,
       -2, "-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->far.set_handler(c.reply);
    for (int round = 0; round < 2; ++round) {
      // The far side's count runs on across cases, so each round measures from its own start.
      const int before = this->far.transactions();
      // 77 and "keep" are values no reply contains, so finding them afterwards shows that the call
      // wrote nothing.
      int32_t version = 77;
      std::string hash = "keep";
      ndk::ScopedAStatus v = this->proxy->getInterfaceVersion(&version);
      ndk::ScopedAStatus h = this->proxy->getInterfaceHash(&hash);
      EXPECT_EQ(v.isOk(), c.ok);
      EXPECT_EQ(h.isOk(), c.ok);
      if (c.version != -2) {
        EXPECT_EQ(version, c.version);
      }
      if (c.hash != "-2") {
        EXPECT_EQ(hash, c.hash);
      }
      // Both queries must be sent again in round 1 as well. The marker values are the telling
      // case: the call succeeds with -1, yet it does not fill the cache.
      EXPECT_EQ(this->far.transactions(), before + 2);
    }
  }
  this->far.set_handler(
      Answer(1, kHash, [] { return ndk::ScopedAStatus::fromServiceSpecificError(4); }));
  int32_t version = 0;
  // The cache is still empty after the four cases, so this query goes out and the far side's own
  // code 4 comes back to the caller.
  EXPECT_EQ(this->proxy->getInterfaceVersion(&version).getServiceSpecificError(), 4);
}

// Installing a default affects the whole process, not just this proxy, and it stays in place after
// the test ends.
TYPED_TEST(MetaQueryTest, UnknownTransactionGivesTheDefaultsAnswerUncached) {
  ASSERT_TRUE(
      TypeParam::I::setDefaultImpl(ndk::SharedRefBase::make<typename TypeParam::Default>()));
  this->far.set_handler([](auto, auto, auto) { return STATUS_UNKNOWN_TRANSACTION; });
  for (int round = 1; round <= 2; ++round) {
    int32_t version = 77;
    std::string hash = "keep";
    EXPECT_TRUE(this->proxy->getInterfaceVersion(&version).isOk());
    EXPECT_TRUE(this->proxy->getInterfaceHash(&hash).isOk());
    // The default overwrites 77 and "keep" with 0 and an empty string. Had these been cached, the
    // second round would stay at 2 transactions instead of reaching 4.
    EXPECT_EQ(version, 0);
    EXPECT_EQ(hash, "");
    EXPECT_EQ(this->far.transactions(), 2 * round);
  }
}

// Mismatches are gathered in a string and turned into the exit code, because a failed expectation
// in the child process would not be counted by the parent.
TYPED_TEST(MetaQueryTest, UnknownTransactionWithoutDefaultIsReturnedAndTouchesNothing) {
  // The slot cannot be emptied once filled, so this runs in a fresh copy of the binary.
  EXPECT_EXIT(
      {
        std::string mismatch;
        if (TypeParam::I::getDefaultImpl() != nullptr) mismatch += "default installed; ";
        this->far.set_handler([](auto, auto, auto) { return STATUS_UNKNOWN_TRANSACTION; });
        int32_t version = 77;
        std::string hash = "keep";
        if (this->proxy->getInterfaceVersion(&version).getStatus() != STATUS_UNKNOWN_TRANSACTION)
          mismatch += "version status; ";
        if (this->proxy->getInterfaceHash(&hash).getStatus() != STATUS_UNKNOWN_TRANSACTION)
          mismatch += "hash status; ";
        if (version != 77 || hash != "keep") mismatch += "values touched";
        std::fprintf(stderr, "%s", mismatch.c_str());
        std::_Exit(mismatch.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Checks that callers racing for the first hash wait for one answer rather than each asking the
// far side.
TYPED_TEST(MetaQueryTest, ConcurrentFirstHashQueriesSendOneTransaction) {
  this->far.set_handler(Answer(1, kHash));
  constexpr int kThreads = 8;
  std::vector<std::string> hashes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while threads run. Each thread
    // writes its own element, so the vector needs no lock.
    threads.emplace_back([&, i] { EXPECT_TRUE(this->proxy->getInterfaceHash(&hashes[i]).isOk()); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(this->far.transactions(), 1);
  for (const std::string& hash : hashes) EXPECT_EQ(hash, kHash);
}

// Unlike the hash, the version may be asked for more than once while the cache is empty, so this
// test sets an upper bound instead of an exact count.
TYPED_TEST(MetaQueryTest, ConcurrentVersionQueriesAllGetTheAnswer) {
  this->far.set_handler(Answer(1, kHash));
  constexpr int kThreads = 8;
  std::vector<int32_t> versions(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) {
        EXPECT_TRUE(this->proxy->getInterfaceVersion(&versions[i]).isOk());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int32_t version : versions) EXPECT_EQ(version, 1);
  // Racing first callers may each ask; once stored, nobody asks again.
  const int sent = this->far.transactions();
  // A thread can miss the cache once at most, since its own first answer is stored before its
  // second query. The 160 calls therefore send no more than 8 transactions.
  EXPECT_LE(sent, kThreads);
  int32_t version = 0;
  EXPECT_TRUE(this->proxy->getInterfaceVersion(&version).isOk());
  EXPECT_EQ(this->far.transactions(), sent);
}

}  // namespace
}  // namespace offlinealgo_test
