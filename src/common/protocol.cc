#include "common/protocol.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "common/message.h"
#include "platform/deadline.h"

namespace vyn {
namespace {

constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";
constexpr std::string_view KEY_PREFIX = "__MESSAGE_KEY__:";
constexpr std::string_view IN_REPLY_TO_PREFIX = "__IN_REPLY_TO__:";
constexpr std::string_view THREAD_PREFIX = "__THREAD__:";
constexpr std::string_view TTL_PREFIX = "__TTL__:";
constexpr std::string_view REQUEST_PREFIX = "__REQUEST__:";
// A number on a links line: 1 to 18 decimal digits, no sign, no leading zero.
constexpr std::size_t MAX_NUMBER_DIGITS = 18;

using Clock = std::chrono::steady_clock;

// How often a read looks at its `abandon` flag.
constexpr std::chrono::milliseconds ABANDON_CHECK{200};
// The most bytes of a payload one read takes.
constexpr std::size_t READ_CHUNK = 16 * 1024;

// Reads what arrives into `buffer` (at least one byte) before `deadline`; the stream ending
// first is connection_aborted.
std::expected<std::size_t, std::error_code> read_some_before(platform::TcpStream& stream,
                                                             std::span<char> buffer,
                                                             Clock::time_point deadline,
                                                             const std::atomic<bool>* abandon) {
  for (;;) {
    if (abandon != nullptr && abandon->load()) {
      return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    const platform::Deadline until(deadline);
    if (until.passed()) return std::unexpected(std::make_error_code(std::errc::timed_out));
    auto left = abandon != nullptr ? until.left_at_most(ABANDON_CHECK) : until.left();
    auto got = stream.read_some(buffer, left);
    if (!got && got.error() == std::errc::timed_out) continue;  // the deadline decides
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(std::make_error_code(std::errc::connection_aborted));
    return *got;
  }
}

// Fills `buffer` completely before `deadline`.
std::expected<void, std::error_code> read_exactly(platform::TcpStream& stream,
                                                  std::span<char> buffer,
                                                  Clock::time_point deadline,
                                                  const std::atomic<bool>* abandon) {
  for (std::size_t filled = 0; filled < buffer.size();) {
    auto got = read_some_before(stream, buffer.subspan(filled), deadline, abandon);
    if (!got) return std::unexpected(got.error());
    filled += *got;
  }
  return {};
}

// The frame's failure as the library reports it: the wire's error codes stay here.
Error wire_error(std::error_code ec) {
  std::string message = ec.message();
  if (ec == std::errc::timed_out) return Error::timeout(std::move(message));
  if (ec == std::errc::message_size || ec == std::errc::protocol_error) {
    return Error::corrupt(std::move(message));
  }
  if (ec == std::errc::no_buffer_space) return Error::busy(std::move(message));
  if (ec == std::errc::operation_canceled) return Error::failed(std::move(message));
  return Error::io(std::move(message));
}

std::unexpected<Error> failure(std::error_code ec) { return std::unexpected(wire_error(ec)); }
std::unexpected<Error> failure(std::errc code) { return failure(std::make_error_code(code)); }

std::uint32_t big_endian(const std::array<char, 4>& bytes) {
  std::uint32_t n = 0;
  for (char byte : bytes) n = (n << 8) | static_cast<unsigned char>(byte);
  return n;
}

}  // namespace

bool FrameBudget::take_within(std::size_t bytes, std::size_t kept_back) {
  std::size_t used = used_.load();
  do {
    if (bytes > limit_ - std::min(used + kept_back, limit_)) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

bool FrameBudget::take(std::size_t bytes) { return take_within(bytes, wanted_first_.load()); }

bool FrameBudget::take_first(std::size_t bytes) {
  bytes = std::min(bytes, limit_);
  if (take_within(bytes, 0)) {
    wanted_first_.store(0);
    return true;
  }
  wanted_first_.store(bytes);
  return false;
}

void FrameBudget::give_back(std::size_t bytes) { used_.fetch_sub(bytes); }

bool FrameLease::grow(std::size_t bytes) {
  if (!budget_.take(bytes)) return false;
  held_ += bytes;
  return true;
}

bool FrameLease::grow_first(std::size_t bytes) {
  bytes = std::min(bytes, budget_.limit());
  if (!budget_.take_first(bytes)) return false;
  held_ += bytes;
  return true;
}

Result<std::array<char, 4>> length_prefix(std::size_t payload_size) {
  if (payload_size > std::numeric_limits<std::uint32_t>::max()) {
    return failure(std::errc::message_size);
  }
  auto n = static_cast<std::uint32_t>(payload_size);
  return std::array<char, 4>{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                             static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string format_payload(std::string_view from_id, std::string_view body) {
  std::string payload;
  if (!from_id.empty()) {
    payload.reserve(REPLY_TO_PREFIX.size() + from_id.size() + body.size() + 2);
    payload.append(REPLY_TO_PREFIX).append(from_id).push_back('\n');
  } else {
    payload.reserve(body.size() + 1);
  }
  payload.append(body).push_back('\n');
  return payload;
}

namespace {

void append_line(std::string& out, std::string_view prefix, std::string_view value) {
  out.append(prefix).append(value).push_back('\n');
}

// The value of the line `prefix` at the start of `rest` (the line taken off `rest`), when it
// is there whole and `valid` takes it.
template <typename Valid>
std::optional<std::string_view> take_line(std::string_view& rest, std::string_view prefix,
                                          Valid valid) {
  if (!rest.starts_with(prefix)) return std::nullopt;
  auto end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  auto value = rest.substr(prefix.size(), end - prefix.size());
  if (!valid(value)) return std::nullopt;
  rest.remove_prefix(end + 1);
  return value;
}

bool is_count(std::string_view text) {
  return !text.empty() && text.size() <= MAX_NUMBER_DIGITS && text.front() != '0' &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t count_of(std::string_view text) {
  std::int64_t n = 0;
  for (char c : text) n = n * 10 + (c - '0');
  return n;
}

// Reads the links lines after a key line, as far as they are well formed.
MessageLinks take_links(std::string_view& rest, std::string_view key) {
  MessageLinks links;
  if (auto reply_to = take_line(rest, IN_REPLY_TO_PREFIX, is_message_key)) {
    links.reply_to = *reply_to;
  }
  auto own_thread = [&](std::string_view thread) {
    return is_thread(thread) && thread != thread_of_key(key);
  };
  if (auto thread = take_line(rest, THREAD_PREFIX, own_thread)) links.thread = *thread;
  if (auto ttl = take_line(rest, TTL_PREFIX, is_count)) links.ttl_seconds = count_of(*ttl);
  if (auto deadline = take_line(rest, REQUEST_PREFIX, is_count)) {
    links.request_deadline = count_of(*deadline);
  }
  return links;
}

}  // namespace

std::string format_keyed_payload(std::string_view key, std::string_view from_id,
                                 std::string_view body, const MessageLinks& links) {
  std::string payload;
  payload.reserve(KEY_PREFIX.size() + key.size() + 1 + REPLY_TO_PREFIX.size() + from_id.size() +
                  body.size() + 2 + 128);
  append_line(payload, KEY_PREFIX, key);
  if (!links.reply_to.empty()) append_line(payload, IN_REPLY_TO_PREFIX, links.reply_to);
  if (!links.thread.empty() && links.thread != thread_of_key(key)) {
    append_line(payload, THREAD_PREFIX, links.thread);
  }
  if (links.ttl_seconds > 0) append_line(payload, TTL_PREFIX, std::to_string(links.ttl_seconds));
  if (links.request_deadline > 0) {
    append_line(payload, REQUEST_PREFIX, std::to_string(links.request_deadline));
  }
  payload += format_payload(from_id, body);
  return payload;
}

Result<std::string> frame_message(std::string_view from_id, std::string_view body,
                                  std::string_view key, const MessageLinks& links) {
  std::string payload =
      key.empty() ? format_payload(from_id, body) : format_keyed_payload(key, from_id, body, links);
  auto prefix = length_prefix(payload.size());
  if (!prefix) return std::unexpected(prefix.error());
  std::string frame(prefix->begin(), prefix->end());
  frame += payload;
  return frame;
}

Result<void> write_message(platform::TcpStream& stream, std::string_view from_id,
                           std::string_view body, std::chrono::milliseconds stall_limit,
                           std::string_view key, const MessageLinks& links) {
  // One write of the whole frame: a separate small write of the prefix would cost a system
  // call and leave the payload waiting on the prefix's acknowledgement (Nagle).
  auto frame = frame_message(from_id, body, key, links);
  if (!frame) return std::unexpected(frame.error());
  if (auto written = stream.write_all(*frame, stall_limit); !written) {
    return failure(written.error());
  }
  if (auto flushed = stream.flush(); !flushed) return failure(flushed.error());
  return {};
}

Result<void> hand_over_message(platform::TcpStream& stream, std::string_view from_id,
                               std::string_view body, std::chrono::milliseconds limit) {
  if (auto written = write_message(stream, from_id, body, limit); !written) return written;
  // Bytes the kernel accepted may still die with the listener: only its end of the
  // connection, after it read ours, tells that it took them.
  if (auto ended = stream.shutdown_send(); !ended) return failure(ended.error());
  auto end = stream.wait_for_peer_end(limit);
  if (!end) return failure(end.error());
  // StillOpen counts as taken: the listener is alive and has the whole frame in its socket; only
  // a listener that then dies without reading it would lose it, which send cannot tell.
  return {};
}

Result<void> hand_over_acknowledged(platform::TcpStream& stream, std::string_view key,
                                    std::string_view from_id, std::string_view body,
                                    std::chrono::milliseconds limit, const MessageLinks& links) {
  auto answered = [&]() -> Result<void> {
    if (auto written = write_message(stream, from_id, body, limit, key, links); !written) {
      return written;
    }
    char ack = 0;
    auto got = stream.read_some(std::span(&ack, 1), limit);
    if (!got) return failure(got.error());
    if (*got == 0) return failure(std::errc::connection_aborted);
    if (ack != FRAME_ACK) return failure(std::errc::protocol_error);
    return {};
  }();
  if (answered) {
    stream.close();
  } else {
    stream.reset();
  }
  return answered;
}

bool acknowledge_stored(platform::TcpStream& stream, std::chrono::milliseconds limit) {
  const char ack = FRAME_ACK;
  if (!stream.write_all(std::span(&ack, 1), limit)) return false;
  auto end = stream.wait_for_peer_end(limit);
  return end.has_value();
}

Payload parse_payload(std::string_view payload) {
  Payload parsed;
  if (payload.starts_with(KEY_PREFIX)) {
    auto key = payload.substr(KEY_PREFIX.size(), MESSAGE_KEY_DIGITS);
    auto rest = payload.substr(std::min(payload.size(), KEY_PREFIX.size() + key.size()));
    if (is_message_key(key) && rest.starts_with('\n')) {
      parsed.key = key;
      payload = rest.substr(1);
      parsed.links = take_links(payload, key);
    }
  }
  if (payload.starts_with(REPLY_TO_PREFIX)) {
    auto line_end = payload.find('\n');
    if (line_end != std::string_view::npos) {
      parsed.from = payload.substr(REPLY_TO_PREFIX.size(), line_end - REPLY_TO_PREFIX.size());
      payload.remove_prefix(line_end + 1);
    }
  }
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  parsed.body = payload;
  return parsed;
}

Result<std::string> read_frame(platform::TcpStream& stream, std::chrono::milliseconds limit,
                               const std::atomic<bool>* abandon, FrameLease* lease) {
  const auto deadline = Clock::now() + limit;
  std::array<char, 4> prefix{};
  if (auto read = read_exactly(stream, prefix, deadline, abandon); !read) {
    return failure(read.error());
  }
  const std::uint32_t size = big_endian(prefix);
  if (size > MAX_FRAME_PAYLOAD) return failure(std::errc::message_size);
  // The payload is reserved once, at its full length, when its first bytes are in: growing it
  // step by step would double its capacity past the length and copy it at every step. The
  // pages of a reserved block count only once written (a block this large is a mapping of
  // its own), so a prefix alone, or a sender that stops early, costs only what it sent.
  std::string payload;
  std::array<char, READ_CHUNK> chunk;
  while (payload.size() < size) {
    const std::size_t want = std::min<std::size_t>(chunk.size(), size - payload.size());
    auto got = read_some_before(stream, std::span(chunk.data(), want), deadline, abandon);
    if (!got) return failure(got.error());
    if (lease != nullptr && !lease->grow(*got)) return failure(std::errc::no_buffer_space);
    if (payload.empty()) payload.reserve(size);
    payload.append(chunk.data(), *got);
  }
  return payload;
}

}  // namespace vyn
