// `vyn chat ID`: a person's conversation with one agent: what ID writes to them is shown as it
// comes, and each line they type is sent to ID.
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "commands/receiving.h"
#include "commands/table.h"
#include "output.h"
#include "render.h"
#include "vyn/chat.h"
#include "vyn/display.h"
#include "vyn/listen.h"
#include "vyn/send.h"

namespace vyn::cli {
namespace {

struct ChatArgs {
  std::string id;
  std::optional<std::string> from;
};

// The lines typed, read on a thread of their own so that the messages that come meanwhile are
// shown at once. The thread may stay blocked in its read when the chat ends by Ctrl-C: it is
// left to the end of the process.
class TypedLines {
 public:
  explicit TypedLines(ChatInbox& inbox) : state_(std::make_shared<State>()) {
    state_->inbox = &inbox;
    std::thread([state = state_] {
      std::string line;
      while (std::getline(std::cin, line)) state->add(std::move(line));
      state->end();
    }).detach();
  }
  // The reading thread may outlive the chat: it no longer wakes the inbox from here on.
  ~TypedLines() {
    std::lock_guard lock(state_->mutex);
    state_->inbox = nullptr;
  }
  TypedLines(const TypedLines&) = delete;
  TypedLines& operator=(const TypedLines&) = delete;

  // The next line typed, if one is waiting.
  std::optional<std::string> next() {
    std::lock_guard lock(state_->mutex);
    if (state_->lines.empty()) return std::nullopt;
    std::string line = std::move(state_->lines.front());
    state_->lines.pop_front();
    return line;
  }
  // Standard input ended and every line was taken.
  bool done() {
    std::lock_guard lock(state_->mutex);
    return state_->ended && state_->lines.empty();
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<std::string> lines;
    bool ended = false;
    ChatInbox* inbox = nullptr;

    void add(std::string line) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
      if (inbox) inbox->wake();
    }
    void end() {
      std::lock_guard lock(mutex);
      ended = true;
      if (inbox) inbox->wake();
    }
  };
  std::shared_ptr<State> state_;
};

// recv's line for the message (its id, its notes), with the thread it belongs to.
std::string chat_line(const Context& context, const std::string& me, const Message& message) {
  std::vector<std::string> notes = message_notes(context.home(), me, message);
  if (auto thread = thread_of(message.key, message.links); !thread.empty()) {
    notes.push_back("thread " + thread);
  }
  return render_message(message, notes);
}

bool show_incoming(const Context& context, const std::string& me, const Message& message) {
  if (context.json) return show(context, me, message);
  write_out(chat_line(context, me, message));
  flush_out();
  return output_ok();
}

// Sends a typed line as send sends it, as the answer to `last` (the message last shown) when
// there is one, and says how it went: send's line, or its error.
void send_typed(const Context& context, const std::string& to, const std::string& me,
                const std::string& line, std::optional<std::int64_t> last) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;  // nothing typed
  auto sent = send_checked(context.home(), to, me, line, {.reply_to = last});
  if (!sent) {
    flush_out();
    print_error(sent.error().message);
    return;
  }
  if (context.json) return;  // standard output holds the messages alone
  write_out(render_send(*sent));
  flush_out();
}

int run_chat(const ChatArgs& options, const Context& context) {
  const auto me = options.from ? options.from : context.invocation().agent_id;
  if (!me) return fail("chat needs your own id: give --from ME or set VYN");
  auto inbox = ChatInbox::open(context.invocation(), *me, options.id);
  if (!inbox) return report(inbox.error());
  catch_shutdown_requests();
  std::optional<std::int64_t> last;  // the last message shown, which a typed line answers
  auto shown = [&](const Message& message) {
    if (!show_incoming(context, *me, message)) return false;
    last = message.id;
    return true;
  };
  if (auto taken = inbox->take(shown); !taken) return report(taken.error());
  notice("chatting with " + terminal_safe(options.id) + " as " + terminal_safe(*me) +
         ": each line you type is sent; Ctrl-D or Ctrl-C ends");
  TypedLines typed(*inbox);
  while (!ChatInbox::end_requested()) {
    while (auto line = typed.next()) send_typed(context, options.id, *me, *line, last);
    auto taken = inbox->take(shown);
    if (!taken) return report(taken.error());
    if (!output_ok() || typed.done()) break;
    inbox->wait();
  }
  return EXIT_OK;
}

Runner setup_chat(CLI::App& app) {
  auto options = std::make_shared<ChatArgs>();
  app.add_option("ID", options->id, "The agent to talk with")->required();
  app.add_option("--from", options->from, "Your own id, which the agent answers (default: $VYN)")
      ->type_name("ID");
  return [options](const Context& context) { return run_chat(*options, context); };
}

}  // namespace

Command chat_command() {
  return {"chat",
          "Talk with an agent: show what it writes to you, send what you type",
          true,
          setup_chat,
          "0 ended (end of input, Ctrl-C); 1 your messages are shown by your listener or to you "
          "by your host; 2 a usage error, or a message could not be read.",
          "$ vyn chat api --from me\n"};
}

}  // namespace vyn::cli
