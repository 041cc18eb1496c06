// JSON output for the command-line programs: one quoting rule for every string they print, so
// names and messages from a service (which may hold quotes or control bytes) stay valid JSON.
#pragma once

#include <string>

namespace binder_cli {

// `text` as a JSON string literal, quotes included. Bytes of 0x80 and above pass through
// unchanged: names and messages are UTF-8 or plain bytes, never re-encoded.
std::string JsonString(const std::string& text);

}  // namespace binder_cli
