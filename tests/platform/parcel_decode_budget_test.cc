// The decode budget is per read: a parcel can be read again from the start any number of
// times, while one read whose element readers go back over the same bytes stays bounded.
#include <android/binder_parcel.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/parcel_ptr.h"

namespace {

bool GrowString(void* data, int32_t length, char** buffer) {
  if (length < 1) return false;
  auto* s = static_cast<std::string*>(data);
  s->resize(static_cast<size_t>(length) - 1);
  *buffer = s->data();
  return true;
}

using Parcel = testing_support::ParcelPtr;

TEST(ParcelDecodeBudget, AValidStringReadsAgainAndAgainAfterSetDataPosition) {
  Parcel parcel(AParcel_create());
  const std::string big(1u << 20, 'b');
  ASSERT_EQ(AParcel_writeString(parcel.get(), big.data(), static_cast<int32_t>(big.size())),
            STATUS_OK);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    std::string out;
    ASSERT_EQ(AParcel_readString(parcel.get(), &out, GrowString), STATUS_OK) << "read " << i;
    ASSERT_EQ(out.size(), big.size());
  }
}

// An array whose every element goes back to the same string and reads it again (what hostile
// record envelopes amount to): one array read stops after a few times the parcel's size.
struct Rereads {
  int32_t at = 0;  // where the string lies
  int elements = 0;
};

TEST(ParcelDecodeBudget, OneArrayReadThatRereadsTheSameBytesStopsAtABoundedMultiple) {
  Parcel parcel(AParcel_create());
  const std::string big(64u << 10, 'b');
  ASSERT_EQ(AParcel_writeString(parcel.get(), big.data(), static_cast<int32_t>(big.size())),
            STATUS_OK);
  const int32_t array_at = AParcel_getDataPosition(parcel.get());
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), 1000), STATUS_OK);  // the claimed element count
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(AParcel_writeInt32(parcel.get(), 0), STATUS_OK);

  Rereads state;
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), array_at), STATUS_OK);
  binder_status_t st = AParcel_readParcelableArray(
      parcel.get(), &state, [](void*, int32_t length) { return length >= 0; },
      [](const AParcel* p, void* data, size_t) {
        auto* s = static_cast<Rereads*>(data);
        int32_t back = AParcel_getDataPosition(p);
        AParcel_setDataPosition(p, s->at);
        std::string out;
        binder_status_t read = AParcel_readString(p, &out, GrowString);
        AParcel_setDataPosition(p, back + 4);
        if (read == STATUS_OK) ++s->elements;
        return read;
      });
  EXPECT_EQ(st, STATUS_NO_MEMORY);
  EXPECT_GE(state.elements, 4);   // a few honest re-reads still work
  EXPECT_LE(state.elements, 16);  // 4 x the parcel + 256 KiB of decoding, then no more

  // The next read is a read of its own: the exhausted array left nothing behind.
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  std::string out;
  EXPECT_EQ(AParcel_readString(parcel.get(), &out, GrowString), STATUS_OK);
  EXPECT_EQ(out.size(), big.size());
}

}  // namespace
