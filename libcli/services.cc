#include "libcli/services.h"

#include <binder_host/binder_host.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <map>

#include "base/unique_fd.h"
#include "libcli/json.h"

namespace binder_cli {

binder_status_t ListServices(const std::string& prefix, std::vector<ServiceEntry>* entries) {
  struct Visit {
    const std::string& prefix;
    std::vector<ServiceEntry> found;
  } visit{prefix, {}};
  binder_status_t status = ABinderHost_listServices(
      [](void* cookie, const char* name, pid_t pid, uid_t uid) {
        auto* v = static_cast<Visit*>(cookie);
        if (strncmp(name, v->prefix.c_str(), v->prefix.size()) != 0) return;
        ServiceEntry entry;
        entry.name = name;
        entry.pid = pid;
        entry.uid = uid;
        v->found.push_back(std::move(entry));
      },
      &visit);
  if (status != STATUS_OK) return status;
  // A process often holds several names, and a user several processes: look each up once.
  std::map<pid_t, std::string> processes;
  std::map<uid_t, std::string> users;
  for (ServiceEntry& entry : visit.found) {
    auto process = processes.find(entry.pid);
    if (process == processes.end()) {
      process = processes.emplace(entry.pid, ProcessName(entry.pid)).first;
    }
    entry.process = process->second;
    auto user = users.find(entry.uid);
    if (user == users.end()) user = users.emplace(entry.uid, UserName(entry.uid)).first;
    entry.user = user->second;
  }
  *entries = std::move(visit.found);
  return STATUS_OK;
}

std::string ServicesJson(const std::vector<ServiceEntry>& entries) {
  auto text_or_null = [](const std::string& text) {
    return text.empty() ? std::string("null") : JsonString(text);
  };
  std::string out = "{\"services\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const ServiceEntry& e = entries[i];
    out += std::string(i == 0 ? "" : ",") + "{\"name\":" + JsonString(e.name) +
           ",\"pid\":" + std::to_string(e.pid) + ",\"uid\":" + std::to_string(e.uid) +
           ",\"process\":" + text_or_null(e.process) + ",\"user\":" + text_or_null(e.user) + "}";
  }
  return out + "]}";
}

std::string ProcessName(pid_t pid) {
  if (pid <= 0) return "";
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const binder_host::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return "";
  char buffer[64];
  ssize_t got = read(fd.get(), buffer, sizeof(buffer) - 1);
  if (got <= 0) return "";
  std::string name(buffer, static_cast<size_t>(got));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  // A process names itself: keep what it chose printable, so a name cannot drive the terminal.
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return name;
}

std::string UserName(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return "";
  }
  return found->pw_name != nullptr ? found->pw_name : "";
}

}  // namespace binder_cli
