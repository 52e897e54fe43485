#include "vyn/chat.h"

#include <filesystem>
#include <optional>

#include "common/perch_files.h"
#include "common/perch_path.h"
#include "common/reader_lock.h"
#include "platform/dir_watch.h"
#include "platform/shutdown.h"
#include "vyn/agent_id.h"
#include "vyn/recv.h"
#include "vyn/sender_perch.h"

namespace vyn {

namespace fs = std::filesystem;

struct ChatInbox::State {
  Home home;
  std::string me;
  std::string peer;
  fs::path dir;
  platform::DirectoryWatch watch;
};

namespace {

// What a look at the perch changes itself: the spool's files, the reader lock a take writes
// and the history it moves delivered messages into. The marker each append writes is the
// news.
std::vector<fs::path> own_traces() {
  std::vector<fs::path> names = spool_file_names();
  for (const char* name :
       {"reader.lock", "history.db", "history.db-wal", "history.db-shm", "history.db-journal"}) {
    names.emplace_back(name);
  }
  return names;
}

// Whether the reader that holds the lock now is one that lets go soon: a recv or a ring.
bool held_for_a_moment(const fs::path& dir) {
  auto holder = reader_holder(dir);
  return holder && (holder->role == ReaderRole::Recv || holder->role == ReaderRole::Ring);
}

}  // namespace

ChatInbox::ChatInbox(std::unique_ptr<State> state) : state_(std::move(state)) {
  platform::wake_on_shutdown(&state_->watch);
}
ChatInbox::ChatInbox(ChatInbox&&) noexcept = default;
ChatInbox& ChatInbox::operator=(ChatInbox&&) noexcept = default;
ChatInbox::~ChatInbox() {
  if (!state_) return;
  platform::stop_waking(&state_->watch);
  if (platform::shutdown_requested()) platform::shutdown_finished();
}

bool ChatInbox::end_requested() { return platform::shutdown_requested(); }

Result<ChatInbox> ChatInbox::open(const Invocation& invocation, std::string_view me,
                                  std::string_view peer) {
  if (auto valid = check_agent_id(peer); !valid) return std::unexpected(valid.error());
  if (!is_creatable_agent_id(me)) return std::unexpected(invalid_agent_id(me));
  if (me == peer) {
    return std::unexpected(Error::usage("chat with yourself: give the id of the agent to talk to"));
  }
  auto perch = perch_for_stores(invocation.home, me);
  if (!perch) return std::unexpected(perch.error());
  if (auto made = ensure_sender_perch(invocation, *perch); !made) {
    return std::unexpected(made.error());
  }
  auto watch = platform::DirectoryWatch::deferred(perch->dir, own_traces());
  return ChatInbox(std::unique_ptr<State>(new State{
      invocation.home, std::string(me), std::string(peer), perch->dir, std::move(watch)}));
}

Result<std::size_t> ChatInbox::take(const std::function<bool(const Message&)>& show) {
  RecvOptions options;
  options.from = state_->peer;
  options.reader_wait = CHAT_READER_WAIT;
  auto shown = recv_messages(state_->home, state_->me, options, show);
  if (!shown && shown.error().is(ErrorCode::Busy) && held_for_a_moment(state_->dir)) return 0;
  return shown;
}

void ChatInbox::wait() { state_->watch.wait(CHAT_POLL); }

void ChatInbox::wake() { state_->watch.wake(); }

}  // namespace vyn
