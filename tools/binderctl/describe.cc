// describe: what a service speaks, asked of the service itself and named from what this
// package's headers say.
#include <stdio.h>

#include <string>

#include "binderctl/commands.h"
#include "binderctl/interfaces.h"
#include "cli/exit_codes.h"
#include "cli/json.h"
#include "cli/registry.h"

namespace binderctl {

// Needs args[1] to be present, since the name is read unchecked. Each call builds on the one
// before: the registry gives the binder, the binder its descriptor, and the descriptor picks the
// table entry whose query asks for version and hash. A failure on the way returns before the
// output starts, so a reader of stdout gets a whole answer or none.
int Describe(const Options& options) {
  using binder_cli::JsonString;
  const std::string& name = options.args[1];
  binder_cli::Watchdog watchdog(kProgram, options.timeout, "waiting for " + name + " to answer");
  ndk::SpAIBinder binder;
  int rc = FindNamed(name, options, /*wait=*/false, &binder);
  if (rc != binder_cli::kExitOk) return rc;
  std::string descriptor;
  binder_status_t status = QueryDescriptor(binder, &descriptor);
  if (status != STATUS_OK) return FailWithStatus(name, "interface query", status);
  const KnownInterface* known = FindInterface(descriptor);
  int32_t version = 0;
  std::string hash;
  // An interface missing from the table is not an error: there is no typed proxy to ask it
  // through, so the output gives only the name and descriptor, and the exit code is still kExitOk.
  if (known != nullptr) {
    status = known->query(binder, &version, &hash);
    if (status != STATUS_OK) return FailWithStatus(name, "version query", status);
  }
  // The remote calls end here; formatting is local and no longer runs under the timeout.
  watchdog.Cancel();

  if (options.json) {
    std::string out = "{\"name\": " + JsonString(name) +
                      ", \"descriptor\": " + JsonString(descriptor) +
                      ", \"known\": " + (known ? "true" : "false");
    if (known == nullptr) {
      out += ", \"version\": null, \"hash\": null, \"methods\": []}";
    } else {
      out += ", \"version\": " + std::to_string(version) + ", \"hash\": " + JsonString(hash) +
             ", \"built_version\": " + std::to_string(known->version) +
             ", \"built_hash\": " + JsonString(known->hash) + ", \"methods\": [";
      for (size_t i = 0; i < known->methods.size(); ++i) {
        out += std::string(i == 0 ? "" : ", ") +
               "{\"name\": " + JsonString(known->methods[i].name) +
               ", \"code\": " + std::to_string(known->methods[i].code) + "}";
      }
      out += "]}";
    }
    printf("%s\n", out.c_str());
    return binder_cli::kExitOk;
  }
  printf("%s\n", name.c_str());
  printf("  interface  %s\n", descriptor.c_str());
  if (known == nullptr) {
    printf("  (binderctl does not know this interface: no methods to show)\n");
    return binder_cli::kExitOk;
  }
  // Both have to match, as two builds can share a version number and differ in hash: version 2
  // against a built version 2 with another hash still prints the built-with line.
  const bool same = version == known->version && hash == known->hash;
  printf("  version    %d\n", version);
  printf("  hash       %s\n", hash.c_str());
  if (!same) {
    printf("  binderctl was built with version %d, hash %s\n", known->version, known->hash.c_str());
  }
  printf("  methods:\n");
  for (const Method& method : known->methods) {
    printf("  %10u  %s\n", method.code, method.name.c_str());
  }
  return binder_cli::kExitOk;
}

}  // namespace binderctl
