/*
 * Escapes and measures text by walking it one decoded character at a time, and composes the notes
 * shown beside a message. The escaping functions and the width count share one decoder and one
 * test of what needs an escape, so they agree on where each character ends. The notes put sender
 * names, keys and quoted bodies through the same escaping before joining them with fixed wording.
 * No state is kept between calls.
 */
#include "vyn/display.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>

#include "common/perch_path.h"
#include "common/sent_record.h"
#include "common/spool.h"
#include "common/text.h"

namespace vyn {
namespace {

struct Decoded {
  std::int32_t code_point;  // -1 for a byte that is not valid UTF-8
  std::size_t length;
};

// The character at the start of `text` (which must not be empty).
Decoded decode(std::string_view text) {
  utf8proc_int32_t code_point = -1;
  auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                 static_cast<utf8proc_ssize_t>(text.size()), &code_point);
  // Invalid input is consumed one byte at a time, so the callers' loops always advance. A sequence
  // cut short, such as E2 82, comes out as two invalid bytes.
  if (length <= 0) return {-1, 1};
  return {code_point, static_cast<std::size_t>(length)};
}

bool is_bidi_control(std::int32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR: line breaks to many readers.
bool is_line_separator(std::int32_t c) { return c == 0x2028 || c == 0x2029; }

bool needs_escape(std::int32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || is_bidi_control(c) ||
         is_line_separator(c);
}

// `format` must take exactly one unsigned value. The longest result here is six characters, since
// no escaped code point lies above U+2069.
std::string hex_escape(const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string escape(std::int32_t c) {
  switch (c) {
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    default: break;
  }
  if (c < 0x80) return hex_escape("\\x%02x", static_cast<unsigned>(c));
  return hex_escape("\\u%04x", static_cast<unsigned>(c));
}

void append_escaped(std::string& out, std::string_view text, bool escape_backslash) {
  while (!text.empty()) {
    Decoded next = decode(text);
    if (escape_backslash && next.code_point == '\\') {
      out += "\\\\";
    } else if (next.code_point < 0) {
      // This test must come before needs_escape, which is also true for -1 and would have the
      // marker escaped instead of the byte itself.
      out += hex_escape("\\x%02x", static_cast<unsigned char>(text.front()));
    } else if (needs_escape(next.code_point)) {
      out += escape(next.code_point);
    } else {
      out.append(text.substr(0, next.length));
    }
    text.remove_prefix(next.length);
  }
}

std::string escaped(std::string_view text, bool escape_backslash) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, escape_backslash);
  return out;
}

}  // namespace

std::string terminal_safe(std::string_view text) { return escaped(text, true); }

void append_terminal_safe(std::string& out, std::string_view text) {
  append_escaped(out, text, true);
}

std::string line_safe(std::string_view text) { return escaped(text, false); }

std::string shown_time(std::int64_t seconds) { return utc_text(seconds, ' '); }

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    Decoded next = decode(text);
    // Counted here because utf8proc gives control characters no width.
    if (next.code_point < 0 || needs_escape(next.code_point)) {
      width += 1;
    } else {
      width += static_cast<std::size_t>(utf8proc_charwidth(next.code_point));
    }
    text.remove_prefix(next.length);
  }
  return width;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t shown = display_width(text);
  // The comparison guards the unsigned subtraction, which would wrap for text wider than the
  // column. Two CJK characters padded to 6 take 4 columns and get 2 spaces.
  if (shown < width) out.append(width - shown, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  std::size_t shown = display_width(text);
  return std::string(shown < width ? width - shown : 0, ' ') + std::string(text);
}

std::string message_start(std::string_view body, std::size_t characters) {
  std::size_t end = 0;
  // Each round takes one byte and then the continuation bytes (10xxxxxx) after it, so the cut
  // never splits a character: two characters of "héllo" end at byte 3.
  for (std::size_t seen = 0; end < body.size() && seen < characters; ++seen) {
    ++end;
    while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) ++end;
  }
  // Cutting comes before escaping, so no escape is cut in half, and the result can be longer than
  // `characters`.
  std::string shown = terminal_safe(body.substr(0, end));
  return end < body.size() ? shown + "..." : shown;
}

namespace {

std::string reply_note(const std::filesystem::path& reader_perch, const Message& message) {
  auto sent = sent_by_key(reader_perch, message.links.reply_to);
  // A record that cannot be read and one without this key both fall through to the text that names
  // the key.
  if (sent && *sent) {
    return "in reply to your message " + std::to_string((*sent)->id) + ": " +
           message_start((*sent)->body);
  }
  return "in reply to your message: key " + terminal_safe(message.links.reply_to) +
         " (not in your record of sent messages)";
}

std::string request_note(const Message& message, std::int64_t now) {
  const std::string from = message.from.empty() ? "the sender" : terminal_safe(message.from);
  const std::string reply = "reply with send --reply-to " + std::to_string(message.id);
  const std::int64_t left = message.links.request_deadline - now;
  // The deadline second itself counts as past: with a deadline of 1020, a `now` of 1000 gives 20
  // s, and 1020 says the sender no longer waits.
  if (left <= 0) return from + " no longer waits for your answer; " + reply + " all the same";
  return from + " waits for your answer for " + std::to_string(left) + " s; " + reply;
}

}  // namespace

std::vector<std::string> message_notes(const std::filesystem::path& reader_perch,
                                       const Message& message, std::int64_t now) {
  std::vector<std::string> notes;
  if (!message.links.reply_to.empty()) notes.push_back(reply_note(reader_perch, message));
  if (message.links.request_deadline > 0) notes.push_back(request_note(message, now));
  return notes;
}

std::vector<std::string> message_notes(const Home& home, std::string_view reader_id,
                                       const Message& message) {
  // A plain message returns here, before the perch is looked up or the clock is read.
  if (message.links.reply_to.empty() && message.links.request_deadline == 0) return {};
  auto perch = resolve_perch(home, reader_id);
  auto now = now_secs();
  if (!perch || !now) return {};
  return message_notes(perch->dir, message, *now);
}

}  // namespace vyn
