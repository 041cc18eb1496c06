// What command-line programs need around the registry client: choosing the socket, telling
// "no registry" from "no such service" in one clear line, bounded waits, and a watchdog that
// turns any hang into a timeout exit.
#pragma once

#include <android/binder_auto_utils.h>

#include <chrono>
#include <string>

namespace binder_cli {

// Points this process at the registry socket `path`. Call before any registry use: the
// runtime reads the location once.
void UseRegistrySocket(const std::string& path);

// The socket path this process uses.
std::string RegistrySocketPath();

// True when a trusted registry accepts connections on the registry socket; else *why says,
// in one line, which socket and what went wrong (nobody there, busy, or a foreign owner).
bool RegistryReachable(std::string* why);

enum class Lookup { kFound, kNotFound, kNoRegistry, kTimeout };

// Finds `instance`. A zero timeout checks once; otherwise waits up to `timeout` for the
// registry to come up and the name to appear, through registry restarts (a negative timeout
// waits for ever). A registry that is away, busy or silent is kNoRegistry (or kTimeout when
// waiting), never kNotFound.
Lookup FindService(const std::string& instance, std::chrono::milliseconds timeout,
                   ::ndk::SpAIBinder* binder, std::string* why);

// Exits the process with kExitTimeout and one line on stderr (`program: timed out after N s
// WHAT`, and under --json the error document: cli/report.h) when `timeout` passes before
// Cancel. A zero or negative timeout never fires.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds timeout, std::string what);
  // Cancels; blocks for good when the watchdog is already firing, so the caller never
  // reports an outcome after the timeout was reported.
  ~Watchdog();
  void Cancel();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  struct State;
  State* state_;
};

// Seconds as the user writes them ("2", "0.5"); false for anything else or a negative value.
bool ParseSeconds(const std::string& text, std::chrono::milliseconds* out);

}  // namespace binder_cli
