// Hostile peers' side of the wire protocol, written by hand (transport/wire_format.h), and
// what tests read of a victim process from /proc.
#include "reference/raw_wire.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "support/raw_send.h"

namespace reference_test {

namespace bh = binder_host;

int OpenFds(pid_t pid) {
  int n = 0;
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return n;
}

long RssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

// The abstract name (without its leading NUL) of `pid`'s binder endpoint, read as any user
// can: /proc/net/unix lists every abstract socket, and /proc/PID/fd says whose it is.
bool TokenOfEndpoint(const std::string& name, bh::ProcessToken* token) {
  unsigned long long hi = 0;
  unsigned long long lo = 0;
  if (name.size() != 12 + 32 || name.compare(0, 12, "binder-host/") != 0 ||
      sscanf(name.c_str() + 12, "%16llx%16llx", &hi, &lo) != 2) {
    return false;
  }
  *token = {hi, lo};
  return true;
}

std::string EndpointNameOf(pid_t pid) {
  std::set<std::string> inodes;
  const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(dir_path.c_str())) {
    while (dirent* e = readdir(dir)) {
      char target[64] = {};
      std::string link = dir_path + "/" + e->d_name;
      if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
          strncmp(target, "socket:[", 8) == 0) {
        inodes.insert(std::string(target + 8, strlen(target) - 9));
      }
    }
    closedir(dir);
  }
  std::ifstream table("/proc/net/unix");
  std::string line;
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode Path
    char path[256] = {};
    char inode[32] = {};
    if (sscanf(line.c_str(), "%*s %*s %*s %*s %*s %*s %31s %255s", inode, path) == 2 &&
        strncmp(path, "@binder-host/", 13) == 0 && inodes.count(inode) != 0) {
      return path + 1;
    }
  }
  return "";
}

bh::WireHeader Header(bh::MessageType type, uint32_t body_size) {
  bh::WireHeader h{};
  h.magic = bh::kWireMagic;
  h.type = static_cast<uint16_t>(type);
  h.body_size = body_size;
  return h;
}

// One packet: header, body, descriptors, and our credentials.
bool Send(int fd, const bh::WireHeader& h, const void* body, size_t size,
          const std::vector<int>& fds) {
  return testing_support::SendPacket(fd, &h, sizeof(h), body, size, fds, /*credentials=*/true,
                                     MSG_DONTWAIT) >= 0;
}

int Socket() {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  return fd;
}

// Connects to a path, or to an abstract name given as "@name".
int Connect(const std::string& where) {
  int fd = Socket();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len;
  if (where[0] == '@') {
    memcpy(addr.sun_path + 1, where.data() + 1, where.size() - 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
  } else {
    memcpy(addr.sun_path, where.c_str(), where.size() + 1);
    len = sizeof(addr);
  }
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Our hello presenting `token`, with the socket that becomes the far end's control connection
// (our end is kept open in *keep, as a peer would).
bool OwnToken(const bh::ProcessToken& token) {
  static auto* listeners = new std::vector<int>();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int n = snprintf(address.sun_path + 1, sizeof(address.sun_path) - 1,
                         "binder-host/%016llx%016llx", static_cast<unsigned long long>(token.hi),
                         static_cast<unsigned long long>(token.lo));
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return false;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    close(listener);
    return false;
  }
  listeners->push_back(listener);
  return true;
}

bool SayHello(int fd, const bh::ProcessToken& token, std::vector<int>* keep) {
  // Proved where it is ours to take (a token another process owns stays unproved).
  (void)OwnToken(token);
  int reverse[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reverse) != 0) return false;
  uint8_t body[sizeof(bh::HelloBody) + sizeof(uint32_t)] = {};
  bh::HelloBody hello{};
  hello.version = bh::kProtocolVersion;
  hello.token = token;
  hello.pid = getpid();
  memcpy(body, &hello, sizeof(hello));
  bh::WireHeader h = Header(bh::MessageType::kHello, sizeof(body));
  h.fd_count = 1;
  bool sent = Send(fd, h, body, sizeof(body), {reverse[1]});
  close(reverse[1]);
  keep->push_back(reverse[0]);
  return sent;
}

// True when a packet (the far end's hello, or a reply) came on `fd` within `timeout_ms`; what
// it carried is dropped.
bool Answered(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  char buffer[4096];
  char control[CMSG_SPACE(sizeof(int) * 253)];
  iovec iov = {buffer, sizeof(buffer)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int* fds = reinterpret_cast<int*>(CMSG_DATA(c));
      for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) close(fds[i]);
    }
  }
  return n > 0;
}

// A plain socket call connection announced on `control`: our end, or -1.
int AnnounceSocketCall(int control) {
  int call[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, call) != 0) return -1;
  int on = 1;
  setsockopt(call[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  bh::WireHeader h = Header(bh::MessageType::kAddConnection, 0);
  h.fd_count = 1;
  bool sent = Send(control, h, nullptr, 0, {call[1]});
  close(call[1]);
  if (!sent) {
    close(call[0]);
    return -1;
  }
  return call[0];
}

// A shared-memory call connection announced on `control`. With `touch`, a 1 MiB call is then
// published on it, so that the far end reads (and so maps in) that much of the ring. Our
// socket goes to *keep; false when it could not be announced.
bool AnnounceRingCall(int control, bool touch, std::vector<int>* keep) {
  int call[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, call) != 0) return false;
  int memfd = memfd_create("attack-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memfd < 0 || ftruncate(memfd, bh::kRingMappingBytes) != 0 ||
      fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
    close(call[0]);
    close(call[1]);
    if (memfd >= 0) close(memfd);
    return false;
  }
  uint8_t* base = static_cast<uint8_t*>(
      mmap(nullptr, bh::kRingMappingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0));
  if (base == MAP_FAILED) base = nullptr;
  for (int d = 0; base != nullptr && d < 2; ++d) {
    // Both readers start asleep, as a maker leaves them.
    uint32_t one = 1;
    memcpy(base + d * bh::kRingDirectionStride + bh::kRingReaderOffset + 8, &one, sizeof(one));
  }
  bh::RingOffer offer{bh::kRingLayoutVersion, static_cast<uint32_t>(bh::kRingCapacity)};
  bh::WireHeader h = Header(bh::MessageType::kAddConnection, sizeof(offer));
  h.fd_count = 2;
  bool sent = Send(control, h, &offer, sizeof(offer), {call[1], memfd});
  close(call[1]);
  close(memfd);
  if (sent && touch && base != nullptr) {
    // A call to the context object with a code nobody serves, 1 MiB of data: direction 0.
    const uint32_t body = 1u << 20;
    bh::RingRecordHeader record{bh::kRingMessage, static_cast<uint32_t>(sizeof(h) + body)};
    bh::WireHeader call_header = Header(bh::MessageType::kTransaction, body);
    call_header.data_size = body;
    call_header.node = 1;
    call_header.code = 0x00fffffe;
    uint8_t* area = base + bh::kRingControlBytes;
    memcpy(area, &record, sizeof(record));
    memcpy(area + sizeof(record), &call_header, sizeof(call_header));
    memset(area + sizeof(record) + sizeof(call_header), 0x5a, body);
    const uint64_t published = (sizeof(record) + sizeof(call_header) + body + 7) & ~uint64_t{7};
    __atomic_store_n(reinterpret_cast<uint64_t*>(base), published, __ATOMIC_SEQ_CST);
    char bell = 0;
    (void)!send(call[0], &bell, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (base != nullptr) munmap(base, bh::kRingMappingBytes);
  keep->push_back(call[0]);
  return sent;
}

namespace {

void AppendText(std::vector<uint8_t>* data, const std::string& text) {
  uint32_t size = static_cast<uint32_t>(text.size());
  size_t at = data->size();
  data->resize(at + 4 + bh::WirePad(text.size()), 0);
  memcpy(data->data() + at, &size, 4);
  memcpy(data->data() + at + 4, text.data(), text.size());
}

}  // namespace

// Looks `name` up at the registry on the call connection `call` (the registry then introduces
// our token to the name's owner); true once it answered.
bool LookUp(int call, const std::string& name) {
  std::vector<uint8_t> body;
  AppendText(&body, "android.os.IServiceManager");
  AppendText(&body, name);
  bh::WireHeader h = Header(bh::MessageType::kTransaction, static_cast<uint32_t>(body.size()));
  h.data_size = static_cast<uint32_t>(body.size());
  h.node = 1;                           // the registry's object
  h.code = FIRST_CALL_TRANSACTION + 1;  // check
  return Send(call, h, body.data(), body.size()) && Answered(call);
}

}  // namespace reference_test
