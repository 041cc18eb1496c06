// What binderctl knows about interfaces: the ones this package defines, with their versions,
// hashes and method codes as their headers give them, and the codes the runtime answers on
// every object. Used by `describe` and to name methods in `monitor`.
//
// Threads: the table is built on first use and read-only after; any thread.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace binderctl {

struct Method {
  std::string name;
  transaction_code_t code;
};

struct KnownInterface {
  std::string descriptor;
  int32_t version;
  std::string hash;
  std::vector<Method> methods;  // in code order
  // Asks a binder of this interface for the version and hash it was built with.
  binder_status_t (*query)(const ndk::SpAIBinder& binder, int32_t* version, std::string* hash);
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

// "OK", "DEAD_OBJECT", ... for a runtime status; "status N" for anything else.
std::string StatusName(binder_status_t status);

}  // namespace binderctl
