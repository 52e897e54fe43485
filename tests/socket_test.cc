/*
 * Exercises numeric address parsing, loopback detection and TCP streams with real connections over
 * 127.0.0.1. The code here starts no threads: a client connects first, the kernel finishes the
 * handshake from the listener's backlog, and the accept follows on the same thread. Listeners take
 * whatever port the system gives, which is then formatted into text and sent back through the
 * parser to get a connectable address. Timeouts, resets and refusals are expected as error values,
 * compared with std::errc conditions, while an orderly end of stream is a successful read of 0
 * bytes.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "support/listener.h"

namespace vyn::platform {
namespace {

TEST(Socket, ParsesNumericAddressesOnly) {
  struct Good {
    std::string_view text;
    bool is_v6;
    std::vector<std::uint8_t> bytes;
    std::uint16_t port;
    // Rows that leave this out expect a scope of 0, so the parser has to report 0 for an address
    // without a zone; only the "%3" row sets it.
    std::uint32_t scope = 0;
  };
  const Good good[] = {
      {"127.0.0.1:50123", false, {127, 0, 0, 1}, 50123},
      {"0.0.0.0:0", false, {0, 0, 0, 0}, 0},
      {"255.255.255.255:65535", false, {255, 255, 255, 255}, 65535},
      {"10.1.2.3:080", false, {10, 1, 2, 3}, 80},
      {"[::1]:8080", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8080},
      {"[fe80::1%3]:22", true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 22, 3},
      {"[::ffff:1.2.3.4]:1", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, 1},
  };
  for (const auto& g : good) {
    auto parsed = parse_socket_address(g.text);
    ASSERT_TRUE(parsed) << g.text;
    EXPECT_EQ(parsed->is_v6, g.is_v6) << g.text;
    // The length of the expected list decides how much is compared: 4 bytes for IPv4, 16 for IPv6.
    // Whatever follows the first 4 bytes of an IPv4 address is left unchecked.
    EXPECT_EQ(std::vector<std::uint8_t>(parsed->bytes, parsed->bytes + g.bytes.size()), g.bytes)
        << g.text;
    EXPECT_EQ(parsed->port, g.port) << g.text;
    EXPECT_EQ(parsed->scope_id, g.scope) << g.text;
  }

  // Port 65536 is one more than 16 bits hold, and the twenty-digit port overflows even a 64-bit
  // integer, so digits must not wrap round into a valid value. Signs, spaces and a trailing
  // newline are refused rather than skipped. Brackets belong to IPv6 alone, and a zone must be a
  // number: "%3" parses, "%eth0" does not.
  for (std::string_view bad : {"",
                               "localhost:80",
                               "example.com:80",
                               "127.0.0.1",
                               "127.0.0.1:",
                               ":80",
                               "127.0.0.1:65536",
                               "127.0.0.1:99999999999999999999",
                               "127.0.0.1:-1",
                               "127.0.0.1:+80",
                               "127.0.0.1:8x",
                               " 127.0.0.1:80",
                               "127.0.0.1 :80",
                               "127.0.0.1: 80",
                               "127.0.0.1:80 ",
                               "127.0.0.1:80\n",
                               "1.2.3:80",
                               "1.2.3.4.5:80",
                               "256.1.1.1:80",
                               "01.2.3.4:80",
                               "0x7f.0.0.1:80",
                               "1.2.3.4:80:80",
                               "::1:80",
                               "[::1]",
                               "[::1]:",
                               "[::1:80",
                               "::1]:80",
                               "[127.0.0.1]:80",
                               "[::1%]:80",
                               "[::1%eth0]:80",
                               "[ ::1]:80",
                               "[[::1]]:80",
                               "[::g]:80",
                               "http://127.0.0.1:80"}) {
    EXPECT_FALSE(parse_socket_address(bad)) << '"' << bad << '"';
  }
}

TEST(Socket, OnlyLoopbackAddressesCountAsLoopback) {
  // Parsing only: nothing here connects anywhere.
  struct Case {
    std::string_view text;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:1", true},
      {"127.255.255.254:1", true},
      {"127.0.0.0:1", true},
      {"[::1]:1", true},
      {"0.0.0.0:1", false},
      {"[::]:1", false},
      {"126.255.255.255:1", false},
      {"128.0.0.1:1", false},
      {"10.0.0.1:1", false},
      {"192.168.1.1:1", false},
      {"8.8.8.8:53", false},
      {"[::2]:1", false},
      {"[::ffff:127.0.0.1]:1", false},
      {"[fe80::1%1]:1", false},
      {"[2001:db8::1]:1", false},
  };
  for (const auto& c : cases) {
    auto address = parse_socket_address(c.text);
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->is_loopback(), c.loopback) << c.text;
  }
}

// A connected pair over 127.0.0.1: the client side and the accepted side.
struct Pair {
  // Held along with the streams so that the listener stays open for the whole test and its port
  // can still be asked for.
  TcpListener listener;
  TcpStream client;
  TcpStream server;
};

Pair connected_pair() {
  auto listener = TcpListener::listen_loopback();
  EXPECT_TRUE(listener);
  auto address = *parse_socket_address("127.0.0.1:" + std::to_string(listener->port()));
  // This returns before accept is called, since the kernel completes the handshake for a listening
  // socket by itself. Connecting and accepting can therefore run one after the other on one
  // thread.
  auto client = TcpStream::connect(address, std::chrono::seconds(2));
  EXPECT_TRUE(client);
  auto server = listener->accept(std::chrono::seconds(2));
  EXPECT_TRUE(server);
  return {std::move(*listener), std::move(*client), std::move(*server)};
}

TEST(Socket, WaitForPeerEndTellsAnOrderlyEndFromAReset) {
  using PeerEnd = TcpStream::PeerEnd;
  {
    SCOPED_TRACE("the peer reads to the end and closes");
    auto pair = connected_pair();
    ASSERT_TRUE(pair.client.write_all(std::string_view("frame")));
    // Ends the sending direction alone. The server's read loop needs this to reach a read of 0
    // bytes, and the client can still watch for the server's end.
    ASSERT_TRUE(pair.client.shutdown_send());
    char buffer[16];
    std::size_t total = 0;
    // The loop also stops on a read error, so the total of 5, the length of "frame", is what shows
    // that all the bytes arrived. Draining before the close matters: closing a socket with unread
    // data can send a reset instead of an orderly end.
    for (auto got = pair.server.read_some(buffer); got && *got > 0;
         got = pair.server.read_some(buffer)) {
      total += *got;
    }
    EXPECT_EQ(total, 5u);
    pair.server.close();
    EXPECT_EQ(pair.client.wait_for_peer_end(std::chrono::seconds(2)), PeerEnd::Closed);
  }
  {
    SCOPED_TRACE("the peer keeps the connection open");
    auto pair = connected_pair();
    ASSERT_TRUE(pair.client.shutdown_send());
    // The server has neither closed nor reset, so the wait uses up its 200 ms. That outcome is a
    // value, not a timed_out error, unlike a read that reaches its limit.
    EXPECT_EQ(pair.client.wait_for_peer_end(std::chrono::milliseconds(200)), PeerEnd::StillOpen);
  }
  // Wine's sockets do not reliably turn an abortive close into a reset, so the Windows run
  // cannot show this case.
  if (!platform::is_windows()) {
    SCOPED_TRACE("the peer resets the connection with the bytes unread");
    auto pair = connected_pair();
    ASSERT_TRUE(pair.client.write_all(std::string_view("frame")));
    ASSERT_TRUE(pair.client.shutdown_send());
    pair.server.reset();
    auto end = pair.client.wait_for_peer_end(std::chrono::seconds(2));
    // A reset is reported through the error side of the result, so callers must check for an error
    // before comparing with Closed or StillOpen.
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), std::errc::connection_reset) << end.error().message();
  }
}

TEST(Socket, ReadWithALimitTimesOutOnASilentPeerAndReadsWhatComes) {
  auto pair = connected_pair();
  char buffer[16];
  auto silent = pair.server.read_some(buffer, std::chrono::milliseconds(100));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), std::errc::timed_out);

  // The same connection is used again after the timeout: a read that gives up must leave the
  // stream usable.
  ASSERT_TRUE(pair.client.write_all(std::string_view("hi")));
  auto got = pair.server.read_some(buffer, std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string_view(buffer, *got), "hi");
  pair.client.close();
  // Comparing the whole result with 0 also fails on a read error, so the close has to arrive as an
  // orderly end.
  EXPECT_EQ(pair.server.read_some(buffer, std::chrono::seconds(5)), 0u);
}

TEST(Socket, EachEndKnowsBothAddresses) {
  auto pair = connected_pair();
  auto client_local = pair.client.local_address();
  auto server_peer = pair.server.peer_address();
  auto server_local = pair.server.local_address();
  auto client_peer = pair.client.peer_address();
  ASSERT_TRUE(client_local && server_peer && server_local && client_peer);
  EXPECT_TRUE(server_local->is_loopback());
  EXPECT_EQ(server_local->port, pair.listener.port());
  EXPECT_EQ(client_peer->port, pair.listener.port());
  // The client's port is chosen by the system, so it can't be compared with a constant; the two
  // ends are checked against each other instead.
  EXPECT_EQ(client_local->port, server_peer->port);
  EXPECT_EQ(std::memcmp(client_local->bytes, server_peer->bytes, 4), 0);
  pair.client.close();
  EXPECT_FALSE(pair.client.local_address());
}

TEST(Socket, ABurstOfConnectionsWaitsInTheBacklog) {
  auto listener = TcpListener::listen_loopback();
  ASSERT_TRUE(listener);
  auto address = parse_socket_address("127.0.0.1:" + std::to_string(listener->port()));
  std::vector<TcpStream> clients;
  // No accept happens until all 64 connections are made, so they must fit in the default backlog
  // together. Keeping the streams in the vector holds them open until they are accepted.
  for (int i = 0; i < 64; ++i) {
    auto client = TcpStream::connect(*address, std::chrono::seconds(5));
    ASSERT_TRUE(client) << "connection " << i << ": " << client.error().message();
    clients.push_back(std::move(*client));
  }
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(listener->accept(std::chrono::seconds(5))) << i;
}

TEST(Socket, WriteToAPeerThatStopsReadingFailsAfterItsStallLimit) {
  auto pair = connected_pair();
  std::vector<char> chunk(32 << 20, 'x');  // far more than the socket buffers hold
  // The server end stays open in the pair but never reads. Once the buffers are full no more bytes
  // move, and the 300 ms limit ends a write that would otherwise block.
  auto written = pair.client.write_all(chunk, std::chrono::milliseconds(300));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::timed_out);
}

TEST(Socket, ConnectToAPortWithoutListenerFails) {
  auto address = parse_socket_address("127.0.0.1:" + std::to_string(test::unused_port()));
  ASSERT_TRUE(address);
  auto stream = TcpStream::connect(*address, std::chrono::seconds(2));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), std::errc::connection_refused);
}

TEST(Socket, ConnectGivesUpAtItsLimit) {
  // A listener that never accepts: once its backlog is full, further connections hang.
  auto listener = TcpListener::listen_loopback(1);
  ASSERT_TRUE(listener);
  SocketAddress address = *parse_socket_address("127.0.0.1:" + std::to_string(listener->port()));
  std::vector<TcpStream> held;
  // The system may admit more connections than the backlog of 1 asks for, so the number that
  // succeed is not fixed. Successful ones are held, and the first that fails is the one measured;
  // if all 64 succeed, the test is skipped.
  for (int i = 0; i < 64; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto stream = TcpStream::connect(address, std::chrono::milliseconds(300));
    auto took = std::chrono::steady_clock::now() - start;
    if (stream) {
      held.push_back(std::move(*stream));
      continue;
    }
    EXPECT_EQ(stream.error(), std::errc::timed_out);
    // The lower bound sits 50 ms under the 300 ms limit to allow for timer rounding, yet still
    // catches a connect that fails at once. The upper bound leaves room for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(2));
    return;
  }
  GTEST_SKIP() << "the backlog never filled up";
}

TEST(Socket, WritingToAClosedPeerIsAnErrorNotASignal) {
  auto listener = TcpListener::listen_loopback();
  ASSERT_TRUE(listener);
  SocketAddress address = *parse_socket_address("127.0.0.1:" + std::to_string(listener->port()));
  auto stream = TcpStream::connect(address, std::chrono::seconds(2));
  ASSERT_TRUE(stream);
  listener->accept(std::chrono::seconds(2))->close();

  std::vector<char> chunk(1 << 20, 'x');
  std::expected<void, std::error_code> written;
  // A default-constructed std::expected<void> holds success, so the loop starts. Early writes may
  // succeed because the bytes just go into the socket buffer before the peer's reset is noticed;
  // hence up to 64 tries of 1 MiB.
  for (int i = 0; i < 64 && written; ++i) written = stream->write_all(chunk);
  ASSERT_FALSE(written);
  // Which of the two errors appears depends on whether the reset is reported by this write or was
  // already consumed before it.
  EXPECT_TRUE(written.error() == std::errc::broken_pipe ||
              written.error() == std::errc::connection_reset)
      << written.error().message();
}

// Every address is handed over at once, more than one batch of them; the answers come back in
// the order of the addresses.
TEST(Socket, ProbeConnectAllAnswersForEveryAddressInOrder) {
  auto first = TcpListener::listen_loopback();
  auto second = TcpListener::listen_loopback();
  ASSERT_TRUE(first && second);
  auto at = [](std::uint16_t port) {
    return *parse_socket_address("127.0.0.1:" + std::to_string(port));
  };
  const SocketAddress refused = at(test::unused_port());
  std::vector<SocketAddress> addresses = {at(first->port()), refused,
                                          *parse_socket_address("127.0.0.1:0")};
  std::vector<bool> expected = {true, false, false};
  // With the three addresses above, these refused ones push the second listener past the first
  // PROBES_IN_FLIGHT entries. Its lone true at the end shows that answers keep their positions
  // across batches.
  for (std::size_t i = 0; i < PROBES_IN_FLIGHT; ++i) {
    addresses.push_back(refused);
    expected.push_back(false);
  }
  addresses.push_back(at(second->port()));
  expected.push_back(true);

  // Neither listener accepts anything; a handshake completed by the kernel is enough for a probe
  // to answer true.
  EXPECT_EQ(probe_connect_all(addresses, std::chrono::milliseconds(200)), expected);
  EXPECT_TRUE(probe_connect_all({}, std::chrono::milliseconds(200)).empty());
}

}  // namespace
}  // namespace vyn::platform
