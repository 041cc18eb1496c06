// The runtime's locks, in the one order they may nest. A thread holding a lock may take only
// locks further down this list; most are leaves and nest with nothing. No lock here is held
// while user code runs (onTransact, onDestroy, death recipients) or while a last strong
// reference drops.
//
//   1. SessionTable::mu_    (session_table.h)  the peers' sessions by token and by pid
//   2. Session::mu_         (session.h)        a session's connections and control connection
//                                              (taken under 1 to ask whether it is connected)
//
// Leaves (never held while taking another lock, but for 3. below):
//   ProxyTable::mu_         (proxy_table.h)    one proxy per remote object, counts received
//   ExportTable::mu_        (export_table.h)   a session's exported objects and their counts
//   IntroductionTable::mu_  (introduction_table.h)  hand-overs waiting, with their deadlines
//   CommandQueue::mu_       (command_queue.h)  commands we owe a peer
//   ThreadPool::mu_         (thread_pool.h)    registered connections, listeners, thread counts
//   Watcher::mu_            (watcher.h)        whether the watcher thread runs
//   Connection::mu_         (connection.h)     the session a connection belongs to
//   SocketChannel::write_mu_ (transport)       held for one whole outgoing message
//   SocketChannel::read_mu_  (transport)       held while one reader assembles a message
//   SinkTable::mu           (monitor.cc)       the attached call monitors; sends under it
//                                              never block (MSG_DONTWAIT)
//   AcceptPolicy::mu_       (accept_policy.h)  which uids and groups may connect
//
// Last, under any of the above (a charge is given back wherever its owner goes):
//   3. PeerBudget::mu_      (peer_budget.h)    what each peer pid and uid holds; nothing is
//                                              taken, run or waited for under it
//
// Only ever tried, never waited for (so it cannot deadlock): CommandQueue::flush_mu_
// (command_queue.h), held by the one thread sending a session's commands while it takes
// CommandQueue::mu_ and tries SocketChannel::write_mu_.
//
// Above the runtime, in the registry client (manager/registry_client.h): connect_mu_ before
// state_mu_; either may be held while taking the runtime's locks, never the other way round.
// In the registry (manager/registry_service.cc): Registry::mu_ before WaitingLookups::mu_
// (manager/registry_waits.h); no reply is sent and no reference dropped under either.
//
// In the binder layer, beside these: ProxyBinder::death_mu_ before AIBinder_DeathRecipient::mu
// (proxy_binder.h); neither is held with any lock above.
#pragma once
