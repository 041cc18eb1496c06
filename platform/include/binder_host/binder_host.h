// Host-only extras of the binder runtime: things tools need that a device does differently.
// Interface libraries never include this header.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include <android/binder_ibinder.h>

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

#ifdef __cplusplus
}  // extern "C"
#endif
