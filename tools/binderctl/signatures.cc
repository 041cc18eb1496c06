#include "binderctl/signatures.h"

#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <errno.h>
#include <stdlib.h>

#include <set>

namespace binderctl {

namespace {

using aidl::vendor::vaurn::hardware::offlinealgo::IOfflineAlgo;

bool IsWordChar(char c, bool dots) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (dots && c == '.');
}

bool IsName(const std::string& word, bool dots) {
  if (word.empty() || (word[0] >= '0' && word[0] <= '9') || word.size() > 256) return false;
  for (char c : word) {
    if (!IsWordChar(c, dots)) return false;
  }
  return true;
}

bool IsType(const std::string& type) {
  const bool list = type.size() > 2 && type.compare(type.size() - 2, 2, "[]") == 0;
  return IsName(list ? type.substr(0, type.size() - 2) : type, /*dots=*/true);
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

// One "CODE NAME(ARGS) -> TYPE" line; false with *why for anything else.
bool ParseLine(const std::string& line, MethodSignature* method, std::string* why) {
  size_t space = line.find(' ');
  if (space == std::string::npos || space == 0) {
    *why = "no code before the method";
    return false;
  }
  const std::string code = line.substr(0, space);
  if (code.find_first_not_of("0123456789") != std::string::npos || code.size() > 10) {
    *why = "the code is not a number";
    return false;
  }
  errno = 0;
  unsigned long long value = strtoull(code.c_str(), nullptr, 10);
  if (errno != 0 || value == 0 || value > 0xFFFFFFFFull) {
    *why = "the code is out of range";
    return false;
  }
  method->code = static_cast<transaction_code_t>(value);
  size_t open = line.find('(', space);
  size_t close = line.find(')', space);
  if (open == std::string::npos || close == std::string::npos || close < open) {
    *why = "no argument list";
    return false;
  }
  method->name = line.substr(space + 1, open - space - 1);
  if (!IsName(method->name, /*dots=*/false)) {
    *why = "the method's name is not a name";
    return false;
  }
  const std::string tail = line.substr(close + 1);
  if (tail.compare(0, 4, " -> ") != 0 || !IsType(tail.substr(4))) {
    *why = "no ' -> TYPE' after the arguments";
    return false;
  }
  method->returns = tail.substr(4);
  method->arguments.clear();
  const std::string list = line.substr(open + 1, close - open - 1);
  std::set<std::string> seen;
  for (size_t start = 0; !list.empty() && start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string words = Trim(list.substr(start, comma - start));
    start = comma + 1;
    Argument argument;
    if (words.compare(0, 6, "inout ") == 0) {
      argument.inout = true;
      words = Trim(words.substr(6));
    }
    size_t gap = words.rfind(' ');
    if (gap == std::string::npos) {
      *why = "an argument without a type and a name";
      return false;
    }
    argument.type = Trim(words.substr(0, gap));
    argument.name = words.substr(gap + 1);
    if (!IsType(argument.type) || !IsName(argument.name, /*dots=*/false) ||
        argument.type == "void") {
      *why = "argument '" + (IsName(argument.name, false) ? argument.name : std::string("?")) +
             "' is not 'TYPE NAME'";
      return false;
    }
    if (!seen.insert(argument.name).second) {
      *why = "two arguments named " + argument.name;
      return false;
    }
    method->arguments.push_back(std::move(argument));
    if (comma == list.size()) break;
  }
  return true;
}

}  // namespace

std::string MethodSignature::Text() const {
  std::string text = name + "(";
  for (size_t i = 0; i < arguments.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::string(arguments[i].inout ? "inout " : "") +
            arguments[i].type + " " + arguments[i].name;
  }
  return text + ") -> " + returns;
}

bool ParseSignatures(const std::string& text, std::vector<MethodSignature>* methods,
                     std::string* why) {
  if (text.size() > kMaxDescriptionBytes) {
    *why = "it is " + std::to_string(text.size()) + " bytes, above the " +
           std::to_string(kMaxDescriptionBytes) + " taken";
    return false;
  }
  std::vector<MethodSignature> parsed;
  std::set<transaction_code_t> codes;
  std::set<std::string> names;
  size_t number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.empty()) continue;
    MethodSignature method;
    std::string problem;
    if (!ParseLine(line, &method, &problem)) {
      *why = "line " + std::to_string(number) + ": " + problem;
      return false;
    }
    if (!codes.insert(method.code).second || !names.insert(method.name).second) {
      *why = "line " + std::to_string(number) + ": a second method with code " +
             std::to_string(method.code) + " or name " + method.name;
      return false;
    }
    if (parsed.size() == kMaxMethods) {
      *why = "more than " + std::to_string(kMaxMethods) + " methods";
      return false;
    }
    parsed.push_back(std::move(method));
  }
  *methods = std::move(parsed);
  return true;
}

binder_status_t QuerySignatures(const ndk::SpAIBinder& binder, std::string* text) {
  ndk::ScopedAParcel request;
  binder_status_t status = AIBinder_prepareTransaction(binder.get(), request.getR());
  if (status != STATUS_OK) return status;
  ndk::ScopedAParcel reply;
  status = AIBinder_transact(binder.get(), IOfflineAlgo::TRANSACTION_getInterfaceMethods,
                             request.getR(), reply.getR(), FLAG_PRIVATE_VENDOR);
  if (status != STATUS_OK) return status;
  AStatus* header = nullptr;
  status = AParcel_readStatusHeader(reply.get(), &header);
  ndk::ScopedAStatus answered(header);
  if (status != STATUS_OK) return status;
  if (!answered.isOk()) {
    return answered.getStatus() != STATUS_OK ? answered.getStatus() : STATUS_FAILED_TRANSACTION;
  }
  std::string answer;
  // The length is checked before anything is allocated for it.
  status = AParcel_readString(reply.get(), &answer, [](void* data, int32_t length, char** buffer) {
    if (length < 1 || static_cast<size_t>(length) > kMaxDescriptionBytes + 1) return false;
    auto* out = static_cast<std::string*>(data);
    out->resize(static_cast<size_t>(length) - 1);
    *buffer = out->data();
    return true;
  });
  if (status != STATUS_OK) return status;
  *text = std::move(answer);
  return STATUS_OK;
}

bool IsPlainType(const std::string& type) {
  static const std::set<std::string> kPlain = {"boolean", "byte",   "int",   "long",
                                               "float",   "double", "String"};
  return kPlain.count(type) != 0;
}

}  // namespace binderctl
