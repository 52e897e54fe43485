/*
 * Wraps the NATS C library so that a test can use one connection through strings and small result
 * structs. connect() builds the connection and its JetStream context and hands back a client only
 * if every step worked, so the other methods use both handles without checking them. Each method
 * then makes its blocking call, copies what it needs out of the library's objects, and destroys
 * those objects before returning. Errors arrive by two paths: a call's own status goes into its
 * result, while errors the server sends unasked reach record_async_error on a library thread and
 * wait in State for take_async_error().
 */
#include "support/nats_client.h"

#include <mutex>
#include <utility>

#include <nats/nats.h>

namespace vyn::test {

// Lives on the heap behind state_, so its address stays fixed while the library holds it as the
// error handler's closure.
struct NatsClient::State {
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  std::mutex mutex;  // the client's own thread reports async errors
  std::string async_error;

  // The JetStream context was made from the connection, so it goes first. The null checks cover a
  // connect() that failed halfway. The mutex and string outlive this body, so they still exist
  // while the connection is being closed.
  ~State() {
    if (js) jsCtx_Destroy(js);
    if (connection) natsConnection_Destroy(connection);
  }
};

namespace {

// Joins the status name, the JetStream code and the library's detail, which is kept per calling
// thread; call it on the thread that made the failing call, before another library call. A code of
// 0 means no JetStream error and adds nothing.
std::string status_text(natsStatus status, jsErrCode code = static_cast<jsErrCode>(0)) {
  std::string text = natsStatus_GetText(status);
  if (code != 0) text += " (JetStream error " + std::to_string(code) + ")";
  const char* detail = nats_GetLastError(nullptr);
  if (detail && *detail) text += std::string(": ") + detail;
  return text;
}

void record_async_error(natsConnection* connection, natsSubscription*, natsStatus status,
                        void* closure) {
  // The closure is the State pointer that connect() registered with the error handler.
  auto* state = static_cast<NatsClient::State*>(closure);
  const char* last = nullptr;
  natsConnection_GetLastError(connection, &last);
  std::lock_guard lock(state->mutex);
  // Overwrites an error nobody has taken yet, so only the latest one is kept.
  state->async_error =
      std::string(natsStatus_GetText(status)) + (last ? std::string(": ") + last : "");
}

}  // namespace

std::unique_ptr<NatsClient> NatsClient::connect(const std::vector<std::string>& urls,
                                                const std::optional<NatsLogin>& login,
                                                std::string* failure) {
  std::unique_ptr<NatsClient> client(new NatsClient());
  // Made before the options, because the error handler needs the State's address before the
  // connection exists.
  client->state_ = std::make_unique<State>();
  natsOptions* options = nullptr;
  if (natsOptions_Create(&options) != NATS_OK) {
    if (failure) *failure = "cannot make the client's options";
    return nullptr;
  }
  std::vector<const char*> servers;
  for (const auto& url : urls) servers.push_back(url.c_str());
  natsStatus status =
      natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  // From here the first failure skips the remaining steps and its status falls through to the one
  // exit below, where the options are freed either way.
  if (status == NATS_OK) status = natsOptions_SetTimeout(options, 5000);
  // With reconnecting off, a lost connection shows up as an error in the test instead of being
  // quietly replaced.
  if (status == NATS_OK) status = natsOptions_SetAllowReconnect(options, false);
  if (status == NATS_OK) {
    status = natsOptions_SetErrorHandler(options, record_async_error, client->state_.get());
  }
  if (status == NATS_OK && login) {
    status = natsOptions_SetUserInfo(options, login->user.c_str(), login->password.c_str());
  }
  if (status == NATS_OK && login && !login->inbox_prefix.empty()) {
    status = natsOptions_SetCustomInboxPrefix(options, login->inbox_prefix.c_str());
  }
  if (status == NATS_OK) status = natsConnection_Connect(&client->state_->connection, options);
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = 2000;  // a JetStream call the server refuses or cannot answer
  if (status == NATS_OK) {
    status = natsConnection_JetStream(&client->state_->js, client->state_->connection, &js_options);
  }
  // The connection keeps its own copy of the options, so they can be freed after success as well
  // as failure.
  natsOptions_Destroy(options);
  if (status != NATS_OK) {
    if (failure) *failure = status_text(status);
    // Dropping `client` here runs ~State, which frees whatever had already been created.
    return nullptr;
  }
  return client;
}

// Defined here because deleting state_ needs the complete State type, which the header only
// declares.
NatsClient::~NatsClient() = default;

std::string NatsClient::add_stream(const std::string& name,
                                   const std::vector<std::string>& subjects, int replicas) {
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  std::vector<const char*> subject_list;
  for (const auto& subject : subjects) subject_list.push_back(subject.c_str());
  // The config borrows these pointers; `name`, `subjects` and subject_list all outlive the
  // js_AddStream call that reads them.
  config.Name = name.c_str();
  config.Subjects = subject_list.data();
  config.SubjectsLen = static_cast<int>(subject_list.size());
  config.Storage = js_FileStorage;
  config.Retention = js_LimitsPolicy;
  config.Replicas = replicas;
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_AddStream(&info, state_->js, &config, nullptr, &code);
  if (info) jsStreamInfo_Destroy(info);
  return status == NATS_OK ? "" : status_text(status, code);
}

NatsPublished NatsClient::publish(const std::string& subject, const std::string& data,
                                  const std::string& msg_id, std::chrono::milliseconds wait) {
  jsPubOptions options;
  jsPubOptions_Init(&options);
  // JetStream recognises a repeated publish by this id: it acknowledges the second one as a
  // duplicate and does not store it again.
  options.MsgId = msg_id.c_str();
  options.MaxWait = wait.count();
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_Publish(&ack, state_->js, subject.c_str(), data.data(),
                                 static_cast<int>(data.size()), &options, &code);
  NatsPublished result;
  if (status == NATS_OK && ack) {
    // A duplicate counts as stored too, so a caller who cares about a second copy must look at
    // both flags.
    result.stored = true;
    result.duplicate = ack->Duplicate;
  } else {
    result.error = status_text(status, code);
  }
  if (ack) jsPubAck_Destroy(ack);
  return result;
}

NatsClient::Pulled NatsClient::pull(const std::string& stream, const std::string& durable,
                                    const std::string& filter, int count,
                                    std::chrono::milliseconds wait) {
  Pulled pulled;
  jsErrCode code = static_cast<jsErrCode>(0);
  // Made with the filter in the request's subject, the form a server's permissions can
  // restrict to a user's own messages; then bound to, never made by the subscription.
  jsConsumerConfig config;
  jsConsumerConfig_Init(&config);
  config.Name = durable.c_str();  // with Name, not only Durable: the subject holds the filter
  config.Durable = durable.c_str();
  config.FilterSubject = filter.c_str();
  // With explicit acks a fetched message stays pending until it is acknowledged, and is delivered
  // again if that never happens.
  config.AckPolicy = js_AckExplicit;
  jsConsumerInfo* info = nullptr;
  natsStatus status = js_AddConsumer(&info, state_->js, stream.c_str(), &config, nullptr, &code);
  if (info) jsConsumerInfo_Destroy(info);
  if (status != NATS_OK) {
    pulled.error = status_text(status, code);
    return pulled;
  }
  jsSubOptions sub_options;
  jsSubOptions_Init(&sub_options);
  // Naming both stream and consumer binds the subscription to the durable made above, so
  // destroying the subscription later leaves the consumer and its position on the server.
  sub_options.Stream = stream.c_str();
  sub_options.Consumer = durable.c_str();
  natsSubscription* subscription = nullptr;
  status = js_PullSubscribe(&subscription, state_->js, filter.c_str(), durable.c_str(), nullptr,
                            &sub_options, &code);
  if (status != NATS_OK) {
    pulled.error = status_text(status, code);
    return pulled;
  }
  // Zeroed so that a fetch which fails before filling the list leaves Count at 0 and the loop does
  // nothing.
  natsMsgList list{};
  status = natsSubscription_Fetch(&list, subscription, count, wait.count(), &code);
  for (int i = 0; i < list.Count; ++i) {
    natsMsg* message = list.Msgs[i];
    pulled.data.emplace_back(natsMsg_GetData(message),
                             static_cast<std::size_t>(natsMsg_GetDataLength(message)));
    natsMsg_Ack(message, nullptr);
  }
  natsMsgList_Destroy(&list);
  // A partial batch is a success: with `count` 5 and two messages waiting, data holds two strings
  // and error stays empty. Only a fetch that brought nothing reports its status.
  if (status != NATS_OK && pulled.data.empty()) pulled.error = status_text(status, code);
  // natsMsg_Ack only queues the ack; the flush gets it to the server before the caller goes on,
  // for example to pull again.
  natsConnection_Flush(state_->connection);
  natsSubscription_Destroy(subscription);
  return pulled;
}

std::string NatsClient::subscribe(const std::string& subject) {
  natsSubscription* subscription = nullptr;
  natsStatus status =
      natsConnection_SubscribeSync(&subscription, state_->connection, subject.c_str());
  // The server answers a refused subscription with an error of its own; a round trip after
  // it has been read.
  if (status == NATS_OK) status = natsConnection_FlushTimeout(state_->connection, 2000);
  const char* last = nullptr;
  // The server handles the subscription before the flush's ping, so a refusal arrives ahead of the
  // pong and is already the connection's last error here.
  if (status == NATS_OK) status = natsConnection_GetLastError(state_->connection, &last);
  if (subscription) natsSubscription_Destroy(subscription);
  if (status == NATS_OK) return "";
  return std::string(natsStatus_GetText(status)) + (last ? std::string(": ") + last : "");
}

std::string NatsClient::request(const std::string& subject, const std::string& data,
                                std::string* error, std::chrono::milliseconds wait) {
  natsMsg* reply = nullptr;
  natsStatus status =
      natsConnection_Request(&reply, state_->connection, subject.c_str(), data.data(),
                             static_cast<int>(data.size()), wait.count());
  if (status != NATS_OK) {
    // An empty reply also returns "", so `error` is what tells the two apart; it is written only
    // on failure, and the caller should pass it in empty.
    if (error) *error = status_text(status);
    return "";
  }
  std::string text(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return text;
}

std::string NatsClient::take_async_error() {
  std::lock_guard lock(state_->mutex);
  // Reading and clearing under one lock keeps an error that arrives in between from being lost.
  return std::exchange(state_->async_error, "");
}

}  // namespace vyn::test
