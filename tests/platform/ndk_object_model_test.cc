// The ndk:: interface object model: shared ownership through SharedRefBase, the local binder
// that BnCInterface creates on demand, the proxy side, the class callbacks, and the aborts
// that broken ownership rules end in.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/read_to_end.h"

namespace {

using ndk::ICInterface;
using ndk::SharedRefBase;
using ndk::SpAIBinder;

constexpr char kDescriptor[] = "test.ndk.ITestObject";

// No test here sends a transaction to these binders, so a refusal is enough. The hooks under test
// are reached as class callbacks, not through this function.
binder_status_t refuseEverything(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
  return STATUS_UNKNOWN_TRANSACTION;
}

class ITestObject : public ICInterface {
 public:
  virtual int32_t value() = 0;
};

// The function-local static is initialised once even when several threads get here together, as
// they can in ConcurrentAsBinderCreatesOneBinder, so every TestObject's binder has the same class.
AIBinder_Class* testClass() {
  static AIBinder_Class* const clazz = ICInterface::defineClass(kDescriptor, refuseEverything);
  return clazz;
}

class TestObject : public ndk::BnCInterface<ITestObject> {
 public:
  explicit TestObject(std::atomic<bool>* destroyed = nullptr) : destroyed_(destroyed) {}
  ~TestObject() override {
    // The flag belongs to the test and is written from the destructor, so it must be declared
    // before, and outlive, the last owner of the object.
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  int32_t value() override { return 42; }
  int createBinderCalls() const { return create_binder_calls_; }

 protected:
  SpAIBinder createBinder() override {
    ++create_binder_calls_;
    // The argument travels as a void* and the class's create callback turns it back into an
    // ICInterface*, so it has to be exactly that base pointer when it is handed over. That
    // callback also takes the shared reference which the binder then holds.
    return SpAIBinder(AIBinder_new(testClass(), static_cast<ICInterface*>(this)));
  }

 private:
  std::atomic<bool>* destroyed_;
  // Atomic so that the count stays exact should two threads ever create a binder at the same time,
  // which is the very failure the concurrent test looks for.
  std::atomic<int> create_binder_calls_{0};
};

// Overrides both hooks; reports what reached it through the given descriptor.
class DumpingObject : public TestObject {
 public:
  // The two results differ from each other and from STATUS_OK, so a test can tell that the hook's
  // own return value came back.
  static constexpr binder_status_t kDumpResult = 7;
  static constexpr binder_status_t kShellResult = 9;

  binder_status_t dump(int fd, const char** args, uint32_t num_args) override {
    std::string text = "dump";
    for (uint32_t i = 0; i < num_args; ++i) text += std::string(" ") + args[i];
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not compile
    // in a function that returns a status.
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return kDumpResult;
  }
  binder_status_t handleShellCommand(int in, int out, int err, const char** argv,
                                     uint32_t argc) override {
    // The in and err numbers are only printed, never used as descriptors, so a caller may pass
    // numbers that are not open. Only out is written to.
    std::string text = "shell " + std::to_string(in) + " " + std::to_string(err);
    for (uint32_t i = 0; i < argc; ++i) text += std::string(" ") + argv[i];
    EXPECT_EQ(write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return kShellResult;
  }
};

class BpTestObject : public ndk::BpCInterface<ITestObject> {
 public:
  using BpCInterface::BpCInterface;
  int32_t value() override { return -1; }
};

// A non-blocking pipe whose read end tells what was written to the other.
class Pipe {
 public:
  // The write end stays open while the test drains, so an empty pipe never reports end of file.
  // Without O_NONBLOCK a drain that expects no output would hang.
  Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }
  std::string drain() { return testing_support::ReadToEnd(fds_[0]); }

 private:
  int fds_[2] = {-1, -1};
};

// Compares control blocks, not addresses: two shared_ptrs can point to one object and still count
// separately, and that double ownership is what a plain get() comparison would miss.
bool sameOwner(const std::shared_ptr<const void>& a, const std::shared_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

TEST(SharedRefBaseTest, MakeGivesTheFirstOwnerAndRefSharesIt) {
  std::atomic<bool> destroyed{false};
  std::shared_ptr<TestObject> owner = SharedRefBase::make<TestObject>(&destroyed);
  std::shared_ptr<ITestObject> again = owner->ref<ITestObject>();
  EXPECT_EQ(again.get(), owner.get());
  EXPECT_TRUE(sameOwner(owner, again));
  EXPECT_EQ(owner.use_count(), 2);

  owner.reset();
  EXPECT_FALSE(destroyed);
  again.reset();
  EXPECT_TRUE(destroyed);
}

TEST(SharedRefBaseTest, ConcurrentFirstRefsCreateOneOwner) {
  std::atomic<bool> destroyed{false};
  // A bare new, with no owner yet: whichever ref() runs first has to create the control block, and
  // the other seven must share it.
  TestObject* object = new TestObject(&destroyed);
  constexpr int kThreads = 8;
  // Sized up front, so each thread assigns only its own slot, nothing reallocates, and no lock is
  // needed. The joins below make the slots readable here.
  std::vector<std::shared_ptr<TestObject>> refs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&refs, object, i]() { refs[i] = object->ref<TestObject>(); });
  }
  for (std::thread& thread : threads) thread.join();

  for (const std::shared_ptr<TestObject>& ref : refs) {
    EXPECT_EQ(ref.get(), object);
    EXPECT_TRUE(sameOwner(ref, refs[0]));
  }
  // The slots hold the only owners, so clearing them destroys the object; a delete as well would
  // be a second one.
  refs.clear();
  EXPECT_TRUE(destroyed);
}

TEST(SharedRefBaseDeathTest, DestroyingAnObjectThatNeverHadAnOwnerAborts) {
  // The statement runs in a child process. The pattern pins the header's line number as well as
  // the message, so a header edit that shifts the assertion fails this test.
  EXPECT_DEATH(
      {
        TestObject* object = new TestObject();
        delete object;
      },
      "binder_interface_utils\\.h:58: .*SharedRefBase: no ref created during lifetime");
}

TEST(SharedRefBaseDeathTest, DestroyingAnObjectThatStillHasAnOwnerAborts) {
  std::shared_ptr<TestObject> owner = SharedRefBase::make<TestObject>();
  const char* message =
      "binder_interface_utils\\.h:62: .*SharedRefBase: destructed but still able to lock "
      "weak_ptr\\. Is this object double-owned\\?";
  // Each death statement works on the child's copy of the process, so the parent's owner is
  // untouched and the second check starts from the same state as the first.
  EXPECT_DEATH(delete owner.get(), message);
  // Builds a second control block over the same pointer. Its reset() deletes the object while the
  // first owner can still be locked.
  EXPECT_DEATH(std::shared_ptr<TestObject>(owner.get()).reset(), message);
}

TEST(BnCInterfaceTest, AsBinderGivesTheSameBinderWhileItIsHeld) {
  std::shared_ptr<TestObject> object = SharedRefBase::make<TestObject>();
  SpAIBinder first = object->asBinder();
  ASSERT_NE(first.get(), nullptr);
  SpAIBinder second = object->asBinder();

  EXPECT_EQ(first, second);
  EXPECT_EQ(object->createBinderCalls(), 1);
  EXPECT_EQ(ICInterface::asInterface(first.get()), object);
  // The pointer asInterface returned was a temporary and is already gone, so it does not add a
  // third owner.
  EXPECT_EQ(object.use_count(), 2);  // ours and the binder's
  EXPECT_FALSE(object->isRemote());
  EXPECT_FALSE(AIBinder_isRemote(first.get()));
}

TEST(BnCInterfaceTest, AsBinderAfterTheBinderWentAwayCreatesANewOne) {
  std::shared_ptr<TestObject> object = SharedRefBase::make<TestObject>();
  // Watches the first binder without keeping it alive. When the block below ends, its last strong
  // reference goes, promote() gives null, and the object's count falls from 2 back to 1.
  ndk::ScopedAIBinder_Weak weak;
  {
    SpAIBinder first = object->asBinder();
    weak.reset(AIBinder_Weak_new(first.get()));
  }
  EXPECT_EQ(weak.promote().get(), nullptr);
  EXPECT_EQ(object.use_count(), 1);  // the first binder's user data let go

  SpAIBinder second = object->asBinder();
  ASSERT_NE(second.get(), nullptr);
  EXPECT_EQ(object->createBinderCalls(), 2);
  EXPECT_EQ(ICInterface::asInterface(second.get()), object);
  EXPECT_EQ(object.use_count(), 2);
}

TEST(BnCInterfaceTest, BinderOfAnUnownedObjectBecomesItsOwner) {
  std::atomic<bool> destroyed{false};
  // Nothing owns the object until asBinder() creates a binder, whose user data then holds the
  // first and only shared reference. The raw pointer must not be used once that binder is
  // released.
  TestObject* object = new TestObject(&destroyed);
  {
    SpAIBinder binder = object->asBinder();
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_EQ(ICInterface::asInterface(binder.get()).get(), object);
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

TEST(BnCInterfaceTest, ConcurrentAsBinderCreatesOneBinder) {
  std::shared_ptr<TestObject> object = SharedRefBase::make<TestObject>();
  constexpr int kThreads = 8;
  std::vector<SpAIBinder> binders(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each result is kept in its slot until the test ends. If the threads dropped theirs, one that
    // started late could find the binder gone and rightly create another, and the count of 1 would
    // no longer hold.
    threads.emplace_back([&binders, &object, i]() { binders[i] = object->asBinder(); });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(object->createBinderCalls(), 1);
  for (const SpAIBinder& binder : binders) EXPECT_EQ(binder, binders[0]);
}

TEST(BnCInterfaceTest, DumpReachesTheObjectThroughThePlatform) {
  Pipe pipe;
  const char* args[] = {"-a", "--all"};

  std::shared_ptr<DumpingObject> dumping = SharedRefBase::make<DumpingObject>();
  // The temporary from asBinder() lives to the end of the full expression, so the binder outlasts
  // the dump call that uses its raw pointer.
  EXPECT_EQ(AIBinder_dump(dumping->asBinder().get(), pipe.writeEnd(), args, 2),
            DumpingObject::kDumpResult);
  EXPECT_EQ(pipe.drain(), "dump -a --all");

  std::shared_ptr<TestObject> plain = SharedRefBase::make<TestObject>();
  // TestObject does not override dump, so the default answers STATUS_OK and writes nothing. The
  // pipe was drained just above, so any text found now would come from this call.
  EXPECT_EQ(AIBinder_dump(plain->asBinder().get(), pipe.writeEnd(), args, 2), STATUS_OK);
  EXPECT_EQ(pipe.drain(), "");
}

TEST(BnCInterfaceTest, ShellCommandCallbackPassesItsArgumentsOn) {
  Pipe pipe;
  const char* argv[] = {"set", "x"};
  std::shared_ptr<DumpingObject> object = SharedRefBase::make<DumpingObject>();
  SpAIBinder binder = object->asBinder();
  // Calls the class callback directly with 11 and 13 as marker numbers for in and err; both must
  // turn up in the text in that order, followed by the two arguments.
  EXPECT_EQ(ICInterface::ICInterfaceData::handleShellCommand(binder.get(), 11, pipe.writeEnd(), 13,
                                                             argv, 2),
            DumpingObject::kShellResult);
  EXPECT_EQ(pipe.drain(), "shell 11 13 set x");
}

// Binder classes whose binders carry no object.
void* passArgs(void* args) { return args; }
void forgetUserData(void*) {}
// Ignores its argument and makes a data block whose interface pointer is empty. It is allocated
// with new because the class is paired with ICInterfaceData::onDestroy, which deletes it.
void* emptyInstance(void*) { return new ICInterface::ICInterfaceData{}; }

TEST(ICInterfaceDataTest, HooksOnABinderWithoutAnObjectGiveDeadObject) {
  static AIBinder_Class* const no_user_data =
      AIBinder_Class_define("test.ndk.NoUserData", passArgs, forgetUserData, refuseEverything);
  static AIBinder_Class* const no_instance =
      AIBinder_Class_define("test.ndk.NoInstance", emptyInstance,
                            ICInterface::ICInterfaceData::onDestroy, refuseEverything);
  ASSERT_NE(no_user_data, nullptr);
  ASSERT_NE(no_instance, nullptr);

  struct Case {
    const char* name;
    SpAIBinder binder;
  };
  // One case for each step from a binder to its object: no binder, a binder whose user data is
  // null, and user data that holds no interface. Each must end in STATUS_DEAD_OBJECT rather than a
  // null dereference.
  Case cases[] = {
      {"null binder", SpAIBinder()},
      {"no user data", SpAIBinder(AIBinder_new(no_user_data, nullptr))},
      {"empty instance", SpAIBinder(AIBinder_new(no_instance, nullptr))},
  };
  Pipe pipe;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ICInterface::ICInterfaceData::onDump(c.binder.get(), pipe.writeEnd(), nullptr, 0),
              STATUS_DEAD_OBJECT);
    EXPECT_EQ(ICInterface::ICInterfaceData::handleShellCommand(c.binder.get(), 0, pipe.writeEnd(),
                                                               2, nullptr, 0),
              STATUS_DEAD_OBJECT);
  }
  EXPECT_EQ(pipe.drain(), "");
}

TEST(ICInterfaceTest, DefineClassNamesTheClassAndPassesARefusalOn) {
  AIBinder_Class* clazz = testClass();
  ASSERT_NE(clazz, nullptr);
  EXPECT_STREQ(AIBinder_Class_getDescriptor(clazz), kDescriptor);
  // A null descriptor makes the class definition fail; defineClass has to return that null before
  // it sets any hook on the class.
  EXPECT_EQ(ICInterface::defineClass(nullptr, refuseEverything), nullptr);
}

TEST(ICInterfaceTest, DefaultHooksDoNothing) {
  std::shared_ptr<TestObject> object = SharedRefBase::make<TestObject>();
  Pipe pipe;
  ICInterface* base = object.get();
  EXPECT_EQ(base->dump(pipe.writeEnd(), nullptr, 0), STATUS_OK);
  EXPECT_EQ(base->handleShellCommand(0, pipe.writeEnd(), 2, nullptr, 0), STATUS_OK);
  EXPECT_EQ(pipe.drain(), "");
}

TEST(BpCInterfaceTest, ProxyHoldsOneReferenceAndForwardsToItsBinder) {
  std::shared_ptr<DumpingObject> service = SharedRefBase::make<DumpingObject>();
  SpAIBinder binder = service->asBinder();
  // Counts are compared with this baseline rather than with fixed numbers, so only the references
  // the proxy adds matter.
  const int32_t before = AIBinder_debugGetRefCount(binder.get());
  {
    std::shared_ptr<BpTestObject> proxy = SharedRefBase::make<BpTestObject>(binder);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), before + 1);
    EXPECT_EQ(proxy->asBinder(), binder);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), before + 1);  // the copy is gone again
    EXPECT_EQ(proxy->isRemote(), AIBinder_isRemote(binder.get()));

    Pipe pipe;
    const char* args[] = {"x"};
    // The proxy has no dump of its own: the call goes to the binder it holds and from there to the
    // service's override, whose result and text come back.
    EXPECT_EQ(proxy->dump(pipe.writeEnd(), args, 1), DumpingObject::kDumpResult);
    EXPECT_EQ(pipe.drain(), "dump x");
  }
  EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), before);
}

// SpAIBinder's release check, provoked deterministically: the binder's destruction, run by the
// holder's own decStrong, rewrites the holder.
void* keepArgs(void* args) { return args; }
// The user data is the address of the holder itself, so destroying the binder clears the pointer
// inside the SpAIBinder that is releasing it.
void rewriteHolder(void* user_data) { *static_cast<SpAIBinder*>(user_data)->getR() = nullptr; }

// set(nullptr) remembers the old pointer, drops its reference and then checks that the holder
// still has that pointer. Here the drop is the last one, so rewriteHolder runs inside it and the
// check finds null instead, with no second thread needed.
TEST(SpAIBinderDeathTest, HolderChangedWhileReleasingAborts) {
  EXPECT_DEATH(
      {
        AIBinder_Class* clazz =
            AIBinder_Class_define("test.ndk.Race", keepArgs, rewriteHolder, refuseEverything);
        SpAIBinder holder;
        holder.set(AIBinder_new(clazz, &holder));
        holder.set(nullptr);
      },
      "binder_auto_utils\\.h:93: .*Race detected\\.");
}

}  // namespace
