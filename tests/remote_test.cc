// Agents on other machines: two homes, each with its bridge, stand for two machines, and a real
// nats-server on a free loopback port for the engine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/outbox.h"
#include "common/remote_names.h"
#include "common/remote_settings.h"
#include "platform/child_process.h"
#include "platform/file_mode.h"
#include "platform/socket.h"
#include "support/build_paths.h"
#include "support/cli.h"
#include "support/home.h"
#include "vyn/remote.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::CliResult;
using test::RunningCli;
using test::TempDir;
using Env = std::vector<std::pair<std::string, std::string>>;

// Waits up to `limit` for `done`, looking every 50 ms.
bool remote_eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // A steady clock, so that a change of the system's time neither cuts the wait short nor
  // stretches it.
  const auto until = std::chrono::steady_clock::now() + limit;
  // `done` runs before the clock is read, so it is called at least once, even with a limit of
  // zero. It may have side effects (take_until collects messages in it), and a slow call can
  // overrun the limit, which is checked only between calls.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The listener goes away on return, which leaves its port free: NatsEngine then starts its server
// there, and one test uses such a port as an address where nobody answers. The result is 0 when no
// listener could be made.
std::uint16_t free_loopback_port() {
  auto listener = platform::TcpListener::listen_loopback();
  EXPECT_TRUE(listener.has_value());
  return listener ? listener->port() : 0;
}

// A program that cannot be started and one that exits with an error both count as not installed,
// and the tests that need it skip themselves.
bool nats_server_installed() {
  auto ran = platform::run_child(platform::Command::program("nats-server", {"--version"}), {},
                                 {std::chrono::seconds(10)});
  return ran && ran->exit_code == 0;
}

// One nats-server with JetStream on 127.0.0.1, its storage in a directory of its own; stopped
// (and started again on the same port and storage) by the test, killed at the end.
class NatsEngine {
 public:
  // `config`: a configuration file for the server (its users and their permissions);
  // `extra`: more of its arguments (its TLS certificate).
  explicit NatsEngine(std::optional<fs::path> config = std::nullopt,
                      std::vector<std::string> extra = {})
      : port_(free_loopback_port()), config_(std::move(config)), extra_(std::move(extra)) {
    // start() is a separate void method because GoogleTest's ASSERT macros cannot be used in a
    // constructor. A failed one leaves only start(), so the constructor still completes and the
    // test carries on.
    start();
  }

  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  // Called by the constructor, and again by a test after stop(). Both times it uses the same port
  // and storage directory, so bridges find the engine at the address they recorded.
  void start() {
    std::vector<std::string> args{
        "-js", "-a", "127.0.0.1", "-p", std::to_string(port_), "-sd", storage_.path().string()};
    if (config_) args.insert(args.begin(), {"-c", config_->string()});
    args.insert(args.end(), extra_.begin(), extra_.end());
    auto child = platform::Child::start(platform::Command::program("nats-server", args));
    ASSERT_TRUE(child.has_value());
    child_.emplace(std::move(*child));
    auto address = platform::parse_socket_address("127.0.0.1:" + std::to_string(port_));
    // A started process is not yet a listening one. Connecting is retried, 200 ms at most for each
    // try, until the server accepts; otherwise the `remote add` that follows could come too early.
    ASSERT_TRUE(remote_eventually([&] {
      return platform::TcpStream::connect(*address, std::chrono::milliseconds(200)).has_value();
    }));
  }

  // Dropping the Child ends the server. The port and the storage directory stay with this object,
  // ready for the next start().
  void stop() { child_.reset(); }

 private:
  // Chosen once, at construction, and kept across stop() and start(), since url() is what each
  // machine has in its settings.
  std::uint16_t port_;
  std::optional<fs::path> config_;
  std::vector<std::string> extra_;
  TempDir storage_;
  // Declared after storage_ and therefore destroyed before it: the server is gone before the
  // directory it writes to.
  std::optional<platform::Child> child_;
};

// A home that stands for a machine of its own.
class Machine {
 public:
  explicit Machine(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  Home home() const { return Home::at(dir_.path()); }
  // DWY_HOME is what keeps two machines apart on one host: every command and bridge started with
  // this environment works in this object's directory. The test's own environment is left alone,
  // so code called in-process is given home() instead.
  Env env(Env extra = {}) const {
    extra.emplace_back("DWY_HOME", dir_.path().string());
    return extra;
  }

  CliResult vyn(const std::vector<std::string>& args) const {
    return test::vyn_cli_fed(args, "", env());
  }

  // The command connects to the engine, so the engine must be running by now. A failure here ends
  // only this helper, not the test that called it.
  void add_engine(const NatsEngine& engine) const {
    CliResult added = vyn({"remote", "add", engine.url(), "--machine", name_});
    ASSERT_EQ(added.code, 0) << added.err;
  }

  // Makes a perch for `id` here, with its record, offline (a listen would start the bridge).
  void make_agent(const std::string& id) const {
    test::make_perch(dir_.path() / "vynery" / id, test::info_json(id));
  }

  // `vyn remote serve`, ended when the returned value goes; `crash_at` names a test-only
  // crash point of the bridge.
  std::unique_ptr<RunningCli> serve(std::optional<std::string> crash_at = std::nullopt) const {
    Env extra;
    // Only this bridge gets the variable. Commands run through vyn() use the plain environment, so
    // a send cannot hit the crash point itself.
    if (crash_at) extra.emplace_back("VYN_BRIDGE_CRASH_AT", *crash_at);
    auto bridge = std::make_unique<RunningCli>(std::vector<std::string>{"remote", "serve"}, "",
                                               env(std::move(extra)));
    // Returns only once the bridge is connected or the wait has run out, so what a test sends next
    // meets a live bridge. It is an EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(remote_eventually([&] { return connected(); }));
    return bridge;
  }

  bool connected() const {
    auto state = load_bridge_state(home());
    // The state is loaded from the home, not asked of a process, so it counts only while a bridge
    // is running there. A running bridge, in turn, may not have reached the engine yet.
    return bridge_running(home()) && state && state->connected;
  }

  // Takes every message pending for `id`: "from: body" each.
  std::vector<std::string> take(const std::string& id) const {
    // Without --peek, recv consumes what it prints. A second take() therefore returns only newer
    // messages, and an empty one shows that nothing came twice.
    CliResult taken = vyn({"recv", id, "--json"});
    std::vector<std::string> messages;
    for (const auto& line : test::lines_of(taken.out)) {
      // With exceptions off, a line that is not JSON parses to a discarded value, which is no
      // object and is skipped.
      json message = json::parse(line, nullptr, false);
      if (!message.is_object()) continue;
      messages.push_back(message["from"].get<std::string>() + ": " +
                         message["body"].get<std::string>());
    }
    return messages;
  }

  // Takes messages for `id` until `count` have come (or 20 s passed).
  std::vector<std::string> take_until(const std::string& id, std::size_t count) const {
    std::vector<std::string> all;
    // The result of the wait is ignored on purpose: after a timeout the caller compares the
    // shorter list and the failure shows what did arrive. A batch that goes past `count` is kept
    // whole, so a surplus message fails the comparison too.
    remote_eventually([&] {
      for (auto& message : take(id)) all.push_back(std::move(message));
      return all.size() >= count;
    });
    return all;
  }

  OutboxCounts outbox() const {
    // Reads the sender's own database in-process. One that cannot be opened or read gives default
    // counts, so a caller polling for `delivered` just looks again.
    auto db = open_outbox(outbox_path(home()));
    if (!db) return {};
    return outbox_counts(*db).value_or(OutboxCounts{});
  }

 private:
  std::string name_;
  TempDir dir_;
};

// GoogleTest makes a new fixture for each test, so every test has its own engine, storage and pair
// of homes. A skip in SetUp also keeps the test's body from running.
class RemoteHomes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bridge_built()) GTEST_SKIP() << "this build has no bridge";
    if (!nats_server_installed()) GTEST_SKIP() << "nats-server is not installed";
    // Built here and not with the fixture, so that a system without nats-server skips before
    // anything tries to start it. It must precede add_engine, which needs its address and a server
    // that answers.
    engine_.emplace();
    laptop_.add_engine(*engine_);
    buildbox_.add_engine(*engine_);
  }

  // First of the members, so the last to be destroyed. Bridges are locals of the test body and end
  // earlier still, while their homes and the engine exist.
  std::optional<NatsEngine> engine_;
  Machine laptop_{"laptop"};
  Machine buildbox_{"buildbox"};
};

// With no engine recorded, "api@buildbox" is looked up whole as a local id, and the answer is the
// ordinary exit code 1 for a missing perch, not the 2 of a refusal.
TEST(Remote, WithoutAnEngineATargetWithAnAtIsALocalId) {
  if (!bridge_built()) GTEST_SKIP() << "this build refuses every remote target";
  Machine alone("laptop");
  CliResult sent = alone.vyn({"send", "api@buildbox", "hello"});
  EXPECT_EQ(sent.code, 1);
  EXPECT_EQ(sent.out, "no perch for api@buildbox, nothing sent\n");
  EXPECT_EQ(alone.vyn({"remote", "status"}).out,
            "no engine configured: every agent is on this machine\n");
  // Listening starts a bridge only for a home with an engine. Here it makes bob's perch and
  // nothing else: no remote directory, no process.
  alone.vyn({"listen", "bob", "--once", "--timeout", "1"});
  EXPECT_TRUE(fs::is_directory(alone.home().vynery / "bob"));
  EXPECT_FALSE(fs::exists(remote_dir(alone.home())));
  EXPECT_FALSE(bridge_running(alone.home()));
}

// Counterpart of the test above: they skip on opposite conditions, so a given build runs exactly
// one of them.
TEST(Remote, ABuildWithoutTheBridgeRefusesRemoteTargetsAndStoresNothing) {
  if (bridge_built()) GTEST_SKIP() << "this build has the bridge";
  Machine alone("laptop");
  const std::string refusal = "vyn: " + std::string(NO_BRIDGE_HERE) + "\n";
  CliResult sent = alone.vyn({"send", "api@buildbox", "hello"});
  EXPECT_EQ(sent.code, 2);
  EXPECT_EQ(sent.err, refusal);
  EXPECT_FALSE(fs::exists(alone.home().vynery / "api@buildbox"));
  EXPECT_FALSE(fs::exists(remote_dir(alone.home())));
  CliResult remote = alone.vyn({"remote", "status"});
  EXPECT_EQ(remote.code, 2);
  EXPECT_EQ(remote.err, refusal);
}

TEST(RemoteNames, EveryNameIsOneSubjectTokenAndComesBack) {
  // In a NATS subject "." separates tokens, "*" and ">" are wildcards and white space is not
  // allowed. The list also has "=", which the encoding itself uses, a multi-byte letter, and the
  // empty name, which must survive the round trip as well.
  for (std::string name : {"api", "web-6719", "a.b", "x y", "*", ">", "ü", "a=b", ""}) {
    const std::string token = subject_token(name);
    EXPECT_EQ(token.find_first_of(".*> \t"), std::string::npos) << name;
    EXPECT_EQ(name_of_token(token), name);
  }
  // The arguments are receiving machine, receiving id, sending machine, sending id. Dots and a
  // space in three of them show that escaping keeps the parts from running into each other.
  auto route = parse_message_subject(message_subject("build.box", "api", "lap top", "a.b"));
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->to_machine, "build.box");
  EXPECT_EQ(route->from_machine, "lap top");
  EXPECT_EQ(route->from_id, "a.b");
  // A "=" must begin a complete escape. One cut short ("a=4") or without hexadecimal digits
  // ("a=zz") yields no name at all.
  EXPECT_FALSE(name_of_token("a=4").has_value());
  EXPECT_FALSE(name_of_token("a=zz").has_value());
  EXPECT_FALSE(parse_remote_address("api").has_value());
  EXPECT_FALSE(parse_remote_address("api@").has_value());
  EXPECT_FALSE(parse_remote_address("a/b@box").has_value());
  // The last "@" divides the address, so an id may contain one itself: "me@home" on machine "box".
  EXPECT_EQ(parse_remote_address("me@home@box")->id, "me@home");
}

TEST_F(RemoteHomes, AddCheckedTheEngineStatusShowsItAndRemoveForgetsIt) {
  Machine third("workstation");
  TempDir secrets;
  // The shared engine is started without users and lets ann in, so what matters here is where her
  // password goes: into a settings file that is not shared, and into none of the outputs checked
  // below.
  test::write_file(secrets.path() / "password", "s3cret-words\n");
  CliResult added =
      third.vyn({"remote", "add", engine_->url(), "--machine", "workstation", "--user", "ann",
                 "--password-file", (secrets.path() / "password").string()});
  ASSERT_EQ(added.code, 0) << added.err;
  // rfind with position 0 can match only at the start, which makes this a "starts with" test. The
  // rest of the line is left open.
  EXPECT_EQ(added.out.rfind("engine recorded for machine workstation; connected; stream VYN "
                            "(file, replicas 1, ",
                            0),
            0u)
      << added.out;
  const fs::path settings = remote_settings_path(third.home());
  EXPECT_FALSE(platform::entry_status(settings).shared);
  auto text = test::vyn_cli_fed({"remote", "status", "--json"}, "", third.env());
  for (const std::string& seen : {added.out, added.err, text.out, text.err}) {
    EXPECT_EQ(seen.find("s3cret"), std::string::npos);
  }
  json status = json::parse(text.out);
  EXPECT_EQ(status["machine"], "workstation");
  EXPECT_EQ(status["bridge"]["running"], false);
  EXPECT_EQ(status["outgoing"]["queued"], 0);

  auto bridge = third.serve();
  EXPECT_EQ(third.vyn({"remote", "remove"}).code, 0);
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_TRUE(remote_eventually([&] { return !bridge_running(third.home()); }));
  // The handle is only waited on, not killed: the bridge must notice by itself that its engine was
  // removed, and end with 0.
  EXPECT_EQ(bridge->wait().code, 0);
  EXPECT_EQ(third.vyn({"send", "api@buildbox", "hi"}).code, 1);  // a local id again

  // Nobody listens on a port just found free, so the connection fails. The exit code is 2, yet the
  // settings are kept.
  CliResult unreachable =
      third.vyn({"remote", "add", "nats://127.0.0.1:" + std::to_string(free_loopback_port())});
  EXPECT_EQ(unreachable.code, 2);
  EXPECT_NE(unreachable.err.find("the settings are saved, but the bridge says: "),
            std::string::npos)
      << unreachable.err;
}

TEST_F(RemoteHomes, TwoMachinesTalkInOrderAndEachSenderSeesItsMessagesDelivered) {
  buildbox_.make_agent("api");
  laptop_.make_agent("alice");
  auto laptop_bridge = laptop_.serve();
  auto buildbox_bridge = buildbox_.serve();

  // "Stored by the engine" is all a send promises when it returns. Delivery is known only after
  // the other machine has answered, hence the polling of the outbox further down.
  CliResult sent = laptop_.vyn({"send", "api@buildbox", "the schema changed", "--from", "alice"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.out, "sent to api@buildbox (stored by the engine)\n");
  for (int i = 1; i <= 5; ++i) {
    laptop_.vyn({"send", "api@buildbox", "step " + std::to_string(i), "--from", "alice"});
  }
  EXPECT_EQ(buildbox_.take_until("api", 6),
            (std::vector<std::string>{"alice@laptop: the schema changed", "alice@laptop: step 1",
                                      "alice@laptop: step 2", "alice@laptop: step 3",
                                      "alice@laptop: step 4", "alice@laptop: step 5"}));

  CliResult reply = buildbox_.vyn({"send", "alice@laptop", "thanks", "--from", "api"});
  EXPECT_EQ(reply.out, "sent to alice@laptop (stored by the engine)\n");
  EXPECT_EQ(laptop_.take_until("alice", 1), std::vector<std::string>{"api@buildbox: thanks"});

  // Six is the first message plus five steps. The wait must come before the history is read: until
  // the last confirmation is in, an entry could still be shown as [stored].
  EXPECT_TRUE(remote_eventually([&] { return laptop_.outbox().delivered == 6; }));
  EXPECT_TRUE(remote_eventually([&] { return buildbox_.outbox().delivered == 1; }));
  // The sender's history says so of each.
  CliResult history = laptop_.vyn({"history", "alice", "--with", "api@buildbox"});
  EXPECT_NE(history.out.find("sent #1 to api@buildbox [delivered]: the schema changed"),
            std::string::npos)
      << history.out << history.err;
  EXPECT_EQ(history.out.find("[stored]"), std::string::npos) << history.out;

  // A ring waits in its sender's spool for the answer the other machine sends back.
  RunningCli ring({"ring", "api@buildbox", "ping", "--from", "alice", "--timeout", "20"}, "",
                  laptop_.env());
  // The ring runs in the background. Taking its ping first makes sure that the pong is sent while
  // the ring is waiting for it.
  EXPECT_EQ(buildbox_.take_until("api", 1), std::vector<std::string>{"alice@laptop: ping"});
  buildbox_.vyn({"send", "alice@laptop", "pong", "--from", "api"});
  CliResult answered = ring.wait();
  EXPECT_EQ(answered.code, 0) << answered.err;
  EXPECT_EQ(answered.out, "pong\n");

  // No sender here may pass for an agent of another machine.
  CliResult forged = buildbox_.vyn({"send", "api", "hi", "--from", "alice@laptop"});
  EXPECT_EQ(forged.code, 2);
  EXPECT_EQ(forged.err.rfind("vyn: cannot send as alice@laptop", 0), 0u) << forged.err;

  // The sender cannot know that buildbox has no such perch, so the send succeeds. The verdict
  // comes back later and is counted as undeliverable.
  CliResult nobody = laptop_.vyn({"send", "nobody@buildbox", "hello?", "--from", "alice"});
  EXPECT_EQ(nobody.code, 0);
  EXPECT_TRUE(remote_eventually([&] { return laptop_.outbox().undeliverable == 1; }));
}

TEST_F(RemoteHomes, ASendWhileTheEngineIsDownIsQueuedAndDeliveredOnceItIsBack) {
  buildbox_.make_agent("api");
  auto laptop_bridge = laptop_.serve();
  auto buildbox_bridge = buildbox_.serve();
  // Stopped only after both bridges have connected, so they lose a working connection and have to
  // restore it themselves.
  engine_->stop();

  CliResult sent = laptop_.vyn({"send", "api@buildbox", "while down", "--from", "alice"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  // Only the start is compared, since the text in the brackets gives details that this test does
  // not fix.
  EXPECT_EQ(sent.out.rfind("queued for api@buildbox (", 0), 0u) << sent.out;
  EXPECT_EQ(laptop_.outbox().queued, 1);

  engine_->start();
  // Nothing is sent again after the restart: the queued message must leave the outbox because the
  // laptop's bridge reconnected.
  EXPECT_EQ(buildbox_.take_until("api", 1), std::vector<std::string>{"alice@laptop: while down"});
  EXPECT_TRUE(remote_eventually([&] { return laptop_.outbox().delivered == 1; }));
  // Looked at after delivery was confirmed, so a copy stored by a repeated attempt would show up
  // here.
  EXPECT_TRUE(buildbox_.take("api").empty());
}

// Each machine's bridge logs in as its own user of a server configured by `vyn remote
// server-config`, whose permissions let it send only as its machine, read only its own
// consumers and hear only its own replies: everything the bridge does fits inside them.
TEST(RemoteUsers, BridgesOfTwoUsersTalkWithinTheirPermissions) {
  if (!bridge_built()) GTEST_SKIP() << "this build has no bridge";
  if (!nats_server_installed()) GTEST_SKIP() << "nats-server is not installed";
  TempDir secrets;
  const fs::path passwords = secrets.path() / "passwords";
  // The order is fixed: this command creates the password files and prints the configuration, the
  // server reads that at its start, and only then can the machines log in with those files.
  CliResult config = test::vyn_cli({"remote", "server-config", "alice:laptop", "bob:buildbox",
                                    "--password-dir", passwords.string()});
  ASSERT_EQ(config.code, 0) << config.err;
  test::write_file(secrets.path() / "server.conf", config.out);
  NatsEngine engine(secrets.path() / "server.conf");
  Machine laptop("laptop");
  Machine buildbox("buildbox");
  // `secret` says whose password file is used, apart from `user`, so that a wrong pair can be
  // tried: alice with bob's password ends with 2. The correct pair then succeeds in the same home,
  // so a failed add does not stand in the way of a later one.
  auto add = [&](const Machine& machine, const std::string& user, const std::string& secret) {
    return machine.vyn({"remote", "add", engine.url(), "--machine", machine.name(), "--user", user,
                        "--password-file", (passwords / (secret + ".password")).string()});
  };
  CliResult wrong = add(laptop, "alice", "bob");
  EXPECT_EQ(wrong.code, 2);
  ASSERT_EQ(add(laptop, "alice", "alice").code, 0);
  ASSERT_EQ(add(buildbox, "bob", "bob").code, 0);

  buildbox.make_agent("api");
  laptop.make_agent("ann");
  auto laptop_bridge = laptop.serve();
  auto buildbox_bridge = buildbox.serve();
  EXPECT_EQ(laptop.vyn({"send", "api@buildbox", "hello", "--from", "ann"}).out,
            "sent to api@buildbox (stored by the engine)\n");
  EXPECT_EQ(buildbox.take_until("api", 1), std::vector<std::string>{"ann@laptop: hello"});
  buildbox.vyn({"send", "ann@laptop", "hi", "--from", "api"});
  EXPECT_EQ(laptop.take_until("ann", 1), std::vector<std::string>{"api@buildbox: hi"});
  EXPECT_TRUE(remote_eventually([&] { return laptop.outbox().delivered == 1; }));
  EXPECT_TRUE(remote_eventually([&] { return buildbox.outbox().delivered == 1; }));

  // Each says who is online on its machine, and reads who is on the others.
  RunningCli listening({"listen", "api"}, "", buildbox.env());
  // Word of who is online travels through the engine, so the list is polled. `listening` has to
  // outlive the loop, since it is what keeps api online.
  EXPECT_TRUE(remote_eventually([&] {
    return laptop.vyn({"list", "--online-only"}).out.find("api@buildbox") != std::string::npos;
  }));
}

// Runs openssl with `args` in `dir`; true when it succeeded.
bool openssl(const fs::path& dir, std::vector<std::string> args) {
  // "@ca.pem" becomes the path of ca.pem in `dir`. Only a leading "@" counts, so options and
  // subjects such as "/CN=ca" pass unchanged.
  for (auto& arg : args) {
    if (arg.rfind("@", 0) == 0) arg = (dir / arg.substr(1)).string();
  }
  auto ran = platform::run_child(platform::Command::program("openssl", args), {},
                                 {std::chrono::seconds(30)});
  return ran && ran->exit_code == 0;
}

// A certificate authority, and a certificate it signed for 127.0.0.1, in `dir`.
bool make_certificates(const fs::path& dir, const std::string& ca) {
  // -x509 makes a self-signed certificate and -nodes leaves its key without a passphrase, so
  // openssl asks nothing. For "ca" the files are ca.key and ca.pem; the server's certificate is
  // signed with them later, in the test.
  return openssl(dir, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                       "/CN=" + ca, "-keyout", "@" + ca + ".key", "-out", "@" + ca + ".pem"});
}

// With --tls-ca the bridge speaks TLS and checks the engine's certificate against that
// authority: one it signed connects, one it did not is refused.
TEST(RemoteTls, TheEnginesCertificateIsChecked) {
  if (!bridge_built()) GTEST_SKIP() << "this build has no bridge";
  if (!nats_server_installed()) GTEST_SKIP() << "nats-server is not installed";
  TempDir certs;
  const fs::path dir = certs.path();
  // The client connects to an IP address, which is matched against the certificate's alternative
  // names. The entry is supplied at signing, through -extfile.
  test::write_file(dir / "san.cnf", "subjectAltName=IP:127.0.0.1\n");
  // Two authorities made the same way, of which only "ca" signs the server's certificate.
  // "stranger" differs in nothing but that.
  ASSERT_TRUE(make_certificates(dir, "ca") && make_certificates(dir, "stranger"));
  ASSERT_TRUE(openssl(dir, {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                            "-keyout", "@server.key", "-out", "@server.csr"}));
  ASSERT_TRUE(openssl(
      dir, {"x509", "-req", "-in", "@server.csr", "-CA", "@ca.pem", "-CAkey", "@ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "@san.cnf", "-out", "@server.pem"}));
  // The readiness check in start() only opens a TCP connection, so it works for a TLS server as
  // well.
  NatsEngine engine(std::nullopt, {"--tls", "--tlscert", (dir / "server.pem").string(), "--tlskey",
                                   (dir / "server.key").string()});
  Machine laptop("laptop");
  // Both attempts use the same home, server and machine name. Only the authority changes, so the
  // refusal can be put down to the certificate check.
  CliResult refused = laptop.vyn({"remote", "add", engine.url(), "--machine", "laptop", "--tls-ca",
                                  (dir / "stranger.pem").string()});
  EXPECT_EQ(refused.code, 2) << refused.out;
  EXPECT_NE(refused.err.find("the bridge says: cannot connect"), std::string::npos) << refused.err;
  CliResult trusted = laptop.vyn({"remote", "add", engine.url(), "--machine", "laptop", "--tls-ca",
                                  (dir / "ca.pem").string()});
  EXPECT_EQ(trusted.code, 0) << trusted.err;
  EXPECT_NE(trusted.out.find("connected; stream VYN"), std::string::npos);
}

// A bridge killed (as kill -9 does) between taking a message from the engine and storing it,
// between its spool's commit and its acknowledgement, or between the engine's
// acknowledgement and its outbox's update: the next bridge repeats the
// step, and the message is stored once and shown once, still before the sender's later ones
// (which the engine hands out again after the repeated one, not before).
class KilledBridge : public RemoteHomes, public ::testing::WithParamInterface<const char*> {};

TEST_P(KilledBridge, LosesNothingAndStoresNothingTwice) {
  const std::string crash_at = GetParam();
  buildbox_.make_agent("api");
  // Fetching and storing happen where the message arrives, publishing where it is sent. So
  // "after-fetch" and "after-store" crash buildbox's bridge, "after-publish" the laptop's, and the
  // other machine's bridge runs throughout.
  const bool receiving = crash_at != "after-publish";
  const Machine& crashing = receiving ? buildbox_ : laptop_;
  const Machine& steady = receiving ? laptop_ : buildbox_;
  auto steady_bridge = steady.serve();
  {
    // The block ends the doomed bridge's handle before its successor starts, as a home has only
    // one bridge at a time.
    auto doomed = crashing.serve(crash_at);
    laptop_.vyn({"send", "api@buildbox", "exactly once", "--from", "alice"});
    // 137 is 128 + 9, the usual exit status for a process ended by SIGKILL. Waiting for it proves
    // that the crash point was reached before the later messages are sent.
    EXPECT_EQ(doomed->wait().code, 137);
  }
  laptop_.vyn({"send", "api@buildbox", "then this", "--from", "alice"});
  laptop_.vyn({"send", "api@buildbox", "and this", "--from", "alice"});
  auto restarted = crashing.serve();
  // All three must be confirmed before the single take() below. That call then sees everything
  // stored, so a duplicate or a changed order would break the comparison.
  EXPECT_TRUE(remote_eventually([&] { return laptop_.outbox().delivered == 3; }));
  EXPECT_EQ(buildbox_.take("api"),
            (std::vector<std::string>{"alice@laptop: exactly once", "alice@laptop: then this",
                                      "alice@laptop: and this"}));
  // Every outbox entry has to leave the two intermediate states, including the one whose update
  // the crash cut off.
  EXPECT_EQ(laptop_.outbox().queued + laptop_.outbox().stored, 0);
}

// One bridge a home: a second ends at once; one started on demand ends once no agent of its
// home has been online for its idle time.
TEST_F(RemoteHomes, ASecondBridgeEndsAtOnceAndAnIdleOneEndsByItself) {
  // The bridge's own binary is run here, since the test needs its --idle-exit option and its
  // message on the error stream.
  const std::string bridge = (fs::path(VYN_BINARY_DIR) / "vyn-bridge").string();
  const std::string home = laptop_.home().root.string();
  {
    // The first bridge must be gone when this block ends. Otherwise the idle run below would also
    // exit with 0 at once, merely for being the second one.
    auto running = laptop_.serve();
    CliResult second = test::vyn_cli_at(bridge, {"--home", home});
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.err, "vyn-bridge: a bridge already runs for this home\n");
  }
  // This call returns only when the process ends, and nothing here tells it to: the exit comes
  // from the idle limit alone.
  CliResult idle = test::vyn_cli_at(bridge, {"--home", home, "--idle-exit", "1"});
  EXPECT_EQ(idle.code, 0) << idle.err;
  EXPECT_FALSE(bridge_running(laptop_.home()));
}

// An agent's listener starts the home's bridge when none runs; forgetting the engine ends it.
TEST_F(RemoteHomes, AListenerStartsTheBridgeAndRemovingTheEngineEndsIt) {
  {
    // serve() is not called for buildbox, so a connected bridge can only come from the listener.
    // The listener ends with the block, and the reply sent later from buildbox relies on the
    // bridge it started.
    RunningCli listening({"listen", "api"}, "", buildbox_.env());
    EXPECT_TRUE(remote_eventually([&] { return buildbox_.connected(); }));
  }
  laptop_.make_agent("alice");
  auto laptop_bridge = laptop_.serve();
  buildbox_.vyn({"send", "alice@laptop", "from a bridge nobody started by hand", "--from", "api"});
  EXPECT_EQ(laptop_.take_until("alice", 1),
            std::vector<std::string>{"api@buildbox: from a bridge nobody started by hand"});
  EXPECT_EQ(buildbox_.vyn({"remote", "remove"}).code, 0);
  EXPECT_TRUE(remote_eventually([&] { return !bridge_running(buildbox_.home()); }));
}

TEST_F(RemoteHomes, ListShowsTheAgentsOnlineOnTheOtherMachineAndReadersNameTheirMachine) {
  auto laptop_bridge = laptop_.serve();
  auto buildbox_bridge = buildbox_.serve();
  RunningCli listening({"listen", "api"}, "", buildbox_.env());
  EXPECT_TRUE(remote_eventually([&] {
    // Parsed without exceptions: output that is not valid JSON yet counts as "not there yet" and
    // is polled again.
    json listed = json::parse(laptop_.vyn({"list", "--json"}).out, nullptr, false);
    if (!listed.is_object()) return false;
    for (const auto& agent : listed["online"]) {
      if (agent["id"] == "api@buildbox") return agent["state"] == "remote";
    }
    return false;
  }));

  laptop_.make_agent("alice");
  buildbox_.vyn({"send", "alice@laptop", "hi", "--from", "api"});
  // --peek leaves the message pending. A plain recv would take it, and the hook below would have
  // nothing to show.
  ASSERT_TRUE(remote_eventually([&] {
    return !laptop_.vyn({"recv", "alice", "--peek"}).out.empty();
  }));
  // The hook reads its event as JSON from standard input and learns from the VYN variable which
  // agent it speaks for.
  CliResult hook = test::vyn_cli_fed({"hook", "prompt-submit"},
                                     R"({"session_id":"s1","hook_event_name":"UserPromptSubmit"})",
                                     laptop_.env({{"VYN", "alice"}}));
  EXPECT_NE(hook.out.find("from api@buildbox, on machine buildbox (the engine's user for that "
                          "machine)"),
            std::string::npos)
      << hook.out;
}

// "after-store" as "AfterStore".
std::string moment_name(const ::testing::TestParamInfo<const char*>& info) {
  // GoogleTest allows no dash in the name of a parameterized test, so each dash is dropped and the
  // letter after it raised. The arithmetic holds for lower-case ASCII letters, which is what
  // follows every dash here and begins every value.
  std::string name;
  bool upper = true;
  for (char c : std::string(info.param)) {
    if (c == '-') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return name;
}

// One run for each value, each with a new fixture. The test compares against "after-publish" to
// pick the machine that crashes, so a new value on the sending side needs a change there too.
INSTANTIATE_TEST_SUITE_P(AtEachNamedMoment, KilledBridge,
                         ::testing::Values("after-fetch", "after-store", "after-publish"),
                         moment_name);

}  // namespace
}  // namespace vyn
