// Objects across processes: identity, third processes, lifetime, death.
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "runtime_fixture.h"

namespace runtime_test {
namespace {

TEST(RuntimeObjects, RemoteObjectHasOneProxyAndLocalObjectComesHome) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  AIBinder* first = ReadBinderReply(child.binder(), kMakeObject);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(AIBinder_isRemote(first));
  // The same remote object received again is the same proxy.
  ASSERT_EQ(CallSimple(child.binder(), kHold, nullptr, first), STATUS_OK);
  AIBinder* again = ReadBinderReply(child.binder(), kReturnHeld);
  EXPECT_EQ(again, first);
  AIBinder_decStrong(again);
  AIBinder_decStrong(first);

  // Our own object sent away and back is the local object again, user data and all.
  AIBinder* local = NewEcho();
  ASSERT_EQ(CallSimple(child.binder(), kHold, nullptr, local), STATUS_OK);
  AIBinder* home = ReadBinderReply(child.binder(), kReturnHeld);
  EXPECT_EQ(home, local);
  EXPECT_FALSE(AIBinder_isRemote(home));
  AIBinder_decStrong(home);
  AIBinder_decStrong(local);
}

TEST(RuntimeObjects, ObjectPassedToAThirdProcessIsCalledDirectly) {
  EchoChild owner;
  EchoChild third;
  ASSERT_NE(owner.binder(), nullptr);
  ASSERT_NE(third.binder(), nullptr);
  AIBinder* object = ReadBinderReply(owner.binder(), kMakeObject);
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(CallSimple(third.binder(), kHold, nullptr, object), STATUS_OK);
  AIBinder_decStrong(object);  // only the third process holds it now
  // The owner sees the third process itself as its caller: no hop through us.
  EXPECT_EQ(IntReply(third.binder(), kPingHeld), STATUS_OK);
  EXPECT_EQ(IntReply(third.binder(), kPingHeld, 1), third.process().pid());
  // When the third process lets go, the owner destroys the object.
  int32_t destroyed_before = IntReply(owner.binder(), kCountDestroyed);
  ASSERT_EQ(CallSimple(third.binder(), kDrop, nullptr), STATUS_OK);
  EXPECT_TRUE(
      WaitFor([&] { return IntReply(owner.binder(), kCountDestroyed) == destroyed_before + 1; }));
}

TEST(RuntimeObjects, LocalObjectLivesWhileARemoteHolderHoldsIt) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  int destroyed = DestroyedEchoCount();
  AIBinder* local = NewEcho();
  ASSERT_EQ(CallSimple(child.binder(), kHold, nullptr, local), STATUS_OK);
  AIBinder_decStrong(local);
  EXPECT_EQ(DestroyedEchoCount(), destroyed);  // the child holds it
  ASSERT_EQ(CallSimple(child.binder(), kDrop, nullptr), STATUS_OK);
  EXPECT_TRUE(WaitFor([&] { return DestroyedEchoCount() == destroyed + 1; }));
}

TEST(RuntimeObjects, AReferenceDroppedUnreadIsReleased) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  int destroyed = DestroyedEchoCount();
  AIBinder* local = NewEcho();
  // kCallCount reads nothing: the binder in the request is dropped with the parcel.
  ASSERT_EQ(CallSimple(child.binder(), kCallCount, nullptr, local), STATUS_OK);
  AIBinder_decStrong(local);
  // The child's release rides on its next message to us, at the latest the next reply.
  ASSERT_EQ(CallSimple(child.binder(), kCallCount, nullptr), STATUS_OK);
  EXPECT_TRUE(WaitFor([&] { return DestroyedEchoCount() == destroyed + 1; }));
}

TEST(RuntimeObjects, LocalObjectIsReleasedWhenItsHolderDies) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  int destroyed = DestroyedEchoCount();
  AIBinder* local = NewEcho();
  ASSERT_EQ(CallSimple(child.binder(), kHold, nullptr, local), STATUS_OK);
  AIBinder_decStrong(local);
  child.process().Kill(SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return DestroyedEchoCount() == destroyed + 1; }));
}

std::atomic<int> g_deaths{0};

TEST(RuntimeObjects, OwnerKilledMidCallGivesDeadObjectAndOneDeathNotice) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  AIBinder_DeathRecipient* recipient =
      AIBinder_DeathRecipient_new([](void*) { g_deaths.fetch_add(1); });
  ASSERT_EQ(AIBinder_linkToDeath(child.binder(), recipient, nullptr), STATUS_OK);
  int fds_before = testing_support::CountOpenFds();
  EXPECT_EQ(CallSimple(child.binder(), kDieNow, nullptr), STATUS_DEAD_OBJECT);
  EXPECT_TRUE(WaitFor([] { return g_deaths.load() == 1; }));
  EXPECT_FALSE(AIBinder_isAlive(child.binder()));
  EXPECT_EQ(AIBinder_ping(child.binder()), STATUS_DEAD_OBJECT);
  int32_t n = 0;
  std::string s;
  EXPECT_EQ(CallEcho(child.binder(), 1, "x", &n, &s), STATUS_DEAD_OBJECT);
  EXPECT_EQ(AIBinder_linkToDeath(child.binder(), recipient, nullptr), STATUS_DEAD_OBJECT);
  EXPECT_EQ(g_deaths.load(), 1);
  // The session's sockets are gone.
  EXPECT_TRUE(WaitFor([&] { return testing_support::CountOpenFds() < fds_before; }));
  AIBinder_DeathRecipient_delete(recipient);
}

TEST(RuntimeObjects, UnlinkedRecipientIsNotCalled) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  static std::atomic<int> unlinked{0};
  AIBinder_DeathRecipient* recipient =
      AIBinder_DeathRecipient_new([](void*) { g_deaths.fetch_add(1); });
  AIBinder_DeathRecipient_setOnUnlinked(recipient, [](void*) { unlinked.fetch_add(1); });
  int cookie = 0;
  ASSERT_EQ(AIBinder_linkToDeath(child.binder(), recipient, &cookie), STATUS_OK);
  EXPECT_EQ(AIBinder_unlinkToDeath(child.binder(), recipient, &cookie), STATUS_OK);
  EXPECT_EQ(AIBinder_unlinkToDeath(child.binder(), recipient, &cookie), STATUS_NAME_NOT_FOUND);
  EXPECT_EQ(unlinked.load(), 1);
  int before = g_deaths.load();
  child.process().Kill(SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return !AIBinder_isAlive(child.binder()); }));
  EXPECT_EQ(g_deaths.load(), before);
  AIBinder_DeathRecipient_delete(recipient);
}

}  // namespace
}  // namespace runtime_test
