// The typed side of the comparison: a minimal IOfflineAlgo service in a child process, and the
// arguments the client sends it.
//
// InitAlg takes two short strings and answers their total length. Process hands the record
// back as it came, so its descriptors travel both ways, and answers how many descriptors it
// held. DeInitAlg is the benchmark's own probe: it answers how many bench memfds the service
// process has open, which is zero when nothing it received was kept.
#pragma once

#include <aidl/vendor/vaurn/hardware/offlinealgo/VnOffLineAlgoData.h>

#include <cstdint>

namespace bench {

inline constexpr char kInitStr1[] = "offline.algo";
inline constexpr char kInitStr2[] = "preview";
inline constexpr int32_t kInitAnswer = sizeof(kInitStr1) - 1 + sizeof(kInitStr2) - 1;
inline constexpr char kProcessStr1[] = "frame";
inline constexpr char kProcessStr2[] = "nv21";
// One descriptor in each of handles[0], handle1 and handle2.
inline constexpr int kRecordFds = 3;
inline constexpr uint32_t kAlgoServerThreads = 8;

using ::aidl::vendor::vaurn::hardware::offlinealgo::VnOffLineAlgoData;

// A record of kRecordFds handles, one new bench memfd each; false if a memfd cannot be made.
bool MakeRecord(VnOffLineAlgoData* record);
// Whether the record still has that shape, every descriptor open.
bool RecordIntact(const VnOffLineAlgoData& record);

}  // namespace bench
