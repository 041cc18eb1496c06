/*
 * Finds the offlinealgo service through the binder registry and carries out the commands that need
 * at most a few calls to it. Version and Query take the typed proxy that Connect makes from a raw
 * binder, List talks to the registry alone, and Sample needs neither. Version and Query print only
 * after their last call has succeeded, so a failed call leaves no partial answer on stdout. Binder
 * work runs under a watchdog that, when it expires, ends the process rather than returning an
 * error.
 */
#include "client/commands.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "imaging/image_file.h"
#include "imaging/sample_image.h"
#include "libcli/exit_codes.h"
#include "libcli/json.h"
#include "libcli/registry.h"
#include "libcli/report.h"
#include "libcli/services.h"

namespace algo_client {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using binder_cli::JsonString;

// *service is usable only when this returns kExitOk. The watchdog covers the wait as well as the
// timeout: with a timeout of 5 s and a wait of 10 s it fires after 15 s, so FindService can report
// its own deadline first. A timeout of zero is passed on as zero, which starts no watchdog thread.
int Connect(Context& ctx, std::shared_ptr<oa::IOfflineAlgo>* service) {
  const ClientOptions& options = ctx.options;
  // A hung registry ends in a timeout exit, never a hang.
  binder_cli::Watchdog watchdog(
      options.timeout.count() == 0 ? options.timeout : options.timeout + options.wait,
      "waiting for " + options.instance);
  ndk::SpAIBinder binder;
  std::string why;
  // The wait decides which failures can occur. Zero looks once and ends in kNotFound or
  // kNoRegistry; a positive wait polls and ends in kTimeout, even if the registry was never
  // reachable.
  switch (binder_cli::FindService(options.instance, options.wait, &binder, &why)) {
    case binder_cli::Lookup::kFound:
      break;
    case binder_cli::Lookup::kNotFound:
      Complain(ctx, why + " (is offlinealgo-service running?)");
      return binder_cli::kExitNotFound;
    case binder_cli::Lookup::kNoRegistry:
      Complain(ctx, why);
      return binder_cli::kExitNoRegistry;
    case binder_cli::Lookup::kTimeout:
      Complain(ctx, why + " within " + binder_cli::FormatSeconds(options.wait) + " s");
      return binder_cli::kExitTimeout;
  }
  *service = oa::IOfflineAlgo::fromBinder(binder);
  // fromBinder gives null when the remote object has a different interface descriptor, so a name
  // that exists but belongs to another interface ends here.
  if (*service == nullptr) {
    Complain(ctx, options.instance + " is not an " + oa::IOfflineAlgo::descriptor);
    return binder_cli::kExitFailure;
  }
  return binder_cli::kExitOk;
}

int List(Context& ctx) {
  binder_cli::Watchdog watchdog(ctx.options.timeout, "listing the registry");
  std::string why;
  // Probing first gives an absent registry its own exit code; a listing that fails after this is a
  // general failure.
  if (!binder_cli::RegistryReachable(&why)) {
    Complain(ctx, why);
    return binder_cli::kExitNoRegistry;
  }
  std::vector<binder_cli::ServiceEntry> found;
  binder_status_t status =
      binder_cli::ListServices(std::string(oa::IOfflineAlgo::descriptor) + "/", &found);
  if (status != STATUS_OK) {
    Complain(ctx, "cannot list the registry: status " + std::to_string(status));
    return binder_cli::kExitFailure;
  }
  // An empty list is still a success: the plain form then prints nothing and exits with kExitOk.
  if (ctx.options.json) {
    binder_cli::PrintJson(binder_cli::ServicesJson(found));
    return binder_cli::kExitOk;
  }
  for (const binder_cli::ServiceEntry& e : found) {
    printf("%s (pid %d)\n", e.name.c_str(), static_cast<int>(e.pid));
  }
  return binder_cli::kExitOk;
}

// Each of the three calls has its own watchdog, so the command as a whole may take up to three
// timeouts. The first failure ends it.
int Version(Context& ctx, oa::IOfflineAlgo& service) {
  int32_t version = 0;
  std::string hash;
  ndk::ScopedAStatus status = Timed(ctx, "getInterfaceVersion", "()",
                                    [&] { return service.getInterfaceVersion(&version); });
  if (!status.isOk()) return CallFailed(ctx, "getInterfaceVersion", status);
  status = Timed(ctx, "getInterfaceHash", "()", [&] { return service.getInterfaceHash(&hash); });
  if (!status.isOk()) return CallFailed(ctx, "getInterfaceHash", status);
  std::vector<oa::OfflineAlgoVersionResult> results;
  status = Timed(ctx, "GetVersion", "()", [&] { return service.GetVersion(&results); });
  if (!status.isOk()) return CallFailed(ctx, "GetVersion", status);
  if (ctx.options.json) {
    std::string out = "{\"interface\":{\"descriptor\":" + JsonString(oa::IOfflineAlgo::descriptor) +
                      ",\"version\":" + std::to_string(version) + ",\"hash\":" + JsonString(hash) +
                      "},\"components\":[";
    // The comma goes before every element but the first, so no results give [] and two give
    // {...},{...}.
    for (size_t i = 0; i < results.size(); ++i) {
      out += std::string(i ? "," : "") + "{\"name\":" + JsonString(results[i].text1) +
             ",\"version\":" + JsonString(results[i].text2) + "}";
    }
    binder_cli::PrintJson(out + "]}");
    return binder_cli::kExitOk;
  }
  printf("interface %s version %d hash %s\n", oa::IOfflineAlgo::descriptor, version, hash.c_str());
  for (const auto& result : results)
    printf("%-20s %s\n", result.text1.c_str(), result.text2.c_str());
  return binder_cli::kExitOk;
}

// Needs at least three entries in args, which are not checked here. A "no" also exits with
// kExitOk, so a script has to read the output and not the exit code.
int Query(Context& ctx, oa::IOfflineAlgo& service) {
  bool yes = false;
  const std::string& algorithm = ctx.options.args[1];
  const std::string& feature = ctx.options.args[2];
  ndk::ScopedAStatus status =
      Timed(ctx, "QueryAblity", "(" + Quoted(algorithm) + ", " + Quoted(feature) + ")",
            [&] { return service.QueryAblity(algorithm, feature, &yes); });
  if (!status.isOk()) return CallFailed(ctx, "QueryAblity", status);
  if (ctx.options.json) {
    binder_cli::PrintJson("{\"algorithm\":" + JsonString(algorithm) + ",\"feature\":" +
                          JsonString(feature) + ",\"supported\":" + (yes ? "true" : "false") + "}");
  } else {
    printf("%s\n", yes ? "yes" : "no");
  }
  return binder_cli::kExitOk;
}

int Sample(Context& ctx) {
  const ClientOptions& options = ctx.options;
  imaging::Image image =
      imaging::SampleImage(options.width, options.height, options.noise, options.seed);
  const std::string& out = options.args[1];
  std::string why;
  // An explicit type wins over the file name. Stdout has no extension to go by, so it falls back
  // to PNG; otherwise the name decides, and an unknown extension comes back as an error.
  if (options.has_output_type) {
    why = imaging::WriteImageFile(out, image, options.output_type, options.write);
  } else if (out == "-") {
    why = imaging::WriteImageFile(out, image, imaging::FileType::kPng, options.write);
  } else {
    why = imaging::WriteImageFile(out, image, options.write);
  }
  if (!why.empty()) {
    Complain(ctx, why);
    return binder_cli::kExitIo;
  }
  // Stdout already carries the picture's bytes here, and a file name or JSON after them would
  // corrupt the stream.
  if (out == "-") return binder_cli::kExitOk;
  if (options.json) {
    binder_cli::PrintJson("{\"output\":" + JsonString(out) +
                          ",\"width\":" + std::to_string(image.width) +
                          ",\"height\":" + std::to_string(image.height) + "}");
  } else {
    printf("%s\n", out.c_str());
  }
  return binder_cli::kExitOk;
}

}  // namespace algo_client
