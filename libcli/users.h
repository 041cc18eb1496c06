// Users and groups as a command line names them: a name from the system's user and group
// databases, or a number.
#pragma once

#include <sys/types.h>

#include <string>

namespace binder_cli {

// False (and *why says what) when `text` is neither a known name nor a number below 2^32-1.
bool ParseUser(const std::string& text, uid_t* uid, std::string* why);
bool ParseGroup(const std::string& text, gid_t* gid, std::string* why);

}  // namespace binder_cli
