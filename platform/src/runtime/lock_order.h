// The runtime's locks, in the one order they may nest. A thread holding a lock may take only
// locks further down this list; most are leaves and nest with nothing. No lock here is held
// while user code runs (onTransact, onDestroy, death recipients) or while a last strong
// reference drops.
//
//   1. SessionTable::mu_    (session_table.h)  the peers' sessions by token and by pid
//   2. Session::mu_         (session.h)        a session's connections and control connection
//                                              (may be taken under 1)
//
// Leaves (never held while taking another lock, but for 3. below):
//   ProxyTable::mu_         (proxy_table.h)    one proxy per remote object, counts received
//   ExportTable::mu_        (export_table.h)   a session's exported objects and their counts
//   CallConnectionPool::mu_ (call_connection_pool.h)  a session's call connections, idle ones,
//                                              callers waiting at the cap; the session takes it
//                                              only without its own lock, and it takes none
//   SessionIntroductions::mu_ (session_introductions.h)  owners a session's peer was
//                                              introduced to
//   IntroductionTable::mu_  (introduction_table.h)  hand-overs waiting, with their deadlines
//   CommandQueue::mu_       (command_queue.h)  commands we owe a peer
//   ThreadPool::mu_         (thread_pool.h)    listeners, homed threads, thread counts
//   ConnectionRegistry::mu_ (connection_registry.h)  registered connections, their calls per
//                                              session and descriptors in flight
//   Admission::mu_          (admission.h)      accepted connections until their hello is served
//   Watcher::mu_            (watcher.h)        whether the watcher thread runs
//   Connection::mu_         (connection.h)     the session a connection belongs to
//   SocketChannel::write_mu_ (transport/socket_channel.h)  held for one whole outgoing message
//   SocketChannel::read_mu_  (transport/socket_channel.h)  held while one reader assembles a
//                                              message
//   RingChannel::write_mu_  (transport/ring_channel.h)  held for one whole outgoing message
//   RingChannel::read_mu_   (transport/ring_channel.h)  the reader's side, its stash of aux
//                                              packets, for one receive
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
// CommandQueue::mu_ and tries the control connection's write lock (SocketChannel::write_mu_).
//
// Above the runtime, in the registry client (manager/registry_client.h): connect_mu_ before
// state_mu_; either may be held while taking the runtime's locks, never the other way round.
// In the registry (manager/registry_service.cc): Registry::mu_ before WaitingLookups::mu_
// (manager/registry_waits.h); no reply is sent and no reference dropped under either.
//
// In the binder layer, beside these: ProxyBinder::death_mu_ before AIBinder_DeathRecipient::mu
// (proxy_binder.h); neither is held with any lock above.
#pragma once
