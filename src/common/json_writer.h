// A small writer of compact JSON, the one every JSON form of the system goes through: keys in
// the order they are added, no white space, text as valid UTF-8 (invalid bytes become
// U+FFFD) with the control characters escaped. Not thread-safe; one writer per text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"

namespace vyn {

class JsonWriter {
 public:
  JsonWriter& begin_object() {
    separate();
    out_ += '{';
    first_ = true;
    return *this;
  }
  JsonWriter& end_object() {
    out_ += '}';
    first_ = false;
    return *this;
  }
  JsonWriter& begin_array() {
    separate();
    out_ += '[';
    first_ = true;
    return *this;
  }
  JsonWriter& end_array() {
    out_ += ']';
    first_ = false;
    return *this;
  }
  JsonWriter& key(std::string_view name) {
    separate();
    write_string(name);
    out_ += ':';
    first_ = true;  // the value that follows takes no comma
    return *this;
  }
  JsonWriter& text(std::string_view value) {
    separate();
    write_string(value);
    return *this;
  }
  JsonWriter& null() {
    separate();
    out_ += "null";
    return *this;
  }
  JsonWriter& boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    return *this;
  }
  JsonWriter& number(std::uint64_t value) {
    separate();
    out_ += std::to_string(value);
    return *this;
  }
  JsonWriter& signed_number(std::int64_t value) {
    separate();
    out_ += std::to_string(value);
    return *this;
  }
  // Makes room for `bytes` of output at once: a long text is then written without the
  // copies of growing step by step.
  JsonWriter& reserve(std::size_t bytes) {
    out_.reserve(bytes);
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  void separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }

  void write_string(std::string_view raw) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string valid = to_valid_utf8(raw);
    out_ += '"';
    for (char c : valid) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += "\\u00";
            out_ += HEX[(c >> 4) & 0xF];
            out_ += HEX[c & 0xF];
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }

  std::string out_;
  bool first_ = true;
};

}  // namespace vyn
