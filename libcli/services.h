// The registry's list as the programs show it: each name with the pid and uid of the process
// holding it, and that process's and user's names, looked up on this machine. One JSON shape
// for it in every program that lists services.
//
// Threads: plain functions; any thread.
#pragma once

#include <android/binder_status.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace binder_cli {

struct ServiceEntry {
  std::string name;
  pid_t pid = 0;
  uid_t uid = 0;
  std::string process;  // /proc/PID/comm; "" when it cannot be read (gone, other namespace)
  std::string user;     // the passwd entry's name; "" when there is none
};

// Every registered name whose text starts with `prefix` ("" for all), in name order, with the
// names of its process and user filled in. STATUS_OK or the registry's status.
binder_status_t ListServices(const std::string& prefix, std::vector<ServiceEntry>* entries);

// {"services":[{"name":S,"pid":N,"uid":N,"process":S|null,"user":S|null},...]}
std::string ServicesJson(const std::vector<ServiceEntry>& entries);

// The name the kernel gives the process (its comm, at most 15 bytes), or "".
std::string ProcessName(pid_t pid);
// The user's login name, or "".
std::string UserName(uid_t uid);

}  // namespace binder_cli
