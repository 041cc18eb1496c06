// What every target defines: libFuzzer's entry point, and the valid inputs its corpus starts
// from (written by the replay build's --write-seeds).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace offlinealgo_fuzz {
std::vector<std::vector<uint8_t>> Seeds();
}  // namespace offlinealgo_fuzz
