// What a client expects of the interface's version, hash and method queries: their codes, the
// hash and the method descriptions,
// written out by hand so that a change in the generated units shows in the tests instead of
// passing through them. Constants only.
#pragma once

#include <android/binder_ibinder.h>

namespace offlinealgo_test {

inline constexpr transaction_code_t kVersionCode = 16777215;
inline constexpr transaction_code_t kHashCode = 16777214;
inline constexpr transaction_code_t kMethodsCode = 16777213;
inline constexpr char kHash[] = "3f0c9a7e12b84d6650e1ab7c9d2f4e8813c7a5b0";

// The queries every interface of the package answers, as its method description ends.
inline constexpr char kMetaMethods[] =
    "16777213 getInterfaceMethods() -> String\n"
    "16777214 getInterfaceHash() -> String\n"
    "16777215 getInterfaceVersion() -> int\n";
inline constexpr char kAlgoMethods[] =
    "1 InitAlg(String str1, String str2) -> int\n"
    "2 DeInitAlg(String str1, String str2) -> int\n"
    "3 Process(String str1, String str2, inout VnOffLineAlgoData data) -> int\n"
    "4 GetParam(String str1, String str2, String str3, inout VnOffLineAlgoParam param) -> int\n"
    "5 SetParam(String str1, String str2, String str3, inout VnOffLineAlgoParam param) -> int\n"
    "6 QueryAblity(String str1, String str2) -> boolean\n"
    "7 registerListener(IOfflineAlgoListener listener, int value, long id) -> void\n"
    "8 unregisterListener(IOfflineAlgoListener listener, long id) -> void\n"
    "9 GetVersion() -> OfflineAlgoVersionResult[]\n";

}  // namespace offlinealgo_test
