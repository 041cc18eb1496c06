// Host-only extras of the binder runtime: things tools need that a device does differently.
// Interface libraries never include this header.
#pragma once

#include <android/binder_ibinder.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The registry socket this process uses: $BINDER_SERVICE_MANAGER, else
// $XDG_RUNTIME_DIR/binder/servicemanager, else /tmp/binder-$UID/servicemanager.
// Points to storage that lives as long as the process.
const char* ABinderHost_serviceManagerSocketPath(void);

typedef void (*ABinderHost_serviceVisitor)(void* cookie, const char* instance, pid_t pid,
                                           uid_t uid);
// Calls visitor once per registered name, in name order.
binder_status_t ABinderHost_listServices(ABinderHost_serviceVisitor visitor, void* cookie);

// Runs the shell-command hook of the object behind binder, local or remote, with the three
// descriptors and the arguments; returns the hook's status.
binder_status_t ABinderHost_shellCommand(AIBinder* binder, int in, int out, int err,
                                         const char** argv, uint32_t argc);

// The object this process offers as the context object of every session (a local binder;
// held for the life of the process). Only once, before sessions start.
binder_status_t ABinderHost_setContextObject(AIBinder* binder);

// Starts a session on fd, a connected AF_UNIX SOCK_SEQPACKET socket whose other end runs the
// same call in another process (a socketpair handed to a child, say). Takes ownership of fd.
// Waits up to timeoutMs for the peer; *peerContext receives the peer's context object (a
// counted binder) or null when it offers none.
binder_status_t ABinderHost_connectSocket(int fd, int timeoutMs, AIBinder** peerContext);

// Serves the service registry on a listening AF_UNIX SOCK_SEQPACKET socket: makes the registry
// this process's context object and joins the thread pool. Returns only on failure.
binder_status_t ABinderHost_serveServiceManager(int listenFd);

#ifdef __cplusplus
}  // extern "C"
#endif
