// A parcel with one owner, for tests that make parcels of their own: deleted on every exit path,
// a failing assertion included.
#pragma once

#include <android/binder_parcel.h>

#include <memory>

namespace testing_support {

struct ParcelDeleter {
  void operator()(AParcel* parcel) const { AParcel_delete(parcel); }
};
using ParcelPtr = std::unique_ptr<AParcel, ParcelDeleter>;

inline ParcelPtr NewParcel() { return ParcelPtr(AParcel_create()); }

}  // namespace testing_support
