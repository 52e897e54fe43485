// Text as a terminal shows it: how many columns it takes, and a form of it that cannot move
// the cursor, change colours or reorder what follows.
//
// Ids, states and details come from files other programs write, so a perch name may hold an
// escape sequence or a line feed. What is shown to a person goes through terminal_safe first;
// machine-readable output (JSON) never does. Widths follow Unicode's East Asian width and
// combining classes (utf8proc): a CJK character takes two columns, a combining accent none.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/home.h"
#include "common/message.h"

namespace vyn {

// `text` with every character a terminal would act on written as a visible escape: C0 controls
// as \t, \n, \r or \xHH, DEL as \x7f, C1 controls, the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the line and paragraph separators
// (U+2028, U+2029) as \uHHHH. A byte that is not part of valid UTF-8 is written as \xHH, and a
// backslash as \\, so that a typed "\n" never reads as an escaped line break. Everything else
// is kept as it is. For what comes from outside: ids, states, details, message bodies.
std::string terminal_safe(std::string_view text);
// The same, appended to `out`: a long text is escaped without a copy of its own.
void append_terminal_safe(std::string& out, std::string_view text);

// terminal_safe with backslashes kept: for text vyn composed itself, whose backslashes are
// path separators or a file's own content (an error line, a path, a diff), and whose ids
// were escaped where it was composed.
std::string line_safe(std::string_view text);

// A message's time as a person reads it: "2026-03-13 09:05:00Z" (UTC) for seconds since the
// Unix epoch.
std::string shown_time(std::int64_t seconds);

// What every reader shows of a message beyond its id, sender, time and body, terminal_safe,
// in this order: the message of the reader's it answers ("in reply to your message 12: <the
// start of it>", the id the reader's sent record gave it; "in reply to your message: ..." with what
// is known when its sent record has no row of it), and, for a ring's request, whether its sender
// waits ("web-6719 waits for your answer for 20 s; reply with send --reply-to 31", the
// seconds left at `now`; once past, that it no longer waits). `reader_perch` is the reader's
// perch, whose sent record is read (read-only); none for a plain message. Never fails: what
// cannot be read is left out.
std::vector<std::string> message_notes(const std::filesystem::path& reader_perch,
                                       const Message& message, std::int64_t now);
// The same for the message as the agent `reader_id` of `home` reads it, now.
std::vector<std::string> message_notes(const Home& home, std::string_view reader_id,
                                       const Message& message);
// The start of a message as a note quotes it: its first `characters` characters,
// terminal_safe, with "..." when cut.
std::string message_start(std::string_view body, std::size_t characters = 60);

// Columns `text` takes on a terminal. Meant for terminal_safe text; a control character or
// an invalid byte counts as one column.
std::size_t display_width(std::string_view text);

// `text` followed by spaces up to `width` columns, or preceded by them; unchanged when it is
// already as wide.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace vyn
