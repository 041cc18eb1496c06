#include "fake_far_side.h"

#include <map>
#include <string>

namespace offlinealgo_test {
namespace {

void* OnCreate(void* args) { return args; }
void OnDestroy(void*) {}

// Classes live for the process; one per descriptor is enough for every fake. The table is
// never destroyed, so the classes stay reachable to the leak checker until exit.
AIBinder_Class* ClassFor(const char* descriptor, AIBinder_Class_onTransact on_transact) {
  static std::mutex mutex;
  static auto* classes = new std::map<std::string, AIBinder_Class*>();
  std::lock_guard<std::mutex> lock(mutex);
  AIBinder_Class*& clazz = (*classes)[descriptor];
  if (clazz == nullptr) {
    clazz = AIBinder_Class_define(descriptor, OnCreate, OnDestroy, on_transact);
  }
  return clazz;
}

}  // namespace

FakeFarSide::FakeFarSide(const char* descriptor, Handler handler)
    : handler_(std::move(handler)), binder_(AIBinder_new(ClassFor(descriptor, OnTransact), this)) {}

// Proxies built on the binder must be gone by now: they would call into a dead fake.
FakeFarSide::~FakeFarSide() = default;

std::vector<transaction_code_t> FakeFarSide::codes() const {
  std::lock_guard<std::mutex> lock(codes_mutex_);
  return codes_;
}

binder_status_t FakeFarSide::OnTransact(AIBinder* binder, transaction_code_t code,
                                        const AParcel* in, AParcel* out) {
  auto* self = static_cast<FakeFarSide*>(AIBinder_getUserData(binder));
  self->transactions_.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(self->codes_mutex_);
    self->codes_.push_back(code);
  }
  if (self->handler_ == nullptr) return STATUS_UNKNOWN_TRANSACTION;
  return self->handler_(code, in, out);
}

binder_status_t WriteOkHeader(AParcel* out) { return WriteHeader(out, ndk::ScopedAStatus::ok()); }

binder_status_t WriteHeader(AParcel* out, const ndk::ScopedAStatus& status) {
  return AParcel_writeStatusHeader(out, status.get());
}

}  // namespace offlinealgo_test
