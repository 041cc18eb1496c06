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

// The registry is used only when the socket's directory belongs to this process's user or
// root and no other user may write it, and the process listening on the socket is this user's
// or root's (the kernel's peer credentials); otherwise nothing is sent and the call fails with
// STATUS_PERMISSION_DENIED. Every registry call below returns a status and leaves one line
// for ABinderHost_serviceManagerError():
//   STATUS_DEAD_OBJECT    nobody serves the socket (or the registry went away mid-call)
//   STATUS_WOULD_BLOCK    the registry is busy (full backlog, or a per-user cap on waiters)
//   STATUS_TIMED_OUT      the registry accepted but did not answer the handshake in time
//   STATUS_PERMISSION_DENIED  not trusted (see above), or a name held by another process

// One line about the last failed registry call of the calling thread, naming the socket (and
// a foreign owner); "" when none failed. Valid until the thread's next registry call.
const char* ABinderHost_serviceManagerError(void);

// Connects to the registry socket and checks that it may be trusted, sending nothing.
binder_status_t ABinderHost_probeServiceManager(void);

// Looks instance up: at once when timeoutMs is 0, else waiting up to timeoutMs (negative: no
// limit) for the registry to be up and the name registered, through registry restarts.
// STATUS_OK and a counted *binder; STATUS_NAME_NOT_FOUND when the registry answered and has no
// such name (by the deadline); else a registry failure as above.
binder_status_t ABinderHost_findService(const char* instance, int32_t timeoutMs, AIBinder** binder);

// Drops a name this process registered (and stops registering it again after a registry
// restart). STATUS_OK also when nobody held it; STATUS_PERMISSION_DENIED when another process
// does.
binder_status_t ABinderHost_removeService(const char* instance);

typedef void (*ABinderHost_serviceVisitor)(void* cookie, const char* instance, pid_t pid,
                                           uid_t uid);
// Calls visitor once per registered name, in name order, with the pid and uid of the process
// that holds it. The registry answers in pages, so any number of names can be listed.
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

// Who may open sessions with this process, at its own endpoint (where processes handed one of
// its objects connect) and at every socket it listens on (the registry's): by default only
// processes of its own effective uid and root; everyone else is refused at accept, before
// anything else is spent on them. These allow more: processes of `uid`, or those whose
// effective gid or one of whose supplementary groups is `gid`, as the kernel recorded them
// when they connected (SO_PEERCRED, SO_PEERGROUPS). Allowed peers are counted as any other,
// per process and per user (platform/README.md, "Limits"). Allowances only grow; they apply
// to connections accepted from then on. STATUS_BAD_VALUE for -1, STATUS_NO_MEMORY beyond 256
// uids (or groups).
binder_status_t ABinderHost_allowUid(uid_t uid);
binder_status_t ABinderHost_allowGroup(gid_t gid);

// Makes the socket a registry serves at `path` (an absolute path that fits a socket address):
// a close-on-exec AF_UNIX SOCK_SEQPACKET socket bound there and listening, into *listenFd,
// for ABinderHost_serveServiceManager. Its file's mode is 0600, or 0666 when `shared` (other
// users allowed: the registry turns away whoever is not, at accept). A socket file left there
// by a registry that is gone (nobody accepts on it) is replaced; one that a running registry
// serves is not: STATUS_ALREADY_EXISTS. STATUS_BAD_VALUE for a path that does not fit. The
// directory is the caller's to make and check. On failure ABinderHost_serviceManagerError()
// says what went wrong in one line naming the path.
binder_status_t ABinderHost_listenServiceManager(const char* path, bool shared, int* listenFd);

// Serves the service registry on a listening AF_UNIX SOCK_SEQPACKET socket: makes the registry
// this process's context object and joins the thread pool. Returns only on failure.
binder_status_t ABinderHost_serveServiceManager(int listenFd);

// The live call monitor. A process that attaches to the process behind a binder gets, on a
// socket of its own, one record per transaction that process serves from then on (any of its
// objects, any caller; not the runtime's own traffic). Only a caller of the monitored process's
// uid, or root, may attach, at most 2 monitors per process, 6 per user and 8 in all. The
// monitored process never waits for its monitors: a record that does not fit in the socket is
// dropped and counted in the next one that does, and a monitor whose socket stays full for a
// second is ended (its descriptor reads STATUS_DEAD_OBJECT while the process still answers);
// a monitor also ends with the session of the process that attached it.

// One served transaction.
typedef struct ABinderHost_MonitorEvent {
  int64_t startRealtimeNs;  // CLOCK_REALTIME when the process took the call
  int64_t durationNs;       // until its reply was sent
  pid_t callerPid;
  uid_t callerUid;
  transaction_code_t code;
  binder_flags_t flags;   // FLAG_ONEWAY and the like, as the caller sent them
  uint32_t requestBytes;  // parcel data of the request
  uint32_t requestFds;    // descriptors in the request
  uint32_t replyBytes;    // 0 for a one-way call or a failed one
  uint32_t replyFds;
  binder_status_t status;  // what the dispatch returned
  uint64_t droppedBefore;  // records this monitor missed just before this one
  char descriptor[513];    // interface descriptor of the target; empty for an unknown object
} ABinderHost_MonitorEvent;

// Attaches a monitor to the process behind binder (local or remote). On success *monitorFd is
// a new descriptor (close-on-exec, owned by the caller; close it to detach) to read events
// from with ABinderHost_readMonitorEvent; poll it for POLLIN. STATUS_PERMISSION_DENIED when
// this process may not monitor that one, STATUS_NO_MEMORY when it has all the monitors it
// takes (of this process, of this user, or in all).
binder_status_t ABinderHost_attachMonitor(AIBinder* binder, int* monitorFd);

// Reads the next event from monitorFd; blocks unless the descriptor is non-blocking (then
// STATUS_WOULD_BLOCK when none is there). STATUS_DEAD_OBJECT once the monitored process is
// gone; STATUS_BAD_VALUE for a packet that is not a well-formed record (the event is
// untouched, and the next read goes on with the next packet).
binder_status_t ABinderHost_readMonitorEvent(int monitorFd, ABinderHost_MonitorEvent* event);

// Writes fd into the parcel as AParcel_writeParcelFileDescriptor does, but moves it in
// instead of duplicating it: on STATUS_OK the parcel owns fd (it closes it when the parcel is
// deleted, or hands it on when read out) and the caller must not close or use it; on failure
// fd is still the caller's. For a descriptor the caller would close right after writing it.
// fd must be an open descriptor the caller owns: it is not checked here (that would cost the
// system call this saves), and a closed one makes the parcel's transaction fail.
binder_status_t ABinderHost_writeOwnedParcelFileDescriptor(AParcel* parcel, int fd);

// Writes fd into the parcel as AParcel_writeParcelFileDescriptor does, but without a duplicate
// and without taking it: the parcel refers to the caller's own descriptor, and never closes
// it. The caller keeps fd open, and the same file, until the parcel has been sent or deleted:
// for a request, until AIBinder_transact returns (which sends or deletes it on every path); the
// peer receives a descriptor of its own, as with any other write. Read out of the parcel in
// this process (a call to a local binder), it gives the reader a duplicate. For a descriptor
// the caller keeps anyway across the call, such as a buffer it sends again and again.
// STATUS_BAD_VALUE for a negative fd (write a null one with the plain write). fd is not
// checked here, as for the moving write: one that is not open makes the transaction fail
// with STATUS_BAD_VALUE, nothing sent.
binder_status_t ABinderHost_writeBorrowedParcelFileDescriptor(AParcel* parcel, int fd);

// The name of a binder status code without its STATUS_ prefix ("DEAD_OBJECT"), or null for a
// value that names no status: for tools that print what a call returned.
const char* ABinderHost_statusName(binder_status_t status);

#ifdef __cplusplus
}  // extern "C"
#endif
