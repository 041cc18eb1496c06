// Starting a raw echo server process with one socket per client thread, shared by the
// benchmark binaries that measure against the bare socket.
#pragma once

#include <memory>
#include <vector>

#include "bench_process.h"
#include "raw_echo.h"

namespace bench {

// Spawns the RawEcho child serving `clients_wanted` sockets, blocking or through an epoll pool,
// and fills *clients with one client per socket; `request_fds` (kRawFds descriptors) must stay
// open while the clients live. False if a socket or the child cannot be made.
bool StartRawServer(int clients_wanted, const int* request_fds, bool pool, ServerProcess* server,
                    std::vector<std::unique_ptr<RawEchoClient>>* clients);

}  // namespace bench
