#include "runtime/watcher.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "runtime/limits.h"
#include "runtime/session.h"
#include "runtime/thread_pool.h"

namespace binder_host {

void Watcher::Watch(const Connection& connection, ThreadPool& pool) {
  bool start = false;
  {
    MutexLock lock(mu_);
    start = !started_;
    started_ = true;
  }
  if (start) std::thread([this, &pool] { Loop(pool); }).detach();
  hangups_.WatchHangup(connection.channel(), connection.id());
}

void Watcher::Forget(const Connection& connection) { hangups_.Remove(connection.channel()); }

void Watcher::Loop(ThreadPool& pool) {
  pthread_setname_np(pthread_self(), "binder:watch");
  uint64_t ids[16];
  auto next_sweep = std::chrono::steady_clock::now();
  for (;;) {
    int n = hangups_.Wait(ids, 16, kDeadlineSweepMs);
    if (n < 0) return;
    if (std::chrono::steady_clock::now() >= next_sweep) {
      pool.ExpireOverdue();
      next_sweep = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineSweepMs);
    }
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<Connection> connection = pool.Lookup(ids[i]);
      if (connection == nullptr) continue;
      // The peer closed or died: the whole session goes. Only a call connection of ours that
      // the peer never answered on may go alone: its socket may have been dropped by the
      // kernel because the peer is out of descriptors (the peer's death shows on its control
      // connection too).
      if (std::shared_ptr<Session> session = connection->session()) {
        if (connection->role() == Connection::Role::kCall && !connection->answered()) {
          session->DropCallConnection(connection.get());
        } else {
          // Seen once: what the peer sent before is read first (session.h), then it ends.
          Forget(*connection);
          session->PeerHungUp(connection.get(), /*drained=*/false);
        }
      } else if (connection->expects_hello()) {
        // Accepted, its hello not handled yet: that hello, and what its sender sent after it
        // before it went, are the pool's to read first; the pool drops it at its end.
        Forget(*connection);
      } else {
        pool.Unregister(*connection);
      }
    }
  }
}

}  // namespace binder_host
