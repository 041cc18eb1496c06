/*
 * Makes one socketpair per wanted client, keeps one end in a RawEchoClient and hands the other
 * ends to a spawned echo server.
 */
#include "raw_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace bench {

bool StartRawServer(int clients_wanted, const int* request_fds, bool pool, ServerProcess* server,
                    std::vector<std::unique_ptr<RawEchoClient>>* clients) {
  std::vector<int> server_ends;
  bool ok = true;
  for (int i = 0; i < clients_wanted; ++i) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
      ok = false;
      break;
    }
    clients->push_back(std::make_unique<RawEchoClient>(fds[0], request_fds));
    server_ends.push_back(fds[1]);
  }
  if (ok) {
    *server = ServerProcess::Spawn(
        "RawEcho", {std::to_string(clients_wanted), pool ? "pool" : "blocking"}, server_ends);
  }
  // Needed on both paths: while a copy stayed open here, a client would not see its peer close if
  // the server died.
  for (int fd : server_ends) close(fd);
  return ok && server->running();
}

}  // namespace bench
