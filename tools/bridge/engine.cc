/*
 * Opens one NATS connection with a JetStream context and gives the bridge its publishing, pulling
 * and presence calls over it. connect() builds the handles in order (options, connection,
 * JetStream), settles the replica count, then looks up the stream and the presence bucket, making
 * what it does not find, so an Engine that is handed out has both. pull() makes a durable consumer
 * and binds a subscription to it; each message fetched there carries the client's own message
 * along, because ack() needs it. The client library's status codes become error texts in
 * engine_error().
 */
#include "engine.h"

#include <nats/nats.h>

#include <fstream>
#include <sstream>

#include "common/remote_names.h"
#include "vyn/remote_server_config.h"

namespace vyn::bridge {
namespace {

constexpr std::int64_t NANOS_PER_MS = 1000000;
constexpr std::int64_t DAY_MS = 24LL * 60 * 60 * 1000;
constexpr std::int64_t MAX_AGE_MS = 7 * DAY_MS;
// A message published again under its key within a day of the first time is recognised as a
// duplicate; JetStream wants this window no longer than the stream's maximum age, here seven days.
constexpr std::int64_t DUPLICATE_WINDOW_MS = DAY_MS;
// Ten times PRESENCE_INTERVAL (3 s), so a few missed refreshes do not make an agent look offline,
// while the keys of a bridge that died are gone after about 30 s.
constexpr std::int64_t PRESENCE_TTL_MS = 30 * 1000;
constexpr std::int64_t REQUEST_WAIT_MS = 2000;

Error engine_error(std::string_view what, natsStatus status, jsErrCode code = jsErrCode(0)) {
  std::string text = std::string(what) + ": " + natsStatus_GetText(status);
  natsStatus last = NATS_OK;
  // The client keeps the last error's detail per thread; it is added only when it belongs to the
  // same status, so that an earlier call's detail does not end up in this text.
  if (const char* detail = nats_GetLastError(&last); detail && *detail && last == status) {
    text += " (" + std::string(detail) + ")";
  }
  if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  return Error::failed(text);
}

// The secret in `file`, its last line break dropped. Read here, at the connect, and kept no
// longer than the options that need it.
Result<std::string> read_secret(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(Error::io("cannot read the password file " + file));
  std::stringstream text;
  text << in.rdbuf();
  std::string secret = text.str();
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  return secret;
}

}  // namespace

// The client's objects, each null until it is made, so a connect that fails halfway releases just
// what it had. They go in the reverse order of their making, since the bucket uses the JetStream
// context and that uses the connection.
struct Engine::Handles {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  kvStore* presence = nullptr;
  ~Handles() {
    if (presence) kvStore_Destroy(presence);
    if (js) jsCtx_Destroy(js);
    if (connection) {
      natsConnection_Close(connection);
      natsConnection_Destroy(connection);
    }
    if (options) natsOptions_Destroy(options);
  }
};

// Each setup step runs only while `s` is still NATS_OK, so the first failure skips the rest and is
// reported once, before anything is sent. An early return frees what was made through `handles`.
Result<std::unique_ptr<Engine>> Engine::connect(const RemoteSettings& settings) {
  auto handles = std::make_unique<Handles>();
  if (auto s = natsOptions_Create(&handles->options); s != NATS_OK) {
    return std::unexpected(engine_error("cannot make the client's options", s));
  }
  natsOptions* options = handles->options;
  // A list of URLs goes in as a list: the client does not split a comma-separated one.
  std::vector<const char*> servers;
  for (const auto& url : settings.servers) servers.push_back(url.c_str());
  natsStatus s = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetTimeout(options, REQUEST_WAIT_MS);
  // A negative count means no limit: once connected, the client goes on trying after a loss, 250
  // ms apart. The first connect is not covered by this; its failure goes back to the caller.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(options, 250);
  // Replies (pulled messages among them) come under this machine's own prefix, the only one a
  // server configured by `vyn remote server-config` lets its user hear.
  const std::string inbox_prefix = remote_inbox_prefix(settings.machine);
  if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(options, inbox_prefix.c_str());
  if (s == NATS_OK && settings.creds_file) {
    // The null second file says that the credentials file holds both the user's token and its key
    // seed.
    s = natsOptions_SetUserCredentialsFromFiles(options, settings.creds_file->c_str(), nullptr);
  }
  if (s == NATS_OK && settings.user) {
    std::string password;
    // A user without a password file is sent with an empty password.
    if (settings.password_file) {
      auto secret = read_secret(*settings.password_file);
      if (!secret) return std::unexpected(secret.error());
      password = std::move(*secret);
    }
    s = natsOptions_SetUserInfo(options, settings.user->c_str(), password.c_str());
    std::fill(password.begin(), password.end(), '\0');
  }
  if (s == NATS_OK && settings.tls_ca) {
    s = natsOptions_SetSecure(options, true);
    if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(options, settings.tls_ca->c_str());
  }
  if (s != NATS_OK) return std::unexpected(engine_error("cannot set up the connection", s));
  if (s = natsConnection_Connect(&handles->connection, options); s != NATS_OK) {
    return std::unexpected(engine_error("cannot connect to the engine", s));
  }
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = REQUEST_WAIT_MS;
  if (s = natsConnection_JetStream(&handles->js, handles->connection, &js_options); s != NATS_OK) {
    return std::unexpected(engine_error("the engine has no JetStream", s));
  }
  // From here the Engine owns the handles, and the two look-ups below work through it.
  std::unique_ptr<Engine> engine(new Engine(std::move(handles)));
  char** known = nullptr;
  int count = 0;
  if (natsConnection_GetServers(engine->handles_->connection, &known, &count) == NATS_OK) {
    // The client allocates each name and the array itself, and leaves both for the caller to free.
    for (int i = 0; i < count; ++i) free(known[i]);
    free(known);
  }
  // Has to be set before the look-ups below, which use it for what they make: two known servers
  // give 1 replica, three or five give 3. A stream or bucket that exists already keeps its own
  // count.
  engine->replicas_ = count >= 3 ? 3 : 1;
  if (auto found = engine->find_or_make_stream(); !found) return std::unexpected(found.error());
  if (auto found = engine->find_or_make_bucket(); !found) return std::unexpected(found.error());
  return engine;
}

Engine::Engine(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
Engine::~Engine() = default;

// The state at this moment: false while the client is reconnecting, though the Engine stays usable
// afterwards.
bool Engine::connected() const {
  return natsConnection_Status(handles_->connection) == NATS_CONN_STATUS_CONNECTED;
}

// Makes the stream only when the engine says there is none; another failure, such as a timeout, is
// returned as it is. The settings below therefore apply to a new stream and do not change one that
// exists.
Result<void> Engine::find_or_make_stream() {
  const std::string name(REMOTE_STREAM);
  jsStreamInfo* info = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_GetStreamInfo(&info, handles_->js, name.c_str(), nullptr, &code);
  std::string how = "found";
  // The absence can show in the client's status or in the JetStream error code, so either one
  // counts.
  if (s == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
    const std::string messages(REMOTE_MESSAGE_SUBJECTS);
    const std::string receipts(REMOTE_RECEIPT_SUBJECTS);
    const char* subjects[] = {messages.c_str(), receipts.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = name.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 2;
    config.Storage = js_FileStorage;
    config.Retention = js_LimitsPolicy;
    config.Discard = js_DiscardNew;
    // JetStream takes durations in nanoseconds: 7 days are 604,800,000 ms, times 1,000,000 gives
    // 604,800,000,000,000, which fits in 64 bits.
    config.MaxAge = MAX_AGE_MS * NANOS_PER_MS;
    config.Duplicates = DUPLICATE_WINDOW_MS * NANOS_PER_MS;
    config.Replicas = replicas_;
    code = jsErrCode(0);
    s = js_AddStream(&info, handles_->js, &config, nullptr, &code);
    how = "made";
    // Another machine's bridge may have made it meanwhile.
    if (s != NATS_OK) {
      // Cleared so that the failed making's code is not reported with the outcome of this second
      // look-up.
      code = jsErrCode(0);
      s = js_GetStreamInfo(&info, handles_->js, name.c_str(), nullptr, &code);
      how = "found";
    }
  }
  if (s != NATS_OK) return std::unexpected(engine_error("cannot find or make the stream", s, code));
  // Describes what the engine reports, not what was asked for, so a stream made elsewhere with
  // memory storage shows as such.
  const bool in_files = info->Config->Storage == js_FileStorage;
  stream_ = name + " (" + (in_files ? "file" : "memory") + ", replicas " +
            std::to_string(info->Config->Replicas) + ", " + how + ")";
  jsStreamInfo_Destroy(info);
  return {};
}

// Unlike the stream, the bucket is tried for making after any failed look-up. If that fails too, a
// last look-up catches the case that another bridge made it in between.
Result<void> Engine::find_or_make_bucket() {
  const std::string bucket(PRESENCE_BUCKET);
  natsStatus s = js_KeyValue(&handles_->presence, handles_->js, bucket.c_str());
  if (s == NATS_OK) return {};
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = bucket.c_str();
  // The latest value of a key is enough, since presence is read from the keys alone.
  config.History = 1;
  config.TTL = PRESENCE_TTL_MS * NANOS_PER_MS;  // the client passes it on as nanoseconds
  config.StorageType = js_FileStorage;
  config.Replicas = replicas_;
  s = js_CreateKeyValue(&handles_->presence, handles_->js, &config);
  if (s != NATS_OK) s = js_KeyValue(&handles_->presence, handles_->js, bucket.c_str());
  if (s != NATS_OK)
    return std::unexpected(engine_error("cannot find or make the presence bucket", s));
  return {};
}

// Waits for the engine's acknowledgement. An error does not prove that the message was not stored,
// as the answer may have been lost; publishing again under the same `msg_id` settles it, and a
// duplicate is a success too.
Result<bool> Engine::publish(const std::string& subject, const std::string& data,
                             const std::string& msg_id) {
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MsgId = msg_id.c_str();
  options.MaxWait = REQUEST_WAIT_MS;
  jsPubAck* ack = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_Publish(&ack, handles_->js, subject.c_str(), data.data(),
                            static_cast<int>(data.size()), &options, &code);
  if (s != NATS_OK) return std::unexpected(engine_error("the engine did not store it", s, code));
  const bool duplicate = ack->Duplicate;
  jsPubAck_Destroy(ack);
  return duplicate;
}

Result<std::unique_ptr<Engine::Pull>> Engine::pull(const std::string& durable,
                                                   const std::string& filter, bool one_at_a_time) {
  const std::string stream(REMOTE_STREAM);
  // Made first, by name and with its filter, which the client then puts in the request's
  // subject ($JS.API.CONSUMER.CREATE.<stream>.<name>.<filter>): the one form of the request
  // that a server's permissions can hold to this machine's own messages. The subscription
  // only binds to it.
  jsConsumerConfig config;
  jsConsumerConfig_Init(&config);
  config.Name = durable.c_str();
  config.Durable = durable.c_str();
  config.FilterSubject = filter.c_str();
  config.AckPolicy = js_AckExplicit;
  // A new consumer starts at the oldest message still in the stream, so what was sent before this
  // machine first connected is delivered as well.
  config.DeliverPolicy = js_DeliverAll;
  config.AckWait = ACK_WAIT_MS * NANOS_PER_MS;
  // With a second message out at once, one that has to be delivered again would come after its
  // successor.
  if (one_at_a_time) config.MaxAckPending = 1;
  jsConsumerInfo* info = nullptr;
  jsErrCode code = jsErrCode(0);
  // A failure here is not final: the consumer may exist already, and the subscription below
  // decides.
  natsStatus made = js_AddConsumer(&info, handles_->js, stream.c_str(), &config, nullptr, &code);
  if (info) jsConsumerInfo_Destroy(info);
  // Kept apart because the subscribe call writes its own result into `code`.
  const jsErrCode made_code = code;
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = stream.c_str();
  options.Consumer = durable.c_str();
  natsSubscription* subscription = nullptr;
  // A consumer made before with other settings stays and is bound to as it is.
  natsStatus s = js_PullSubscribe(&subscription, handles_->js, filter.c_str(), durable.c_str(),
                                  nullptr, &options, &code);
  if (s != NATS_OK) {
    // When both steps failed, the making's error is the one told, since a missing consumer
    // explains why the binding failed.
    if (made != NATS_OK)
      return std::unexpected(engine_error("cannot pull " + durable, made, made_code));
    return std::unexpected(engine_error("cannot pull " + durable, s, code));
  }
  return std::unique_ptr<Pull>(new Pull(subscription));
}

// Stops at the first key that fails; those before it are already refreshed. An empty list sends
// nothing.
Result<void> Engine::put_presence(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    uint64_t revision = 0;
    if (auto s = kvStore_PutString(&revision, handles_->presence, key.c_str(), "online");
        s != NATS_OK) {
      return std::unexpected(engine_error("cannot say who is online", s));
    }
  }
  return {};
}

Result<std::vector<std::string>> Engine::presence_keys() {
  kvKeysList list;
  natsStatus s = kvStore_Keys(&list, handles_->presence, nullptr);
  std::vector<std::string> keys;
  // An empty bucket is reported as not found. It has to come back as an empty list and not as an
  // error, or the caller could not tell that nobody is online from a failed read.
  if (s == NATS_NOT_FOUND) return keys;
  if (s != NATS_OK) return std::unexpected(engine_error("cannot read who is online", s));
  for (int i = 0; i < list.Count; ++i) keys.emplace_back(list.Keys[i]);
  kvKeysList_Destroy(&list);
  return keys;
}

Engine::Pull::~Pull() {
  // Held as void* so that engine.h needs no NATS header; the cast must match what pull() handed to
  // the constructor.
  auto* subscription = static_cast<natsSubscription*>(subscription_);
  natsSubscription_Destroy(subscription);
}

Result<std::vector<Fetched>> Engine::Pull::fetch(int batch, std::int64_t wait_ms) {
  natsMsgList list;
  jsErrCode code = jsErrCode(0);
  natsStatus s = natsSubscription_Fetch(&list, static_cast<natsSubscription*>(subscription_), batch,
                                        wait_ms, &code);
  std::vector<Fetched> fetched;
  // No message within the wait is an ordinary outcome: an empty list, not an error.
  if (s == NATS_TIMEOUT) return fetched;
  if (s != NATS_OK) return std::unexpected(engine_error("cannot fetch", s, code));
  for (int i = 0; i < list.Count; ++i) {
    natsMsg* message = list.Msgs[i];
    // Taken out of the list, because destroying the list destroys the messages still in it and
    // this one now belongs to the item's handle.
    list.Msgs[i] = nullptr;
    const char* data = natsMsg_GetData(message);
    Fetched item{
        natsMsg_GetSubject(message),
        std::string(data ? data : "", static_cast<std::size_t>(natsMsg_GetDataLength(message))),
        std::shared_ptr<void>(message, [](void* m) { natsMsg_Destroy(static_cast<natsMsg*>(m)); })};
    fetched.push_back(std::move(item));
  }
  natsMsgList_Destroy(&list);
  return fetched;
}

Result<void> Engine::Pull::ack(const Fetched& message) {
  jsErrCode code = jsErrCode(0);
  // Waits until the engine confirms. After a failure the message may be delivered again once
  // ACK_WAIT_MS has passed, so the caller has to cope with seeing it twice.
  natsStatus s = natsMsg_AckSync(static_cast<natsMsg*>(message.handle.get()), nullptr, &code);
  if (s != NATS_OK) return std::unexpected(engine_error("cannot acknowledge", s, code));
  return {};
}

std::int64_t Engine::Pull::waiting() {
  jsConsumerInfo* info = nullptr;
  jsErrCode code = jsErrCode(0);
  if (natsSubscription_GetConsumerInfo(&info, static_cast<natsSubscription*>(subscription_),
                                       nullptr, &code) != NATS_OK) {
    // A failed request counts as nothing waiting, so the number is fit for display and not for
    // deciding that all is done.
    return 0;
  }
  // Not yet delivered plus delivered but unacknowledged: 4 and 1 give 5.
  const auto count = static_cast<std::int64_t>(info->NumPending) + info->NumAckPending;
  jsConsumerInfo_Destroy(info);
  return count;
}

}  // namespace vyn::bridge
