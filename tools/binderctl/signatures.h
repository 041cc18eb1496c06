// Method descriptions in the interface library's text form, one line per method:
//   CODE NAME(TYPE ARG, inout TYPE ARG, ...) -> TYPE
// (IOfflineAlgo::methodSignatures). A service answers its own with the method-description
// query; binderctl reads them, checks them (the text comes from another process) and shows or
// calls the methods they describe.
//
// Threads: plain functions and values; any thread.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <string>
#include <vector>

namespace binderctl {

struct Argument {
  std::string type;  // "int", "String", "VnOffLineAlgoData", "OfflineAlgoVersionResult[]", ...
  std::string name;
  bool inout = false;  // travels back in the reply too
};

struct MethodSignature {
  transaction_code_t code = 0;
  std::string name;
  std::vector<Argument> arguments;
  std::string returns;  // "void" for none

  // "NAME(TYPE ARG, ...) -> TYPE", as the description gives it.
  std::string Text() const;
};

// The longest description taken from a service, and the most methods: a peer that sends more
// is refused as malformed rather than printed or kept.
inline constexpr size_t kMaxDescriptionBytes = 64 * 1024;
inline constexpr size_t kMaxMethods = 1024;

// Parses a description. On failure *why says which line is wrong and how; *methods is left
// untouched. Names and types are identifiers (letters, digits, '_', '.' in types, a trailing
// "[]"), so nothing a peer sends reaches the terminal but such words.
bool ParseSignatures(const std::string& text, std::vector<MethodSignature>* methods,
                     std::string* why);

// Asks the object behind `binder` for its description (the method-description query, code
// IOfflineAlgo::TRANSACTION_getInterfaceMethods, which every interface may answer).
// STATUS_UNKNOWN_TRANSACTION from a peer built without it.
binder_status_t QuerySignatures(const ndk::SpAIBinder& binder, std::string* text);

// Plain values: what `binderctl call` can pass and show.
bool IsPlainType(const std::string& type);

}  // namespace binderctl
