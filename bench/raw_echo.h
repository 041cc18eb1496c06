// The baseline: what one round trip costs on the bare socket that the runtime uses, with no
// framing, no parcels and no thread pool. A blocking sendmsg/recvmsg pair on each side of a
// SOCK_SEQPACKET socketpair, one server thread per socket.
//
// A request is kRawRequestBytes, optionally with kRawFds descriptors; the server answers
// kRawReplyBytes, with kRawFds descriptors of its own when the request carried any. Each side
// closes every descriptor it receives, as a real receiver that is done with them would.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace bench {

inline constexpr size_t kRawRequestBytes = 64;
inline constexpr size_t kRawReplyBytes = 16;
inline constexpr int kRawFds = 3;
// A body request: a RawBodyHead and `size` bytes, cut into packets of at most kRawPacketBytes
// of body as the runtime cuts its messages; the server echoes it the same way.
inline constexpr size_t kRawPacketBytes = 64u << 10;
inline constexpr size_t kRawMaxBody = 2u << 20;
inline constexpr uint32_t kRawBodyMagic = 0x59444f42;  // "BODY"
struct RawBodyHead {
  uint32_t magic;
  uint32_t size;
};

// The server side, in the child process: serves `fd` until the peer closes it. Sends `reply_fds`
// (kRawFds descriptors, kept open by the caller) with the answer to a request that carried any.
// Returns false on a protocol error.
bool ServeRawEcho(int fd, const int* reply_fds);

// The same requests served the way the runtime's pool serves them, for telling the cost of
// that dispatch apart from the cost of the runtime's own code: `threads` threads share one
// epoll set holding every socket with EPOLLONESHOT; a thread that takes a socket reads one
// request, answers it and re-arms the socket. Returns when every peer has closed; false on
// a protocol error.
bool ServeRawEchoPool(const int* fds, int count, int threads, const int* reply_fds);

// One client socket; one thread at a time.
class RawEchoClient {
 public:
  // Takes ownership of fd. `request_fds`: kRawFds descriptors sent with fd requests, owned by
  // the caller and open for the client's life.
  RawEchoClient(int fd, const int* request_fds);
  ~RawEchoClient();
  RawEchoClient(const RawEchoClient&) = delete;
  RawEchoClient& operator=(const RawEchoClient&) = delete;

  // One request and its reply; false when the reply is not what the server promises.
  bool RoundTrip(bool with_fds);
  // One body of `size` bytes (at most kRawMaxBody) and its echo.
  bool BodyRoundTrip(size_t size);

 private:
  int fd_;
  const int* request_fds_;
  std::unique_ptr<uint8_t[]> body_;  // kRawMaxBody bytes, sent and received in place
  std::unique_ptr<uint8_t[]> echo_;
};

}  // namespace bench
