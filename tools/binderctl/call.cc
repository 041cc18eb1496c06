// call: one method of a service, its arguments given on the command line as plain values, its
// result printed. The types come from the service's own description of its methods (or, for a
// service built without it, from this package's headers), so a wrong count or a value of the
// wrong type is refused before anything is sent.
#include <aidl/vendor/vaurn/hardware/offlinealgo/OfflineAlgoVersionResult.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "binderctl/commands.h"
#include "binderctl/interfaces.h"
#include "binderctl/signatures.h"
#include "libcli/exit_codes.h"
#include "libcli/json.h"
#include "libcli/registry.h"
#include "libcli/report.h"

namespace binderctl {

namespace {

using aidl::vendor::vaurn::hardware::offlinealgo::OfflineAlgoVersionResult;
using binder_cli::JsonString;

constexpr char kPlainTypes[] = "boolean, byte, int, long, float, double or String";

// Results shown besides plain values: the records of this package that methods return.
bool CanShow(const std::string& type) {
  return type == "void" || IsPlainType(type) || type == "OfflineAlgoVersionResult" ||
         type == "OfflineAlgoVersionResult[]";
}

bool ParseInteger(const std::string& text, long long min, long long max, long long* out) {
  if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

bool ParseReal(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double value = strtod(text.c_str(), &end);
  if (errno == ERANGE || *end != '\0') return false;
  *out = value;
  return true;
}

// Writes `text` as a value of `type` into the request; false (nothing written) when it is not
// one. *expected says what the type takes, for the message.
bool WriteValue(AParcel* in, const std::string& type, const std::string& text,
                binder_status_t* status, std::string* expected) {
  long long n = 0;
  double real = 0;
  if (type == "boolean") {
    *expected = "true or false";
    bool yes = text == "true" || text == "1";
    if (!yes && text != "false" && text != "0") return false;
    *status = AParcel_writeBool(in, yes);
  } else if (type == "byte") {
    *expected = "an integer from -128 to 127";
    if (!ParseInteger(text, -128, 127, &n)) return false;
    *status = AParcel_writeByte(in, static_cast<int8_t>(n));
  } else if (type == "int") {
    *expected = "a 32-bit integer";
    if (!ParseInteger(text, INT32_MIN, INT32_MAX, &n)) return false;
    *status = AParcel_writeInt32(in, static_cast<int32_t>(n));
  } else if (type == "long") {
    *expected = "a 64-bit integer";
    if (!ParseInteger(text, INT64_MIN, INT64_MAX, &n)) return false;
    *status = AParcel_writeInt64(in, static_cast<int64_t>(n));
  } else if (type == "float" || type == "double") {
    *expected = "a number";
    if (!ParseReal(text, &real)) return false;
    *status = type == "float" ? AParcel_writeFloat(in, static_cast<float>(real))
                              : AParcel_writeDouble(in, real);
  } else {  // String: any text
    *status = ::ndk::AParcel_writeString(in, text);
  }
  return true;
}

std::string Real(double value, int digits) {
  if (isnan(value)) return "nan";
  if (isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[64];
  snprintf(text, sizeof(text), "%.*g", digits, value);
  return text;
}

std::string VersionJson(const OfflineAlgoVersionResult& v) {
  return "{\"text1\": " + JsonString(v.text1) + ", \"text2\": " + JsonString(v.text2) + "}";
}

// Reads the result of `type` after an OK status header: the text to print (one line per
// value) and its JSON form.
binder_status_t ReadResult(const AParcel* out, const std::string& type, std::string* text,
                           std::string* json) {
  binder_status_t status = STATUS_OK;
  if (type == "void") {
    *json = "null";
  } else if (type == "boolean") {
    bool value = false;
    status = AParcel_readBool(out, &value);
    *text = *json = value ? "true" : "false";
  } else if (type == "byte") {
    int8_t value = 0;
    status = AParcel_readByte(out, &value);
    *text = *json = std::to_string(value);
  } else if (type == "int") {
    int32_t value = 0;
    status = AParcel_readInt32(out, &value);
    *text = *json = std::to_string(value);
  } else if (type == "long") {
    int64_t value = 0;
    status = AParcel_readInt64(out, &value);
    *text = *json = std::to_string(value);
  } else if (type == "float" || type == "double") {
    double value = 0;
    if (type == "float") {
      float f = 0;
      status = AParcel_readFloat(out, &f);
      value = f;
    } else {
      status = AParcel_readDouble(out, &value);
    }
    *text = Real(value, type == "float" ? 9 : 17);
    *json = isfinite(value) ? *text : "null";
  } else if (type == "String") {
    struct Answer {
      std::string text;
      bool null = false;
    } answer;
    status = AParcel_readString(out, &answer, [](void* data, int32_t length, char** buffer) {
      auto* a = static_cast<Answer*>(data);
      if (length < 0) {  // a null string
        a->null = true;
        *buffer = nullptr;
        return true;
      }
      if (length < 1) return false;
      a->text.resize(static_cast<size_t>(length) - 1);
      *buffer = a->text.data();
      return true;
    });
    *text = answer.text;
    *json = answer.null ? "null" : JsonString(answer.text);
  } else if (type == "OfflineAlgoVersionResult") {
    OfflineAlgoVersionResult value;
    status = ::ndk::AParcel_readData(out, &value);
    *text = value.text1 + " " + value.text2;
    *json = VersionJson(value);
  } else {  // OfflineAlgoVersionResult[]
    std::vector<OfflineAlgoVersionResult> values;
    status = ::ndk::AParcel_readData(out, &values);
    *json = "[";
    for (size_t i = 0; i < values.size(); ++i) {
      *text += (i == 0 ? "" : "\n") + values[i].text1 + " " + values[i].text2;
      *json += (i == 0 ? "" : ", ") + VersionJson(values[i]);
    }
    *json += "]";
  }
  return status;
}

// A refusal in the reply's status header, in one line.
std::string Refusal(const ndk::ScopedAStatus& status) {
  if (status.getExceptionCode() == EX_SERVICE_SPECIFIC) {
    const char* message = status.getMessage();
    return "service-specific error " + std::to_string(status.getServiceSpecificError()) +
           (message != nullptr && *message != '\0' ? ": " + std::string(message) : "");
  }
  return status.getDescription();
}

}  // namespace

int Call(const Options& options) {
  const std::string& name = options.args[1];
  const std::string& wanted = options.args[2];
  const std::vector<std::string> values(options.args.begin() + 3, options.args.end());
  binder_cli::Watchdog watchdog(options.timeout, "waiting for " + name + " to answer");
  ndk::SpAIBinder binder;
  int rc = FindNamed(name, options, /*wait=*/false, &binder);
  if (rc != binder_cli::kExitOk) return rc;
  std::string descriptor;
  std::vector<MethodSignature> methods;
  MethodSource source = MethodSource::kNone;
  rc = ServiceMethods(name, binder, &descriptor, &methods, &source);
  if (rc != binder_cli::kExitOk) return rc;
  if (source == MethodSource::kNone) {
    binder_cli::ReportError(name + " does not describe its methods and binderctl does not know " +
                            "its interface: nothing to call");
    return binder_cli::kExitFailure;
  }
  const MethodSignature* method = nullptr;
  for (const MethodSignature& m : methods) {
    if (m.name == wanted) method = &m;
  }
  if (method == nullptr) {
    binder_cli::ReportError(name + " has no method '" + wanted + "' (see: binderctl describe " +
                            name + ")");
    return binder_cli::kExitUsage;
  }
  for (const Argument& a : method->arguments) {
    if (a.inout || !IsPlainType(a.type)) {
      binder_cli::ReportError(method->name + " takes " + (a.inout ? "inout " : "") + a.type + " " +
                              a.name + ": call passes only plain values (" + kPlainTypes + ")");
      return binder_cli::kExitUsage;
    }
  }
  if (!CanShow(method->returns)) {
    binder_cli::ReportError(method->name + " returns " + method->returns +
                            ", which call cannot show (it shows plain values)");
    return binder_cli::kExitUsage;
  }
  if (values.size() != method->arguments.size()) {
    const size_t n = method->arguments.size();
    std::string hint;
    for (const std::string& v : values) {
      if (v.compare(0, 2, "--") == 0) hint = "; options go before NAME";
    }
    binder_cli::ReportError(method->Text() + " takes " + std::to_string(n) + " argument" +
                            (n == 1 ? "" : "s") + ", got " + std::to_string(values.size()) + hint);
    return binder_cli::kExitUsage;
  }

  ndk::ScopedAParcel request;
  binder_status_t status = AIBinder_prepareTransaction(binder.get(), request.getR());
  if (status != STATUS_OK) return FailWithStatus(name, "call", status);
  for (size_t i = 0; i < values.size(); ++i) {
    const Argument& a = method->arguments[i];
    std::string expected;
    status = STATUS_OK;
    if (!WriteValue(request.get(), a.type, values[i], &status, &expected)) {
      binder_cli::ReportError("argument " + std::to_string(i + 1) + " of " + method->name + " (" +
                              a.type + " " + a.name + ") takes " + expected + ", not '" +
                              values[i] + "'");
      return binder_cli::kExitUsage;
    }
    if (status != STATUS_OK) return FailWithStatus(name, "call", status);
  }
  ndk::ScopedAParcel reply;
  status = AIBinder_transact(binder.get(), method->code, request.getR(), reply.getR(),
                             FLAG_PRIVATE_VENDOR);
  const std::string what = method->name;
  if (status != STATUS_OK) return FailWithStatus(name, what.c_str(), status);
  AStatus* header = nullptr;
  status = AParcel_readStatusHeader(reply.get(), &header);
  ndk::ScopedAStatus answered(header);
  if (status != STATUS_OK) {
    binder_cli::ReportError(name + " sent a malformed reply to " + what + ": " +
                            StatusName(status));
    return binder_cli::kExitFailure;
  }
  if (!answered.isOk()) {
    binder_cli::ReportError(what + " of " + name + " failed: " + Refusal(answered));
    return binder_cli::kExitFailure;
  }
  std::string text;
  std::string json;
  status = ReadResult(reply.get(), method->returns, &text, &json);
  watchdog.Cancel();
  if (status != STATUS_OK) {
    binder_cli::ReportError(name + " sent a malformed result of " + what + " (" + method->returns +
                            "): " + StatusName(status));
    return binder_cli::kExitFailure;
  }
  if (options.json) {
    binder_cli::PrintJson("{\"name\": " + JsonString(name) + ", \"method\": " + JsonString(what) +
                          ", \"returns\": " + JsonString(method->returns) +
                          ", \"result\": " + json + "}");
  } else if (method->returns != "void") {
    printf("%s\n", text.c_str());
  }
  return binder_cli::kExitOk;
}

}  // namespace binderctl
