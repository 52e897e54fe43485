/*
 * Checks peer_is_same_user on real loopback connections, from the accepting side. One test
 * connects from this process over IPv4 and IPv4-mapped IPv6 and expects a match; the other has
 * setpriv start a child under another uid and expects a refusal. Both listen on a port read back
 * from the listener, and the second skips itself where it cannot change user.
 */
#include "platform/peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/child_process.h"
#include "platform/system.h"
#include "support/build_paths.h"

namespace vyn::platform {
namespace {

using namespace std::chrono_literals;

TEST(Peer, AConnectionFromThisProcessIsTheSameUser) {
  auto listener = TcpListener::listen_loopback();
  ASSERT_TRUE(listener);
  // Plain IPv4, and an IPv6 socket reaching the same listener as ::ffff:127.0.0.1.
  const std::string targets[] = {"127.0.0.1:", "[::ffff:127.0.0.1]:"};
  for (const auto& target : targets) {
    auto address = parse_socket_address(target + std::to_string(listener->port()));
    ASSERT_TRUE(address);
    auto client = TcpStream::connect(*address, 5s);
    if (!client && address->is_v6) continue;  // a system without IPv6 sockets
    ASSERT_TRUE(client) << target;
    auto accepted = listener->accept(5s);
    ASSERT_TRUE(accepted) << target;
    EXPECT_TRUE(peer_is_same_user(*accepted)) << target;
  }
}

TEST(Peer, AConnectionFromAnotherUserIsRefused) {
  // Only root can start a process as another user: setpriv fails for anyone else.
  if (is_windows()) GTEST_SKIP() << "needs setpriv and root on Linux";
  std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  auto probe_args = as_nobody;
  probe_args.insert(probe_args.end(), {VYN_TEST_CHILD, "exit", "0"});
  // This trial run uses the same identity and the same child binary as the real one. A missing
  // setpriv, a lack of root or a binary that uid 65534 cannot execute therefore ends in a skip,
  // and a failure further down concerns the connection itself.
  auto probe = Child::start(Command::program("setpriv", probe_args));
  if (!probe) GTEST_SKIP() << "setpriv is not available";
  auto probed = probe->wait();
  probe->release();
  if (!probed || probed->exit_code != 0) {
    GTEST_SKIP() << "not root, or the test child cannot run as uid 65534 here";
  }

  auto listener = TcpListener::listen_loopback();
  ASSERT_TRUE(listener);
  auto args = as_nobody;
  args.insert(args.end(), {VYN_TEST_CHILD, "connect", std::to_string(listener->port())});
  auto child = Child::start(Command::program("setpriv", args));
  ASSERT_TRUE(child);
  auto accepted = listener->accept(10s);
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(peer_is_same_user(*accepted));
  char buffer[16];
  auto got = accepted->read_some(buffer, 10s);  // the other user did connect and send
  ASSERT_TRUE(got);
  // The bytes read carry no terminator, so the string is built from the count that read_some
  // returned.
  EXPECT_EQ(std::string(buffer, *got), "hello");
  accepted->close();
  auto output = child->wait();
  child->release();
  ASSERT_TRUE(output);
  EXPECT_EQ(output->exit_code, 0);
}

}  // namespace
}  // namespace vyn::platform
