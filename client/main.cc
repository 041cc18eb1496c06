// offlinealgo: the reference client of IOfflineAlgo.
//
// Data goes to stdout (with --json as one JSON object), diagnostics and the -v call trace to
// stderr; exit codes as in cli/exit_codes.h, plus 7 for image files that cannot be read or
// written.
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <binder_host/binder_host.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/json.h"
#include "cli/registry.h"
#include "cli/report.h"
#include "cli/services.h"
#include "cli/version.h"
#include "client/buffers.h"
#include "client/image_file.h"
#include "client/options.h"
#include "client/progress.h"
#include "client/sample_image.h"
#include "imaging/service_errors.h"
#include "usage.h"

namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using ::aidl::android::hardware::common::NativeHandle;
using binder_cli::JsonString;
using offlinealgo_ref::ClientOptions;
using offlinealgo_ref::FileType;
using offlinealgo_ref::Image;
using offlinealgo_ref::ImageLayout;
using offlinealgo_ref::Progress;

constexpr char kProgram[] = "offlinealgo";

// What every command works with: the options and the one writer of stderr.
struct Context {
  const ClientOptions& options;
  Progress& err;
  std::atomic<bool> depth_noted{false};

  // Once a run: the service's formats have 8-bit samples, so deeper input loses its depth.
  void NoteDepth(const std::string& path, int bits) {
    if (depth_noted.exchange(true)) return;
    err.Line(std::string(kProgram) + ": note: " + (path == "-" ? "stdin" : path) + " has " +
             std::to_string(bits) +
             "-bit samples; the service's pixel formats are 8-bit, so it is processed and "
             "written with 8");
  }
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// One diagnostic line, above any progress line, and noted as why the program fails (for the
// --json error document).
void Complain(Context& ctx, const std::string& text) {
  ctx.err.Line(std::string(kProgram) + ": " + text);
  binder_cli::NoteError(text);
}

// A failed call's status in one line (after `about`, which names the file in a batch), and its
// exit code.
int CallFailed(Context& ctx, const char* call, const ndk::ScopedAStatus& status,
               std::string* message = nullptr, const std::string& about = "") {
  std::string text = about;
  int code = binder_cli::kExitFailure;
  if (status.getExceptionCode() == EX_SERVICE_SPECIFIC) {
    int32_t error = status.getServiceSpecificError();
    const char* m = status.getMessage();
    text += std::string(call) + " failed: " + offlinealgo_ref::ServiceErrorName(error) + " (" +
            std::to_string(error) + ")" + (m != nullptr && *m != '\0' ? ": " + std::string(m) : "");
  } else if (status.getExceptionCode() == EX_TRANSACTION_FAILED &&
             status.getStatus() == STATUS_DEAD_OBJECT) {
    text += std::string(call) + " failed: the service died";
    code = binder_cli::kExitDeadObject;
  } else {
    text += std::string(call) + " failed: " + status.getDescription();
  }
  if (message != nullptr) *message = text;
  Complain(ctx, text);
  return code;
}

// Runs one call under its own --timeout; with -v, one trace line: the call, its outcome and
// time in fixed columns, then its arguments (which may be long).
template <typename F>
ndk::ScopedAStatus Timed(Context& ctx, const char* call, const std::string& args, F&& fn) {
  binder_cli::Watchdog watchdog(ctx.options.timeout, std::string("in ") + call);
  auto start = std::chrono::steady_clock::now();
  ndk::ScopedAStatus status = fn();
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  if (ctx.options.verbose) {
    char line[128];
    snprintf(line, sizeof(line), "  %-19s %-6s %10.3f ms  ", call, status.isOk() ? "ok" : "failed",
             took.count());
    ctx.err.Line(line + args);
  }
  return status;
}

int Connect(Context& ctx, std::shared_ptr<oa::IOfflineAlgo>* service) {
  const ClientOptions& options = ctx.options;
  // A hung registry ends in a timeout exit, never a hang.
  binder_cli::Watchdog watchdog(
      options.timeout.count() == 0 ? options.timeout : options.timeout + options.wait,
      "waiting for " + options.instance);
  ndk::SpAIBinder binder;
  std::string why;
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
  if (*service == nullptr) {
    Complain(ctx, options.instance + " is not an " + oa::IOfflineAlgo::descriptor);
    return binder_cli::kExitFailure;
  }
  return binder_cli::kExitOk;
}

int List(Context& ctx) {
  binder_cli::Watchdog watchdog(ctx.options.timeout, "listing the registry");
  std::string why;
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
  if (ctx.options.json) {
    binder_cli::PrintJson(binder_cli::ServicesJson(found));
    return binder_cli::kExitOk;
  }
  for (const binder_cli::ServiceEntry& e : found) {
    printf("%s (pid %d)\n", e.name.c_str(), static_cast<int>(e.pid));
  }
  return binder_cli::kExitOk;
}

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

// One picture to make: its input file, where the result goes and as what.
struct Job {
  std::string input;
  std::string output;
  bool typed = false;  // else the input's type
  FileType type = FileType::kPng;
};

struct JobResult {
  int code = binder_cli::kExitOk;
  std::string error;
  int32_t width = 0;
  int32_t height = 0;
  double ms = 0;
};

// Reads the job's frames, runs the algorithm in a session of its own and writes the result.
// In a batch every line it writes names the file it is about.
JobResult RunJob(Context& ctx, oa::IOfflineAlgo& service, const Job& job, int index, bool batch) {
  const ClientOptions& options = ctx.options;
  const std::string& algorithm = options.args[1];
  auto start = std::chrono::steady_clock::now();
  JobResult result;
  const std::string about = batch ? job.input + ": " : "";
  auto fail = [&](int code, const std::string& why) {
    result.code = code;
    // Messages about a file (it cannot be read or written) start with its name already.
    const bool named = why.compare(0, job.input.size() + 1, job.input + ":") == 0 ||
                       why.compare(0, job.output.size() + 1, job.output + ":") == 0;
    result.error = named ? why : about + why;
    Complain(ctx, result.error);
    return result;
  };

  std::vector<std::string> paths = {job.input};
  paths.insert(paths.end(), options.frames.begin(), options.frames.end());
  // Each frame goes into its memfd as soon as it is read, and its decoded copy is dropped: a
  // burst of 100 MP frames holds a few decoded frames at a time, not all of them twice. A
  // burst alone is decoded on up to four threads (with --jobs, files run side by side instead).
  struct Loaded {
    ndk::ScopedFileDescriptor fd;
    ImageLayout layout;
    FileType type = FileType::kPng;
    int bits = 8;
    int code = binder_cli::kExitOk;
    std::string why;
  };
  std::vector<Loaded> frames(paths.size());
  std::atomic<size_t> next_frame{0};
  auto load = [&] {
    for (size_t i; (i = next_frame.fetch_add(1, std::memory_order_relaxed)) < paths.size();) {
      Loaded& f = frames[i];
      offlinealgo_ref::ImageSource source;
      f.why = offlinealgo_ref::OpenImageFile(paths[i], &source);
      if (!f.why.empty()) {
        f.code = binder_cli::kExitIo;
        continue;
      }
      f.type = source.type;
      f.bits = source.info.bits;
      // Rows padded to 64 bytes, as graphics buffers often are: the service must honour
      // strides. The buffer keeps the file's own format unless --format asks for another, so
      // grey stays one channel and nothing is converted twice.
      f.layout = offlinealgo_ref::PackedLayout(
          source.info.width, source.info.height,
          options.has_format ? options.format : source.info.format, 64);
      f.fd = offlinealgo_ref::OutputMemfd(f.layout, &f.why);
      offlinealgo_ref::MappedBuffer mapped;
      if (f.fd.get() >= 0) {
        mapped = offlinealgo_ref::MappedBuffer::Map(f.fd.get(), f.layout, true, &f.why, false);
      }
      if (!mapped.ok()) {
        f.fd = ndk::ScopedFileDescriptor();
        f.code = binder_cli::kExitFailure;
        continue;
      }
      // The pixels decode straight into the buffer the service maps, while a second thread
      // allocates its pages ahead of the decoder (a third of the time a JPEG takes).
      std::thread populate([&mapped] { mapped.Populate(); });
      f.why = offlinealgo_ref::DecodeImageFile(source, mapped.view());
      populate.join();
      if (!f.why.empty()) {
        f.fd = ndk::ScopedFileDescriptor();
        f.code = binder_cli::kExitIo;
      }
    }
  };
  {
    const size_t threads = options.jobs == 1 ? std::min<size_t>(4, paths.size()) : 1;
    std::vector<std::thread> loaders;
    for (size_t t = 1; t < threads; ++t) loaders.emplace_back(load);
    load();
    for (std::thread& t : loaders) t.join();
  }
  oa::VnOffLineAlgoData data;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].code != binder_cli::kExitOk) return fail(frames[i].code, frames[i].why);
    NativeHandle handle = offlinealgo_ref::BufferHandle(frames[i].fd, frames[i].layout);
    if (i == 0) {
      data.handle1 = std::move(handle);
    } else {
      data.handles.push_back(std::move(handle));
    }
  }
  const ImageLayout layout = frames[0].layout;
  const FileType input_type = frames[0].type;
  for (const Loaded& f : frames) {
    if (f.bits > 8) ctx.NoteDepth(paths[static_cast<size_t>(&f - frames.data())], f.bits);
  }
  std::string why;
  frames.clear();  // the handles hold duplicates of the descriptors
  const FileType out_type = job.typed ? job.type : input_type;
  const size_t frame_count = paths.size();
  // A grayscale result without alpha is one channel: written as a grey PNG or JPEG.
  ImageLayout out_layout = layout;
  if (!options.has_format && algorithm == "grayscale" &&
      layout.format == offlinealgo_ref::PixelFormat::kRgb888) {
    out_layout = offlinealgo_ref::PackedLayout(layout.width, layout.height,
                                               offlinealgo_ref::PixelFormat::kY8, 64);
  }
  ndk::ScopedFileDescriptor out_fd = offlinealgo_ref::OutputMemfd(out_layout, &why);
  if (out_fd.get() < 0) return fail(binder_cli::kExitFailure, why);
  data.handle2 = offlinealgo_ref::BufferHandle(out_fd, out_layout);

  const std::string session =
      "offlinealgo-" + std::to_string(getpid()) + "-" + std::to_string(index);
  const std::string names = Quoted(algorithm) + ", " + Quoted(session);
  int32_t ret = 0;
  ndk::ScopedAStatus status = Timed(ctx, "InitAlg", "(" + names + ")",
                                    [&] { return service.InitAlg(algorithm, session, &ret); });
  if (!status.isOk()) {
    result.code = CallFailed(ctx, "InitAlg", status, &result.error, about);
    return result;
  }
  for (const std::string& text : options.params) {
    std::string key;
    int32_t value = 0;
    offlinealgo_ref::ParseParam(text, &key, &value);  // checked when the options were read
    oa::VnOffLineAlgoParam param;
    param.handle1 = NativeHandle({}, {value});
    status = Timed(ctx, "SetParam",
                   "(" + names + ", " + Quoted(key) + ", {" + std::to_string(value) + "})",
                   [&] { return service.SetParam(algorithm, session, key, &param, &ret); });
    if (!status.isOk()) {
      result.code = CallFailed(ctx, "SetParam", status, &result.error, about);
      break;
    }
  }
  if (result.code == binder_cli::kExitOk) {
    status = Timed(ctx, "Process",
                   "(" + names + ", " + std::to_string(frame_count) + " frame" +
                       (frame_count == 1 ? "" : "s") + " " + std::to_string(layout.width) + "x" +
                       std::to_string(layout.height) + " " +
                       offlinealgo_ref::FormatName(layout.format) + ")",
                   [&] { return service.Process(algorithm, session, &data, &ret); });
    if (!status.isOk()) result.code = CallFailed(ctx, "Process", status, &result.error, about);
  }
  // The session is closed whatever happened, so a failed run leaves nothing behind.
  int32_t ignored = 0;
  ndk::ScopedAStatus closed = Timed(ctx, "DeInitAlg", "(" + names + ")", [&] {
    return service.DeInitAlg(algorithm, session, &ignored);
  });
  if (result.code != binder_cli::kExitOk) return result;
  if (!closed.isOk()) {
    result.code = CallFailed(ctx, "DeInitAlg", closed, &result.error, about);
    return result;
  }
  data = oa::VnOffLineAlgoData();  // let the input memfds go before the output is encoded

  // Encoded straight from the buffer the service wrote. PNG compresses on several threads;
  // files in flight at once share the CPUs.
  const offlinealgo_ref::MappedBuffer picture =
      offlinealgo_ref::MappedBuffer::Map(out_fd.get(), out_layout, false, &why);
  if (!picture.ok()) return fail(binder_cli::kExitFailure, why);
  offlinealgo_ref::WriteOptions write = options.write;
  write.threads = std::max(1, offlinealgo_ref::EncoderThreads(0) / options.jobs);
  why = offlinealgo_ref::WriteImageFile(job.output, picture.const_view(), out_type, write);
  if (!why.empty()) return fail(binder_cli::kExitIo, why);
  result.width = out_layout.width;
  result.height = out_layout.height;
  result.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return result;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The jobs the command line asks for, or a usage error (one line printed).
int PlanJobs(Context& ctx, std::vector<Job>* jobs) {
  const ClientOptions& options = ctx.options;
  auto bad = [&](const std::string& why) {
    Complain(ctx, why + " (see --help)");
    return binder_cli::kExitUsage;
  };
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
    if (job.output != "-" && stat(job.output.c_str(), &out_st) == 0 && S_ISDIR(out_st.st_mode)) {
      Complain(ctx, job.output + ": is a directory (give OUT a file name, or write many " +
                        "inputs into it with --out-dir)");
      return binder_cli::kExitIo;
    }
    if (!job.typed && job.output != "-") {
      if (!offlinealgo_ref::FileTypeFromName(job.output, &job.type)) {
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
    std::map<std::string, std::string> taken;
    for (size_t i = 2; i < options.args.size(); ++i) {
      Job job;
      job.input = options.args[i];
      if (job.input == "-") return bad("- (stdin) cannot be one of many inputs; give IN OUT");
      std::string name = BaseName(job.input);
      if (options.has_output_type) {
        size_t dot = name.rfind('.');
        name = (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + "." +
               (options.output_type == FileType::kJpeg
                    ? "jpg"
                    : offlinealgo_ref::FileTypeName(options.output_type));
        job.typed = true;
        job.type = options.output_type;
      }
      job.output = options.out_dir + "/" + name;
      auto [it, fresh] = taken.emplace(job.output, job.input);
      if (!fresh) {
        return bad(it->second + " and " + job.input + " would both be written to " + job.output);
      }
      struct stat in_st;
      struct stat out_st;
      if (stat(job.input.c_str(), &in_st) == 0 && stat(job.output.c_str(), &out_st) == 0 &&
          in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
        return bad(job.output + " would overwrite its input; choose another --out-dir");
      }
      jobs->push_back(job);
    }
  }
  return binder_cli::kExitOk;
}

int Process(Context& ctx, oa::IOfflineAlgo& service, const std::vector<Job>& jobs) {
  const ClientOptions& options = ctx.options;
  std::vector<JobResult> results(jobs.size());
  ctx.err.Start(static_cast<int>(jobs.size()));
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < jobs.size();) {
      ctx.err.Working(options.args[1] + " " + jobs[i].input);
      results[i] = RunJob(ctx, service, jobs[i], static_cast<int>(i), jobs.size() > 1);
      ctx.err.Done();
    }
  };
  const size_t threads = std::min<size_t>(static_cast<size_t>(options.jobs), jobs.size());
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  ctx.err.Finish();

  int rc = binder_cli::kExitOk;
  size_t failed = 0;
  std::string json = "{\"results\":[";
  for (size_t i = 0; i < jobs.size(); ++i) {
    const JobResult& r = results[i];
    if (i > 0) json += ",";
    json += "{\"input\":" + JsonString(jobs[i].input) +
            ",\"output\":" + JsonString(jobs[i].output) +
            ",\"ok\":" + (r.code == 0 ? "true" : "false");
    if (r.code == 0) {
      char ms[32];
      snprintf(ms, sizeof(ms), "%.3f", r.ms);
      json += ",\"width\":" + std::to_string(r.width) + ",\"height\":" + std::to_string(r.height) +
              ",\"ms\":" + ms + "}";
    } else {
      json +=
          ",\"exit_code\":" + std::to_string(r.code) + ",\"error\":" + JsonString(r.error) + "}";
      ++failed;
      if (rc == binder_cli::kExitOk) rc = r.code;
    }
  }
  if (options.json) binder_cli::PrintJson(json + "],\"failed\":" + std::to_string(failed) + "}");
  if (jobs.size() > 1 && failed > 0) {
    std::string names;
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (results[i].code != 0) names += (names.empty() ? "" : ", ") + jobs[i].input;
    }
    Complain(ctx, std::to_string(failed) + " of " + std::to_string(jobs.size()) +
                      " files failed: " + names);
  }
  return rc;
}

int Sample(Context& ctx) {
  const ClientOptions& options = ctx.options;
  Image image =
      offlinealgo_ref::SampleImage(options.width, options.height, options.noise, options.seed);
  const std::string& out = options.args[1];
  std::string why;
  if (options.has_output_type) {
    why = offlinealgo_ref::WriteImageFile(out, image, options.output_type, options.write);
  } else if (out == "-") {
    why = offlinealgo_ref::WriteImageFile(out, image, FileType::kPng, options.write);
  } else {
    why = offlinealgo_ref::WriteImageFile(out, image, options.write);
  }
  if (!why.empty()) {
    Complain(ctx, why);
    return binder_cli::kExitIo;
  }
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

// The command the options ask for, with its exit code.
int Run(const ClientOptions& options) {
  const std::string& command = options.args[0];
  Progress err(command == "process" && !options.verbose && isatty(STDERR_FILENO) == 1);
  Context ctx{options, err, {}};
  if (command == "sample") return Sample(ctx);
  if (command == "list") return List(ctx);
  std::vector<Job> jobs;
  if (command == "process") {
    int rc = PlanJobs(ctx, &jobs);
    if (rc != binder_cli::kExitOk) return rc;
  }
  std::shared_ptr<oa::IOfflineAlgo> service;
  int rc = Connect(ctx, &service);
  if (rc != binder_cli::kExitOk) return rc;
  if (command == "version") return Version(ctx, *service);
  if (command == "query") return Query(ctx, *service);
  return Process(ctx, *service, jobs);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  binder_cli::SetReporting(kProgram, false);
  ClientOptions options;
  switch (offlinealgo_ref::ParseClientArgs(argc, argv, &options)) {
    case offlinealgo_ref::ParseOutcome::kHelp:
      fputs(kUsage, stdout);
      return binder_cli::kExitOk;
    case offlinealgo_ref::ParseOutcome::kVersion:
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
    case offlinealgo_ref::ParseOutcome::kUsageError:
      return binder_cli::kExitUsage;
    case offlinealgo_ref::ParseOutcome::kRun:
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
  binder_cli::SetReporting(kProgram, options.json);
  return binder_cli::Finish(Run(options));
}
