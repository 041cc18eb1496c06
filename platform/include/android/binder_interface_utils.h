// The C++ class tree of binder interfaces: shared ownership of interface objects, the local
// side (BnCInterface) that creates a binder for an object on demand, and the remote side
// (BpCInterface) that holds the binder it talks to.
//
// Ownership: interface objects are owned only through std::shared_ptr references handed out
// by SharedRefBase::ref; a live local binder owns its object through ICInterfaceData::instance
// and the object knows its binder only weakly, so neither keeps the other alive in a cycle.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace ndk {

// Root of every interface object. The first ref() creates the object's one control block;
// the destructor aborts when the object never had an owner or still has one.
class SharedRefBase {
 public:
  SharedRefBase() {}
  virtual ~SharedRefBase() {
    std::call_once(refOnce, []() {
      __assert("SharedRefBase: no ref created during lifetime", "binder_interface_utils.h", 58);
    });
    if (weakThis.lock() != nullptr) {
      __assert(
          "SharedRefBase: destructed but still able to lock weak_ptr. Is this object "
          "double-owned?",
          "binder_interface_utils.h", 62);
    }
  }

  SharedRefBase(const SharedRefBase&) = delete;
  SharedRefBase& operator=(const SharedRefBase&) = delete;

  // A shared reference to this object; the first call makes the owner. After the last owner
  // is gone it returns an empty reference, never a second control block.
  //
  // weakThis is read only after refOnce is done: call_once orders the one write to it before
  // every caller's return, so concurrent first callers all get the new owner instead of
  // racing with its creation (and reading weakThis while it is being written).
  template <typename T = SharedRefBase>
  std::shared_ptr<T> ref() {
    std::shared_ptr<SharedRefBase> thiz;
    std::call_once(refOnce, [&]() {
      thiz = std::shared_ptr<SharedRefBase>(this);
      weakThis = thiz;
    });
    if (thiz == nullptr) thiz = weakThis.lock();
    return std::static_pointer_cast<T>(thiz);
  }

  template <typename T = SharedRefBase>
  std::shared_ptr<const T> ref() const {
    return const_cast<SharedRefBase*>(this)->ref<T>();
  }

  // Creates a T with its first owner.
  template <typename T, typename... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    T* t = new T(std::forward<Args>(args)...);
    return t->template ref<T>();
  }

  static void* operator new(size_t size) {
    void* p = std::malloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  static void operator delete(void* p) { std::free(p); }

 private:
  std::once_flag refOnce;
  std::weak_ptr<SharedRefBase> weakThis;
};

// Any binder interface object.
class ICInterface : public SharedRefBase {
 public:
  ICInterface() {}
  virtual ~ICInterface() {}

  // A strong reference to the binder for this object (created on demand on the local side).
  virtual SpAIBinder asBinder() = 0;
  virtual bool isRemote() = 0;
  virtual binder_status_t dump(int /*fd*/, const char** /*args*/, uint32_t /*numArgs*/) {
    return STATUS_OK;
  }
  virtual binder_status_t handleShellCommand(int /*in*/, int /*out*/, int /*err*/,
                                             const char** /*argv*/, uint32_t /*argc*/) {
    return STATUS_OK;
  }

  // The user data of every local binder of an interface class, and the class callbacks.
  struct ICInterfaceData {
    // Owns the object while its binder lives.
    std::shared_ptr<ICInterface> instance;

    static void* onCreate(void* args);
    static void onDestroy(void* userData);
    static binder_status_t onDump(AIBinder* binder, int fd, const char** args, uint32_t numArgs);
    static binder_status_t handleShellCommand(AIBinder* binder, int in, int out, int err,
                                              const char** argv, uint32_t argc);
  };

  // Defines a binder class with the shared callbacks; null when the platform refuses.
  static AIBinder_Class* defineClass(const char* interfaceDescriptor,
                                     AIBinder_Class_onTransact onTransact);

  // The object behind a local binder of an interface class, else null.
  static std::shared_ptr<ICInterface> asInterface(AIBinder* binder);
};

// The local side: links an object to the binder that represents it.
template <typename INTERFACE>
class BnCInterface : public INTERFACE {
 public:
  BnCInterface() {}
  virtual ~BnCInterface() {
    AIBinder_Weak_delete(weakBinder);
    weakBinder = nullptr;
  }

  BnCInterface(const BnCInterface&) = delete;
  BnCInterface& operator=(const BnCInterface&) = delete;

  // The live binder of this object, or a new one when the last has gone. Runs entirely
  // under binderMutex, so concurrent callers never create two binders.
  SpAIBinder asBinder() override;
  bool isRemote() override { return false; }

 protected:
  // Creates a new binder for this object; called only by asBinder.
  virtual SpAIBinder createBinder() = 0;

 private:
  std::mutex binderMutex;
  // Owned; refers to the binder last created, which may be gone.
  AIBinder_Weak* weakBinder = nullptr;
};

// The remote side: holds one strong reference to the binder it talks to.
template <typename INTERFACE>
class BpCInterface : public INTERFACE {
 public:
  explicit BpCInterface(const SpAIBinder& binder) : heldBinder(binder) {}
  virtual ~BpCInterface() {}

  SpAIBinder asBinder() override final { return heldBinder; }
  bool isRemote() override { return AIBinder_isRemote(heldBinder.get()); }
  binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
    return AIBinder_dump(asBinder().get(), fd, args, numArgs);
  }

 private:
  SpAIBinder heldBinder;
};

// Implementation.

inline void* ICInterface::ICInterfaceData::onCreate(void* args) {
  std::shared_ptr<ICInterface> interface = static_cast<ICInterface*>(args)->ref<ICInterface>();
  ICInterfaceData* data = new ICInterfaceData{std::move(interface)};
  return static_cast<void*>(data);
}

inline void ICInterface::ICInterfaceData::onDestroy(void* userData) {
  if (userData == nullptr) return;
  delete static_cast<ICInterfaceData*>(userData);
}

inline binder_status_t ICInterface::ICInterfaceData::onDump(AIBinder* binder, int fd,
                                                            const char** args, uint32_t numArgs) {
  std::shared_ptr<ICInterface> interface = asInterface(binder);
  if (interface == nullptr) return STATUS_DEAD_OBJECT;
  return interface->dump(fd, args, numArgs);
}

inline binder_status_t ICInterface::ICInterfaceData::handleShellCommand(AIBinder* binder, int in,
                                                                        int out, int err,
                                                                        const char** argv,
                                                                        uint32_t argc) {
  std::shared_ptr<ICInterface> interface = asInterface(binder);
  if (interface == nullptr) return STATUS_DEAD_OBJECT;
  return interface->handleShellCommand(in, out, err, argv, argc);
}

inline AIBinder_Class* ICInterface::defineClass(const char* interfaceDescriptor,
                                                AIBinder_Class_onTransact onTransact) {
  AIBinder_Class* clazz = AIBinder_Class_define(interfaceDescriptor, ICInterfaceData::onCreate,
                                                ICInterfaceData::onDestroy, onTransact);
  if (clazz == nullptr) return nullptr;
  AIBinder_Class_setOnDump(clazz, ICInterfaceData::onDump);
  AIBinder_Class_setHandleShellCommand(clazz, ICInterfaceData::handleShellCommand);
  return clazz;
}

inline std::shared_ptr<ICInterface> ICInterface::asInterface(AIBinder* binder) {
  if (binder == nullptr) return nullptr;
  void* userData = AIBinder_getUserData(binder);
  if (userData == nullptr) return nullptr;
  return static_cast<ICInterfaceData*>(userData)->instance;
}

template <typename INTERFACE>
SpAIBinder BnCInterface<INTERFACE>::asBinder() {
  std::lock_guard<std::mutex> lock(binderMutex);
  if (weakBinder != nullptr) {
    SpAIBinder binder(AIBinder_Weak_promote(weakBinder));
    if (binder.get() != nullptr) return binder;
  }
  SpAIBinder binder = createBinder();
  AIBinder_Weak* fresh = AIBinder_Weak_new(binder.get());
  AIBinder_Weak_delete(weakBinder);
  weakBinder = fresh;
  return binder;
}

}  // namespace ndk
