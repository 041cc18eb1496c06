// What binderctl knows about interfaces: the ones this package defines, with their versions,
// hashes and method descriptions as their headers give them, and the codes the runtime answers
// on every object; and the questions every object of the package answers about itself (its
// descriptor, version, hash and methods), asked with plain transactions so that they work on
// an interface binderctl was not built with. Used by describe, call and monitor.
//
// Threads: the table is built on first use and read-only after; any thread.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "binderctl/signatures.h"

namespace binderctl {

struct KnownInterface {
  std::string descriptor;
  int32_t version;
  std::string hash;
  std::vector<MethodSignature> methods;  // in code order
};

// The interfaces this package defines.
const std::vector<KnownInterface>& KnownInterfaces();
// The entry for `descriptor`, or null.
const KnownInterface* FindInterface(const std::string& descriptor);

// The name of `code` on an object of `descriptor`: a method of a known interface, or one of the
// codes the runtime answers on every object (ping, dump, shell, interface); null otherwise.
const char* MethodName(const std::string& descriptor, transaction_code_t code);

// Asks the object behind `binder` for its interface descriptor.
binder_status_t QueryDescriptor(const ndk::SpAIBinder& binder, std::string* descriptor);
// Asks it for the version and hash of its interface (the meta-transactions every interface of
// the package answers); STATUS_UNKNOWN_TRANSACTION from one that does not.
binder_status_t QueryVersion(const ndk::SpAIBinder& binder, int32_t* version, std::string* hash);

// "OK", "DEAD_OBJECT", ... for a runtime status; "status N" for anything else.
std::string StatusName(binder_status_t status);

}  // namespace binderctl
