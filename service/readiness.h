// Tells the service manager that started us (systemd, Type=notify) how we are: ready once the
// name is registered, stopping on the way out. Uses libsystemd's sd_notify when the build found
// it, else the same one-datagram protocol by hand; does nothing when NOTIFY_SOCKET is unset.
//
// Threads: any; no state.
#pragma once

namespace algo_service {

// `state` is newline-separated assignments, e.g. "READY=1\nSTATUS=serving ...".
void NotifyServiceManager(const char* state);

}  // namespace algo_service
