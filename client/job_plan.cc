/*
 * Turns the command line into a list of input and output pairs, checking what it can before any
 * picture is processed. Without --out-dir there is one job with a named output; with it, each
 * remaining argument becomes a job whose output name comes from its input. Contradictory arguments
 * end as usage errors, and unusable output paths as I/O errors. The caller should use the list
 * only on kExitOk, since jobs added before a later failure stay in it.
 */
#include "client/job_plan.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <map>

#include "libcli/exit_codes.h"

namespace algo_client {
namespace {

// "in/a.png" gives "a.png"; a path without a slash comes back whole.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int PlanJobs(Context& ctx, std::vector<Job>* jobs) {
  const ClientOptions& options = ctx.options;
  auto bad = [&](const std::string& why) {
    Complain(ctx, why + " (see --help)");
    return binder_cli::kExitUsage;
  };
  // Inputs start at args[2], so more than three entries means at least two inputs.
  if (options.args[1] == "average" && options.args.size() > 3 && !options.out_dir.empty()) {
    return bad("average makes one picture of all its frames: give one IN and --frame FILE...");
  }
  if (options.out_dir.empty()) {
    Job job;
    job.input = options.args[2];
    job.output = options.args[3];
    job.typed = options.has_output_type;
    job.type = options.output_type;
    struct stat out_st;
    // A failed stat is no error here, since the output usually does not exist yet.
    if (job.output != "-" && stat(job.output.c_str(), &out_st) == 0 && S_ISDIR(out_st.st_mode)) {
      Complain(ctx, job.output + ": is a directory (give OUT a file name, or write many " +
                        "inputs into it with --out-dir)");
      return binder_cli::kExitIo;
    }
    // Settling the type now makes a bad extension fail before any work is done. For stdout without
    // --output-type, typed stays false.
    if (!job.typed && job.output != "-") {
      if (!imaging::FileTypeFromName(job.output, &job.type)) {
        Complain(ctx, job.output +
                          ": unknown image type (use a .png, .jpg, .ppm or .pgm name, or "
                          "--output-type)");
        return binder_cli::kExitIo;
      }
      job.typed = true;
    }
    jobs->push_back(job);
  } else {
    struct stat st;
    if (stat(options.out_dir.c_str(), &st) != 0) {
      // Saved at once, because building the message may change errno.
      const int error = errno;
      Complain(ctx, "--out-dir " + options.out_dir + ": " +
                        (error == ENOENT ? std::string("does not exist (make it first)")
                                         : std::string(strerror(error))));
      return binder_cli::kExitIo;
    }
    if (!S_ISDIR(st.st_mode)) {
      Complain(ctx, "--out-dir " + options.out_dir + ": is not a directory");
      return binder_cli::kExitIo;
    }
    // Maps each output path to the input that claimed it, so a clash can name both.
    std::map<std::string, std::string> taken;
    for (size_t i = 2; i < options.args.size(); ++i) {
      Job job;
      job.input = options.args[i];
      if (job.input == "-") return bad("- (stdin) cannot be one of many inputs; give IN OUT");
      std::string name = BaseName(job.input);
      if (options.has_output_type) {
        size_t dot = name.rfind('.');
        // With JPEG output, "a.tar.png" becomes "a.tar.jpg" and "frame" becomes "frame.jpg". A
        // leading dot is no extension, so ".hidden" becomes ".hidden.jpg".
        name = (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + "." +
               (options.output_type == imaging::FileType::kJpeg
                    ? "jpg"
                    : imaging::FileTypeName(options.output_type));
        job.typed = true;
        job.type = options.output_type;
      }
      job.output = options.out_dir + "/" + name;
      // "x/a.png" and "y/a.png" share one output; emplace keeps the first entry and reports the
      // second as not fresh.
      auto [it, fresh] = taken.emplace(job.output, job.input);
      if (!fresh) {
        return bad(it->second + " and " + job.input + " would both be written to " + job.output);
      }
      struct stat in_st;
      struct stat out_st;
      // Comparing device and inode finds the same file behind different spellings or links. If
      // either file is missing, the check passes.
      if (stat(job.input.c_str(), &in_st) == 0 && stat(job.output.c_str(), &out_st) == 0 &&
          in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
        return bad(job.output + " would overwrite its input; choose another --out-dir");
      }
      jobs->push_back(job);
    }
  }
  return binder_cli::kExitOk;
}

}  // namespace algo_client
