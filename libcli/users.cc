#include "libcli/users.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>

#include <vector>

namespace binder_cli {
namespace {

// A number of 1 to 10 digits below (id_t)-1, which means "nobody" to the kernel.
bool ParseId(const std::string& text, unsigned long* id) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *id = strtoul(text.c_str(), nullptr, 10);
  return *id < 0xffffffffUL;
}

}  // namespace

bool ParseUser(const std::string& text, uid_t* uid, std::string* why) {
  unsigned long id = 0;
  if (ParseId(text, &id)) {
    *uid = static_cast<uid_t>(id);
    return true;
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int err = getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (err != 0 || found == nullptr) {
    *why = "no user '" + text + "' (give a name or a uid)";
    return false;
  }
  *uid = found->pw_uid;
  return true;
}

bool ParseGroup(const std::string& text, gid_t* gid, std::string* why) {
  unsigned long id = 0;
  if (ParseId(text, &id)) {
    *gid = static_cast<gid_t>(id);
    return true;
  }
  std::vector<char> buffer(65536);
  group entry{};
  group* found = nullptr;
  int err = getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (err != 0 || found == nullptr) {
    *why = "no group '" + text + "' (give a name or a gid)";
    return false;
  }
  *gid = found->gr_gid;
  return true;
}

}  // namespace binder_cli
