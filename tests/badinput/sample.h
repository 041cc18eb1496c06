// Valid parcels captured from the real writers, and the hostile variants derived from them.
//
// A peer controls a message's bytes and its side tables alike, but the transport only hands
// on tables that agree with the bytes (AParcel::Adopt checks them). So a variant keeps each
// binder and descriptor entry whose tag and index words it left intact and drops the rest:
// what reaches a reader is then exactly what a hostile peer could make it see, including a
// present tag with no entry behind it.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace offlinealgo_badinput {

struct Sample {
  std::string name;
  std::vector<uint8_t> data;
  // Offsets of the tag words, with what the entry carries; the sample keeps one reference to
  // each binder and owns each descriptor, and every load hands out new ones.
  std::vector<std::pair<uint32_t, ndk::SpAIBinder>> binders;
  std::vector<std::pair<uint32_t, ndk::ScopedFileDescriptor>> fds;
};

// Copies what `parcel` holds (its whole data, from position 0).
Sample Capture(std::string name, const AParcel* parcel);

// Replaces what `parcel` holds with `data` and the sample's entries that `data` still backs,
// duplicating descriptors and taking binder references; the position ends at 0.
binder_status_t Load(const Sample& sample, std::vector<uint8_t> data, AParcel* parcel);

// A parcel made from the sample's own bytes (no mutation).
ndk::ScopedAParcel LoadCopy(const Sample& sample);

struct Variant {
  const char* kind;  // "byte", "word" or "cut"
  size_t at;         // byte offset, word offset, or the length kept
  int64_t value;     // what was put there (unused for cuts)
  std::string Describe() const;
};

// Calls `use` once per variant of `data`: every byte changed (xor 0x01, 0x80 and 0xFF); every
// aligned word set to 0, 1, -1, INT32_MAX, INT32_MIN and its value +-1..3 (values equal to
// the original skipped); the data cut short at every length from 0 to size - 1. Returns how
// many variants it made.
size_t ForEachVariant(const std::vector<uint8_t>& data,
                      const std::function<void(const Variant&, std::vector<uint8_t>)>& use);

}  // namespace offlinealgo_badinput
