#include "setup/config_scan.h"

#include <string>
#include <vector>

namespace vyn::cli::setup {
namespace {

// Walks a JSON text: strings with their escapes, comments, and the brackets outside them.
class JsonScan {
 public:
  explicit JsonScan(std::string_view text) : text_(text) {}

  TextShape run() {
    std::size_t depth = 0;
    for (; at_ < text_.size() && !shape_.too_deep_line; ++at_) {
      const char c = text_[at_];
      if (c == '\n') {
        ++line_;
      } else if (c == '"') {
        skip_string();
      } else if (c == '/' && at_ + 1 < text_.size() &&
                 (text_[at_ + 1] == '/' || text_[at_ + 1] == '*')) {
        if (!shape_.comment_line) shape_.comment_line = line_;
        skip_comment();
      } else if (c == '[' || c == '{') {
        if (++depth > MAX_CONFIG_DEPTH) shape_.too_deep_line = line_;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
    }
    return shape_;
  }

 private:
  void skip_string() {
    for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
      if (text_[at_] == '\\') ++at_;
      if (at_ < text_.size() && text_[at_] == '\n') ++line_;
    }
  }

  void skip_comment() {
    const bool block = text_[at_ + 1] == '*';
    for (at_ += 2; at_ < text_.size(); ++at_) {
      if (!block && text_[at_] == '\n') {
        ++line_;
        return;
      }
      if (text_[at_] == '\n') ++line_;
      if (block && text_[at_] == '*' && at_ + 1 < text_.size() && text_[at_ + 1] == '/') {
        ++at_;
        return;
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  TextShape shape_;
};

// Walks a TOML text: its four kinds of string, comments, arrays and inline tables, and the
// dots of keys and table names, each of which nests one table deeper.
class TomlScan {
 public:
  explicit TomlScan(std::string_view text) : text_(text) {}

  TextShape run() {
    for (; at_ < text_.size() && !shape_.too_deep_line; ++at_) {
      const char c = text_[at_];
      if (c == '\n') {
        ++line_;
        if (levels_.empty()) top_.reset();
      } else if (c == '#') {
        while (at_ + 1 < text_.size() && text_[at_ + 1] != '\n') ++at_;
      } else if (c == '"' || c == '\'') {
        skip_string(c);
      } else if (c == '[' && levels_.empty() && top_.in_key && top_.dots == 0) {
        scan_table_name();
      } else if (c == '[' || c == '{') {
        levels_.push_back(Level{c == '{', 0, c == '{'});
        check();
      } else if ((c == ']' || c == '}') && !levels_.empty()) {
        levels_.pop_back();
      } else if (c == '=') {
        current().in_key = false;
      } else if (c == ',' && !levels_.empty()) {
        current().in_key = levels_.back().is_table;
        current().dots = 0;
      } else if (c == '.' && current().in_key) {
        ++current().dots;
        check();
      }
    }
    return shape_;
  }

 private:
  struct Level {
    bool is_table;  // an inline table, whose entries have keys; else an array
    std::size_t dots;
    bool in_key;
    void reset() {
      dots = 0;
      in_key = true;
    }
  };

  Level& current() { return levels_.empty() ? top_ : levels_.back(); }

  void check() {
    std::size_t depth = top_.dots + levels_.size();
    for (const auto& level : levels_) depth += level.dots;
    if (depth > MAX_CONFIG_DEPTH) shape_.too_deep_line = line_;
  }

  // `[a.b]` or `[[a.b]]` at the start of a line: as deep as its name has parts.
  void scan_table_name() {
    std::size_t parts = 1;
    for (++at_; at_ < text_.size() && text_[at_] != '\n'; ++at_) {
      const char c = text_[at_];
      if (c == '"' || c == '\'') {
        skip_string(c);
      } else if (c == '.') {
        if (++parts > MAX_CONFIG_DEPTH) shape_.too_deep_line = line_;
      } else if (c == '#') {
        break;
      }
    }
    --at_;  // the line feed or comment is read by the main loop
  }

  void skip_string(char quote) {
    const bool multi_line = text_.substr(at_, 3) == std::string(3, quote);
    const bool escapes = quote == '"';
    at_ += multi_line ? 3 : 1;
    for (; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (c == '\n') {
        if (!multi_line) return;  // the parser reports the open string
        ++line_;
      } else if (escapes && c == '\\') {
        if (at_ + 1 < text_.size() && text_[at_ + 1] == '\n') ++line_;
        ++at_;
      } else if (c == quote && (!multi_line || text_.substr(at_, 3) == std::string(3, quote))) {
        if (multi_line) {
          at_ += 2;
          while (at_ + 1 < text_.size() && text_[at_ + 1] == quote)
            ++at_;  // """a"""" ends in a quote
        }
        return;
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  Level top_{true, 0, true};
  std::vector<Level> levels_;
  TextShape shape_;
};

}  // namespace

TextShape scan_json_text(std::string_view text) { return JsonScan(text).run(); }

TextShape scan_toml_text(std::string_view text) { return TomlScan(text).run(); }

Error too_deep_error(std::size_t line) {
  return Error::corrupt(" nests deeper than " + std::to_string(MAX_CONFIG_DEPTH) +
                        " levels (line " + std::to_string(line) + "): setup does not read it");
}

}  // namespace vyn::cli::setup
