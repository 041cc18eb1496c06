// What every command of the client works with: its options, the one writer of stderr, and the
// way a call is made and its failure told (one line each, with its exit code).
//
// Threads: a Context is shared by the jobs that run at once; its Progress keeps lines whole and
// NoteDepth is atomic.
#pragma once

#include <android/binder_auto_utils.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <string>

#include "client/options.h"
#include "client/progress.h"
#include "libcli/registry.h"

namespace algo_client {

inline constexpr char kProgram[] = "offlinealgo";

// What every command works with: the options and the one writer of stderr.
struct Context {
  const ClientOptions& options;
  Progress& err;
  std::atomic<bool> depth_noted{false};

  // Once a run: the service's formats have 8-bit samples, so deeper input loses its depth.
  void NoteDepth(const std::string& path, int bits);
};

// text in double quotes, for the -v trace.
std::string Quoted(const std::string& text);

// One diagnostic line, above any progress line, and noted as why the program fails (for the
// --json error document).
void Complain(Context& ctx, const std::string& text);

// A failed call's status in one line (after `about`, which names the file in a batch), and its
// exit code.
int CallFailed(Context& ctx, const char* call, const ndk::ScopedAStatus& status,
               std::string* message = nullptr, const std::string& about = "");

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

}  // namespace algo_client
