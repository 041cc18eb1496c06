/*
 * Fills a ClientOptions in two steps: a getopt_long loop stores each option as it meets it, then
 * the words left over become args and their count is checked against the command. Values are
 * checked where they are read, and the first bad one ends the parse through Bad, with the fields
 * set so far left as they are. main and the commands index args without looking at its size again,
 * so the counts enforced at the end are what they rely on.
 */
#include "client/options.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "libcli/registry.h"
#include "libcli/report.h"
#include "libcli/version.h"

namespace algo_client {
namespace {

constexpr char kProgram[] = "offlinealgo";

// Starts at 256, above any character, so a long-only option can never be mistaken for a short
// letter or for getopt's ':' and '?'.
enum LongOnly {
  kService = 256,
  kSocket,
  kWait,
  kTimeout,
  kJson,
  kParam,
  kFrame,
  kFormat,
  kSize,
  kNoise,
  kSeed,
  kOutputType,
  kPngLevel,
  kQuality,
};

// A long option with a short twin returns that letter, so both spellings reach the same case
// below. The zero row ends the table for getopt_long.
const option kLongOptions[] = {
    {"service", required_argument, nullptr, kService},
    {"socket", required_argument, nullptr, kSocket},
    {"wait", required_argument, nullptr, kWait},
    {"timeout", required_argument, nullptr, kTimeout},
    {"verbose", no_argument, nullptr, 'v'},
    {"json", no_argument, nullptr, kJson},
    {"param", required_argument, nullptr, kParam},
    {"frame", required_argument, nullptr, kFrame},
    {"format", required_argument, nullptr, kFormat},
    {"size", required_argument, nullptr, kSize},
    {"noise", required_argument, nullptr, kNoise},
    {"seed", required_argument, nullptr, kSeed},
    {"out-dir", required_argument, nullptr, 'o'},
    {"output-type", required_argument, nullptr, kOutputType},
    {"png-level", required_argument, nullptr, kPngLevel},
    {"quality", required_argument, nullptr, kQuality},
    {"jobs", required_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

ParseOutcome Bad(const std::string& message) {
  fprintf(stderr, "%s: %s (see --help)\n", kProgram, message.c_str());
  return ParseOutcome::kUsageError;
}

// The option as the user wrote it, for messages: "--wait" or "-j".
std::string Written(const char* arg) {
  std::string text = arg;
  size_t eq = text.find('=');
  return eq == std::string::npos ? text : text.substr(0, eq);
}

bool ParseInt(const char* text, long min, long max, long* out) {
  // strtol turns an empty text into 0 with *end at the terminator, which would pass as a number.
  // Trailing text fails below: "12x" stops at 'x'.
  if (*text == '\0') return false;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (*end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool ParseSize(const std::string& text, int32_t* width, int32_t* height, std::string* why) {
  int w = 0;
  int h = 0;
  char tail = 0;
  // The %c is there to catch trailing text: "640x480" converts two fields, "640x480p" three, and
  // only exactly two will do.
  if (sscanf(text.c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w < 1 || h < 1) {
    *why = "--size takes WIDTHxHEIGHT";
    return false;
  }
  if (w > imaging::kMaxDimension || h > imaging::kMaxDimension) {
    *why = "--size " + text + ": each side must be 1.." + std::to_string(imaging::kMaxDimension);
    return false;
  }
  // Widened before multiplying, since the product of two int sides may not fit an int.
  if (static_cast<int64_t>(w) * h > imaging::kDefaultMaxPixels) {
    *why = "--size " + text + " is " + std::to_string(static_cast<int64_t>(w) * h) +
           " pixels, above the " + std::to_string(imaging::kDefaultMaxPixels) + " a frame may have";
    return false;
  }
  *width = w;
  *height = h;
  return true;
}

}  // namespace

bool ParseParam(const std::string& text, std::string* key, int32_t* value) {
  size_t eq = text.find('=');
  // The key ends at the first '=', and neither side may be empty. "gain=-5" gives gain and -5;
  // "a=b=3" is refused because its value would be "b=3". On false, *key and *value are untouched.
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) return false;
  char* end = nullptr;
  long v = strtol(text.c_str() + eq + 1, &end, 10);
  if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *key = text.substr(0, eq);
  *value = static_cast<int32_t>(v);
  return true;
}

ParseOutcome ParseClientArgs(int argc, char** argv, ClientOptions* options) {
  optind = 0;  // a fresh scan (also resets getopt's own state)
  opterr = 0;  // our messages, one line each
  for (;;) {
    // optind is still 0 before the first call, while the first argument to scan is argv[1].
    const int previous = std::max(optind, 1);
    optarg = nullptr;
    // The leading ':' makes getopt return ':' for a missing value, which sets it apart from the
    // '?' of an unknown option.
    int c = getopt_long(argc, argv, ":hvVj:o:", kLongOptions, nullptr);
    if (c == -1) break;
    // The option getopt just looked at, as written, for messages: its value, when separate,
    // is the argument before optind.
    int at = optind > previous ? optind - 1 : optind;
    // Compares pointers, not text: optarg equals argv[at] only when the value is an argument of
    // its own. For "--wait 5" optind goes from 1 to 3, so at is 2, the "5", and steps back to 1.
    // For "-j4" optarg points inside argv[1], so at stays.
    if (optarg != nullptr && at >= 2 && optarg == argv[at]) --at;
    const char* seen = at >= 1 && at < argc ? argv[at] : "";
    const std::string name = Written(seen);
    std::string why;
    long n = 0;
    switch (c) {
      case 'h':
        return ParseOutcome::kHelp;
      case 'V':
        return ParseOutcome::kVersion;
      case 'v':
        options->verbose = true;
        break;
      case kJson:
        options->json = true;
        break;
      case kService:
        if (*optarg == '\0') return Bad("--service needs a name");
        options->instance = binder_cli::ServiceName(binder_cli::kInterfaceDescriptor, optarg);
        break;
      case kSocket:
        if (*optarg == '\0') return Bad("--socket needs a path");
        // Takes effect at once instead of being kept in *options.
        binder_cli::UseRegistrySocket(optarg);
        break;
      case kWait:
      case kTimeout:
        if (!binder_cli::ParseSeconds(optarg, c == kWait ? &options->wait : &options->timeout)) {
          return Bad(std::string("bad value '") + optarg + "' for " +
                     (c == kWait ? "--wait" : "--timeout") + ": it takes seconds");
        }
        break;
      case kParam: {
        std::string key;
        int32_t value = 0;
        // Parsed here only to refuse bad input early. The text itself is stored, and RunJob splits
        // it again with ParseParam for each job without checking the result.
        if (!ParseParam(optarg, &key, &value)) {
          return Bad(std::string("bad value '") + optarg + "' for --param: it takes KEY=INTEGER");
        }
        options->params.push_back(optarg);
        break;
      }
      case kFrame:
        options->frames.push_back(optarg);
        break;
      case kFormat:
        if (!imaging::ParseFormatName(optarg, &options->format)) {
          return Bad(std::string("bad value '") + optarg + "' for --format: rgba, rgb or gray");
        }
        // format holds a default even when not given, so this flag is what tells RunJob to
        // override the file's own format.
        options->has_format = true;
        break;
      case kSize:
        if (!ParseSize(optarg, &options->width, &options->height, &why)) return Bad(why);
        break;
      case kNoise:
        if (!ParseInt(optarg, 0, 255, &n)) {
          return Bad(std::string("bad value '") + optarg + "' for --noise: it takes 0..255");
        }
        options->noise = static_cast<int>(n);
        break;
      case kSeed: {
        char* end = nullptr;
        unsigned long long v = strtoull(optarg, &end, 10);
        // strtoull accepts a minus sign and wraps: "-18446744073709551615" would come back as 1,
        // inside the range.
        if (*optarg == '\0' || *optarg == '-' || *end != '\0' || v > UINT32_MAX) {
          return Bad(std::string("bad value '") + optarg + "' for --seed: it takes 0..4294967295");
        }
        options->seed = static_cast<uint32_t>(v);
        break;
      }
      case 'o':
        // An empty out_dir means the option was not given, both in the operand count below and in
        // main.
        if (*optarg == '\0') return Bad("--out-dir needs a directory");
        options->out_dir = optarg;
        break;
      case kOutputType:
        if (!imaging::ParseFileType(optarg, &options->output_type)) {
          return Bad(std::string("bad value '") + optarg +
                     "' for --output-type: png, jpeg, ppm or pgm");
        }
        options->has_output_type = true;
        break;
      case kPngLevel:
        if (!ParseInt(optarg, 0, 9, &n)) {
          return Bad(std::string("bad value '") + optarg + "' for --png-level: it takes 0..9");
        }
        options->write.png_level = static_cast<int>(n);
        break;
      case kQuality:
        if (!ParseInt(optarg, 1, 100, &n)) {
          return Bad(std::string("bad value '") + optarg + "' for --quality: it takes 1..100");
        }
        options->write.jpeg_quality = static_cast<int>(n);
        break;
      case 'j':
        if (!ParseInt(optarg, 1, 64, &n)) {
          return Bad(std::string("bad value '") + optarg + "' for " + name + ": it takes 1..64");
        }
        options->jobs = static_cast<int>(n);
        break;
      default:  // ':' or '?'
        return Bad(binder_cli::OptionError(c, seen, optopt, kLongOptions));
    }
  }
  // getopt_long has moved the operands behind the options by now. A lone "-" counts as an operand,
  // so it can stand for OUT.
  for (int i = optind; i < argc; ++i) options->args.push_back(argv[i]);
  if (options->args.empty()) return Bad("no command given");
  const std::string& command = options->args[0];
  const size_t n = options->args.size();
  if (command == "list" || command == "version") {
    if (n != 1) return Bad(command + " takes no arguments, got '" + options->args[1] + "'");
  } else if (command == "query") {
    if (n != 3) return Bad("query takes ALGORITHM FEATURE");
  } else if (command == "process") {
    // n includes the command itself. Without --out-dir the fourth word is OUT, which main reads as
    // args[3]; with it, everything from args[2] on is an input, so three words are enough.
    if (options->out_dir.empty() && n != 4) {
      return Bad("process takes ALGORITHM IN OUT, or ALGORITHM IN... with --out-dir");
    }
    if (!options->out_dir.empty() && n < 3) return Bad("process --out-dir takes ALGORITHM IN...");
  } else if (command == "sample") {
    if (n != 2) return Bad("sample takes OUT");
  } else {
    return Bad("unknown command '" + command + "'");
  }
  return ParseOutcome::kRun;
}

}  // namespace algo_client
