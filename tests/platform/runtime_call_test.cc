// Calls between real processes over the host runtime.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "support/read_to_end.h"

namespace runtime_test {
namespace {

TEST(RuntimeCall, TwoProcessCallCarriesValuesAndCallerIdentity) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  EXPECT_TRUE(AIBinder_isRemote(child.binder()));
  EXPECT_TRUE(AIBinder_isAlive(child.binder()));
  EXPECT_EQ(AIBinder_ping(child.binder()), STATUS_OK);
  int32_t n = 0;
  std::string s;
  int32_t pid = 0;
  // The service answers with the number plus one, 41 to 42, and with the pid it saw as its caller,
  // which has to be ours.
  ASSERT_EQ(CallEcho(child.binder(), 41, "hello", &n, &s, &pid), STATUS_OK);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(s, "hello");
  EXPECT_EQ(pid, getpid());
}

TEST(RuntimeCall, LargeTransactionGoesThroughAndTooLargeFailsCleanly) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  // 1 MiB (1048576 bytes) passes in both directions, as the echo returns the string; the 3 MiB
  // request below is over the limit and must fail as a status without breaking the connection.
  std::string big(1u << 20, 'x');
  int32_t n = 0;
  std::string s;
  ASSERT_EQ(CallEcho(child.binder(), 1, big, &n, &s), STATUS_OK);
  EXPECT_EQ(s, big);
  std::string huge(3u << 20, 'y');
  EXPECT_EQ(CallEcho(child.binder(), 1, huge, &n, &s), STATUS_FAILED_TRANSACTION);
  // The session is still good after a refused call.
  ASSERT_EQ(CallEcho(child.binder(), 2, "after", &n, &s), STATUS_OK);
  EXPECT_EQ(s, "after");
}

TEST(RuntimeCall, FileDescriptorsTravelBothWays) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  // Without this ping the socket would first be opened by the transaction, after the count below,
  // and would look like a leaked descriptor.
  ASSERT_EQ(AIBinder_ping(child.binder()), STATUS_OK);  // the session's call socket exists now
  int before = testing_support::CountOpenFds();
  int mem = memfd_create("request", MFD_CLOEXEC);
  ASSERT_EQ(write(mem, "abc", 3), 3);
  AParcel* in = nullptr;
  // prepareTransaction needs a class on the binder, so this has to come first.
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  ASSERT_EQ(AIBinder_prepareTransaction(child.binder(), &in), STATUS_OK);
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(in, mem), STATUS_OK);
  // The parcel carries its own duplicate, so ours can go before the call is made.
  close(mem);
  AParcel* out = nullptr;
  // transact takes over `in` whatever the result, so only `out` is left to delete.
  ASSERT_EQ(AIBinder_transact(child.binder(), kFdRoundTrip, &in, &out, FLAG_PRIVATE_VENDOR),
            STATUS_OK);
  int32_t length = 0;
  int reply_fd = -1;
  ASSERT_EQ(AParcel_readInt32(out, &length), STATUS_OK);
  ASSERT_EQ(AParcel_readParcelFileDescriptor(out, &reply_fd), STATUS_OK);
  AParcel_delete(out);
  EXPECT_EQ(length, 3);
  char buf[64] = {};
  // pread starts at offset 0 whatever position the descriptor arrived with. "reply:" and "abc"
  // make 6 + 3 = 9 bytes, and the zeroed buffer ends the string.
  ASSERT_EQ(pread(reply_fd, buf, sizeof(buf), 0), 9);
  EXPECT_STREQ(buf, "reply:abc");
  EXPECT_NE(fcntl(reply_fd, F_GETFD) & FD_CLOEXEC, 0);
  close(reply_fd);
  // Both descriptors opened since the count are closed and the reply is deleted, so any difference
  // is a leak in the call path.
  EXPECT_EQ(testing_support::CountOpenFds(), before);
}

// A callback object of this process, which has no thread pool: the child's call into it
// arrives while our thread waits for the child's reply, and runs on that thread.
TEST(RuntimeCall, NestedCallbackRunsOnTheWaitingThreadWithoutAPool) {
  // With a pool running, another thread could take the callback and the test would prove nothing
  // about the waiting one.
  ASSERT_FALSE(ABinderProcess_isThreadPoolStarted());
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  AIBinder* callback = NewEcho();
  AParcel* in = nullptr;
  ASSERT_TRUE(AIBinder_associateClass(child.binder(), EchoClass()));
  ASSERT_EQ(AIBinder_prepareTransaction(child.binder(), &in), STATUS_OK);
  // The binder goes in before the number; a parcel is read back in the order it was written.
  AParcel_writeStrongBinder(in, callback);
  AParcel_writeInt32(in, 7);
  AParcel* out = nullptr;
  ASSERT_EQ(AIBinder_transact(child.binder(), kCallBack, &in, &out, FLAG_PRIVATE_VENDOR),
            STATUS_OK);
  int32_t answer = 0;
  ASSERT_EQ(AParcel_readInt32(out, &answer), STATUS_OK);
  EXPECT_EQ(answer, 8);
  AParcel_delete(out);
  AIBinder_decStrong(callback);
}

TEST(RuntimeCall, ManyThreadsCallOneProxyAtOnce) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        int32_t n = 0;
        std::string s;
        // Every thread sends the same numbers, so `n` alone could not expose a reply given to the
        // wrong thread. A text such as "3:17" is unique to one thread and one call.
        std::string want = std::to_string(t) + ":" + std::to_string(i);
        if (CallEcho(child.binder(), i, want, &n, &s) != STATUS_OK || n != i + 1 || s != want) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace runtime_test

namespace runtime_test {
namespace {

TEST(RuntimeCall, DumpAndShellCommandReachTheRemoteObjectWithTheirDescriptors) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const char* args[] = {"--all", "x"};
  // Nobody reads the pipe until the call returns, so the output must fit the pipe's buffer, as
  // these few bytes do.
  ASSERT_EQ(AIBinder_dump(child.binder(), pipe_fds[1], args, 2), STATUS_OK);
  // ReadToEnd returns only when no write end is open, so ours has to be closed first.
  close(pipe_fds[1]);
  EXPECT_EQ(testing_support::ReadToEnd(pipe_fds[0]), "dump --all x");
  close(pipe_fds[0]);

  int out[2];
  int err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  const char* argv[] = {"list", "-v"};
  ASSERT_EQ(ABinderHost_shellCommand(child.binder(), 0, out[1], err[1], argv, 2), STATUS_OK);
  // An empty command still reaches the object, which writes to the error pipe and returns its own
  // status. Both calls share the pipes, so `out` must hold the first call's text alone.
  EXPECT_EQ(ABinderHost_shellCommand(child.binder(), 0, out[1], err[1], nullptr, 0),
            STATUS_BAD_VALUE);
  close(out[1]);
  close(err[1]);
  EXPECT_EQ(testing_support::ReadToEnd(out[0]), "shell list -v");
  EXPECT_EQ(testing_support::ReadToEnd(err[0]), "no command");
  close(out[0]);
  close(err[0]);
}

}  // namespace
}  // namespace runtime_test
