// Image files in and out of memory, whole: "-" is stdin (reading) or stdout (writing). Read
// whole, so that stdin, and a pipe or a directory given by mistake, are handled like any file.
// Every reason is one line that starts with the file ("stdin", "stdout" for "-"). No state, no
// lock: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imaging {

// The file at path, read into *bytes: at most max_bytes (a larger file is refused before it is
// read, where its size is known). Empty on success, else why not.
std::string ReadFileBytes(const std::string& path, size_t max_bytes, std::vector<uint8_t>* bytes);

// bytes as the file at path, made or truncated; a file that could not be written in full is
// removed. Empty on success, else why not.
std::string WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace imaging
