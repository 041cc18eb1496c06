// Owning C++ holders for the objects of the binder C API: binders, weak binders, parcels,
// status objects, death recipients and file descriptors.
//
// Every holder owns what it holds and releases it when destroyed or reset. None of them is
// meant to be shared between threads: one thread owns a holder at a time.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <string>

// The C library's assertion report: prints the message with the given place and aborts.
extern "C" void __assert(const char* assertion, const char* file, int line) noexcept
    __attribute__((__noreturn__));

namespace ndk {

// Holds one strong reference to a binder, or null.
class SpAIBinder {
 public:
  SpAIBinder() : mBinder(nullptr) {}
  SpAIBinder(std::nullptr_t) : SpAIBinder() {}  // NOLINT(google-explicit-constructor)
  // Adopts a reference the caller owns; the count is not changed.
  explicit SpAIBinder(AIBinder* binder) : mBinder(binder) {}
  SpAIBinder(const SpAIBinder& other) : mBinder(nullptr) { *this = other; }
  SpAIBinder(SpAIBinder&& other) noexcept : mBinder(other.release()) {}
  ~SpAIBinder() { set(nullptr); }

  SpAIBinder& operator=(const SpAIBinder& other) {
    if (this == &other) return *this;
    AIBinder_incStrong(other.mBinder);
    set(other.mBinder);
    return *this;
  }
  SpAIBinder& operator=(SpAIBinder&& other) noexcept {
    if (this != &other) set(other.release());
    return *this;
  }

  // Drops the held reference and adopts `binder`. The holder is read again after the old
  // reference is gone: dropping it can run arbitrary code (a binder's destruction), and a
  // holder changed meanwhile would otherwise lose or double-release a reference.
  void set(AIBinder* binder) {
    AIBinder* old = *const_cast<AIBinder* volatile*>(&mBinder);
    if (old != nullptr) AIBinder_decStrong(old);
    if (old != *const_cast<AIBinder* volatile*>(&mBinder)) {
      __assert("Race detected.", "binder_auto_utils.h", 93);
    }
    mBinder = binder;
  }

  AIBinder* get() const { return mBinder; }
  // Gives up ownership without dropping the reference.
  AIBinder* release() {
    AIBinder* binder = mBinder;
    mBinder = nullptr;
    return binder;
  }
  // For C calls that write an owned reference; release the held one first.
  AIBinder** getR() { return &mBinder; }

  bool operator==(const SpAIBinder& rhs) const { return get() == rhs.get(); }
  bool operator!=(const SpAIBinder& rhs) const { return get() != rhs.get(); }
  bool operator<(const SpAIBinder& rhs) const { return get() < rhs.get(); }
  bool operator<=(const SpAIBinder& rhs) const { return get() <= rhs.get(); }
  bool operator>(const SpAIBinder& rhs) const { return get() > rhs.get(); }
  bool operator>=(const SpAIBinder& rhs) const { return get() >= rhs.get(); }

 private:
  AIBinder* mBinder;
};

namespace impl {

// One owned resource of type T (a pointer or a descriptor), released with Destroy unless it
// equals DEFAULT. Move-only.
template <typename T, void (*Destroy)(T), T DEFAULT>
class ScopedAResource {
 public:
  explicit ScopedAResource(T a = DEFAULT) : mT(a) {}
  ~ScopedAResource() { reset(); }

  ScopedAResource(const ScopedAResource&) = delete;
  ScopedAResource& operator=(const ScopedAResource&) = delete;
  ScopedAResource(ScopedAResource&& other) noexcept : mT(other.release()) {}
  ScopedAResource& operator=(ScopedAResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  // Releases what is held and takes `a`.
  void reset(T a = DEFAULT) {
    if (mT == a) return;
    T old = mT;
    mT = a;
    if (old != DEFAULT) Destroy(old);
  }

  T get() const { return mT; }
  // For C calls that write an owned resource; reset first.
  T* getR() { return &mT; }
  // Gives up ownership without releasing.
  T release() {
    T a = mT;
    mT = DEFAULT;
    return a;
  }

 private:
  T mT;
};

inline void closeFileDescriptor(int fd) { ::close(fd); }

}  // namespace impl

// Owns one status object; a default one holds none.
class ScopedAStatus : public impl::ScopedAResource<AStatus*, AStatus_delete, nullptr> {
 public:
  explicit ScopedAStatus(AStatus* a = nullptr) : ScopedAResource(a) {}
  ScopedAStatus(ScopedAStatus&&) = default;
  ScopedAStatus& operator=(ScopedAStatus&&) = default;

  bool isOk() const { return get() != nullptr && AStatus_isOk(get()); }
  binder_exception_t getExceptionCode() const { return AStatus_getExceptionCode(get()); }
  int32_t getServiceSpecificError() const { return AStatus_getServiceSpecificError(get()); }
  binder_status_t getStatus() const { return AStatus_getStatus(get()); }
  const char* getMessage() const { return AStatus_getMessage(get()); }
  std::string getDescription() const {
    if (get() == nullptr) return "(not available)";
    const char* description = AStatus_getDescription(get());
    if (description == nullptr) return "(not available)";
    std::string text = description;
    AStatus_deleteDescription(description);
    return text;
  }

  static ScopedAStatus ok() { return ScopedAStatus(AStatus_newOk()); }
  static ScopedAStatus fromStatus(binder_status_t status) {
    return ScopedAStatus(AStatus_fromStatus(status));
  }
  static ScopedAStatus fromExceptionCode(binder_exception_t exception) {
    return ScopedAStatus(AStatus_fromExceptionCode(exception));
  }
  static ScopedAStatus fromExceptionCodeWithMessage(binder_exception_t exception,
                                                    const char* message) {
    return ScopedAStatus(AStatus_fromExceptionCodeWithMessage(exception, message));
  }
  static ScopedAStatus fromServiceSpecificError(int32_t serviceSpecific) {
    return ScopedAStatus(AStatus_fromServiceSpecificError(serviceSpecific));
  }
  static ScopedAStatus fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                           const char* message) {
    return ScopedAStatus(AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, message));
  }
};

// Owns one parcel.
class ScopedAParcel : public impl::ScopedAResource<AParcel*, AParcel_delete, nullptr> {
 public:
  explicit ScopedAParcel(AParcel* a = nullptr) : ScopedAResource(a) {}
  ScopedAParcel(ScopedAParcel&&) = default;
  ScopedAParcel& operator=(ScopedAParcel&&) = default;
};

// Owns one death recipient; deleting it unlinks it from every binder.
class ScopedAIBinder_DeathRecipient
    : public impl::ScopedAResource<AIBinder_DeathRecipient*, AIBinder_DeathRecipient_delete,
                                   nullptr> {
 public:
  explicit ScopedAIBinder_DeathRecipient(AIBinder_DeathRecipient* a = nullptr)
      : ScopedAResource(a) {}
  ScopedAIBinder_DeathRecipient(ScopedAIBinder_DeathRecipient&&) = default;
  ScopedAIBinder_DeathRecipient& operator=(ScopedAIBinder_DeathRecipient&&) = default;
};

// Owns one weak binder reference.
class ScopedAIBinder_Weak
    : public impl::ScopedAResource<AIBinder_Weak*, AIBinder_Weak_delete, nullptr> {
 public:
  explicit ScopedAIBinder_Weak(AIBinder_Weak* a = nullptr) : ScopedAResource(a) {}
  ScopedAIBinder_Weak(ScopedAIBinder_Weak&&) = default;
  ScopedAIBinder_Weak& operator=(ScopedAIBinder_Weak&&) = default;

  // A strong reference while the binder lives, else null.
  SpAIBinder promote() const { return SpAIBinder(AIBinder_Weak_promote(get())); }
};

// Owns one file descriptor (-1 for none) and closes it when destroyed or reset.
class ScopedFileDescriptor : public impl::ScopedAResource<int, impl::closeFileDescriptor, -1> {
 public:
  explicit ScopedFileDescriptor(int a = -1) : ScopedAResource(a) {}
  ScopedFileDescriptor(ScopedFileDescriptor&&) = default;
  ScopedFileDescriptor& operator=(ScopedFileDescriptor&&) = default;

  // A new descriptor for the same open file (close-on-exec), or -1 when that fails.
  ScopedFileDescriptor dup() const {
    if (get() < 0) return ScopedFileDescriptor();
    return ScopedFileDescriptor(::fcntl(get(), F_DUPFD_CLOEXEC, 0));
  }

  bool operator==(const ScopedFileDescriptor& rhs) const { return get() == rhs.get(); }
  bool operator!=(const ScopedFileDescriptor& rhs) const { return get() != rhs.get(); }
  bool operator<(const ScopedFileDescriptor& rhs) const { return get() < rhs.get(); }
  bool operator<=(const ScopedFileDescriptor& rhs) const { return get() <= rhs.get(); }
  bool operator>(const ScopedFileDescriptor& rhs) const { return get() > rhs.get(); }
  bool operator>=(const ScopedFileDescriptor& rhs) const { return get() >= rhs.get(); }
};

}  // namespace ndk
