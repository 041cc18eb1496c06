// The offlinealgo command line, parsed with getopt_long: GNU forms (--opt=value, --opt value,
// options before or after the command, -- ends them), and one line naming the bad argument
// for anything it cannot take.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/image_file.h"

namespace algo_client {

struct ClientOptions {
  std::string instance = "vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/default";
  std::chrono::milliseconds wait{0};
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  bool verbose = false;
  bool json = false;
  std::vector<std::string> params;  // KEY=VALUE, checked
  std::vector<std::string> frames;
  // The buffers' pixel format when --format is given; else each input's own.
  bool has_format = false;
  imaging::PixelFormat format = imaging::PixelFormat::kRgba8888;
  int32_t width = 640;
  int32_t height = 480;
  int noise = 0;
  uint32_t seed = 1;
  std::string out_dir;
  bool has_output_type = false;
  imaging::FileType output_type = imaging::FileType::kPng;
  imaging::WriteOptions write;
  int jobs = 1;
  std::vector<std::string> args;  // the command and its operands
};

enum class ParseOutcome { kRun, kHelp, kVersion, kUsageError };

// Parses argv into *options. On kUsageError one line is already on stderr.
ParseOutcome ParseClientArgs(int argc, char** argv, ClientOptions* options);

// KEY=INTEGER; false for anything else.
bool ParseParam(const std::string& text, std::string* key, int32_t* value);

}  // namespace algo_client
