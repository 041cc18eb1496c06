#include "echo_service.h"

#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "bench_process.h"

namespace bench {
namespace {

constexpr char kPayload[kPayloadBytes + 1] =
    "0123456789abcdef0123456789abcdef0123456789abcdef01234567";
static_assert(sizeof(kPayload) == kPayloadBytes + 1, "payload size");

// The descriptors the server answers with: made once, duplicated into every reply parcel.
int g_reply_fds[kCallFds] = {-1, -1, -1};

// Reads strings into a fixed buffer, so the server's own work stays out of the figures.
struct StringBuffer {
  char data[128];
};

bool ToBuffer(void* buffer, int32_t length, char** out) {
  if (length < 1 || static_cast<size_t>(length) > sizeof(StringBuffer::data)) return false;
  *out = static_cast<StringBuffer*>(buffer)->data;
  return true;
}

binder_status_t ReadRequest(const AParcel* in, StringBuffer* s, int32_t* n) {
  binder_status_t st = AParcel_readString(in, s, ToBuffer);
  if (st == STATUS_OK) st = AParcel_readInt32(in, n);
  return st;
}

// Reads `count` descriptors and closes them; BAD_VALUE if one is missing.
binder_status_t ReadAndCloseFds(const AParcel* parcel, int count) {
  binder_status_t result = STATUS_OK;
  for (int i = 0; i < count; ++i) {
    int fd = -1;
    binder_status_t st = AParcel_readParcelFileDescriptor(parcel, &fd);
    if (fd >= 0) close(fd);
    if (st != STATUS_OK) return st;
    if (fd < 0) result = STATUS_BAD_VALUE;
  }
  return result;
}

// An int32 array read into a buffer the reader made beforehand, so that neither side's own
// allocations show in the figures.
struct WordBuffer {
  int32_t* words;
  size_t capacity;    // in words
  int32_t count = 0;  // what the array held
};

bool ToWords(void* buffer, int32_t length, int32_t** out) {
  auto* b = static_cast<WordBuffer*>(buffer);
  if (length < 0 || static_cast<size_t>(length) > b->capacity) return false;
  b->count = length;
  *out = b->words;
  return true;
}

binder_status_t EchoBody(const AParcel* in, AParcel* out) {
  thread_local std::unique_ptr<int32_t[]> words(new int32_t[kMaxBodyBytes / 4]);
  WordBuffer buffer = {words.get(), kMaxBodyBytes / 4};
  int32_t tag = 0;
  binder_status_t st = AParcel_readInt32Array(in, &buffer, ToWords);
  if (st == STATUS_OK) st = AParcel_readInt32(in, &tag);
  if (st == STATUS_OK) st = AParcel_writeInt32Array(out, buffer.words, buffer.count);
  if (st == STATUS_OK) st = AParcel_writeInt32(out, tag + 1);
  return st;
}

binder_status_t OnTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
  switch (code) {
    case kSmall: {
      StringBuffer s;
      int32_t n = 0;
      binder_status_t st = ReadRequest(in, &s, &n);
      if (st != STATUS_OK) return st;
      AParcel_writeInt32(out, n + 1);
      AParcel_writeInt32(out, static_cast<int32_t>(strlen(s.data)));
      AParcel_writeInt32(out, s.data[0]);
      return AParcel_writeInt32(out, 0);
    }
    case kFds:
    case kFdsBorrowed: {
      StringBuffer s;
      int32_t n = 0;
      binder_status_t st = ReadRequest(in, &s, &n);
      if (st == STATUS_OK) st = ReadAndCloseFds(in, kCallFds);
      if (st != STATUS_OK) return st;
      st = AParcel_writeInt32(out, n + 1);
      for (int fd : g_reply_fds) {
        if (st != STATUS_OK) break;
        // The reply's descriptors stay open for the server's life.
        st = code == kFds ? AParcel_writeParcelFileDescriptor(out, fd)
                          : ABinderHost_writeBorrowedParcelFileDescriptor(out, fd);
      }
      return st;
    }
    case kCountMemfds:
      return AParcel_writeInt32(out, CountBenchMemfds());
    case kBody:
      return EchoBody(in, out);
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

binder_status_t Call(AIBinder* echo, transaction_code_t code, const int* fds, AParcel** out) {
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(echo, &in);
  if (st != STATUS_OK) return st;
  st = AParcel_writeString(in, kPayload, static_cast<int32_t>(kPayloadBytes));
  if (st == STATUS_OK) st = AParcel_writeInt32(in, 41);
  for (int i = 0; fds != nullptr && i < kCallFds; ++i) {
    if (st != STATUS_OK) break;
    st = code == kFdsBorrowed ? ABinderHost_writeBorrowedParcelFileDescriptor(in, fds[i])
                              : AParcel_writeParcelFileDescriptor(in, fds[i]);
  }
  if (st != STATUS_OK) {
    AParcel_delete(in);
    return st;
  }
  return AIBinder_transact(echo, code, &in, out, FLAG_PRIVATE_VENDOR);
}

binder_status_t CallWithFds(AIBinder* echo, transaction_code_t code, const int* fds) {
  AParcel* out = nullptr;
  binder_status_t st = Call(echo, code, fds, &out);
  if (st != STATUS_OK) return st;
  int32_t n = 0;
  st = AParcel_readInt32(out, &n);
  if (st == STATUS_OK) st = ReadAndCloseFds(out, kCallFds);
  AParcel_delete(out);
  if (st == STATUS_OK && n != 42) st = STATUS_BAD_VALUE;
  return st;
}

}  // namespace

AIBinder_Class* EchoClass() {
  static AIBinder_Class* clazz = AIBinder_Class_define(
      kEchoDescriptor, [](void* args) { return args; }, [](void*) {}, OnTransact);
  return clazz;
}

binder_status_t CallSmall(AIBinder* echo) {
  AParcel* out = nullptr;
  binder_status_t st = Call(echo, kSmall, nullptr, &out);
  if (st != STATUS_OK) return st;
  int32_t words[4] = {};
  for (int32_t& w : words) {
    if (st == STATUS_OK) st = AParcel_readInt32(out, &w);
  }
  AParcel_delete(out);
  if (st == STATUS_OK && (words[0] != 42 || words[1] != static_cast<int32_t>(kPayloadBytes))) {
    st = STATUS_BAD_VALUE;
  }
  return st;
}

binder_status_t CallFds(AIBinder* echo, const int* fds) { return CallWithFds(echo, kFds, fds); }

binder_status_t CallFdsBorrowed(AIBinder* echo, const int* fds) {
  return CallWithFds(echo, kFdsBorrowed, fds);
}

binder_status_t CallBody(AIBinder* echo, const int32_t* words, int32_t* echo_words, size_t bytes) {
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(echo, &in);
  if (st != STATUS_OK) return st;
  const int32_t count = static_cast<int32_t>(bytes / 4);
  st = AParcel_writeInt32Array(in, words, count);
  if (st == STATUS_OK) st = AParcel_writeInt32(in, 41);
  if (st != STATUS_OK) {
    AParcel_delete(in);
    return st;
  }
  AParcel* out = nullptr;
  st = AIBinder_transact(echo, kBody, &in, &out, FLAG_PRIVATE_VENDOR);
  if (st != STATUS_OK) return st;
  WordBuffer buffer = {echo_words, static_cast<size_t>(count)};
  int32_t tag = 0;
  st = AParcel_readInt32Array(out, &buffer, ToWords);
  if (st == STATUS_OK) st = AParcel_readInt32(out, &tag);
  AParcel_delete(out);
  // The ends only: comparing every word would add a pass over the body to the figure.
  if (st == STATUS_OK && (buffer.count != count || tag != 42)) st = STATUS_BAD_VALUE;
  if (st == STATUS_OK && count > 0 &&
      (echo_words[0] != words[0] || echo_words[count - 1] != words[count - 1])) {
    st = STATUS_BAD_VALUE;
  }
  return st;
}

binder_status_t CallCountMemfds(AIBinder* echo, int32_t* count) {
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(echo, &in);
  if (st != STATUS_OK) return st;
  AParcel* out = nullptr;
  st = AIBinder_transact(echo, kCountMemfds, &in, &out, FLAG_PRIVATE_VENDOR);
  if (st != STATUS_OK) return st;
  st = AParcel_readInt32(out, count);
  AParcel_delete(out);
  return st;
}

}  // namespace bench

// The runtime server: the echo object as the context object of the session on fd 3, served
// until SIGTERM by a pool large enough to give each of kServerThreads callers a thread of its
// own (a peer's connections get at most half the pool, less the one thread that always stays on
// the shared queue). Leaving through exit_group rather than
// dying of the signal lets valgrind write its profile of the server.
BENCH_CHILD(RuntimeEcho) {
  // Blocked before the pool starts, so that every pool thread inherits the mask and only
  // sigwait below takes the signal.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  for (int& fd : bench::g_reply_fds) {
    fd = bench::MakeBenchMemfd("runtime-reply");
    if (fd < 0) return 1;
  }
  AIBinder* echo = AIBinder_new(bench::EchoClass(), nullptr);
  if (ABinderHost_setContextObject(echo) != STATUS_OK) return 1;
  AIBinder_decStrong(echo);
  ABinderProcess_setThreadPoolMaxThreadCount(2 * bench::kServerThreads + 1);
  ABinderProcess_startThreadPool();
  AIBinder* parent = nullptr;
  if (ABinderHost_connectSocket(3, 10000, &parent) != STATUS_OK) return 1;
  int sig = 0;
  sigwait(&term, &sig);
  // Pool threads are still running: skip static destructors they might race with.
  _exit(0);
}
