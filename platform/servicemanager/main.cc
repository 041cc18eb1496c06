// servicemanager: the registry daemon of the host binder runtime.
#include <binder_host/binder_host.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "base/unique_fd.h"
#include "libcli/users.h"
#include "usage.h"

#ifndef BINDER_PROJECT_VERSION
#define BINDER_PROJECT_VERSION "0.0.0"
#endif

namespace {

constexpr char kProgram[] = "servicemanager";

// What to remove on the way out; written before the signal handlers are installed.
char g_socket_path[sizeof(sockaddr_un::sun_path)];
// Stays empty when the directory already existed or the socket came from systemd, so OnTerminate
// then leaves the directory alone.
char g_created_dir[sizeof(sockaddr_un::sun_path)];

void OnTerminate(int) {
  // Only async-signal-safe calls here. The directory goes only if we made it and it is empty.
  if (g_socket_path[0] != '\0') unlink(g_socket_path);
  if (g_created_dir[0] != '\0') rmdir(g_created_dir);
  _exit(0);
}

void Usage(FILE* out) { fputs(kUsage, out); }

// The result is main's exit code: 2 for a bad command line, while failures to start or serve give
// 1.
int BadUsage(const std::string& message) {
  fprintf(stderr, "%s: %s (see --help)\n", kProgram, message.c_str());
  return 2;
}

// The directory must be ours and nobody else's to write: whoever can open the socket can use
// the registry. Private (0700) when only our own user and root may use it; with other users
// allowed, they need to reach the socket (0711: searchable, not listable or writable), and the
// registry refuses everyone else at accept.
bool PrepareDirectory(const std::string& path, bool shared, bool* created) {
  std::string dir = path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  const mode_t wanted = shared ? 0711 : 0700;
  *created = mkdir(dir.c_str(), wanted) == 0;
  if (*created) chmod(dir.c_str(), wanted);  // whatever the umask took away
  if (!*created && errno != EEXIST) {
    fprintf(stderr, "servicemanager: cannot create %s: %s\n", dir.c_str(), strerror(errno));
    return false;
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "servicemanager: %s is not a directory\n", dir.c_str());
    return false;
  }
  const mode_t mode = st.st_mode & 0777;
  if (st.st_uid != geteuid() || (mode != 0700 && !(shared && mode == 0711))) {
    fprintf(stderr, "servicemanager: refusing %s: it must belong to uid %d with mode %s\n",
            dir.c_str(), static_cast<int>(geteuid()), shared ? "0700 or 0711" : "0700");
    return false;
  }
  if (shared && mode == 0700 && chmod(dir.c_str(), 0711) != 0) {
    fprintf(stderr, "servicemanager: cannot open %s to the allowed users: %s\n", dir.c_str(),
            strerror(errno));
    return false;
  }
  return true;
}

// systemd socket activation without libsystemd: LISTEN_PID names us, LISTEN_FDS counts from 3.
int ActivatedSocket() {
  const char* pid = getenv("LISTEN_PID");
  const char* fds = getenv("LISTEN_FDS");
  // -1 means not activated, and main opens its own socket; this includes variables inherited from
  // a process with another pid. -2 means activated in a way that cannot be served, and main gives
  // up.
  if (pid == nullptr || fds == nullptr || atoi(pid) != getpid()) return -1;
  if (atoi(fds) != 1) {
    fprintf(stderr, "servicemanager: expected one activated socket, got %s\n", fds);
    return -2;
  }
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  // A descriptor passed across exec arrives without close-on-exec; this matches the SOCK_CLOEXEC
  // used in Listen.
  fcntl(3, F_SETFD, FD_CLOEXEC);
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool have_path = false;
  bool shared = false;
  static const option kOptions[] = {{"socket", required_argument, nullptr, 's'},
                                    {"allow-uid", required_argument, nullptr, 'u'},
                                    {"allow-group", required_argument, nullptr, 'g'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;  // our own one-line messages
  for (;;) {
    int previous = optind;
    // "+": the first operand ends the options, so that it is the argument reported.
    int opt = getopt_long(argc, argv, "+:hV", kOptions, nullptr);
    if (opt == -1) break;
    const std::string arg = previous < argc ? argv[previous] : "";
    switch (opt) {
      case 'h':
        Usage(stdout);
        return 0;
      case 'V':
        printf("%s %s\n", kProgram, BINDER_PROJECT_VERSION);
        return 0;
      case 's':
        path = optarg;
        have_path = true;
        if (path.empty()) return BadUsage("--socket needs a path, not an empty value");
        break;
      case 'u': {
        uid_t uid = 0;
        std::string why;
        if (!binder_cli::ParseUser(optarg, &uid, &why)) return BadUsage("--allow-uid: " + why);
        if (ABinderHost_allowUid(uid) != STATUS_OK) return BadUsage("--allow-uid: too many users");
        shared = true;
        break;
      }
      case 'g': {
        gid_t gid = 0;
        std::string why;
        if (!binder_cli::ParseGroup(optarg, &gid, &why)) return BadUsage("--allow-group: " + why);
        if (ABinderHost_allowGroup(gid) != STATUS_OK) {
          return BadUsage("--allow-group: too many groups");
        }
        shared = true;
        break;
      }
      case ':':
        return BadUsage("option '" + arg.substr(0, arg.find('=')) + "' needs a value");
      default:
        // The wording and quoting of every program of the project: "unknown option '--x'",
        // "option '--x' takes no value".
        if (arg.compare(0, 2, "--") != 0) {
          return BadUsage(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
        }
        if (arg.find('=') != std::string::npos && optopt != 0) {
          return BadUsage("option '" + arg.substr(0, arg.find('=')) + "' takes no value");
        }
        return BadUsage("unknown option '" + arg.substr(0, arg.find('=')) + "'");
    }
  }
  if (optind < argc) return BadUsage("unexpected argument '" + std::string(argv[optind]) + "'");
  signal(SIGPIPE, SIG_IGN);
  const int activated = ActivatedSocket();
  if (activated == -2) return 1;
  binder_host::UniqueFd listening(activated);
  if (!listening.ok()) {
    if (!have_path) path = ABinderHost_serviceManagerSocketPath();
    if (path.empty() || path[0] != '/') {
      fprintf(stderr, "servicemanager: the socket path must be absolute: '%s'\n", path.c_str());
      return 1;
    }
    bool created = false;
    if (!PrepareDirectory(path, shared, &created)) return 1;
    int fd = -1;
    if (ABinderHost_listenServiceManager(path.c_str(), shared, &fd) != STATUS_OK) {
      fprintf(stderr, "servicemanager: %s\n", ABinderHost_serviceManagerError());
      if (created) rmdir(path.substr(0, path.rfind('/')).c_str());
      return 1;
    }
    listening.reset(fd);
    // A path that does not fit a socket address was refused above.
    memcpy(g_socket_path, path.c_str(), path.size() + 1);
    if (created) {
      std::string dir = path.substr(0, path.rfind('/'));
      memcpy(g_created_dir, dir.c_str(), dir.size() + 1);
    }
  }
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // The registry owns the socket from here on.
  binder_status_t status = ABinderHost_serveServiceManager(listening.release());
  fprintf(stderr, "servicemanager: cannot serve: status %d\n", status);
  return 1;
}
