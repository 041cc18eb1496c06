// A session on its own: made with fakes of the parts of the process it needs
// (session_services.h) and a socket pair whose far end the test writes by hand, the test itself
// playing the pool that reads the session's connections. What a peer sent before it hung up
// still takes effect, and the session ends only once that was read; a peer that breaks the
// protocol ends its own session, its proxies and the references it held, and no other.
#include "runtime/session.h"

#include <android/binder_ibinder.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "binder/ibinder.h"
#include "parcel/parcel.h"
#include "runtime/connection.h"
#include "runtime/identity.h"
#include "runtime/proxy_table.h"
#include "transport/transport.h"
#include "transport/wire_format.h"

namespace binder_host {
namespace {

// The pool as a session sees it: what is registered, nothing read (the test reads).
class FakeConnections final : public SessionConnections {
 public:
  void Register(const std::shared_ptr<Connection>& connection, bool) override {
    registered[connection->id()] = connection;
  }
  void Unregister(const Connection& connection) override { registered.erase(connection.id()); }
  void ServeCalls(const std::shared_ptr<Connection>& connection) override {
    served_calls.push_back(connection->id());
  }
  uint32_t IncomingConnections(const Session*) override { return 0; }
  bool pool_started() const override { return true; }

  bool Registered(const Connection& connection) const {
    return registered.count(connection.id()) != 0;
  }

  std::map<uint64_t, std::shared_ptr<Connection>> registered;
  std::vector<uint64_t> served_calls;
};

class FakeSessions final : public SessionDirectory {
 public:
  void Forget(const Session* session) override { forgotten.push_back(session); }
  std::vector<const Session*> forgotten;
};

// No hand-overs in these tests: a peer that names one is refused by the fake.
class FakeHandover final : public HandoverDesk {
 public:
  void ServeIntroduction(Session&, const IntroducedPeer&, uint64_t, StrongBinder) override {}
  void Withdraw(Session&, const IntroducedPeer&) override {}
  std::shared_ptr<Session> ResolveOwner(const IntroducedPeer&, bool, bool* connected) override {
    *connected = false;
    return nullptr;
  }
};

constexpr char kDescriptor[] = "test.session.ICounter";

// An object of ours that counts its calls and says when it is gone.
struct Counter {
  std::atomic<int> calls{0};
  std::atomic<bool> destroyed{false};
};

AIBinder_Class* CounterClass() {
  static AIBinder_Class* clazz = AIBinder_Class_define(
      kDescriptor, [](void* args) { return args; },
      [](void* user) { static_cast<Counter*>(user)->destroyed = true; },
      [](AIBinder* binder, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
        ++static_cast<Counter*>(AIBinder_getUserData(binder))->calls;
        return STATUS_OK;
      });
  return clazz;
}

// One peer: its session, our end of one connection of it (in `role`), the peer's end.
struct Peer {
  std::shared_ptr<Session> session;
  std::shared_ptr<Connection> ours;
  std::unique_ptr<Channel> theirs;

  // What the pool does with what the connection brings: true while the session goes on.
  bool ServeOne() {
    ReceivedMessage message;
    binder_status_t status = ours->channel().Receive(&message);
    if (status == STATUS_DEAD_OBJECT) {
      session->PeerHungUp(ours.get(), /*drained=*/true);
      return false;
    }
    if (status != STATUS_OK) {
      session->Disconnect("protocol violation");
      return false;
    }
    return session->HandleIncoming(ours.get(), message);
  }

  binder_status_t Send(MessageType type, const std::string& body, uint64_t node = 0,
                       uint32_t txn_flags = 0) {
    WireHeader header{};
    header.type = static_cast<uint16_t>(type);
    header.node = node;
    header.txn_flags = txn_flags;
    header.body_size = static_cast<uint32_t>(body.size());
    header.data_size = type == MessageType::kTransaction ? header.body_size : 0;
    iovec iov = {const_cast<char*>(body.data()), body.size()};
    return theirs->Send(header, &iov, body.empty() ? 0 : 1, nullptr, 0);
  }
};

// The body of a call to a counter: its interface token, as a proxy writes it.
std::string CallBody() {
  AParcel parcel;
  EXPECT_EQ(WriteInterfaceToken(&parcel, kDescriptor), STATUS_OK);
  return std::string(reinterpret_cast<const char*>(parcel.data().data()), parcel.data().size());
}

std::string ReleaseOf(uint64_t node, uint32_t count) {
  ReleaseEntry entry{node, count, 0};
  return std::string(reinterpret_cast<const char*>(&entry), sizeof(entry));
}

class SessionTest : public testing::Test {
 protected:
  Peer MakePeer(Connection::Role role) {
    Peer peer;
    ProcessToken token{0x5e55, next_token_++};
    peer.session = std::make_shared<Session>(token, services_);
    // The socket pair is in this process: the kernel stamps the peer's messages with our own
    // pid and uid, which is then the identity its hello proved.
    peer.session->SetPeerIdentity(getpid(), getuid());
    UniqueFd mine, theirs;
    EXPECT_EQ(MakeSocketPair(&mine, &theirs), STATUS_OK);
    peer.ours = std::make_shared<Connection>(ChannelOnSocket(std::move(mine)), role,
                                             identity_.NextConnectionId(), peer.session);
    peer.theirs = ChannelOnSocket(std::move(theirs));
    peer.session->AddConnection(peer.ours);
    return peer;
  }

  // Our object `counter` as the peer holds it (one reference, as if sent to it): the session's
  // export is its only reference. Returns the node the peer knows it by.
  uint64_t Export(Peer& peer, Counter* counter) {
    AIBinder* binder = AIBinder_new(CounterClass(), counter);
    const uint64_t node = identity_.NodeIdOf(binder->AsLocal());
    peer.session->exports().Add(binder->AsLocal(), node, 1);
    AIBinder_decStrong(binder);
    return node;
  }

  // An object for a test, alive until the fixture's sessions have ended (they may hold it).
  Counter& NewCounter() { return counters_.emplace_back(); }

  ~SessionTest() override {
    // Sessions that a test left running end here, so that nothing they hold outlives the fakes
    // or the counters.
    std::vector<std::shared_ptr<Session>> running;
    for (auto& [id, connection] : connections_.registered) {
      if (std::shared_ptr<Session> session = connection->session()) running.push_back(session);
    }
    for (const auto& session : running) session->Die();
  }

  std::deque<Counter> counters_;
  ProcessIdentity identity_;
  FakeConnections connections_;
  FakeSessions sessions_;
  ProxyTable proxies_;
  FakeHandover handover_;
  SessionServices services_{identity_, connections_, sessions_, proxies_, handover_};
  uint64_t next_token_ = 1;
};

TEST_F(SessionTest, WhatAPeerSentBeforeItHungUpTakesEffectAndThenTheSessionEnds) {
  struct Case {
    const char* name;
    Connection::Role role;  // of the connection it came on
    std::function<void(Peer&, uint64_t node)> send;
    // Once handled: the call ran, or the reference it gave back went.
    bool call_ran;
  } cases[] = {
      {"a reference given back", Connection::Role::kIncomingControl,
       [](Peer& p, uint64_t node) {
         ASSERT_EQ(p.Send(MessageType::kRelease, ReleaseOf(node, 1)), STATUS_OK);
       },
       false},
      {"a one-way call", Connection::Role::kIncoming,
       [](Peer& p, uint64_t node) {
         ASSERT_EQ(p.Send(MessageType::kTransaction, CallBody(), node, FLAG_ONEWAY), STATUS_OK);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counter& counter = NewCounter();
    Peer peer = MakePeer(c.role);
    c.send(peer, Export(peer, &counter));
    if (HasFatalFailure()) return;
    peer.theirs.reset();  // the peer's process is gone

    // The watcher saw the hang-up before anyone read the connection.
    peer.session->PeerHungUp(peer.ours.get(), /*drained=*/false);
    EXPECT_FALSE(peer.session->dead()) << "ended before what the peer sent was read";
    EXPECT_TRUE(peer.session->going());
    EXPECT_EQ(counter.calls, 0);
    EXPECT_FALSE(counter.destroyed);

    // The pool reads it: the message takes effect, then the end ends the session.
    EXPECT_TRUE(peer.ServeOne());
    EXPECT_EQ(counter.calls, c.call_ran ? 1 : 0);
    EXPECT_EQ(counter.destroyed, !c.call_ran);
    EXPECT_FALSE(peer.session->dead());
    EXPECT_FALSE(peer.ServeOne());
    EXPECT_TRUE(peer.session->dead());
    EXPECT_TRUE(counter.destroyed) << "the references the peer held go with its session";
    EXPECT_FALSE(connections_.Registered(*peer.ours));
    ASSERT_EQ(sessions_.forgotten.size(), 1u);
    EXPECT_EQ(sessions_.forgotten[0], peer.session.get());
    sessions_.forgotten.clear();
  }
}

TEST_F(SessionTest, AProtocolViolationEndsThatSessionOnly) {
  struct Case {
    const char* name;
    Connection::Role role;
    std::function<void(Peer&, uint64_t node)> send;
  } cases[] = {
      {"a call on a control connection", Connection::Role::kIncomingControl,
       [](Peer& p, uint64_t node) {
         ASSERT_EQ(p.Send(MessageType::kTransaction, CallBody(), node), STATUS_OK);
       }},
      {"a release cut short", Connection::Role::kIncomingControl,
       [](Peer& p, uint64_t node) {
         ASSERT_EQ(p.Send(MessageType::kRelease, ReleaseOf(node, 1).substr(0, 12)), STATUS_OK);
       }},
      {"a hello once the session runs", Connection::Role::kIncomingControl,
       [](Peer& p, uint64_t) {
         ASSERT_EQ(p.Send(MessageType::kHello, std::string(8, '\0')), STATUS_OK);
       }},
      {"a reply nobody asked for", Connection::Role::kIncoming,
       [](Peer& p, uint64_t) { ASSERT_EQ(p.Send(MessageType::kReply, ""), STATUS_OK); }},
      {"a type no sender writes", Connection::Role::kIncoming,
       [](Peer& p, uint64_t) { ASSERT_EQ(p.Send(static_cast<MessageType>(99), ""), STATUS_OK); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counter& bystander_object = NewCounter();
    Counter& violator_object = NewCounter();
    Peer bystander = MakePeer(Connection::Role::kIncoming);
    Peer violator = MakePeer(c.role);
    const uint64_t bystander_node = Export(bystander, &bystander_object);
    const uint64_t violator_node = Export(violator, &violator_object);
    // A proxy on each peer's object.
    AIBinder* bystander_proxy =
        proxies_.Receive(bystander.session, 40, "test.session.IRemote", true).release();
    AIBinder* violator_proxy =
        proxies_.Receive(violator.session, 40, "test.session.IRemote", true).release();

    c.send(violator, violator_node);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(violator.ServeOne());
    EXPECT_TRUE(violator.session->dead());
    EXPECT_TRUE(violator_object.destroyed);
    EXPECT_FALSE(AIBinder_isAlive(violator_proxy));
    EXPECT_FALSE(connections_.Registered(*violator.ours));
    // Its peer sees the end.
    ReceivedMessage end;
    EXPECT_EQ(violator.theirs->Receive(&end), STATUS_DEAD_OBJECT);

    // The other peer's session goes on as before: it serves a call.
    EXPECT_FALSE(bystander.session->dead());
    EXPECT_TRUE(AIBinder_isAlive(bystander_proxy));
    EXPECT_FALSE(bystander_object.destroyed);
    ASSERT_EQ(bystander.Send(MessageType::kTransaction, CallBody(), bystander_node, FLAG_ONEWAY),
              STATUS_OK);
    EXPECT_TRUE(bystander.ServeOne());
    EXPECT_EQ(bystander_object.calls, 1);
    EXPECT_TRUE(connections_.Registered(*bystander.ours));
    ASSERT_EQ(sessions_.forgotten.size(), 1u);
    EXPECT_EQ(sessions_.forgotten[0], violator.session.get());
    sessions_.forgotten.clear();

    AIBinder_decStrong(bystander_proxy);
    AIBinder_decStrong(violator_proxy);
    bystander.session->Die();
    EXPECT_TRUE(bystander_object.destroyed);
    sessions_.forgotten.clear();
  }
}

TEST_F(SessionTest, ATwoWayCallIsAnsweredOnTheConnectionItCameOn) {
  Counter& counter = NewCounter();
  Peer peer = MakePeer(Connection::Role::kIncoming);
  const uint64_t node = Export(peer, &counter);
  // A registered call connection of the peer's is the pool's to serve.
  EXPECT_EQ(connections_.served_calls, std::vector<uint64_t>{peer.ours->id()});
  struct Case {
    const char* name;
    uint64_t node;
    binder_status_t expected;
  } cases[] = {
      {"an object the peer holds", node, STATUS_OK},
      // Beyond every node we handed out: no introduction of it can be on its way.
      {"an object it was never given", node + 7, STATUS_BAD_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(peer.Send(MessageType::kTransaction, CallBody(), c.node), STATUS_OK);
    EXPECT_TRUE(peer.ServeOne());
    ReceivedMessage reply;
    ASSERT_EQ(peer.theirs->Receive(&reply), STATUS_OK);
    EXPECT_EQ(reply.header.type, static_cast<uint16_t>(MessageType::kReply));
    EXPECT_EQ(reply.header.status, c.expected);
    // Our pool runs (the fake says so): the reply tells the peer it may call us back.
    EXPECT_EQ(reply.header.flags & kFlagSenderHasPool, kFlagSenderHasPool);
  }
  EXPECT_EQ(counter.calls, 1);
  EXPECT_FALSE(peer.session->dead());
}

}  // namespace
}  // namespace binder_host
