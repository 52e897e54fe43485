#include "common/protocol.h"

#include <gtest/gtest.h>

#include "platform/system.h"
#include "support/listener.h"

namespace vyn {
namespace {

std::string bytes(std::initializer_list<unsigned char> values) {
  return std::string(values.begin(), values.end());
}

TEST(Protocol, FramesCarryTheByteLengthAndReplyToLine) {
  struct Case {
    std::string_view from, body;
    std::string frame;
  };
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
  std::string big(300, 'x');
  EXPECT_EQ(frame_message("", big)->substr(0, 4), bytes({0, 0, 1, 45}));
}

TEST(Protocol, LengthsFrom4GiBCannotBeFramed) {
  auto largest = length_prefix(0xFFFFFFFFu);
  ASSERT_TRUE(largest);
  EXPECT_EQ(std::string(largest->begin(), largest->end()), bytes({0xFF, 0xFF, 0xFF, 0xFF}));
  auto too_big = length_prefix(std::size_t{1} << 32);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), std::errc::message_size);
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
  for (const auto& c : cases) {
    // Wine's sockets do not reliably turn an abortive close (or a listener closed with the
    // connection in its backlog) into a reset, so the Windows run cannot show these cases.
    bool resets = c.behaviour == ListenerBehaviour::Reset ||
                  c.behaviour == ListenerBehaviour::DieWithBacklog;
    if (resets && platform::is_windows()) continue;
    SCOPED_TRACE(c.name);
    test::Listener listener(1, std::chrono::seconds(10), c.behaviour);
    auto stream = connect_to(listener);
    auto handed = hand_over_message(stream, "alice", "hello", std::chrono::seconds(1));
    EXPECT_EQ(handed.has_value(), c.taken) << (handed ? "" : handed.error().message());
    if (c.behaviour == ListenerBehaviour::ReadToEnd) {
      EXPECT_EQ(listener.received(), std::vector<std::string>{*frame_message("alice", "hello")});
    }
  }
}

}  // namespace
}  // namespace vyn
