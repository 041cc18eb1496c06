/*
 * Turns JSON text into a tree of JsonValue by recursive descent. ParseJson clears the result and
 * runs a Reader, whose methods share one position, at_, and move it forward as they accept text. A
 * false from any of them passes straight up to Parse, which reports where reading stopped. Lookups
 * on the finished tree go through the two operator[], which answer a missing member with a shared
 * null.
 */
#include "reference/json_reader.h"

#include <cctype>
#include <cstdlib>

namespace reference_test {
namespace {

class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  bool Parse(JsonValue* value, std::string* error) {
    // The comma expression skips trailing whitespace before the end check, so "1 " passes and "1
    // 2" fails.
    bool ok = Value(value, 0) && (Skip(), at_ == text_.size());
    if (!ok) *error = "bad JSON at byte " + std::to_string(at_) + ": " + text_;
    return ok;
  }

 private:
  void Skip() {
    while (at_ < text_.size() && isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool Eat(char c) {
    Skip();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Does not skip whitespace or look at what follows the word: "truex" is accepted up to the x,
  // which the caller then rejects.
  bool Word(const char* word) {
    std::string w = word;
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      // Raw control characters must be escaped in JSON. Without the cast, bytes from 0x80 up would
      // be negative where char is signed and be refused too.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      char e = text_[at_++];
      if (e == 'u') {
        if (at_ + 4 > text_.size()) return false;
        long code = strtol(text_.substr(at_, 4).c_str(), nullptr, 16);
        at_ += 4;
        *out += static_cast<char>(code);  // tests only meet ASCII escapes
      } else if (e == 'n') {
        *out += '\n';
      } else if (e == 't') {
        *out += '\t';
      } else if (e == '"' || e == '\\' || e == '/') {
        *out += e;
      } else {
        return false;
      }
    }
    return Eat('"');
  }
  bool Value(JsonValue* v, int depth) {
    // Bounds the recursion, so deeply nested input fails instead of exhausting the stack; the
    // outermost value has depth 0.
    if (depth > 64) return false;
    Skip();
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{') {
      ++at_;
      v->kind = JsonValue::kObject;
      if (Eat('}')) return true;
      do {
        std::string key;
        Skip();
        // The order matters: key must be filled before object[key] creates the member. After a
        // comma another key is required, so {"a":1,} fails.
        if (!String(&key) || !Eat(':') || !Value(&v->object[key], depth + 1)) return false;
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      ++at_;
      v->kind = JsonValue::kArray;
      if (Eat(']')) return true;
      do {
        // The element is parsed in place. The reference stays valid because nested calls grow the
        // element's own array, not this one.
        v->array.emplace_back();
        if (!Value(&v->array.back(), depth + 1)) return false;
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '"') {
      v->kind = JsonValue::kString;
      return String(&v->string);
    }
    if (Word("true") || Word("false")) {
      v->kind = JsonValue::kBool;
      // Word has moved past the text, so the last two letters decide: "ue" for true, "se" for
      // false.
      v->boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
      return true;
    }
    if (Word("null")) return true;
    char* end = nullptr;
    v->number = strtod(text_.c_str() + at_, &end);
    // strtod leaves end at the start when it finds no number, which also catches stray characters
    // such as the ] in [1,].
    if (end == text_.c_str() + at_) return false;
    v->kind = JsonValue::kNumber;
    at_ = static_cast<size_t>(end - text_.c_str());
    return true;
  }

  const std::string& text_;
  size_t at_ = 0;
};

// Has static lifetime, so operator[] can return a reference to it and chained lookups through
// missing members stay valid.
const JsonValue kNullValue;

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& key) const {
  auto it = object.find(key);
  return it == object.end() ? kNullValue : it->second;
}

const JsonValue& JsonValue::operator[](size_t index) const {
  return index < array.size() ? array[index] : kNullValue;
}

bool ParseJson(const std::string& text, JsonValue* value, std::string* error) {
  *value = JsonValue();
  return Reader(text).Parse(value, error);
}

}  // namespace reference_test
