// The string allocator that the runtime's own readers hand to AParcel_readString.
#pragma once

#include <stdint.h>

#include <string>

namespace binder_host {

// Sizes the std::string at `data` for length - 1 characters; refuses a null string (-1).
inline bool StdStringAllocator(void* data, int32_t length, char** buffer) {
  if (length < 1) return false;
  auto* str = static_cast<std::string*>(data);
  str->resize(static_cast<size_t>(length) - 1);
  *buffer = str->data();
  return true;
}

}  // namespace binder_host
