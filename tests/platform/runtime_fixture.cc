#include "runtime_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace runtime_test {
namespace {

std::atomic<int> g_destroyed{0};
std::mutex g_held_mu;
std::atomic<int> g_calls{0};
std::vector<AIBinder*> g_grabbed;
std::mutex g_block_mu;
std::condition_variable g_block_cv;
int g_entered = 0;
int g_active = 0;
int g_most = 0;
AIBinder* g_held = nullptr;
// Descriptors that fill the free numbers under a limit set by kLimitFds, until it is lifted.
std::mutex g_fillers_mu;
std::vector<int> g_fillers;

// The length counts the terminating NUL: "abc" arrives as 4, the string is resized to 3, and the
// NUL lands on the string's own terminator. A null string comes as -1 and is refused, which makes
// the read fail.
bool Alloc(void* data, int32_t length, char** buffer) {
  if (length < 1) return false;
  auto* s = static_cast<std::string*>(data);
  s->resize(static_cast<size_t>(length) - 1);
  *buffer = s->data();
  return true;
}

std::mutex g_bounce_mu;
std::vector<binder_status_t> g_bounce_statuses;

// Two objects call each other in turn, each passing itself as the next `other`. From depth 2 with
// die_at -1 the calls carry 2, 1, 0; the innermost answers 0 and each outer level passes that 0
// back. With die_at 1 the process receiving depth 1 dies unanswered, so the call made at depth 2
// fails and that failure travels outwards.
binder_status_t Bounce(AIBinder* self, const AParcel* in, AParcel* out) {
  AIBinder* other = nullptr;
  int32_t depth = 0;
  int32_t die_at = -1;
  binder_status_t st = AParcel_readStrongBinder(in, &other);
  if (st == STATUS_OK) st = AParcel_readInt32(in, &depth);
  if (st == STATUS_OK) st = AParcel_readInt32(in, &die_at);
  if (st != STATUS_OK || other == nullptr) {
    AIBinder_decStrong(other);
    return st != STATUS_OK ? st : STATUS_UNEXPECTED_NULL;
  }
  if (depth == die_at) raise(SIGKILL);
  int32_t reached = depth;
  if (depth > 0) {
    AParcel* request = nullptr;
    AIBinder_associateClass(other, EchoClass());
    st = AIBinder_prepareTransaction(other, &request);
    if (st == STATUS_OK) {
      AParcel_writeStrongBinder(request, self);
      AParcel_writeInt32(request, depth - 1);
      AParcel_writeInt32(request, die_at);
      AParcel* reply = nullptr;
      st = AIBinder_transact(other, kBounce, &request, &reply, FLAG_PRIVATE_VENDOR);
      if (st == STATUS_OK) st = AParcel_readInt32(reply, &reached);
      AParcel_delete(reply);
    }
    // Locked only after the nested call has returned: that call can come back into Bounce in this
    // same process, and holding the mutex across it would deadlock. It is also why the innermost
    // status is stored first.
    std::lock_guard<std::mutex> lock(g_bounce_mu);
    g_bounce_statuses.push_back(st);
  }
  AIBinder_decStrong(other);
  if (st != STATUS_OK) return st;
  return AParcel_writeInt32(out, reached);
}

binder_status_t OnTransact(AIBinder* self, transaction_code_t code, const AParcel* in,
                           AParcel* out) {
  switch (code) {
    case kBounce:
      return Bounce(self, in, out);
    case kEcho: {
      int32_t n = 0;
      std::string s;
      binder_status_t st = AParcel_readInt32(in, &n);
      if (st == STATUS_OK) st = AParcel_readString(in, &s, Alloc);
      if (st != STATUS_OK) return st;
      AParcel_writeInt32(out, n + 1);
      AParcel_writeString(out, s.data(), static_cast<int32_t>(s.size()));
      AParcel_writeInt32(out, AIBinder_getCallingPid());
      return AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingUid()));
    }
    case kFdRoundTrip: {
      int fd = -1;
      binder_status_t st = AParcel_readParcelFileDescriptor(in, &fd);
      if (st != STATUS_OK) return st;
      char buf[256];
      ssize_t n = pread(fd, buf, sizeof(buf), 0);
      close(fd);
      if (n < 0) return STATUS_BAD_VALUE;
      std::string reply = "reply:" + std::string(buf, static_cast<size_t>(n));
      int mem = memfd_create("reply", MFD_CLOEXEC);
      if (write(mem, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
        return STATUS_UNKNOWN_ERROR;
      }
      AParcel_writeInt32(out, static_cast<int32_t>(n));
      st = AParcel_writeParcelFileDescriptor(out, mem);
      close(mem);
      return st;
    }
    case kCallBack: {
      AIBinder* cb = nullptr;
      int32_t depth = 0;
      binder_status_t st = AParcel_readStrongBinder(in, &cb);
      if (st == STATUS_OK) st = AParcel_readInt32(in, &depth);
      if (st != STATUS_OK || cb == nullptr) {
        AIBinder_decStrong(cb);
        return st != STATUS_OK ? st : STATUS_UNEXPECTED_NULL;
      }
      int32_t answer = 0;
      std::string ignored;
      st = CallEcho(cb, depth, "", &answer, &ignored);
      AIBinder_decStrong(cb);
      if (st != STATUS_OK) return st;
      return AParcel_writeInt32(out, answer);
    }
    case kDieNow:
      raise(SIGKILL);
      return STATUS_OK;
    case kHold: {
      AIBinder* b = nullptr;
      binder_status_t st = AParcel_readStrongBinder(in, &b);
      if (st != STATUS_OK) return st;
      std::lock_guard<std::mutex> lock(g_held_mu);
      AIBinder_decStrong(g_held);
      g_held = b;
      return STATUS_OK;
    }
    case kDrop: {
      AIBinder* b;
      {
        std::lock_guard<std::mutex> lock(g_held_mu);
        b = g_held;
        g_held = nullptr;
      }
      AIBinder_decStrong(b);
      return STATUS_OK;
    }
    case kMakeObject: {
      AIBinder* b = NewEcho();
      binder_status_t st = AParcel_writeStrongBinder(out, b);
      AIBinder_decStrong(b);
      return st;
    }
    case kPingHeld: {
      AIBinder* b;
      {
        std::lock_guard<std::mutex> lock(g_held_mu);
        b = g_held;
        AIBinder_incStrong(b);
      }
      int32_t n = 0;
      int32_t pid = 0;
      std::string s;
      binder_status_t st =
          b != nullptr ? CallEcho(b, 1, "held", &n, &s, &pid) : STATUS_UNEXPECTED_NULL;
      AIBinder_decStrong(b);
      AParcel_writeInt32(out, st);
      return AParcel_writeInt32(out, pid);
    }
    case kCountFds: {
      int32_t n = 0;
      binder_status_t st = AParcel_readInt32(in, &n);
      for (int32_t i = 0; st == STATUS_OK && i < n; ++i) {
        int fd = -1;
        st = AParcel_readParcelFileDescriptor(in, &fd);
        if (fd >= 0) close(fd);
      }
      g_calls.fetch_add(1);
      if (st != STATUS_OK) return st;
      return AParcel_writeInt32(out, n);
    }
    case kCallCount:
      return AParcel_writeInt32(out, g_calls.load());
    case kBlock: {
      int32_t n = 0;
      binder_status_t st = AParcel_readInt32(in, &n);
      if (st != STATUS_OK) return st;
      std::unique_lock<std::mutex> lock(g_block_mu);
      ++g_entered;
      ++g_active;
      g_most = std::max(g_most, g_active);
      g_block_cv.notify_all();
      g_block_cv.wait_for(lock, std::chrono::seconds(10), [&] { return g_entered >= n; });
      --g_active;
      return AParcel_writeInt32(out, g_most);
    }
    case kAdoptSocket: {
      int fd = -1;
      binder_status_t st = AParcel_readParcelFileDescriptor(in, &fd);
      if (st != STATUS_OK) return st;
      AIBinder* peer = nullptr;
      st = ABinderHost_connectSocket(fd, 5000, &peer);
      AIBinder_decStrong(peer);
      return st;
    }
    case kCountOpenFds: {
      // Another thread of ours may open or close one of the runtime's momentary descriptors
      // while we look: those are counted apart.
      int32_t settled = 0;
      int32_t inherited = 0;
      int32_t rings = 0;
      for (int fd : testing_support::OpenFds()) {
        char target[512];
        const ssize_t n =
            readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target));
        const std::string name = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
        if (name.find("/memfd:binder-ring") == 0) ++rings;
        if (testing_support::IsMomentaryRuntimeFd(name)) continue;
        ++settled;
        if (fd > 2 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) ++inherited;
      }
      AParcel_writeInt32(out, settled);
      AParcel_writeInt32(out, inherited);
      return AParcel_writeInt32(out, rings);
    }
    case kGrab: {
      int32_t n = 0;
      binder_status_t st = AParcel_readInt32(in, &n);
      if (st != STATUS_OK) return st;
      AIBinder* held;
      {
        std::lock_guard<std::mutex> lock(g_held_mu);
        held = g_held;
        AIBinder_incStrong(held);
      }
      if (held == nullptr) return STATUS_UNEXPECTED_NULL;
      for (int32_t i = 0; i < n && st == STATUS_OK; ++i) {
        AParcel* reply = nullptr;
        st = CallSimple(held, kMakeObject, &reply);
        AIBinder* object = nullptr;
        if (st == STATUS_OK) st = AParcel_readStrongBinder(reply, &object);
        AParcel_delete(reply);
        std::lock_guard<std::mutex> lock(g_held_mu);
        if (object != nullptr) g_grabbed.push_back(object);
      }
      AIBinder* mine = NewEcho();
      if (st == STATUS_OK) st = CallSimple(held, kHold, nullptr, mine);
      AIBinder_decStrong(mine);
      AIBinder_decStrong(held);
      return st;
    }
    case kPassHeld: {
      AIBinder* other = nullptr;
      binder_status_t st = AParcel_readStrongBinder(in, &other);
      if (st != STATUS_OK) return st;
      AIBinder* held;
      {
        std::lock_guard<std::mutex> lock(g_held_mu);
        held = g_held;
        AIBinder_incStrong(held);
      }
      st = other != nullptr && held != nullptr ? CallSimple(other, kHold, nullptr, held)
                                               : STATUS_UNEXPECTED_NULL;
      AIBinder_decStrong(held);
      AIBinder_decStrong(other);
      return AParcel_writeInt32(out, st);
    }
    case kLimitFds: {
      int32_t extra = 0;
      binder_status_t st = AParcel_readInt32(in, &extra);
      if (st != STATUS_OK) return st;
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      std::lock_guard<std::mutex> lock(g_fillers_mu);
      for (int fd : g_fillers) close(fd);
      g_fillers.clear();
      if (extra <= 0) {
        limit.rlim_cur = limit.rlim_max;
        return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? STATUS_OK : STATUS_UNKNOWN_ERROR;
      }
      // Descriptors are numbered from the lowest free one up, and the limit bounds the number:
      // every free number below the highest in use is filled first, so that exactly `extra`
      // more can be opened.
      const std::vector<int> fds = testing_support::OpenFds();
      const int highest = fds.empty() ? 2 : fds.back();
      for (int fd = 0; fd < highest; ++fd) {
        if (std::binary_search(fds.begin(), fds.end(), fd)) continue;
        const int filler = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (filler < 0) return STATUS_UNKNOWN_ERROR;
        g_fillers.push_back(filler);
      }
      limit.rlim_cur = static_cast<rlim_t>(highest) + 1 + extra;
      return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? STATUS_OK : STATUS_UNKNOWN_ERROR;
    }
    case kReturnHeld: {
      std::lock_guard<std::mutex> lock(g_held_mu);
      return AParcel_writeStrongBinder(out, g_held);
    }
    case kCountDestroyed:
      return AParcel_writeInt32(out, g_destroyed.load());
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

}  // namespace

// Prefix "dump" with arguments a and b gives "dump a b", with no newline. With count 0 args is not
// touched and may be null. A short write counts as failure.
binder_status_t WriteJoined(int fd, const char* prefix, const char** args, uint32_t count) {
  std::string text = prefix;
  for (uint32_t i = 0; i < count; ++i) text += std::string(" ") + args[i];
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
             ? STATUS_OK
             : STATUS_UNKNOWN_ERROR;
}

AIBinder_Class* MakeEchoClass() {
  AIBinder_Class* clazz = AIBinder_Class_define(
      kEchoDescriptor, [](void* args) { return args; }, [](void*) { g_destroyed.fetch_add(1); },
      OnTransact);
  AIBinder_Class_setOnDump(clazz, [](AIBinder*, int fd, const char** args, uint32_t n) {
    return WriteJoined(fd, "dump", args, n);
  });
  AIBinder_Class_setHandleShellCommand(
      clazz, [](AIBinder*, int, int out, int err, const char** argv, uint32_t argc) {
        if (argc == 0) {
          WriteJoined(err, "no command", nullptr, 0);
          // The cast gives both returns the same type, without which the lambda's return type
          // could not be deduced.
          return static_cast<binder_status_t>(STATUS_BAD_VALUE);
        }
        return WriteJoined(out, "shell", argv, argc);
      });
  return clazz;
}

AIBinder_Class* EchoClass() {
  // Initialisation of a local static is thread-safe, so concurrent first callers get one class,
  // with its dump and shell handlers already set.
  static AIBinder_Class* clazz = MakeEchoClass();
  return clazz;
}

AIBinder* NewEcho() { return AIBinder_new(EchoClass(), nullptr); }

// Returns a copy made under the lock, so the caller can walk it while other threads still append.
std::vector<binder_status_t> BounceStatuses() {
  std::lock_guard<std::mutex> lock(g_bounce_mu);
  return g_bounce_statuses;
}

void ClearBounceStatuses() {
  std::lock_guard<std::mutex> lock(g_bounce_mu);
  g_bounce_statuses.clear();
}

int DestroyedEchoCount() { return g_destroyed.load(); }

bool ReadString(const AParcel* parcel, std::string* out) {
  return AParcel_readString(parcel, out, Alloc) == STATUS_OK;
}

binder_status_t CallEcho(AIBinder* binder, int32_t n, const std::string& s, int32_t* out_n,
                         std::string* out_s, int32_t* pid) {
  // A class must be associated before prepareTransaction, which uses its descriptor for the
  // interface header.
  if (!AIBinder_associateClass(binder, EchoClass())) return STATUS_BAD_TYPE;
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(binder, &in);
  if (st != STATUS_OK) return st;
  AParcel_writeInt32(in, n);
  AParcel_writeString(in, s.data(), static_cast<int32_t>(s.size()));
  AParcel* out = nullptr;
  st = AIBinder_transact(binder, kEcho, &in, &out, FLAG_PRIVATE_VENDOR);
  if (st != STATUS_OK) return st;
  int32_t caller = 0;
  int32_t uid = 0;
  st = AParcel_readInt32(out, out_n);
  if (st == STATUS_OK && !ReadString(out, out_s)) st = STATUS_BAD_VALUE;
  if (st == STATUS_OK) st = AParcel_readInt32(out, &caller);
  if (st == STATUS_OK) st = AParcel_readInt32(out, &uid);
  // Set even when reading the reply failed, in which case it may be 0; left untouched when the
  // transaction itself failed.
  if (pid != nullptr) *pid = caller;
  AParcel_delete(out);
  return st;
}

// When the class does not match or no request can be prepared, *out is not written, so callers
// must initialise it to null before they delete or read it.
binder_status_t CallSimple(AIBinder* binder, transaction_code_t code, AParcel** out,
                           AIBinder* argument) {
  if (!AIBinder_associateClass(binder, EchoClass())) return STATUS_BAD_TYPE;
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(binder, &in);
  if (st != STATUS_OK) return st;
  if (argument != nullptr) AParcel_writeStrongBinder(in, argument);
  AParcel* reply = nullptr;
  st = AIBinder_transact(binder, code, &in, &reply, FLAG_PRIVATE_VENDOR);
  if (out != nullptr) {
    *out = reply;
  } else {
    AParcel_delete(reply);
  }
  return st;
}

// Unlike CallSimple this does not associate a class, so the service must already have one, for
// instance from an earlier CallEcho.
binder_status_t LimitFds(AIBinder* service, int32_t extra) {
  AParcel* in = nullptr;
  AIBinder_prepareTransaction(service, &in);
  AParcel_writeInt32(in, extra);
  AParcel* out = nullptr;
  binder_status_t st = AIBinder_transact(service, kLimitFds, &in, &out, FLAG_PRIVATE_VENDOR);
  AParcel_delete(out);
  return st;
}

AIBinder* ReadBinderReply(AIBinder* from, transaction_code_t code) {
  AParcel* out = nullptr;
  AIBinder* binder = nullptr;
  if (CallSimple(from, code, &out) == STATUS_OK) AParcel_readStrongBinder(out, &binder);
  // The binder read above has its own reference and outlives the parcel.
  AParcel_delete(out);
  return binder;
}

int32_t IntReply(AIBinder* from, transaction_code_t code, int index) {
  AParcel* out = nullptr;
  int32_t value = STATUS_UNKNOWN_ERROR;
  if (CallSimple(from, code, &out) == STATUS_OK) {
    // Parcels are read in sequence, so earlier values are read and overwritten: index 1 on
    // kPingHeld skips the status and leaves the pid.
    for (int i = 0; i <= index; ++i) AParcel_readInt32(out, &value);
  }
  AParcel_delete(out);
  return value;
}

bool WaitFor(const std::function<bool()>& pred) { return testing_support::WaitUntil(pred); }

EchoChild::EchoChild(bool pool, int max_threads) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
  child_ = testing_support::ChildProcess::Spawn(
      "EchoService", {pool ? "pool" : "nopool", std::to_string(max_threads)}, {fds[1]});
  // The child has its own copy. Closing ours lets the end of the child close the connection, which
  // this side can then notice.
  close(fds[1]);
  // A null binder_ is how a failed start shows, so tests check binder() before using it.
  if (ABinderHost_connectSocket(fds[0], 10000, &binder_) != STATUS_OK) binder_ = nullptr;
}

// The body runs before child_ is destroyed, so the reference is released first.
EchoChild::~EchoChild() { AIBinder_decStrong(binder_); }

}  // namespace runtime_test

// The child: serve an echo object as the context object on fd 3 until the test kills us or
// the session ends.
TEST_CHILD(EchoService) {
  AIBinder* echo = runtime_test::NewEcho();
  // Set before connecting, so that the parent finds the object as soon as the session is up. The
  // host keeps its own reference, and ours is dropped next.
  ABinderHost_setContextObject(echo);
  AIBinder_decStrong(echo);
  bool pool = argc > 1 && std::string(argv[1]) == "pool";
  int max_threads = argc > 2 ? atoi(argv[2]) : 0;
  // The limit has to be in place before the pool starts.
  if (max_threads > 0) ABinderProcess_setThreadPoolMaxThreadCount(max_threads);
  if (pool) ABinderProcess_startThreadPool();
  AIBinder* parent = nullptr;
  if (ABinderHost_connectSocket(3, 10000, &parent) != STATUS_OK) return 1;
  // Without a pool the main thread is the one that serves requests, so it joins here. With a pool
  // it only has to keep the process alive, which pause does.
  if (!pool) {
    ABinderProcess_joinThreadPool();
    return 0;
  }
  pause();
  return 0;
}
