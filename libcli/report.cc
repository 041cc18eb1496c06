#include "libcli/report.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "base/mutex.h"
#include "libcli/json.h"

namespace binder_cli {

namespace {

// Nothing is taken or written under mu (see below); the watchdog's lock may be held while it
// is taken (registry.cc).
struct Reporting {
  binder_host::Mutex mu;
  const char* program GUARDED_BY(mu) = "";
  bool json GUARDED_BY(mu) = false;
  bool printed GUARDED_BY(mu) = false;
  bool failed GUARDED_BY(mu) = false;
  std::string first_error GUARDED_BY(mu);
};

// Never destroyed: the watchdog may still report while exit() runs static destructors.
Reporting& State() {
  static Reporting* state = new Reporting;
  return *state;
}

void NoteLocked(Reporting& state, const std::string& message) REQUIRES(state.mu) {
  if (state.failed) return;
  state.failed = true;
  state.first_error = message;
}

}  // namespace

void SetReporting(const char* program, bool json) {
  Reporting& state = State();
  binder_host::MutexLock lock(state.mu);
  state.program = program;
  state.json = json;
}

// The state is read and written under its mutex, but nothing is written to stdout or stderr
// while it is held: a pipe that nobody reads must not keep the timeout watchdog from reporting
// and ending the program. (Each stdio call writes its line whole.)

void ReportError(const std::string& message) {
  Reporting& state = State();
  const char* program;
  {
    binder_host::MutexLock lock(state.mu);
    program = state.program;
    NoteLocked(state, message);
  }
  fprintf(stderr, "%s: %s\n", program, message.c_str());
  fflush(stderr);
}

void NoteError(const std::string& message) {
  Reporting& state = State();
  binder_host::MutexLock lock(state.mu);
  NoteLocked(state, message);
}

void PrintJson(const std::string& document) {
  DataPrinted();
  printf("%s\n", document.c_str());
  fflush(stdout);
}

void DataPrinted() {
  Reporting& state = State();
  binder_host::MutexLock lock(state.mu);
  state.printed = true;
}

int Finish(int code) {
  Reporting& state = State();
  std::string error;
  {
    binder_host::MutexLock lock(state.mu);
    if (!state.json || code == 0 || state.printed) return code;
    state.printed = true;  // one document, whoever finishes first
    error = state.first_error;
  }
  printf("{\"error\":%s,\"exit_code\":%d}\n", JsonString(error).c_str(), code);
  fflush(stdout);
  return code;
}

std::string FormatSeconds(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    snprintf(fraction, sizeof(fraction), ".%03lld", ms % 1000);
    text += fraction;
    while (text.back() == '0') text.pop_back();
  }
  return text;
}

std::string OptionError(int code, const std::string& seen, int optopt, const option* options) {
  const bool is_long = seen.compare(0, 2, "--") == 0;
  const std::string name = seen.substr(0, seen.find('='));
  if (!is_long) {
    const char c = static_cast<char>(optopt != 0 ? optopt : (seen.size() > 1 ? seen[1] : '?'));
    return code == ':' ? std::string("option '-") + c + "' needs a value"
                       : std::string("unknown option '-") + c + "'";
  }
  if (code == ':') return "option '" + name + "' needs a value";
  const std::string typed = name.substr(2);
  std::vector<const option*> matches;
  for (const option* o = options; o->name != nullptr; ++o) {
    if (typed == o->name) {
      matches.assign(1, o);
      break;
    }
    if (strncmp(o->name, typed.c_str(), typed.size()) == 0) matches.push_back(o);
  }
  if (matches.size() == 1 && matches[0]->has_arg == no_argument &&
      seen.find('=') != std::string::npos) {
    return "option '" + name + "' takes no value";
  }
  if (matches.size() > 1 && !typed.empty()) {
    std::string candidates;
    for (const option* o : matches) {
      candidates += (candidates.empty() ? "--" : ", --") + std::string(o->name);
    }
    return "option '" + name + "' is ambiguous (" + candidates + ")";
  }
  return "unknown option '" + name + "'";
}

std::string ServiceName(const char* descriptor, const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  return std::string(descriptor) + "/" + name;
}

}  // namespace binder_cli
