/*
 * Checks the wire format of messages from both ends: text is built into a payload, prefixed with
 * its length, sent over a loopback TCP connection, and read and parsed back. The formatting and
 * parsing tests compare exact bytes, so a change to a header line, its order or its line feed
 * shows up here. The socket tests then check what a sender may conclude from how the peer behaves,
 * and how a reader refuses input that is not one whole frame. Expected frames in the socket tests
 * come from frame_message, whose own bytes are pinned by the first test.
 */
#include "common/protocol.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/message.h"
#include "platform/system.h"
#include "support/listener.h"

namespace vyn {
namespace {

// Takes unsigned char so that values such as 0xFF can stand in braces without a narrowing error.
// The string is built from a range, which keeps zero bytes that a C string would end at.
std::string bytes(std::initializer_list<unsigned char> values) {
  return std::string(values.begin(), values.end());
}

TEST(Protocol, FramesCarryTheByteLengthAndReplyToLine) {
  struct Case {
    std::string_view from, body;
    std::string frame;
  };
  // The prefix counts the payload only, not its own four bytes. For "abc" and "hi" that is 13 for
  // "__REPLY_TO__:", 3 for the sender, 1 line feed, 2 for the body and 1 final line feed: 20. An
  // empty sender drops the whole line, leaving 3.
  const Case cases[] = {
      {"abc", "hi", bytes({0, 0, 0, 20}) + "__REPLY_TO__:abc\nhi\n"},
      {"", "hi", bytes({0, 0, 0, 3}) + "hi\n"},
      {"abc", "", bytes({0, 0, 0, 18}) + "__REPLY_TO__:abc\n\n"},
      // Lengths count bytes: "h\u00e9\u2713" is three characters in six bytes.
      {"", "h\xc3\xa9\xe2\x9c\x93", bytes({0, 0, 0, 7}) + "h\xc3\xa9\xe2\x9c\x93\n"},
      // Nothing is escaped.
      {"a\nb", "x\ny", bytes({0, 0, 0, 21}) + "__REPLY_TO__:a\nb\nx\ny\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_payload(c.from, c.body), c.frame.substr(4)) << c.from << "/" << c.body;
    auto frame = frame_message(c.from, c.body);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, c.frame) << c.from << "/" << c.body;
  }
  // The body and its line feed make 301 bytes, which is 1 * 256 + 45. A length above 255 is needed
  // to show that the most significant byte comes first.
  std::string big(300, 'x');
  EXPECT_EQ(frame_message("", big)->substr(0, 4), bytes({0, 0, 1, 45}));
}

TEST(Protocol, LengthsFrom4GiBCannotBeFramed) {
  auto largest = length_prefix(0xFFFFFFFFu);
  ASSERT_TRUE(largest);
  EXPECT_EQ(std::string(largest->begin(), largest->end()), bytes({0xFF, 0xFF, 0xFF, 0xFF}));
  // 2^32 is the first length that needs a fifth byte. The prefix is tested on its own, so no body
  // of that size has to be allocated.
  auto too_big = length_prefix(std::size_t{1} << 32);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().code, ErrorCode::Corrupt);
}

platform::TcpStream connect_to(const test::Listener& listener) {
  auto address = platform::parse_socket_address(listener.address());
  EXPECT_TRUE(address);
  auto stream = platform::TcpStream::connect(*address, std::chrono::seconds(2));
  EXPECT_TRUE(stream) << stream.error().message();
  return std::move(*stream);
}

TEST(Protocol, WriteMessageSendsExactlyOneFrame) {
  test::Listener listener;
  auto stream = connect_to(listener);
  ASSERT_TRUE(write_message(stream, "alice", "h\xc3\xa9llo", std::chrono::seconds(2)));
  stream.close();
  auto received = listener.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], *frame_message("alice", "h\xc3\xa9llo"));
}

// A frame counts as handed over when the listener ends the connection in order after reading
// it, or is still there when the limit passes; not when it resets the connection or dies
// with the connection unaccepted.
TEST(Protocol, HandOverSucceedsOnlyWhenTheListenerTookTheFrame) {
  using test::ListenerBehaviour;
  struct Case {
    const char* name;
    ListenerBehaviour behaviour;
    bool taken;
  };
  const Case cases[] = {
      {"reads to the end", ListenerBehaviour::ReadToEnd, true},
      {"still open at the limit", ListenerBehaviour::StopReading, true},
      {"resets", ListenerBehaviour::Reset, false},
      {"dies with a backlog", ListenerBehaviour::DieWithBacklog, false},
  };
  // Each case gets its own listener and connection, so one that resets or dies cannot affect the
  // next.
  for (const auto& c : cases) {
    // Wine's sockets do not reliably turn an abortive close (or a listener closed with the
    // connection in its backlog) into a reset, so the Windows run cannot show these cases.
    bool resets =
        c.behaviour == ListenerBehaviour::Reset || c.behaviour == ListenerBehaviour::DieWithBacklog;
    if (resets && platform::is_windows()) continue;
    SCOPED_TRACE(c.name);
    test::Listener listener(1, std::chrono::seconds(10), c.behaviour);
    auto address = platform::parse_socket_address(listener.address());
    ASSERT_TRUE(address);
    auto stream = platform::TcpStream::connect(*address, std::chrono::seconds(2));
    // A listener that resets at once may do so before the connect has looked at the
    // connection: the frame is not taken then either.
    if (!stream && c.behaviour == ListenerBehaviour::Reset) continue;
    ASSERT_TRUE(stream) << stream.error().message();
    // The one-second limit is what ends the case where the listener stops reading: no end of the
    // connection arrives, and the hand-over succeeds when the time is up.
    auto handed = hand_over_message(*stream, "alice", "hello", std::chrono::seconds(1));
    EXPECT_EQ(handed.has_value(), c.taken) << (handed ? "" : handed.error().message);
    if (c.behaviour == ListenerBehaviour::ReadToEnd) {
      EXPECT_EQ(listener.received(), std::vector<std::string>{*frame_message("alice", "hello")});
    }
  }
}

TEST(Protocol, PayloadsSplitIntoSenderAndBody) {
  struct Case {
    std::string payload, from, body;
  };
  // Parsing removes one final line feed at most: "body\n\n" gives "body\n", and a payload without
  // one is kept whole. A sender line counts only if a line feed ends it, so "__REPLY_TO__:unended"
  // is all body.
  const Case cases[] = {
      {"__REPLY_TO__:alice\nhi\n", "alice", "hi"},
      {"hi\n", "", "hi"},
      {"__REPLY_TO__:bob\nline one\nline two\n", "bob", "line one\nline two"},
      {"__REPLY_TO__:carol\n\n", "carol", ""},
      {"no final line feed", "", "no final line feed"},
      {"__REPLY_TO__:unended", "", "__REPLY_TO__:unended"},
      {"body\n\n", "", "body\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Payload parsed = parse_payload(c.payload);
    EXPECT_EQ(parsed.from, c.from);
    EXPECT_EQ(parsed.body, c.body);
  }
  const std::string formatted = format_payload("d\xc3\xa9", "x\ny");
  Payload round = parse_payload(formatted);
  EXPECT_EQ(round.from, "d\xc3\xa9");
  EXPECT_EQ(round.body, "x\ny");
}

// vyn's listener is sent the key on a line of its own; only a whole key line is one.
TEST(Protocol, KeyedPayloadsCarryTheKeyOnTheirFirstLine) {
  const std::string key = new_message_key();
  ASSERT_TRUE(is_message_key(key)) << key;
  EXPECT_NE(key, new_message_key());
  EXPECT_EQ(format_keyed_payload(key, "alice", "hi"),
            "__MESSAGE_KEY__:" + key + "\n__REPLY_TO__:alice\nhi\n");
  struct Case {
    std::string payload, key, from, body;
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // A key line that fails in any way stays in the body instead of being dropped or reported. Here
  // that is a key in upper case, one with an extra character, and one with no line feed after it.
  const Case cases[] = {
      {format_keyed_payload(key, "alice", "hi"), key, "alice", "hi"},
      {format_keyed_payload(key, "", "no sender"), key, "", "no sender"},
      {"__MESSAGE_KEY__:" + upper + "\nhi\n", "", "", "__MESSAGE_KEY__:" + upper + "\nhi"},
      {"__MESSAGE_KEY__:" + key + "x\nhi\n", "", "", "__MESSAGE_KEY__:" + key + "x\nhi"},
      {"__MESSAGE_KEY__:" + key, "", "", "__MESSAGE_KEY__:" + key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Payload parsed = parse_payload(c.payload);
    EXPECT_EQ(parsed.key, c.key);
    EXPECT_EQ(parsed.from, c.from);
    EXPECT_EQ(parsed.body, c.body);
  }
  auto frame = frame_message("alice", "hi", key);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->substr(4), format_keyed_payload(key, "alice", "hi"));
}

// What travels with a message follows the key line, each line in its place and only whole and
// well formed; the first that is not ends them and is read as the rest of the payload.
TEST(Protocol, LinksLinesFollowTheKeyLine) {
  const std::string key = new_message_key(), asked = new_message_key();
  const std::string other_thread = thread_of_key(asked);
  // The thread is derived from the other key on purpose: the key's own thread would be left out of
  // the formatted text.
  const MessageLinks all{.reply_to = asked,
                         .thread = other_thread,
                         .ttl_seconds = 90,
                         .request_deadline = 1'800'000'000};
  const std::string head = "__MESSAGE_KEY__:" + key + "\n";
  EXPECT_EQ(format_keyed_payload(key, "alice", "hi", all),
            head + "__IN_REPLY_TO__:" + asked + "\n__THREAD__:" + other_thread +
                "\n__TTL__:90\n__REQUEST__:1800000000\n__REPLY_TO__:alice\nhi\n");
  EXPECT_EQ(format_keyed_payload(key, "alice", "hi", {.thread = thread_of_key(key)}),
            format_keyed_payload(key, "alice", "hi"))
      << "the key's own thread needs no line";
  struct Case {
    std::string payload;
    MessageLinks links;
    std::string from, body;
  };
  // A refused line also stops the header lines after it from being read: after "__TTL__:05" even a
  // well-formed sender line is body, and the sender stays empty. Lines accepted earlier keep their
  // effect, as when "__TTL__:5" is followed by an "__IN_REPLY_TO__" line that should have come
  // before it. Without a key line, no link line is recognised.
  const Case cases[] = {
      {format_keyed_payload(key, "alice", "hi", all), all, "alice", "hi"},
      {head + "__TTL__:5\nhi\n", {.ttl_seconds = 5}, "", "hi"},
      {head + "__TTL__:05\n__REPLY_TO__:a\nhi\n", {}, "", "__TTL__:05\n__REPLY_TO__:a\nhi"},
      {head + "__TTL__:-5\nhi\n", {}, "", "__TTL__:-5\nhi"},
      {head + "__TTL__:0\nhi\n", {}, "", "__TTL__:0\nhi"},
      {head + "__TTL__:9999999999999999999\nhi\n", {}, "", "__TTL__:9999999999999999999\nhi"},
      {head + "__IN_REPLY_TO__:xyz\nhi\n", {}, "", "__IN_REPLY_TO__:xyz\nhi"},
      {head + "__THREAD__:" + thread_of_key(key) + "\nhi\n",
       {},
       "",
       "__THREAD__:" + thread_of_key(key) + "\nhi"},
      {head + "__TTL__:5\n__IN_REPLY_TO__:" + asked + "\nhi\n",
       {.ttl_seconds = 5},
       "",
       "__IN_REPLY_TO__:" + asked + "\nhi"},
      {head + "__REQUEST__:7", {}, "", "__REQUEST__:7"},
      {"__TTL__:5\nhi\n", {}, "", "__TTL__:5\nhi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Payload parsed = parse_payload(c.payload);
    EXPECT_EQ(parsed.links, c.links);
    EXPECT_EQ(parsed.from, c.from);
    EXPECT_EQ(parsed.body, c.body);
  }
}

// A listener's end of one connection, with what the sender wrote (and then closed or not).
TEST(Protocol, ReadFrameTakesOneWholeFrameInTimeAndRefusesTheRest) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;
    std::optional<ErrorCode> error;  // nothing: the frame's payload is read
  };
  const std::string frame = *frame_message("alice", "hello");
  // 0x01000001 is 16 MiB plus one byte, and only the prefix is sent, so the refusal has to come
  // from the length alone; waiting for the payload would give Timeout. "GET " read as a length is
  // 1195725856, which is refused the same way. The truncated case holds the prefix and 6 of the 25
  // payload bytes.
  const Case cases[] = {
      {"a whole frame, more after it", frame + "trailing", false, std::nullopt},
      {"above 16 MiB", bytes({0x01, 0x00, 0x00, 0x01}), false, ErrorCode::Corrupt},
      {"garbage", "GET / HTTP/1.0\r\n\r\n", false, ErrorCode::Corrupt},
      {"truncated", frame.substr(0, 10), true, ErrorCode::Io},
      {"silent", "", false, ErrorCode::Timeout},
  };
  auto socket = platform::TcpListener::listen_loopback();
  ASSERT_TRUE(socket);
  auto address = platform::parse_socket_address("127.0.0.1:" + std::to_string(socket->port()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sender lives until the end of the iteration, so in the cases that do not close, the
    // reader sees a connection that is still open. Connecting before accepting works on one thread
    // because the system completes the connection in the listen backlog.
    auto sender = platform::TcpStream::connect(*address, std::chrono::seconds(2));
    ASSERT_TRUE(sender);
    auto accepted = socket->accept(std::chrono::seconds(5));
    ASSERT_TRUE(accepted);
    if (!c.sent.empty()) {
      ASSERT_TRUE(sender->write_all(c.sent));
    }
    // Ending the sending side turns the missing bytes into an end of stream, reported as Io. With
    // the side left open, the reader could only run into its time limit.
    if (c.close_after) sender->shutdown_send();
    auto payload = read_frame(*accepted, milliseconds(300));
    if (c.error) {
      ASSERT_FALSE(payload);
      EXPECT_EQ(payload.error().code, *c.error) << payload.error().message;
    } else {
      ASSERT_TRUE(payload) << payload.error().message;
      // The bytes sent after the frame must not show up in the payload: the length decides where
      // it ends, not what has arrived.
      EXPECT_EQ(*payload, format_payload("alice", "hello"));
    }
  }
}

}  // namespace
}  // namespace vyn
