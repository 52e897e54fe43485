// vyn-bridge (bridge.h).
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge.h"
#include "common/outbox.h"
#include "common/remote_names.h"
#include "common/spool.h"
#include "engine.h"
#include "vyn/bridge_home.h"

namespace vyn::bridge {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int EXIT_OK = 0;
constexpr int EXIT_ERROR = 2;
constexpr std::int64_t OUTBOX_BATCH = 64;
// Also bounds how long an idle receiving thread takes to notice `stopping`: about half a second.
constexpr std::int64_t FETCH_WAIT_MS = 500;

struct Options {
  std::string home;
  bool check = false;
  std::optional<std::chrono::seconds> idle_exit;
};

// Nothing for an unknown argument, for an option whose value is missing at the end, or without a
// home; main() then prints the usage. An option given twice keeps its last value.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--home" && i + 1 < argc) {
      options.home = argv[++i];
    } else if (arg == "--check") {
      options.check = true;
    } else if (arg == "--idle-exit" && i + 1 < argc) {
      options.idle_exit = std::chrono::seconds(std::strtoll(argv[++i], nullptr, 10));
    } else {
      return std::nullopt;
    }
  }
  if (options.home.empty()) return std::nullopt;
  return options;
}

// Ends the process where a test asked it to, as a kill -9 would: nothing is flushed or
// closed.
void crash_point(const char* name) {
  // Read once, at the first call from whichever thread comes first. Without a wish it holds no
  // value and equals no name.
  static const std::optional<std::string> wanted = bridge_crash_point();
  // 137 is 128 + 9, the status a shell shows for a process ended by signal 9.
  if (wanted == name) std::_Exit(137);
}

std::int64_t now() { return now_secs().value_or(0); }

// The bridge's shared state between its threads.
struct Shared {
  // Goes from false to true once and is not reset. The loops of all three threads test it, so
  // setting it ends the bridge.
  std::atomic<bool> stopping{false};
  // Written by the arrivals' thread and read by whichever thread writes the state, hence atomic.
  std::atomic<std::int64_t> incoming{0};
};

// Each run_ method belongs to one thread. They share the home, the engine and `shared_` by
// reference, so these must outlive the threads; the outbox's and the receipts' threads each open
// their own database connection.
class Bridge {
 public:
  Bridge(BridgeHome& home, Engine& engine, Shared& shared)
      : home_(home), engine_(engine), shared_(shared), machine_(home.settings().machine) {}

  // The outbox's side, on the calling thread, until the bridge idles out or the engine's
  // connection is lost for good.
  void run_outbox(std::optional<std::chrono::seconds> idle_exit) {
    auto db = open_bridge_outbox(home_.home());
    if (!db) {
      report(db.error().message);
      return;
    }
    // One interval in the past, so the first round announces presence at once instead of after 3
    // s.
    auto last_presence = Clock::now() - PRESENCE_INTERVAL;
    auto last_online = Clock::now();
    while (!shared_.stopping) {
      publish_queued(*db);
      publish_unreceipted(*db);
      if (Clock::now() - last_presence >= PRESENCE_INTERVAL) {
        // The idle time counts from the last refresh that found an agent online, and from the
        // start if none did.
        if (refresh_presence()) last_online = Clock::now();
        last_presence = Clock::now();
      }
      // Without an idle limit this does not end the loop, as when the bridge is run in the
      // foreground.
      if (idle_exit && Clock::now() - last_online >= *idle_exit) break;
      if (!home_.still_configured()) break;
      home_.wait_for_work(std::chrono::milliseconds(1000));
    }
    // The other two threads end on this flag alone, and serve() joins them next; without it the
    // joins would wait forever.
    shared_.stopping = true;
  }

  // The arrivals' side: one message at a time into the local spools.
  void run_arrivals() {
    // One unacknowledged message at a time keeps each sender's order when a message has to be
    // delivered again.
    auto pull = pull_when_possible(message_consumer(machine_), message_filter(machine_), true);
    if (!pull) return;
    int rounds = 0;
    while (!shared_.stopping) {
      auto fetched = (*pull)->fetch(1, FETCH_WAIT_MS);
      if (!fetched) {
        // A fetch can fail at once while the connection is down; the pause keeps the loop from
        // spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      for (const auto& message : *fetched) take_arrival(**pull, message);
      // Counting costs a request to the engine, so it is done every tenth successful fetch and
      // whenever nothing came. With 25 messages waiting and no failures, that is after the 10th,
      // the 20th and the empty 26th fetch.
      if (++rounds % 10 == 0 || fetched->empty()) shared_.incoming = (*pull)->waiting();
    }
  }

  // The receipts' side: each receipt marks its outbox row.
  void run_receipts() {
    // Receipts may be out in numbers, since each marks the row of its own key and their order does
    // not matter.
    auto pull = pull_when_possible(receipt_consumer(machine_), receipt_filter(machine_), false);
    if (!pull) return;
    auto db = open_bridge_outbox(home_.home());
    if (!db) return fail(db.error().message);
    while (!shared_.stopping) {
      auto fetched = (*pull)->fetch(64, FETCH_WAIT_MS);
      if (!fetched) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      for (const auto& receipt : *fetched) {
        // Acknowledged only once the row is marked. A receipt that could not be recorded, or whose
        // acknowledgement failed, is delivered again and marks the same row.
        if (record_receipt(*db, receipt.data)) (void)(*pull)->ack(receipt);
      }
    }
  }

 private:
  // Replaces the whole state that others read; an empty `error` clears the one shown before.
  void report(const std::string& error) {
    BridgeState state{0, engine_.connected(), engine_.stream_description(), error,
                      shared_.incoming.load()};
    home_.write_state(state);
  }

  // The consumer, asked for again until the engine answers: a cluster electing a leader
  // times the request out for seconds. Nothing once the bridge stops.
  Result<std::unique_ptr<Engine::Pull>> pull_when_possible(const std::string& durable,
                                                           const std::string& filter,
                                                           bool one_at_a_time) {
    while (true) {
      auto pull = engine_.pull(durable, filter, one_at_a_time);
      // While stopping, a failed attempt is returned too, so callers must test the result before
      // they use it.
      if (pull || shared_.stopping) return pull;
      report(pull.error().message);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  void fail(const std::string& error) {
    report(error);
    // Set before the wake: woken first, the outbox's loop could still see false and go back to
    // waiting.
    shared_.stopping = true;
    home_.wake();
  }

  // False leaves the row for a later round with the error noted on it. Whether the engine had the
  // message already makes no difference here, since either way it is stored.
  bool publish_one(Connection& db, const OutboxEntry& entry) {
    auto published =
        engine_.publish(message_subject(entry.to_machine, entry.to_id, machine_, entry.from_id),
                        entry.payload, entry.key);
    if (!published) {
      (void)note_publish_failure(db, entry.key, published.error().message);
      return false;
    }
    // Ending here leaves the row queued though the engine has the message; the next bridge
    // publishes it under the same key and gets a duplicate back.
    crash_point("after-publish");
    (void)mark_stored(db, entry.key, now());
    return true;
  }

  // In the order they were added; the first the engine does not take stops the round, so no
  // later message of a sender goes before it.
  void publish_queued(Connection& db) {
    // Goes on batch by batch until none is left: 150 rows are read as 64, 64 and 22, and a fourth,
    // empty read ends it.
    while (!shared_.stopping) {
      auto queued = queued_entries(db, OUTBOX_BATCH);
      if (!queued || queued->empty()) return;
      for (const auto& entry : *queued) {
        if (!publish_one(db, entry)) {
          report(last_error_of(db, entry.key));
          return;
        }
      }
      report("");
    }
  }

  void publish_unreceipted(Connection& db) {
    // These go out under their old keys, so an engine that still knows the key stores nothing new.
    // One batch a round; the rest wait for the next, so new messages are not held up for long.
    auto waiting = unreceipted_entries(db, now(), RECEIPT_WAIT.count(), OUTBOX_BATCH);
    if (!waiting) return;
    for (const auto& entry : *waiting) {
      if (!publish_one(db, entry)) return;
    }
  }

  // Empty when the row is gone or cannot be read.
  std::string last_error_of(Connection& db, const std::string& key) {
    auto entry = outbox_entry(db, key);
    return entry && *entry ? (*entry)->last_error : std::string();
  }

  // True when an agent of this home is online.
  bool refresh_presence() {
    const auto online = home_.online_agents();
    std::vector<std::string> keys;
    for (const auto& id : online) keys.push_back(presence_key(machine_, id));
    (void)engine_.put_presence(keys);
    // The mirror is rewritten only after a successful read; a failed one keeps the last known
    // picture instead of showing everyone offline.
    if (auto listed = engine_.presence_keys()) mirror_presence(*listed);
    report("");
    return !online.empty();
  }

  // Starts by setting everyone offline and then sets those listed online, so an agent that has
  // left the bucket stays in the mirror as offline. This home's own machine is left out, as are
  // keys that do not parse.
  void mirror_presence(const std::vector<std::string>& keys) {
    for (auto& [name, agent] : seen_) agent.online = false;
    for (const auto& key : keys) {
      auto parsed = parse_presence_key(key);
      if (!parsed || parsed->first == machine_) continue;
      seen_[key] = RemoteAgent{parsed->second, parsed->first, true};
    }
    std::vector<RemoteAgent> agents;
    for (const auto& [name, agent] : seen_) agents.push_back(agent);
    home_.write_remote_agents(agents);
  }

  void take_arrival(Engine::Pull& pull, const Fetched& message) {
    crash_point("after-fetch");
    auto route = parse_message_subject(message.subject);
    auto outgoing = parse_outgoing(message.data);
    // Acknowledged all the same: with one message out at a time, one that can never be stored
    // would come back again and again and hold up all that follow.
    if (!route || !outgoing) {
      (void)pull.ack(message);  // not a message of ours: nothing to store, ever
      return;
    }
    auto arrival = store_arrival(home_.home(), *route, *outgoing);
    if (!arrival) return;  // not acknowledged: the engine hands it out again
    crash_point("after-store");
    // No receipt yet: the message comes again, is found already stored, and the receipt goes out
    // then.
    if (!pull.ack(message)) return;
    // A repeat after a crash or a lost acknowledgement counts as delivered, since the message is
    // in the spool.
    const bool stored = *arrival == Arrival::Stored || *arrival == Arrival::AlreadyStored;
    // Published below under "receipt-" and the key, because messages and receipts share one stream
    // and its de-duplication: under the bare key the engine would take the receipt for a repeat of
    // the message. Bytes that are not valid UTF-8 are replaced, where the JSON library would
    // otherwise throw.
    json receipt = {{"key", outgoing->key}, {"status", stored ? "delivered" : "undeliverable"}};
    if (*arrival == Arrival::NoPerch) {
      receipt["reason"] = "no perch for " + route->to_id + " on " + machine_;
    } else if (*arrival == Arrival::BadSender) {
      receipt["reason"] = "the sender's id is no agent id on " + machine_;
    }
    (void)engine_.publish(receipt_subject(route->from_machine, machine_),
                          receipt.dump(-1, ' ', false, json::error_handler_t::replace),
                          "receipt-" + outgoing->key);
  }

  // True when the receipt is done with (recorded, or no receipt of ours).
  bool record_receipt(Connection& db, const std::string& data) {
    // Parsed without exceptions: broken text gives a value that is no object, and the test below
    // then lets it be acknowledged and dropped.
    json receipt = json::parse(data, nullptr, false);
    if (!receipt.is_object() || !receipt.contains("key") || !receipt["key"].is_string()) {
      return true;
    }
    const std::string key = receipt["key"].get<std::string>();
    // Another status, or none, marks the row undeliverable.
    const bool delivered = receipt.value("status", std::string()) == "delivered";
    const std::string reason = receipt.value("reason", std::string());
    return mark_receipt(db, key, delivered ? OutboxState::Delivered : OutboxState::Undeliverable,
                        reason)
        .has_value();
  }

  BridgeHome& home_;
  Engine& engine_;
  Shared& shared_;
  const std::string machine_;
  // The other machines' agents seen since this bridge started, by presence key, so one id on two
  // machines makes two entries. Only the outbox's thread touches it, so it needs no lock.
  std::map<std::string, RemoteAgent> seen_;
};

// Tries once and does not claim the home, so it can run beside a serving bridge. Connecting makes
// the stream and the bucket if they are absent, so a check can change the engine.
int check(const Options& options) {
  const Home home = Home::at(options.home);
  auto settings = load_remote_settings(home);
  if (!settings || !*settings) {
    std::cerr << "vyn-bridge: no engine is configured for " << options.home << "\n";
    return EXIT_ERROR;
  }
  auto engine = Engine::connect(**settings);
  if (!engine) {
    std::cerr << engine.error().message << "\n";
    return EXIT_ERROR;
  }
  std::cout << "connected; stream " << (*engine)->stream_description() << "\n";
  return EXIT_OK;
}

// Connects, waiting while the engine cannot be reached; nothing once the bridge idled out.
std::unique_ptr<Engine> connect_when_possible(BridgeHome& home,
                                              std::optional<std::chrono::seconds> idle_exit) {
  // Counts as if an agent had just been seen, so the bridge gets the full idle time before it
  // gives up.
  auto since_online = Clock::now();
  while (true) {
    auto engine = Engine::connect(home.settings());
    if (engine) return std::move(*engine);
    home.write_state(BridgeState{0, false, "", engine.error().message, 0});
    if (!home.online_agents().empty()) since_online = Clock::now();
    if (idle_exit && Clock::now() - since_online >= *idle_exit) return nullptr;
    if (!home.still_configured()) return nullptr;
    home.wait_for_work(std::chrono::milliseconds(1000));
  }
}

int serve(const Options& options) {
  // Three outcomes: an error, an empty claim when another bridge holds the home, or the home
  // itself. The second is no failure, as several commands may start a bridge at the same time.
  auto claimed = BridgeHome::claim(Home::at(options.home));
  if (!claimed) {
    std::cerr << "vyn-bridge: " << claimed.error().message << "\n";
    return EXIT_ERROR;
  }
  if (!*claimed) {
    std::cerr << "vyn-bridge: a bridge already runs for this home\n";
    return EXIT_OK;
  }
  BridgeHome& home = **claimed;
  auto engine = connect_when_possible(home, options.idle_exit);
  if (!engine) return EXIT_OK;
  // Declared before the threads, as are the home and the engine, and all of them last until both
  // joins are done.
  Shared shared;
  Bridge bridge(home, *engine, shared);
  std::thread arrivals([&] { bridge.run_arrivals(); });
  std::thread receipts([&] { bridge.run_receipts(); });
  bridge.run_outbox(options.idle_exit);
  arrivals.join();
  receipts.join();
  // Written after the joins, so no other thread can overwrite it with a state that looks alive.
  home.write_state(BridgeState{0, false, "", "stopped", 0});
  return EXIT_OK;
}

}  // namespace
}  // namespace vyn::bridge

int main(int argc, char** argv) {
  auto options = vyn::bridge::parse_options(argc, argv);
  if (!options) {
    std::cerr << "usage: vyn-bridge --home DIR [--check | --idle-exit SECS]\n";
    return vyn::bridge::EXIT_ERROR;
  }
  return options->check ? vyn::bridge::check(*options) : vyn::bridge::serve(*options);
}
