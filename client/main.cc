// offlinealgo: the reference client of IOfflineAlgo. Reads the command line (options.h), runs
// the command it names (commands.h, or the job pipeline of `process`, pipeline.h) and exits
// with its code.
//
// Data goes to stdout (with --json as one JSON object), diagnostics and the -v call trace to
// stderr; exit codes as in libcli/exit_codes.h, plus 7 for image files that cannot be read or
// written.
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "client/commands.h"
#include "client/context.h"
#include "client/job_plan.h"
#include "client/options.h"
#include "client/pipeline.h"
#include "client/progress.h"
#include "libcli/exit_codes.h"
#include "libcli/json.h"
#include "libcli/report.h"
#include "libcli/version.h"
#include "usage.h"

namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using algo_client::ClientOptions;
using algo_client::Context;
using algo_client::Job;
using algo_client::Progress;
using binder_cli::JsonString;

// The command the options ask for, with its exit code.
int Run(const ClientOptions& options) {
  const std::string& command = options.args[0];
  Progress err(command == "process" && !options.verbose && isatty(STDERR_FILENO) == 1);
  Context ctx{options, err, {}};
  if (command == "sample") return algo_client::Sample(ctx);
  if (command == "list") return algo_client::List(ctx);
  std::vector<Job> jobs;
  if (command == "process") {
    int rc = algo_client::PlanJobs(ctx, &jobs);
    if (rc != binder_cli::kExitOk) return rc;
  }
  std::shared_ptr<oa::IOfflineAlgo> service;
  int rc = algo_client::Connect(ctx, &service);
  if (rc != binder_cli::kExitOk) return rc;
  if (command == "version") return algo_client::Version(ctx, *service);
  if (command == "query") return algo_client::Query(ctx, *service);
  return algo_client::Process(ctx, *service, jobs);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  binder_cli::SetReporting(algo_client::kProgram, false);
  ClientOptions options;
  switch (algo_client::ParseClientArgs(argc, argv, &options)) {
    case algo_client::ParseOutcome::kHelp:
      fputs(kUsage, stdout);
      return binder_cli::kExitOk;
    case algo_client::ParseOutcome::kVersion:
      if (options.json) {
        printf(
            "{\"program\":\"offlinealgo\",\"version\":%s,\"interface\":%s,"
            "\"interface_version\":%d,\"interface_hash\":%s}\n",
            JsonString(binder_cli::kProjectVersion).c_str(),
            JsonString(oa::IOfflineAlgo::descriptor).c_str(), binder_cli::kInterfaceVersion,
            JsonString(binder_cli::kInterfaceHash).c_str());
      } else {
        printf("offlinealgo %s\ninterface %s version %d hash %s\n", binder_cli::kProjectVersion,
               oa::IOfflineAlgo::descriptor, binder_cli::kInterfaceVersion,
               binder_cli::kInterfaceHash);
      }
      return binder_cli::kExitOk;
    case algo_client::ParseOutcome::kUsageError:
      return binder_cli::kExitUsage;
    case algo_client::ParseOutcome::kRun:
      break;
  }
  const std::string& command = options.args[0];
  const bool to_stdout =
      (command == "process" && options.out_dir.empty() && options.args[3] == "-") ||
      (command == "sample" && options.args[1] == "-");
  if (to_stdout && options.json) {
    binder_cli::ReportError("--json and - as OUT both write stdout (see --help)");
    return binder_cli::kExitUsage;
  }
  // From here on a failure under --json is also a JSON document on stdout.
  binder_cli::SetReporting(algo_client::kProgram, options.json);
  return binder_cli::Finish(Run(options));
}
