// describe: what a service speaks, asked of the service itself: its descriptor, version and hash,
// and its own description of its methods with their argument types. A service built without
// the method description is described from what this package's headers say, when binderctl
// knows its interface.
#include <stdio.h>

#include <string>
#include <vector>

#include "binderctl/commands.h"
#include "binderctl/interfaces.h"
#include "libcli/exit_codes.h"
#include "libcli/json.h"
#include "libcli/registry.h"
#include "libcli/report.h"

namespace binderctl {

namespace {

using binder_cli::JsonString;

const char* SourceName(MethodSource source) {
  switch (source) {
    case MethodSource::kService:
      return "service";
    case MethodSource::kBuiltIn:
      return "binderctl";
    case MethodSource::kNone:
      break;
  }
  return nullptr;
}

// Text from another process, for the terminal: control bytes become '?'.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

std::string MethodJson(const MethodSignature& method) {
  std::string out = "{\"name\": " + JsonString(method.name) +
                    ", \"code\": " + std::to_string(method.code) +
                    ", \"signature\": " + JsonString(method.Text()) + ", \"arguments\": [";
  for (size_t i = 0; i < method.arguments.size(); ++i) {
    const Argument& a = method.arguments[i];
    out += std::string(i == 0 ? "" : ", ") + "{\"name\": " + JsonString(a.name) +
           ", \"type\": " + JsonString(a.type) + ", \"inout\": " + (a.inout ? "true" : "false") +
           "}";
  }
  return out + "], \"returns\": " + JsonString(method.returns) + "}";
}

}  // namespace

int ServiceMethods(const std::string& name, const ndk::SpAIBinder& binder, std::string* descriptor,
                   std::vector<MethodSignature>* methods, MethodSource* source) {
  binder_status_t status = QueryDescriptor(binder, descriptor);
  if (status != STATUS_OK) return FailWithStatus(name, "interface query", status);
  std::string text;
  status = QuerySignatures(binder, &text);
  if (status == STATUS_OK) {
    std::string why;
    if (!ParseSignatures(text, methods, &why)) {
      binder_cli::ReportError(name + " answered a malformed description of its methods (" + why +
                              ")");
      return binder_cli::kExitFailure;
    }
    *source = MethodSource::kService;
    return binder_cli::kExitOk;
  }
  // A peer built without the description does not know the code; anything else is a failure.
  if (status != STATUS_UNKNOWN_TRANSACTION) return FailWithStatus(name, "method query", status);
  const KnownInterface* known = FindInterface(*descriptor);
  if (known == nullptr) {
    methods->clear();
    *source = MethodSource::kNone;
  } else {
    *methods = known->methods;
    *source = MethodSource::kBuiltIn;
  }
  return binder_cli::kExitOk;
}

int Describe(const Options& options) {
  const std::string& name = options.args[1];
  binder_cli::Watchdog watchdog(options.timeout, "waiting for " + name + " to answer");
  ndk::SpAIBinder binder;
  int rc = FindNamed(name, options, /*wait=*/false, &binder);
  if (rc != binder_cli::kExitOk) return rc;
  std::string descriptor;
  std::vector<MethodSignature> methods;
  MethodSource source = MethodSource::kNone;
  rc = ServiceMethods(name, binder, &descriptor, &methods, &source);
  if (rc != binder_cli::kExitOk) return rc;
  int32_t version = 0;
  std::string hash;
  binder_status_t status = QueryVersion(binder, &version, &hash);
  if (status != STATUS_OK && status != STATUS_UNKNOWN_TRANSACTION) {
    return FailWithStatus(name, "version query", status);
  }
  const bool answered = status == STATUS_OK;
  watchdog.Cancel();
  const KnownInterface* known = FindInterface(descriptor);

  if (options.json) {
    std::string out = "{\"name\": " + JsonString(name) +
                      ", \"descriptor\": " + JsonString(descriptor) +
                      ", \"known\": " + (known ? "true" : "false") +
                      ", \"version\": " + (answered ? std::to_string(version) : "null") +
                      ", \"hash\": " + (answered ? JsonString(hash) : "null");
    if (known != nullptr) {
      out += ", \"built_version\": " + std::to_string(known->version) +
             ", \"built_hash\": " + JsonString(known->hash);
    }
    const char* from = SourceName(source);
    out += std::string(", \"methods_from\": ") + (from ? JsonString(from) : "null") +
           ", \"methods\": [";
    for (size_t i = 0; i < methods.size(); ++i) {
      out += (i == 0 ? "" : ", ") + MethodJson(methods[i]);
    }
    binder_cli::PrintJson(out + "]}");
    return binder_cli::kExitOk;
  }
  printf("%s\n", name.c_str());
  printf("  interface  %s\n", Printable(descriptor).c_str());
  if (answered) {
    printf("  version    %d\n", version);
    printf("  hash       %s\n", Printable(hash).c_str());
  } else {
    printf("  version    (not answered)\n");
  }
  if (known != nullptr && (!answered || version != known->version || hash != known->hash)) {
    printf("  binderctl was built with version %d, hash %s\n", known->version, known->hash.c_str());
  }
  switch (source) {
    case MethodSource::kService:
      printf("  methods:\n");
      break;
    case MethodSource::kBuiltIn:
      printf("  methods (the service does not describe them; as binderctl was built):\n");
      break;
    case MethodSource::kNone:
      printf("  (the service does not describe its methods and binderctl does not know them)\n");
      break;
  }
  for (const MethodSignature& method : methods) {
    printf("  %10u  %s\n", method.code, method.Text().c_str());
  }
  return binder_cli::kExitOk;
}

}  // namespace binderctl
