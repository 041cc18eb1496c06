// offlinealgo: the reference client of IOfflineAlgo.
//
// Data goes to stdout, diagnostics to stderr; exit codes as in cli/exit_codes.h, plus 7 for
// image files that cannot be read or written.
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <binder_host/binder_host.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/registry.h"
#include "client/buffers.h"
#include "client/image_file.h"
#include "client/sample_image.h"
#include "imaging/service_errors.h"
#include "usage.h"

namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using ::aidl::android::hardware::common::NativeHandle;
using offlinealgo_ref::Image;
using offlinealgo_ref::ImageLayout;
using offlinealgo_ref::PixelFormat;

constexpr char kProgram[] = "offlinealgo";
constexpr char kDefaultInstance[] = "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/default";

void Usage(FILE* out) { fputs(kUsage, out); }

struct Options {
  std::string instance = kDefaultInstance;
  std::chrono::milliseconds wait{0};
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  bool verbose = false;
  std::vector<std::string> params;
  std::vector<std::string> frames;
  PixelFormat format = PixelFormat::kRgba8888;
  int32_t width = 640;
  int32_t height = 480;
  int noise = 0;
  uint32_t seed = 1;
  std::vector<std::string> args;
};

// Prints a failed call's status in one line and gives its exit code.
int CallFailed(const char* call, const ndk::ScopedAStatus& status) {
  if (status.getExceptionCode() == EX_SERVICE_SPECIFIC) {
    int32_t code = status.getServiceSpecificError();
    const char* message = status.getMessage();
    fprintf(stderr, "%s: %s failed: %s (%d)%s%s\n", kProgram, call,
            offlinealgo_ref::ServiceErrorName(code), code,
            message != nullptr && *message != '\0' ? ": " : "", message ? message : "");
    return binder_cli::kExitFailure;
  }
  if (status.getExceptionCode() == EX_TRANSACTION_FAILED &&
      status.getStatus() == STATUS_DEAD_OBJECT) {
    fprintf(stderr, "%s: %s failed: the service died\n", kProgram, call);
    return binder_cli::kExitDeadObject;
  }
  fprintf(stderr, "%s: %s failed: %s\n", kProgram, call, status.getDescription().c_str());
  return binder_cli::kExitFailure;
}

// Runs one call, timing it; with --verbose prints what was called and how long it took.
template <typename F>
ndk::ScopedAStatus Timed(const Options& options, const std::string& what, F&& call) {
  auto start = std::chrono::steady_clock::now();
  ndk::ScopedAStatus status = call();
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  if (options.verbose) {
    printf("  %-52s %-8s %8.3f ms\n", what.c_str(), status.isOk() ? "ok" : "failed", took.count());
  }
  return status;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

int Connect(const Options& options, std::shared_ptr<oa::IOfflineAlgo>* service) {
  ndk::SpAIBinder binder;
  std::string why;
  switch (binder_cli::FindService(options.instance, options.wait, &binder, &why)) {
    case binder_cli::Lookup::kFound:
      break;
    case binder_cli::Lookup::kNotFound:
      fprintf(stderr, "%s: %s (is offlinealgo-service running?)\n", kProgram, why.c_str());
      return binder_cli::kExitNotFound;
    case binder_cli::Lookup::kNoRegistry:
      fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
      return binder_cli::kExitNoRegistry;
    case binder_cli::Lookup::kTimeout:
      fprintf(stderr, "%s: %s within %.1f s\n", kProgram, why.c_str(),
              static_cast<double>(options.wait.count()) / 1000.0);
      return binder_cli::kExitTimeout;
  }
  *service = oa::IOfflineAlgo::fromBinder(binder);
  if (*service == nullptr) {
    fprintf(stderr, "%s: %s is not an %s\n", kProgram, options.instance.c_str(),
            oa::IOfflineAlgo::descriptor);
    return binder_cli::kExitFailure;
  }
  return binder_cli::kExitOk;
}

int List() {
  std::string why;
  if (!binder_cli::RegistryReachable(&why)) {
    fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return binder_cli::kExitNoRegistry;
  }
  std::vector<std::pair<std::string, pid_t>> found;
  binder_status_t status = ABinderHost_listServices(
      [](void* cookie, const char* name, pid_t pid, uid_t) {
        std::string prefix = std::string(oa::IOfflineAlgo::descriptor) + "/";
        if (strncmp(name, prefix.c_str(), prefix.size()) == 0) {
          static_cast<std::vector<std::pair<std::string, pid_t>>*>(cookie)->emplace_back(name, pid);
        }
      },
      &found);
  if (status != STATUS_OK) {
    fprintf(stderr, "%s: cannot list the registry: status %d\n", kProgram, status);
    return binder_cli::kExitFailure;
  }
  for (const auto& [name, pid] : found)
    printf("%s (pid %d)\n", name.c_str(), static_cast<int>(pid));
  return binder_cli::kExitOk;
}

int Version(const Options& options, oa::IOfflineAlgo& service) {
  int32_t version = 0;
  std::string hash;
  ndk::ScopedAStatus status = Timed(options, "getInterfaceVersion()",
                                    [&] { return service.getInterfaceVersion(&version); });
  if (!status.isOk()) return CallFailed("getInterfaceVersion", status);
  status = Timed(options, "getInterfaceHash()", [&] { return service.getInterfaceHash(&hash); });
  if (!status.isOk()) return CallFailed("getInterfaceHash", status);
  std::vector<oa::OfflineAlgoVersionResult> results;
  status = Timed(options, "GetVersion()", [&] { return service.GetVersion(&results); });
  if (!status.isOk()) return CallFailed("GetVersion", status);
  printf("interface %s version %d hash %s\n", oa::IOfflineAlgo::descriptor, version, hash.c_str());
  for (const auto& result : results)
    printf("%-20s %s\n", result.text1.c_str(), result.text2.c_str());
  return binder_cli::kExitOk;
}

int Query(const Options& options, oa::IOfflineAlgo& service) {
  bool yes = false;
  const std::string& algorithm = options.args[1];
  const std::string& feature = options.args[2];
  ndk::ScopedAStatus status =
      Timed(options, "QueryAblity(" + Quoted(algorithm) + ", " + Quoted(feature) + ")",
            [&] { return service.QueryAblity(algorithm, feature, &yes); });
  if (!status.isOk()) return CallFailed("QueryAblity", status);
  printf("%s\n", yes ? "yes" : "no");
  return binder_cli::kExitOk;
}

bool ParseParam(const std::string& text, std::string* key, int32_t* value) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) return false;
  char* end = nullptr;
  long v = strtol(text.c_str() + eq + 1, &end, 10);
  if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *key = text.substr(0, eq);
  *value = static_cast<int32_t>(v);
  return true;
}

int Process(const Options& options, oa::IOfflineAlgo& service) {
  const std::string& algorithm = options.args[1];
  const std::string& in_path = options.args[2];
  const std::string& out_path = options.args[3];

  std::vector<std::string> paths = {in_path};
  paths.insert(paths.end(), options.frames.begin(), options.frames.end());
  std::vector<Image> images(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string why = offlinealgo_ref::ReadImageFile(paths[i], &images[i]);
    if (!why.empty()) {
      fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
      return binder_cli::kExitIo;
    }
  }
  // Rows padded to 64 bytes, as graphics buffers often are: the service must honour strides.
  const ImageLayout layout =
      offlinealgo_ref::PackedLayout(images[0].width, images[0].height, options.format, 64);
  oa::VnOffLineAlgoData data;
  std::string why;
  for (size_t i = 0; i < images.size(); ++i) {
    ImageLayout frame_layout =
        offlinealgo_ref::PackedLayout(images[i].width, images[i].height, options.format, 64);
    ndk::ScopedFileDescriptor fd = offlinealgo_ref::ImageToMemfd(images[i], frame_layout, &why);
    if (fd.get() < 0) {
      fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
      return binder_cli::kExitFailure;
    }
    NativeHandle handle = offlinealgo_ref::BufferHandle(fd, frame_layout);
    if (i == 0) {
      data.handle1 = std::move(handle);
    } else {
      data.handles.push_back(std::move(handle));
    }
  }
  ndk::ScopedFileDescriptor out_fd = offlinealgo_ref::OutputMemfd(layout, &why);
  if (out_fd.get() < 0) {
    fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return binder_cli::kExitFailure;
  }
  data.handle2 = offlinealgo_ref::BufferHandle(out_fd, layout);

  const std::string session = "offlinealgo-" + std::to_string(getpid());
  const std::string names = Quoted(algorithm) + ", " + Quoted(session);
  int32_t ret = 0;
  ndk::ScopedAStatus status = Timed(options, "InitAlg(" + names + ")",
                                    [&] { return service.InitAlg(algorithm, session, &ret); });
  if (!status.isOk()) return CallFailed("InitAlg", status);

  int rc = binder_cli::kExitOk;
  for (const std::string& text : options.params) {
    std::string key;
    int32_t value = 0;
    ParseParam(text, &key, &value);  // checked when the options were read
    oa::VnOffLineAlgoParam param;
    param.handle1 = NativeHandle({}, {value});
    status = Timed(options,
                   "SetParam(" + names + ", " + Quoted(key) + ", {" + std::to_string(value) + "})",
                   [&] { return service.SetParam(algorithm, session, key, &param, &ret); });
    if (!status.isOk()) {
      rc = CallFailed("SetParam", status);
      break;
    }
  }
  if (rc == binder_cli::kExitOk) {
    status = Timed(options,
                   "Process(" + names + ", " + std::to_string(images.size()) + " frame" +
                       (images.size() == 1 ? "" : "s") + " " + std::to_string(layout.width) + "x" +
                       std::to_string(layout.height) + " " +
                       offlinealgo_ref::FormatName(layout.format) + ")",
                   [&] { return service.Process(algorithm, session, &data, &ret); });
    if (!status.isOk()) rc = CallFailed("Process", status);
  }
  // The session is closed whatever happened, so a failed run leaves nothing behind.
  int32_t ignored = 0;
  ndk::ScopedAStatus closed = Timed(options, "DeInitAlg(" + names + ")", [&] {
    return service.DeInitAlg(algorithm, session, &ignored);
  });
  if (rc != binder_cli::kExitOk) return rc;
  if (!closed.isOk()) return CallFailed("DeInitAlg", closed);

  Image result;
  why = offlinealgo_ref::ImageFromFd(out_fd.get(), layout, &result);
  if (!why.empty()) {
    fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return binder_cli::kExitFailure;
  }
  why = offlinealgo_ref::WriteImageFile(out_path, result);
  if (!why.empty()) {
    fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return binder_cli::kExitIo;
  }
  printf("%s: %s of %s -> %s (%dx%d)\n", kProgram, algorithm.c_str(), in_path.c_str(),
         out_path.c_str(), result.width, result.height);
  return binder_cli::kExitOk;
}

int Sample(const Options& options) {
  Image image =
      offlinealgo_ref::SampleImage(options.width, options.height, options.noise, options.seed);
  std::string why = offlinealgo_ref::WriteImageFile(options.args[1], image);
  if (!why.empty()) {
    fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return binder_cli::kExitIo;
  }
  printf("%s\n", options.args[1].c_str());
  return binder_cli::kExitOk;
}

bool ParseSize(const std::string& text, int32_t* width, int32_t* height) {
  int w = 0;
  int h = 0;
  char tail = 0;
  if (sscanf(text.c_str(), "%dx%d%c", &w, &h, &tail) != 2) return false;
  if (w < 1 || h < 1 || w > 8192 || h > 8192) return false;
  *width = w;
  *height = h;
  return true;
}

int ParseArgs(int argc, char** argv, Options* options) {
  auto bad = [](const char* what) {
    fprintf(stderr, "%s: %s (see --help)\n", kProgram, what);
    return binder_cli::kExitUsage;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return -1;
    } else if (arg == "-v" || arg == "--verbose") {
      options->verbose = true;
    } else if (arg == "--service" || arg == "--socket" || arg == "--wait" || arg == "--timeout" ||
               arg == "--param" || arg == "--frame" || arg == "--format" || arg == "--size" ||
               arg == "--noise" || arg == "--seed") {
      const char* v = value();
      if (v == nullptr) return bad((arg + " needs a value").c_str());
      if (arg == "--service") {
        options->instance = v;
      } else if (arg == "--socket") {
        binder_cli::UseRegistrySocket(v);
      } else if (arg == "--wait" || arg == "--timeout") {
        if (!binder_cli::ParseSeconds(v, arg == "--wait" ? &options->wait : &options->timeout)) {
          return bad((arg + " takes seconds").c_str());
        }
      } else if (arg == "--param") {
        std::string key;
        int32_t n = 0;
        if (!ParseParam(v, &key, &n)) return bad("--param takes KEY=INTEGER");
        options->params.push_back(v);
      } else if (arg == "--frame") {
        options->frames.push_back(v);
      } else if (arg == "--format") {
        if (!offlinealgo_ref::ParseFormatName(v, &options->format)) {
          return bad("--format takes rgba, rgb or gray");
        }
      } else if (arg == "--size") {
        if (!ParseSize(v, &options->width, &options->height)) {
          return bad("--size takes WIDTHxHEIGHT, each 1..8192");
        }
      } else if (arg == "--noise") {
        char* end = nullptr;
        long n = strtol(v, &end, 10);
        if (*end != '\0' || n < 0 || n > 255) return bad("--noise takes 0..255");
        options->noise = static_cast<int>(n);
      } else {
        char* end = nullptr;
        unsigned long n = strtoul(v, &end, 10);
        if (*end != '\0' || n > UINT32_MAX) return bad("--seed takes a number");
        options->seed = static_cast<uint32_t>(n);
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return bad(("unknown option '" + arg + "'").c_str());
    } else {
      options->args.push_back(arg);
    }
  }
  if (options->args.empty()) {
    Usage(stderr);
    return binder_cli::kExitUsage;
  }
  const std::string& command = options->args[0];
  const size_t n = options->args.size();
  if ((command == "list" || command == "version") && n != 1) {
    return bad((command + " takes no arguments").c_str());
  }
  if (command == "query" && n != 3) return bad("query takes ALGORITHM FEATURE");
  if (command == "process" && n != 4) return bad("process takes ALGORITHM IN OUT");
  if (command == "sample" && n != 2) return bad("sample takes OUT");
  if (command != "list" && command != "version" && command != "query" && command != "process" &&
      command != "sample") {
    return bad(("unknown command '" + command + "'").c_str());
  }
  return binder_cli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options options;
  int rc = ParseArgs(argc, argv, &options);
  if (rc < 0) return binder_cli::kExitOk;
  if (rc != binder_cli::kExitOk) return rc;
  const std::string& command = options.args[0];
  if (command == "sample") return Sample(options);
  // A hung service or registry ends in a timeout exit, never a hang.
  binder_cli::Watchdog watchdog(
      kProgram, options.timeout.count() == 0 ? options.timeout : options.timeout + options.wait,
      "waiting for " + options.instance);
  if (command == "list") return List();
  std::shared_ptr<oa::IOfflineAlgo> service;
  rc = Connect(options, &service);
  if (rc != binder_cli::kExitOk) return rc;
  if (command == "version") return Version(options, *service);
  if (command == "query") return Query(options, *service);
  return Process(options, *service);
}
