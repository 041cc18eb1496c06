/*
 * Picks the registry socket path and connects to it through checks in a fixed order: path length,
 * the directory's owner and mode, the connection itself, then the peer's uid. Both ownership
 * checks apply the same uid rule. The new descriptor stays in a local owner until the last check
 * passes, so an early return closes it and leaves the caller's socket untouched, with the reason
 * in *why.
 */
#include "manager/registry_socket.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/result.h"
#include "transport/local_socket.h"

namespace binder_host {
namespace {

bool TrustedUid(uid_t uid) { return uid == geteuid() || uid == 0; }

std::string OwnerText() { return "uid " + std::to_string(geteuid()) + " or root"; }

// Whoever may write the directory may replace the socket in it: it must be ours (or root's)
// and closed to everyone else.
binder_status_t CheckDirectory(const std::string& path, std::string* why) {
  size_t slash = path.rfind('/');
  // "/run/binder/sm" gives "/run/binder", "sm" gives "." and "/sm" gives "/". The root case is
  // separate because substr(0, 0) would yield an empty path, which stat cannot resolve.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    // Saved first, since building the message may change errno.
    int error = errno;
    *why = "no service registry at " + path + ": " + strerror(error) +
           (error == ENOENT ? " (is servicemanager running?)" : "");
    return error == ENOENT ? STATUS_DEAD_OBJECT : StatusFromErrno(error);
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = "refusing the registry at " + path + ": " + dir + " is not a directory";
    return STATUS_PERMISSION_DENIED;
  }
  if (!TrustedUid(st.st_uid)) {
    *why = "refusing the registry at " + path + ": its directory " + dir + " belongs to uid " +
           std::to_string(st.st_uid) + ", not to " + OwnerText();
    return STATUS_PERMISSION_DENIED;
  }
  // Either write bit is enough to refuse: 0755 passes, 0775 fails on the group bit, and 1777 fails
  // too because the sticky bit is not considered.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    // The mask drops the file type bits, leaving at most four octal digits, which fit the buffer
    // with their terminator.
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *why = "refusing the registry at " + path + ": its directory " + dir +
           " may be written by other users (mode " + mode + ")";
    return STATUS_PERMISSION_DENIED;
  }
  return STATUS_OK;
}

}  // namespace

std::string DefaultRegistrySocketPath() {
  // A variable set to the empty string counts as unset here and below.
  if (const char* path = getenv("BINDER_SERVICE_MANAGER"); path != nullptr && *path != '\0') {
    return path;
  }
  if (const char* dir = getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != '\0') {
    return std::string(dir) + "/binder/servicemanager";
  }
  return "/tmp/binder-" + std::to_string(getuid()) + "/servicemanager";
}

binder_status_t ConnectTrustedRegistry(const std::string& path, UniqueFd* socket,
                                       std::string* why) {
  // Checked before the directory, because an empty path would otherwise be taken as the current
  // directory.
  if (path.empty() || path.size() > kMaxLocalSocketPath) {
    *why = "the registry socket path is " + std::string(path.empty() ? "empty" : "too long") +
           (path.empty() ? "" : ": " + path);
    return STATUS_BAD_VALUE;
  }
  binder_status_t status = CheckDirectory(path, why);
  if (status != STATUS_OK) return status;
  UniqueFd fd;
  int error = 0;
  status = ConnectLocalSocket(path, &fd, &error);
  if (status != STATUS_OK) {
    // Tested before the errno, so a full backlog gets its own message whatever `error` holds.
    if (status == STATUS_WOULD_BLOCK) {
      *why = "the service registry at " + path + " is too busy to accept a connection";
    } else if (error != 0) {
      const char* hint = error == ENOENT ? " (is servicemanager running?)"
                         : error == ECONNREFUSED
                             ? " (nobody is listening; is servicemanager running?)"
                             : "";
      *why = "no service registry at " + path + ": " + strerror(error) + hint;
    } else {
      *why = "cannot connect to the service registry at " + path;
    }
    return status;
  }
  // The kernel's record of who listens: a socket of ours in a directory of ours can still be
  // served by another user's process that was handed the listening descriptor.
  PeerIdentity peer;
  if (!PeerOf(fd.get(), &peer)) {
    *why = "cannot tell who serves the registry at " + path + ": " + strerror(errno);
    // A peer that cannot be identified is treated like a foreign one.
    return STATUS_PERMISSION_DENIED;
  }
  if (!TrustedUid(peer.uid)) {
    *why = "refusing the registry at " + path + ": it is served by uid " +
           std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + "), not by " +
           OwnerText();
    return STATUS_PERMISSION_DENIED;
  }
  *socket = std::move(fd);
  return STATUS_OK;
}

}  // namespace binder_host
