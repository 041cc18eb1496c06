// The servicemanager executable run by a test, and the small things tests ask of a registry.
// A ServiceManagerProcess that goes out of scope kills and reaps its process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace runtime_test {

class ServiceManagerProcess {
 public:
  // servicemanager --socket path; its stderr goes to /dev/null unless `stderr_fd` >= 0.
  static ServiceManagerProcess Serve(const std::string& path, int stderr_fd = -1);
  // As systemd starts it from its socket unit: `listener` as fd 3, LISTEN_FDS=1, LISTEN_PID.
  static ServiceManagerProcess Activated(int listener);

  ServiceManagerProcess() = default;
  ServiceManagerProcess(ServiceManagerProcess&& other) noexcept;
  ServiceManagerProcess& operator=(ServiceManagerProcess&& other) noexcept;
  ~ServiceManagerProcess();

  pid_t pid() const { return pid_; }
  void Kill(int sig) const;
  // The exit code, 128 + signal, or -1 when it did not end within 10 s.
  int Wait();

 private:
  pid_t pid_ = -1;
};

// A temporary directory (removed when the test process exits) with a private "sm" directory
// in it; returns the socket path inside.
std::string PrivateRegistryPath();

// The names in this process's registry, in order; empty when the listing failed.
std::vector<std::string> ListedNames();
bool Listed(const std::string& name);

// A listening SOCK_SEQPACKET socket at path, or -1.
int ListenAt(const std::string& path);

}  // namespace runtime_test
