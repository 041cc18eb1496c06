// Binder classes, binder objects, weak references, death recipients and transactions.
#pragma once

#include <android/binder_status.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AParcel AParcel;

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

enum {
  FIRST_CALL_TRANSACTION = 0x00000001,
  LAST_CALL_TRANSACTION = 0x00ffffff,
};

enum {
  FLAG_ONEWAY = 0x01,
  FLAG_CLEAR_BUF = 0x20,
  FLAG_PRIVATE_VENDOR = 0x10000000,
};

typedef struct AIBinder AIBinder;
typedef struct AIBinder_Weak AIBinder_Weak;
typedef struct AIBinder_Class AIBinder_Class;
typedef struct AIBinder_DeathRecipient AIBinder_DeathRecipient;

typedef void* (*AIBinder_Class_onCreate)(void* args);
typedef void (*AIBinder_Class_onDestroy)(void* userData);
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder* binder, transaction_code_t code,
                                                     const AParcel* in, AParcel* out);
typedef binder_status_t (*AIBinder_onDump)(AIBinder* binder, int fd, const char** args,
                                           uint32_t numArgs);
typedef binder_status_t (*AIBinder_handleShellCommand)(AIBinder* binder, int in, int out, int err,
                                                       const char** argv, uint32_t argc);

// Defines a class for the life of the process; null when an argument is missing.
AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact);
void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump);
void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand);
const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz);

// Runs onCreate(args) before it returns; the caller owns one strong reference.
AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args);

bool AIBinder_isRemote(const AIBinder* binder);
bool AIBinder_isAlive(const AIBinder* binder);
binder_status_t AIBinder_ping(AIBinder* binder);
binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs);

binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie);
binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie);

// The identity of the process whose transaction this thread is serving, else our own.
uid_t AIBinder_getCallingUid(void);
pid_t AIBinder_getCallingPid(void);

// Both accept null.
void AIBinder_incStrong(AIBinder* binder);
void AIBinder_decStrong(AIBinder* binder);
int32_t AIBinder_debugGetRefCount(AIBinder* binder);

// False for null or a binder of another descriptor.
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz);
const AIBinder_Class* AIBinder_getClass(AIBinder* binder);
// onCreate's result for a local binder, else null.
void* AIBinder_getUserData(AIBinder* binder);

// Creates *in holding the interface token of the binder's class.
binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in);
// Consumes *in (set to null); on STATUS_OK *out holds the reply.
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags);

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder);
// Accepts null.
void AIBinder_Weak_delete(AIBinder_Weak* weakBinder);
// A counted binder, or null once the binder is gone.
AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder);
AIBinder_Weak* AIBinder_Weak_clone(const AIBinder_Weak* weak);
bool AIBinder_lt(const AIBinder* lhs, const AIBinder* rhs);
bool AIBinder_Weak_lt(const AIBinder_Weak* lhs, const AIBinder_Weak* rhs);

typedef void (*AIBinder_DeathRecipient_onBinderDied)(void* cookie);
typedef void (*AIBinder_DeathRecipient_onBinderUnlinked)(void* cookie);

AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(
    AIBinder_DeathRecipient_onBinderDied onBinderDied);
void AIBinder_DeathRecipient_setOnUnlinked(AIBinder_DeathRecipient* recipient,
                                           AIBinder_DeathRecipient_onBinderUnlinked onUnlinked);
// Unlinks the recipient from every binder it is linked to. Accepts null.
void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient);

#ifdef __cplusplus
}  // extern "C"
#endif
