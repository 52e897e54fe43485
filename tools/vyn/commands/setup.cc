// `vyn setup HOST [--project|--user] [--dry-run] [--remove]`: registers vyn's MCP server and
// hook commands in a coding-agent host's configuration files (the user's own by default), or
// takes them out again, and says what the person does next for the host to use them.
//
// Every file is locked, then read and edited in memory before any is written, so that a file
// that does not parse stops the command with nothing changed anywhere. A file whose meaning
// would not change is not written at all; one that is gets its first backup beside it (a
// later change keeps that one) and is then replaced whole.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "commands/table.h"
#include "hosts.h"
#include "render.h"
#include "setup/config_edit.h"
#include "setup/host_config.h"
#include "setup/line_diff.h"
#include "vyn/setup_surroundings.h"

namespace vyn::cli {
namespace {

using setup::EditMode;

// `project` is only there for the parser: run_setup looks at `user` alone, and takes the project
// scope whenever that is false.
struct SetupArgs {
  std::string host;
  bool project = false;
  bool user = false;
  bool dry_run = false;
  bool remove = false;
};

// One file, read and edited, not yet written.
struct PlannedFile {
  setup::ConfigFile file;
  std::optional<std::string> old_text;
  setup::Edited edited;
  // The file holds vyn's entries and nothing else, and held nothing else before vyn first
  // changed it: setup made it. It gets no backup, and --remove deletes it (with any backup).
  bool made_by_setup = false;
  bool has_backup = false;
};

// Whether a file's text holds no entry at all: nothing, or an empty JSON object.
bool holds_nothing(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  }
  return compact.empty() || compact == "{}";
}

// Whether `text` holds vyn's entries and nothing else.
bool only_vyns(const setup::ConfigFile& file, const std::optional<std::string>& text) {
  if (!text) return false;
  auto without = setup::edit_config(file, *text, EditMode::Remove);
  return without && without->changed && holds_nothing(without->text);
}

std::filesystem::path backup_path(const std::filesystem::path& path) {
  auto backup = path;
  backup += ".vyn-backup";
  return backup;
}

Result<std::vector<PlannedFile>> plan_files(std::vector<setup::ConfigFile> files, EditMode mode) {
  std::vector<PlannedFile> planned;
  for (auto& file : files) {
    auto old_text = read_config_file(file.path);
    if (!old_text) return std::unexpected(old_text.error());
    auto original = read_config_file(backup_path(file.path));
    if (!original) return std::unexpected(original.error());
    auto edited = setup::edit_config(file, *old_text, mode, *original);
    if (!edited) return std::unexpected(in_context(path_as_text(file.path), edited.error()));
    const bool made = only_vyns(file, *old_text) && (!*original || only_vyns(file, *original));
    planned.push_back(
        {std::move(file), std::move(*old_text), std::move(*edited), made, original->has_value()});
  }
  return planned;
}

FileChange change_of(const PlannedFile& planned, EditMode mode) {
  if (!planned.edited.changed) return FileChange::Unchanged;
  if (!planned.old_text) return FileChange::Created;
  if (mode == EditMode::Install) return FileChange::Updated;
  return planned.made_by_setup ? FileChange::Deleted : FileChange::Removed;
}

// Deletes a file setup made, then its backup once the file is gone.
Result<SetupFile> delete_planned(const PlannedFile& planned) {
  const auto& path = planned.file.path;
  SetupFile result{path_as_text(path), FileChange::Deleted, std::nullopt, std::nullopt};
  if (auto deleted = delete_config_file(path); !deleted) return std::unexpected(deleted.error());
  if (planned.has_backup) {
    if (auto deleted = delete_config_file(backup_path(path)); !deleted) {
      return std::unexpected(deleted.error());
    }
    result.backup = path_as_text(backup_path(path));
  }
  return result;
}

// A file that does not exist yet is compared with an empty text and shown as coming from
// /dev/null, the usual form for a new file in a unified diff.
std::string dry_run_diff(const PlannedFile& planned) {
  const std::string shown = path_as_text(planned.file.path);
  return setup::unified_diff(planned.old_text.value_or(""), planned.edited.text,
                             planned.old_text ? shown : "/dev/null", shown);
}

// Writes the file (after its backup) and says what became of it.
Result<SetupFile> write_planned(const PlannedFile& planned, EditMode mode) {
  const auto& path = planned.file.path;
  SetupFile result{path_as_text(path), change_of(planned, mode), std::nullopt, std::nullopt};
  if (result.change == FileChange::Unchanged) return result;
  if (result.change == FileChange::Deleted) return delete_planned(planned);
  // A file that held only vyn's entries has nothing of the user's to keep.
  if (planned.old_text && !planned.made_by_setup) {
    const auto backup = backup_path(path);
    if (auto kept = back_up_config_file(backup, *planned.old_text); !kept) {
      return std::unexpected(kept.error());
    }
    result.backup = path_as_text(backup);
  }
  if (auto written = write_config_file(path, planned.edited.text); !written) {
    return std::unexpected(written.error());
  }
  return result;
}

// What the person does next for the host to use what setup wrote: each host's own approvals
// and trust, which setup never grants on the user's behalf.
std::vector<std::string> next_steps(Host host, setup::Scope scope, EditMode mode) {
  const HostRow& row = host_row(host);
  if (mode == EditMode::Remove) {
    return {"restart " + std::string(row.title) + " so that it lets go of vyn"};
  }
  std::vector<std::string> steps;
  for (std::string_view step :
       scope == setup::Scope::Project ? row.project_steps : row.user_steps) {
    if (!step.empty()) steps.emplace_back(step);
  }
  return steps;
}

setup::Scope other_scope(setup::Scope scope) {
  return scope == setup::Scope::Project ? setup::Scope::User : setup::Scope::Project;
}

// The first of the other scope's files that holds an entry of vyn's, when there is one and
// it can be read. A file that is also one of this scope's (a project in the user's own
// directory) is this scope's.
std::optional<std::string> registered_elsewhere(Host host, setup::Scope scope,
                                                const SetupSurroundings& surroundings) {
  auto files = setup::host_config(host, other_scope(scope), surroundings);
  auto own = setup::host_config(host, scope, surroundings);
  if (!files || !own) return std::nullopt;
  for (const auto& file : *files) {
    const bool shared = std::any_of(own->begin(), own->end(), [&](const auto& mine) {
      return same_config_file(mine.path, file.path);
    });
    if (shared) continue;
    auto text = read_config_file(file.path);
    if (!text || !*text) continue;
    auto without = setup::edit_config(file, **text, EditMode::Remove);
    if (without && without->changed) return path_as_text(file.path);
  }
  return std::nullopt;
}

std::string setup_words(Host host, setup::Scope scope) {
  return "vyn setup " + std::string(host_name(host)) +
         (scope == setup::Scope::Project ? " --project" : " --user");
}

// Codex runs a hook once for each scope that registers it; the others take one of the two.
Result<void> check_other_scope(Host host, setup::Scope scope,
                               const SetupSurroundings& surroundings) {
  auto elsewhere = registered_elsewhere(host, scope, surroundings);
  if (!elsewhere) return {};
  const std::string other(setup::scope_name(other_scope(scope)));
  const HostRow& row = host_row(host);
  if (row.runs_hooks_of_each_scope) {
    return std::unexpected(
        Error::usage("vyn is already registered with " + std::string(row.title) + " in " +
                     *elsewhere + " (the " + other + " scope), and " + std::string(row.title) +
                     " would run each of its hooks twice: take it out there first (" +
                     setup_words(host, other_scope(scope)) + " --remove); nothing was changed"));
  }
  print_error("warning: vyn is registered with " + std::string(row.title) +
              " in both scopes (also in " + *elsewhere + "); to keep one, run " +
              setup_words(host, other_scope(scope)) + " --remove");
  return {};
}

// A project's files that setup wrote name this machine's vyn (and home) by full paths.
void warn_of_machine_paths(const std::vector<SetupFile>& files, Host host,
                           const SetupSurroundings& surroundings) {
  std::string names;
  for (const auto& file : files) names += (names.empty() ? "" : ", ") + file.path;
  std::string paths = "this machine's vyn (" + surroundings.program + ")";
  if (surroundings.dwy_home) paths += " and DWY_HOME (" + *surroundings.dwy_home + ")";
  print_error("warning: " + names + " name " + paths +
              " by full paths, which work for no one else: keep them out of the project's "
              "commits, or register vyn for yourself with vyn setup " +
              std::string(host_name(host)));
}

// The outcome, then what to do next when a file changed.
int finish(const Context& context, const SetupOutcome& outcome, Host host, setup::Scope scope,
           EditMode mode, const SetupSurroundings& surroundings) {
  const bool changed = std::any_of(outcome.files.begin(), outcome.files.end(),
                                   [](const auto& f) { return f.change != FileChange::Unchanged; });
  std::string text = render_setup(outcome);
  if (changed && !outcome.dry_run) {
    for (const auto& step : next_steps(host, scope, mode)) text += "next: " + step + "\n";
  }
  const int status = print(context, serialize(outcome), text, EXIT_OK);
  if (changed && mode == EditMode::Install && scope == setup::Scope::Project) {
    warn_of_machine_paths(outcome.files, host, surroundings);
  }
  return status;
}

int run_setup(const SetupArgs& args, const Context& context) {
  const Host host = *host_named(args.host);
  const setup::Scope scope = args.project ? setup::Scope::Project : setup::Scope::User;
  const EditMode mode = args.remove ? EditMode::Remove : EditMode::Install;

  auto surroundings = SetupSurroundings::read();
  if (!surroundings) return report(surroundings.error());
  auto files = setup::host_config(host, scope, *surroundings);
  if (!files) return report(files.error());
  if (mode == EditMode::Install) {
    if (auto checked = check_other_scope(host, scope, *surroundings); !checked) {
      return report(checked.error());
    }
  }
  // Held until every file is written: another setup, or a hook, waits rather than writing
  // between this run's read and its write.
  std::optional<ConfigFileLocks> locks;
  if (!args.dry_run) {
    std::vector<std::filesystem::path> paths;
    for (const auto& file : *files) paths.push_back(file.path);
    auto held = ConfigFileLocks::acquire(paths, mode == EditMode::Install);
    if (!held) return report(held.error());
    locks = std::move(*held);
  }
  auto planned = plan_files(std::move(*files), mode);
  if (!planned) {
    if (locks) locks->release_and_tidy();
    Error error = planned.error();
    error.message += "; nothing was changed";
    return report(error);
  }

  SetupOutcome outcome{
      std::string(host_name(host)), std::string(setup::scope_name(scope)), args.dry_run, {}};
  for (const auto& file : *planned) {
    if (args.dry_run) {
      const FileChange change = change_of(file, mode);
      std::optional<std::string> diff;
      if (change != FileChange::Unchanged) diff = dry_run_diff(file);
      outcome.files.push_back({path_as_text(file.file.path), change, std::nullopt, diff});
      continue;
    }
    auto done = write_planned(file, mode);
    if (!done) {
      print(context, serialize(outcome), render_setup(outcome), EXIT_OK);
      return report(done.error());
    }
    outcome.files.push_back(std::move(*done));
  }
  return finish(context, outcome, host, scope, mode, *surroundings);
}

Runner setup_setup(CLI::App& app) {
  auto options = std::make_shared<SetupArgs>();
  app.add_option("HOST", options->host, "The coding agent: " + host_names_in_words())
      ->required()
      ->check(CLI::IsMember(host_names()));
  auto* project = app.add_flag("--project", options->project,
                               "Write the project's files under the current directory, which then "
                               "name this machine's paths");
  auto* user =
      app.add_flag("--user", options->user, "Write the user's own files under ~ (default)");
  project->excludes(user);
  app.add_flag("--dry-run", options->dry_run, "Change nothing; show each change as a diff");
  app.add_flag("--remove", options->remove, "Take vyn's entries out again");
  return [options](const Context& context) { return run_setup(*options, context); };
}

}  // namespace

Command setup_command() {
  return {"setup",
          "Register vyn with a coding agent (MCP server and hooks)",
          true,
          setup_setup,
          "0 done (also when nothing changed); 1 another process kept a file locked for 10 s; "
          "2 a usage error, or a configuration file that does not parse, cannot be read or "
          "written, or cannot be changed without losing what setup must keep.",
          "$ vyn setup claude\n$ vyn setup codex --dry-run\n"};
}

}  // namespace vyn::cli
