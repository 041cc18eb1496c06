#include "client/pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "imaging/image_file.h"
#include "imaging/memfd_buffer.h"
#include "libcli/exit_codes.h"
#include "libcli/json.h"
#include "libcli/report.h"

namespace algo_client {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using ::aidl::android::hardware::common::NativeHandle;
using binder_cli::JsonString;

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
    imaging::ImageLayout layout;
    imaging::FileType type = imaging::FileType::kPng;
    int bits = 8;
    int code = binder_cli::kExitOk;
    std::string why;
  };
  std::vector<Loaded> frames(paths.size());
  std::atomic<size_t> next_frame{0};
  auto load = [&] {
    for (size_t i; (i = next_frame.fetch_add(1, std::memory_order_relaxed)) < paths.size();) {
      Loaded& f = frames[i];
      imaging::ImageSource source;
      f.why = imaging::OpenImageFile(paths[i], &source);
      if (!f.why.empty()) {
        f.code = binder_cli::kExitIo;
        continue;
      }
      f.type = source.type;
      f.bits = source.info.bits;
      // Rows padded to 64 bytes, as graphics buffers often are: the service must honour
      // strides. The buffer keeps the file's own format unless --format asks for another, so
      // grey stays one channel and nothing is converted twice.
      f.layout =
          imaging::PackedLayout(source.info.width, source.info.height,
                                options.has_format ? options.format : source.info.format, 64);
      f.fd = imaging::OutputMemfd(f.layout, &f.why);
      imaging::MappedBuffer mapped;
      if (f.fd.get() >= 0) {
        mapped = imaging::MappedBuffer::Map(f.fd.get(), f.layout, true, &f.why, false);
      }
      if (!mapped.ok()) {
        f.fd = ndk::ScopedFileDescriptor();
        f.code = binder_cli::kExitFailure;
        continue;
      }
      // The pixels decode straight into the buffer the service maps, while a second thread
      // allocates its pages ahead of the decoder (a third of the time a JPEG takes).
      std::thread populate([&mapped] { mapped.Populate(); });
      f.why = imaging::DecodeImageFile(source, mapped.view());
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
    NativeHandle handle = imaging::BufferHandle(frames[i].fd, frames[i].layout);
    if (i == 0) {
      data.handle1 = std::move(handle);
    } else {
      data.handles.push_back(std::move(handle));
    }
  }
  const imaging::ImageLayout layout = frames[0].layout;
  const imaging::FileType input_type = frames[0].type;
  for (const Loaded& f : frames) {
    if (f.bits > 8) ctx.NoteDepth(paths[static_cast<size_t>(&f - frames.data())], f.bits);
  }
  std::string why;
  frames.clear();  // the handles hold duplicates of the descriptors
  const imaging::FileType out_type = job.typed ? job.type : input_type;
  const size_t frame_count = paths.size();
  // A grayscale result without alpha is one channel: written as a grey PNG or JPEG.
  imaging::ImageLayout out_layout = layout;
  if (!options.has_format && algorithm == "grayscale" &&
      layout.format == imaging::PixelFormat::kRgb888) {
    out_layout = imaging::PackedLayout(layout.width, layout.height, imaging::PixelFormat::kY8, 64);
  }
  ndk::ScopedFileDescriptor out_fd = imaging::OutputMemfd(out_layout, &why);
  if (out_fd.get() < 0) return fail(binder_cli::kExitFailure, why);
  data.handle2 = imaging::BufferHandle(out_fd, out_layout);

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
    algo_client::ParseParam(text, &key, &value);  // checked when the options were read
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
    status =
        Timed(ctx, "Process",
              "(" + names + ", " + std::to_string(frame_count) + " frame" +
                  (frame_count == 1 ? "" : "s") + " " + std::to_string(layout.width) + "x" +
                  std::to_string(layout.height) + " " + imaging::FormatName(layout.format) + ")",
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
  const imaging::MappedBuffer picture =
      imaging::MappedBuffer::Map(out_fd.get(), out_layout, false, &why);
  if (!picture.ok()) return fail(binder_cli::kExitFailure, why);
  imaging::WriteOptions write = options.write;
  write.threads = std::max(1, imaging::EncoderThreads(0) / options.jobs);
  why = imaging::WriteImageFile(job.output, picture.const_view(), out_type, write);
  if (!why.empty()) return fail(binder_cli::kExitIo, why);
  result.width = out_layout.width;
  result.height = out_layout.height;
  result.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace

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

}  // namespace algo_client
