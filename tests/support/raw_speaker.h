// Another process that speaks for a test on the test's own sockets. The runtime takes a
// message for its sender's by the kernel's stamp on it (the sending process's pid and uid), a
// connection for its connecting process's (SO_PEERCRED), and a token for the process that
// listens on the token's endpoint; and it keeps one session per peer process. A test that talks
// to a process through the runtime (a session of its own) and also plays a hostile peer of that
// process by hand needs a second process for the hostile part: a RawSpeaker. The test keeps its
// sockets, reads them and polls them itself; only what the kernel attributes to a process goes
// through the speaker: sendmsg, connect, and listening on a token's endpoint.
//
//   RawSpeaker peer;                       // a child process of its own
//   SpeakAs as(peer);                      // raw sends of this test now go through it
//   SendMsgAsPeer(fd, &msg, MSG_DONTWAIT)  // as sendmsg(fd, &msg, ...), from peer's pid
//
// The speaker does each call on a duplicate of the test's descriptor, closed as soon as the
// call returns, so a socket the test closes is closed. SCM_CREDENTIALS in a message the test
// sends through it carry the speaker's own credentials (the only ones the kernel lets it send).
//
// Threads: any; calls from several threads at once each get a channel of their own, so that
// one blocked in a send does not hold the others. SpeakAs is set and reset by the test's own
// thread, around what uses it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <mutex>
#include <vector>

#include "support/child_process.h"

namespace testing_support {

class RawSpeaker {
 public:
  RawSpeaker();
  ~RawSpeaker();
  RawSpeaker(const RawSpeaker&) = delete;
  RawSpeaker& operator=(const RawSpeaker&) = delete;

  bool ok() const { return control_ >= 0 && process_.running(); }
  pid_t pid() const { return process_.pid(); }

  // As sendmsg(2) and connect(2) on the test's `fd`, done by the speaker (errno set as the
  // speaker's call set it).
  ssize_t SendMsg(int fd, const msghdr* msg, int flags);
  int Connect(int fd, const sockaddr* address, socklen_t length);
  // Binds the abstract `address` in the speaker and listens there for as long as the speaker
  // lives, accepting and closing whatever connects (a token's endpoint: its owner is the
  // speaker). False when the name is taken (by the token's real owner, say).
  bool Own(const sockaddr_un& address, socklen_t length);

 private:
  int TakeChannel();
  void GiveBack(int channel);
  // One request on `channel`: what ran in the speaker returned *result with errno *error.
  bool Call(int channel, int op, int target, int flags, bool creds, const void* data, size_t size,
            const std::vector<int>& fds, long* result, int* error);

  ChildProcess process_;
  int control_ = -1;
  std::mutex mu_;  // the control socket, and the idle channels
  std::vector<int> idle_;
  std::vector<int> all_;
};

// The speaker raw sends go through while it is set (null: the test's own process).
RawSpeaker* CurrentSpeaker();
class SpeakAs {
 public:
  explicit SpeakAs(RawSpeaker& speaker);
  ~SpeakAs();
  SpeakAs(const SpeakAs&) = delete;
  SpeakAs& operator=(const SpeakAs&) = delete;

 private:
  RawSpeaker* previous_;
};

// sendmsg, send and connect, done by the current speaker when there is one, else here.
ssize_t SendMsgAsPeer(int fd, const msghdr* msg, int flags);
ssize_t SendAsPeer(int fd, const void* data, size_t size, int flags);
int ConnectAsPeer(int fd, const sockaddr* address, socklen_t length);

}  // namespace testing_support
