// A small strict JSON reader, so tests can parse back what the programs print with --json
// instead of matching substrings: a value that does not parse is a test failure.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace reference_test {

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JsonValue> array;
  std::map<std::string, JsonValue> object;

  // The member `key` of an object; a null value when there is none.
  const JsonValue& operator[](const std::string& key) const;
  const JsonValue& operator[](size_t index) const;
};

// Parses all of text (surrounding whitespace allowed); false with *error set otherwise.
bool ParseJson(const std::string& text, JsonValue* value, std::string* error);

}  // namespace reference_test
