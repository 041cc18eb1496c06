/*
 * Copies a parcel into plain bytes plus the binders and descriptors it refers to, derives mutated
 * byte strings from such a copy, and puts a byte string back into a parcel. The entries are kept
 * apart from the bytes, so loading has to decide afresh which of them the bytes still refer to.
 * Loading leaves the sample unchanged, so one sample serves many variants.
 */
#include "badinput/sample.h"

#include <fcntl.h>
#include <string.h>

#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include "parcel/parcel.h"

namespace offlinealgo_badinput {
namespace {

// The caller must make sure that four bytes remain at `at`; the copy avoids reading through a
// misaligned pointer.
uint32_t WordAt(const std::vector<uint8_t>& data, size_t at) {
  uint32_t word;
  memcpy(&word, data.data() + at, sizeof(word));
  return word;
}

// Whether `data` still shows the entry at `offset` as the table's `index`-th.
bool Backs(const std::vector<uint8_t>& data, uint32_t offset, size_t index) {
  return offset + binder_host::kObjectBytes <= data.size() && WordAt(data, offset) == 1 &&
         WordAt(data, offset + 4) == index;
}

}  // namespace

Sample Capture(std::string name, const AParcel* parcel) {
  Sample sample;
  sample.name = std::move(name);
  sample.data.assign(parcel->data().begin(), parcel->data().end());
  for (const binder_host::ParcelObject& object : parcel->objects()) {
    // SpAIBinder takes over a reference without adding one, so the sample's own is added first.
    AIBinder_incStrong(object.binder.get());
    sample.binders.emplace_back(object.offset, ndk::SpAIBinder(object.binder.get()));
  }
  for (const binder_host::ParcelFd& fd : parcel->fds()) {
    sample.fds.emplace_back(fd.offset,
                            ndk::ScopedFileDescriptor(fcntl(fd.fd.get(), F_DUPFD_CLOEXEC, 0)));
  }
  return sample;
}

binder_status_t Load(const Sample& sample, std::vector<uint8_t> data, AParcel* parcel) {
  std::vector<binder_host::ParcelObject> objects;
  for (const auto& [offset, binder] : sample.binders) {
    // The index word is compared with the number of entries kept so far, so with entry 0 dropped,
    // the entry whose index word is 1 is compared with 0 and dropped as well.
    if (!Backs(data, offset, objects.size())) continue;
    objects.push_back({offset, binder_host::StrongBinder::Share(binder.get())});
  }
  std::vector<binder_host::ParcelFd> fds;
  for (const auto& [offset, fd] : sample.fds) {
    if (!Backs(data, offset, fds.size())) continue;
    fds.push_back({offset, binder_host::UniqueFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0))});
  }
  return parcel->Adopt(binder_host::ByteBuffer::CopyOf(data.data(), data.size()),
                       std::move(objects), std::move(fds));
}

ndk::ScopedAParcel LoadCopy(const Sample& sample) {
  ndk::ScopedAParcel parcel(AParcel_create());
  if (Load(sample, sample.data, parcel.get()) != STATUS_OK) return ndk::ScopedAParcel();
  return parcel;
}

std::string Variant::Describe() const {
  std::string text = std::string(kind) + " at " + std::to_string(at);
  if (strcmp(kind, "cut") != 0) text += " = " + std::to_string(value);
  return text;
}

size_t ForEachVariant(const std::vector<uint8_t>& data,
                      const std::function<void(const Variant&, std::vector<uint8_t>)>& use) {
  size_t made = 0;
  for (size_t at = 0; at < data.size(); ++at) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      std::vector<uint8_t> changed = data;
      changed[at] ^= flip;
      const Variant variant{"byte", at, changed[at]};
      use(variant, std::move(changed));
      ++made;
    }
  }
  // One to three bytes left over at the end get no word variants.
  for (size_t at = 0; at + 4 <= data.size(); at += 4) {
    const int32_t old = static_cast<int32_t>(WordAt(data, at));
    const int64_t wide = old;
    const int64_t values[] = {0,
                              1,
                              -1,
                              std::numeric_limits<int32_t>::max(),
                              std::numeric_limits<int32_t>::min(),
                              wide + 1,
                              wide - 1,
                              wide + 2,
                              wide - 2,
                              wide + 3,
                              wide - 3};
    // Starting with the original value skips the unchanged word, and repeats are made once: an
    // original 0 yields 1, -1, the two limits, 2, -2, 3 and -3, eight variants out of eleven
    // candidates.
    std::set<uint32_t> seen = {static_cast<uint32_t>(old)};
    for (int64_t value : values) {
      // Neighbours of a value at the edge of the range wrap, as a peer's arithmetic would.
      const auto word = static_cast<uint32_t>(static_cast<uint64_t>(value));
      if (!seen.insert(word).second) continue;
      std::vector<uint8_t> changed = data;
      memcpy(changed.data() + at, &word, sizeof(word));
      const Variant variant{"word", at, static_cast<int32_t>(word)};
      use(variant, std::move(changed));
      ++made;
    }
  }
  // Four zero bytes give 12 byte, 8 word and 4 cut variants, 24 in all.
  for (size_t keep = 0; keep < data.size(); ++keep) {
    use(Variant{"cut", keep, 0}, std::vector<uint8_t>(data.begin(), data.begin() + keep));
    ++made;
  }
  return made;
}

}  // namespace offlinealgo_badinput
