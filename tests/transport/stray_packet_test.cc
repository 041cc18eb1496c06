// Packets that no sender of ours writes, on either channel: both read a packet the same way, so
// both judge it alike. An empty packet that carries descriptors is a protocol violation
// (STATUS_BAD_VALUE), not a hang-up, though both read as 0 bytes; so is a packet longer than
// any the channel takes; the read that refuses such a packet closes what it brought. Only the end
// of the stream is the peer gone (STATUS_DEAD_OBJECT).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ring_test_peer.h"
#include "transport/transport.h"
#include "transport/wire_format.h"

namespace ring_test {
namespace {

using binder_host::ReceivedMessage;

// A reader channel and the raw socket of its peer, which writes whatever it likes on it.
struct RawPeer {
  std::unique_ptr<Channel> reader;
  UniqueFd socket;
  HostileMaker ring;  // keeps a ring's peer (its mapping) alive
};

RawPeer SocketPeer() {
  RawPeer peer;
  UniqueFd mine;
  if (binder_host::MakeSocketPair(&mine, &peer.socket) != STATUS_OK) return peer;
  peer.reader = binder_host::ChannelOnSocket(std::move(mine));
  return peer;
}

RawPeer RingPeer() {
  RawPeer peer;
  peer.ring = MakeHostile();
  peer.reader = std::move(peer.ring.victim);
  peer.socket = std::move(peer.ring.socket);
  return peer;
}

// Sends `size` bytes (zeros) as one packet with `fds` attached.
bool SendPacket(int socket, size_t size, const std::vector<int>& fds) {
  std::string bytes(size, '\0');
  iovec iov = {bytes.data(), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  }
  return sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// A pipe whose write end the peer hands over; the read end sees EOF once every copy is closed.
struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    close(read_end);
    if (write_end >= 0) close(write_end);
  }
  void CloseWriteEnd() {
    close(write_end);
    write_end = -1;
  }
  // Every copy of the write end is closed by now (the read end is at its end), without waiting.
  bool AllClosed() const {
    pollfd pfd = {read_end, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLHUP) != 0;
  }
};

// Longer than any packet either channel takes (a socket's header and its largest packet body;
// a ring's packets are a doorbell byte or an aux header).
constexpr size_t kTooLong = sizeof(binder_host::WireHeader) + binder_host::kMaxPacketBody + 1;

TEST(StrayPacket, BothChannelsTellAProtocolViolationFromAHangUp) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&, Pipe&)> act;
    binder_status_t expected;
  } cases[] = {
      {"an empty packet carrying a descriptor",
       [](RawPeer& p, Pipe& pipe) { ASSERT_TRUE(SendPacket(p.socket.get(), 0, {pipe.write_end})); },
       STATUS_BAD_VALUE},
      {"an empty packet carrying two descriptors, then the end",
       [](RawPeer& p, Pipe& pipe) {
         ASSERT_TRUE(SendPacket(p.socket.get(), 0, {pipe.write_end, pipe.write_end}));
         p.socket.reset();
       },
       STATUS_BAD_VALUE},
      {"a packet longer than any the channel takes, carrying a descriptor",
       [](RawPeer& p, Pipe& pipe) {
         ASSERT_TRUE(SendPacket(p.socket.get(), kTooLong, {pipe.write_end}));
       },
       STATUS_BAD_VALUE},
      {"the end of the stream", [](RawPeer& p, Pipe&) { p.socket.reset(); }, STATUS_DEAD_OBJECT},
  };
  for (bool ring : {false, true}) {
    for (bool pool_reader : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (ring ? " (ring" : " (socket") +
                     (pool_reader ? ", pool reader)" : ", blocking reader)"));
        RawPeer peer = ring ? RingPeer() : SocketPeer();
        ASSERT_NE(peer.reader, nullptr);
        Pipe pipe;
        c.act(peer, pipe);
        if (testing::Test::HasFatalFailure()) return;
        pipe.CloseWriteEnd();
        ReceivedMessage message;
        binder_status_t status =
            pool_reader ? peer.reader->ReceiveAvailable(&message) : peer.reader->Receive(&message);
        EXPECT_EQ(status, c.expected);
        EXPECT_TRUE(message.fds.empty());
        // What the packet brought is closed by the read that refused it, the channel still open.
        EXPECT_TRUE(pipe.AllClosed());
      }
    }
  }
}

}  // namespace
}  // namespace ring_test
