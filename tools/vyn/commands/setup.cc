// `vyn setup HOST [--project|--user] [--dry-run] [--remove]`: registers vyn's MCP server and
// hook commands in a coding-agent host's configuration files, or takes them out again.
//
// Every file is locked, then read and edited in memory before any is written, so that a file
// that does not parse stops the command with nothing changed anywhere. A file whose meaning
// would not change is not written at all; one that is gets its first backup beside it (a
// later change keeps that one) and is then replaced whole.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "commands/table.h"
#include "render.h"
#include "setup/config_edit.h"
#include "setup/host_config.h"
#include "setup/line_diff.h"
#include "vyn/setup_surroundings.h"

namespace vyn::cli {
namespace {

using setup::EditMode;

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
};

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
    planned.push_back({std::move(file), std::move(*old_text), std::move(*edited)});
  }
  return planned;
}

FileChange change_of(const PlannedFile& planned, EditMode mode) {
  if (!planned.edited.changed) return FileChange::Unchanged;
  if (!planned.old_text) return FileChange::Created;
  return mode == EditMode::Remove ? FileChange::Removed : FileChange::Updated;
}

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
  if (planned.old_text) {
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

int run_setup(const SetupArgs& args, const Context& context) {
  const setup::Host host = *setup::host_named(args.host);
  const setup::Scope scope = args.user ? setup::Scope::User : setup::Scope::Project;
  const EditMode mode = args.remove ? EditMode::Remove : EditMode::Install;

  auto surroundings = SetupSurroundings::read();
  if (!surroundings) return report(surroundings.error());
  auto files = setup::host_config(host, scope, *surroundings);
  if (!files) return report(files.error());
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
      std::string(setup::host_name(host)), std::string(setup::scope_name(scope)), args.dry_run, {}};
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
  return print(context, serialize(outcome), render_setup(outcome), EXIT_OK);
}

Runner setup_setup(CLI::App& app) {
  auto options = std::make_shared<SetupArgs>();
  app.add_option("HOST", options->host, "The coding agent: claude, codex or gemini")
      ->required()
      ->check(CLI::IsMember(
          std::vector<std::string>(setup::HOST_NAMES.begin(), setup::HOST_NAMES.end())));
  auto* project = app.add_flag("--project", options->project,
                               "Write the project's files under the current directory (default)");
  auto* user = app.add_flag("--user", options->user, "Write the user's own files under ~");
  project->excludes(user);
  app.add_flag("--dry-run", options->dry_run, "Change nothing; show each change as a diff");
  app.add_flag("--remove", options->remove, "Take vyn's entries out again");
  return [options](const Context& context) { return run_setup(*options, context); };
}

}  // namespace

Command setup_command() {
  return {"setup", "Register vyn with a coding agent (MCP server and hooks)", true, setup_setup,
          "0 done (also when nothing changed); 1 another process kept a file locked for 10 s; "
          "2 a usage error, or a configuration file that does not parse, cannot be read or "
          "written, or cannot be changed without losing what setup must keep."};
}

}  // namespace vyn::cli
