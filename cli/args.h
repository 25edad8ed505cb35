// The command line of the ej program: subcommands, their options and
// arguments, the checks on values, and the help texts.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ej::cli {

enum class Command { kNone, kFolders, kProbe, kSearch, kFetch, kExport, kExportAll, kVerify, kStats, kRestore };

// A wrong command line: printed with a hint to the command's help, exit 2.
struct UsageError : std::runtime_error {
  UsageError(const std::string &what, Command c) : std::runtime_error(what), command(c) {}
  Command command;
};

// A failure at run time: printed as "ej: <what>", exit 1.
// A hint, when there is one, says what to change ("hint: ..." after it).
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
  Failure(const std::string &what, std::string h) : std::runtime_error(what), hint(std::move(h)) {}
  std::string hint;
};

struct Filter {
  std::optional<std::string> from, to, subject, since, before, json;
  std::optional<long long> min_bytes, uid_min, uid_max;
  std::optional<int> has_attachments;
  bool any() const {
    return from || to || subject || since || before || json || min_bytes || uid_min || uid_max || has_attachments;
  }
};

struct Options {
  Command command = Command::kNone;
  std::vector<std::string> args;  // the command's positional arguments
  bool help = false, version = false, json = false;

  // Connection.
  std::optional<std::string> host, user, ca_file, config, password_file, token_file, trace, password_command;
  std::optional<long long> port, timeout;
  std::optional<int> ssl;
  bool starttls = false;

  Filter filter;

  // fetch
  std::optional<std::string> save, attachments_dir;
  // export, export-all
  std::optional<std::string> dir;
  bool mbox = false, by_month = false, no_resume = false, no_manifest = false, maildir = false,
       refresh_flags = false;
  bool dedup = false;  // export-all: one copy per message across the folders
  std::vector<std::string> folders, excludes;
  // restore (its folder is folders[0])
  bool create = false, into_nonempty = false, verify = false;
};

// Parses argv; throws UsageError.
Options parse_args(int argc, char **argv);

// The command's name as typed ("export-all"), "" for kNone.
const char *command_name(Command c);
// The full help text of a command, or the overview for kNone.
std::string help_text(Command c);

}  // namespace ej::cli
