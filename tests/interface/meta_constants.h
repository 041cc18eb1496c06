// What a client expects of the interface's version and hash queries: their codes and the hash,
// written out by hand so that a change in the generated units shows in the tests instead of
// passing through them. Constants only.
#pragma once

#include <android/binder_ibinder.h>

namespace offlinealgo_test {

inline constexpr transaction_code_t kVersionCode = 16777215;
inline constexpr transaction_code_t kHashCode = 16777214;
inline constexpr char kHash[] = "3f0c9a7e12b84d6650e1ab7c9d2f4e8813c7a5b0";

}  // namespace offlinealgo_test
