/*
 * Joins the test to a spawned child over a socketpair: the constructor connects one end, while the
 * child publishes its echo object before connecting the other, so the object is in place when the
 * session starts.
 */
#include "echo_child.h"

#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "echo_service.h"

namespace runtime_test {

EchoChild::EchoChild(bool pool, int max_threads) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
  child_ = testing_support::ChildProcess::Spawn(
      "EchoService", {pool ? "pool" : "nopool", std::to_string(max_threads)}, {fds[1]});
  // The child has its own copy; with ours closed, its death hangs up fds[0].
  close(fds[1]);
  if (ABinderHost_connectSocket(fds[0], 10000, &binder_) != STATUS_OK) binder_ = nullptr;
}

EchoChild::~EchoChild() { AIBinder_decStrong(binder_); }

}  // namespace runtime_test

// The child: serve an echo object as the context object on fd 3 until the test kills us or
// the session ends.
TEST_CHILD(EchoService) {
  AIBinder* echo = runtime_test::NewEcho();
  ABinderHost_setContextObject(echo);
  AIBinder_decStrong(echo);
  bool pool = argc > 1 && std::string(argv[1]) == "pool";
  int max_threads = argc > 2 ? atoi(argv[2]) : 0;
  if (max_threads > 0) ABinderProcess_setThreadPoolMaxThreadCount(max_threads);
  if (pool) ABinderProcess_startThreadPool();
  AIBinder* parent = nullptr;
  if (ABinderHost_connectSocket(3, 10000, &parent) != STATUS_OK) return 1;
  // With no pool the main thread has to serve the calls itself; otherwise it just keeps the
  // process alive.
  if (!pool) {
    ABinderProcess_joinThreadPool();
    return 0;
  }
  pause();
  return 0;
}
