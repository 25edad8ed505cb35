// Command-line parsing: one table of options, each with the commands it
// belongs to and how its value is checked and stored; and the help texts.
#include "args.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "core/mutf7.h"

namespace ej::cli {

// Folder names between the server's form and UTF-8 are the library's own
// conversion (src/core/mutf7.*), compiled into the program as well.
using namespace ej::core;

namespace {

// Which commands an option belongs to.
enum : unsigned {
  // Each command owns one bit, so an option's row in kOptions can name several commands with a
  // single mask and parse_args can test membership with one AND. Two commands must not share a
  // bit, or each would accept the other's options.
  kFoldersBit = 1u << 0,
  kProbeBit = 1u << 1,
  kSearchBit = 1u << 2,
  kFetchBit = 1u << 3,
  kExportBit = 1u << 4,
  kExportAllBit = 1u << 5,
  kVerifyBit = 1u << 6,
  kStatsBit = 1u << 7,
  kRestoreBit = 1u << 8,
  // Leaves out kVerifyBit and kStatsBit, which is what makes parse_args refuse `ej verify DIR
  // --host x`: the bit of verify is 64, kConnect is 319, and 319 & 64 is 0.
  kConnect = kFoldersBit | kProbeBit | kSearchBit | kFetchBit | kExportBit | kExportAllBit | kRestoreBit,
  kFiltered = kSearchBit | kExportBit,
  // Nine ones, for bits 0 to 8. A command added at bit 9 would be refused --help and --json until
  // this mask grows with it.
  kAll = 0x1ff,
};

// The switch has no default, so a compiler that checks enum switches can point out a new Command
// that has no bit yet.
unsigned bit_of(Command c) {
  switch (c) {
    case Command::kFolders: return kFoldersBit;
    case Command::kProbe: return kProbeBit;
    case Command::kSearch: return kSearchBit;
    case Command::kFetch: return kFetchBit;
    case Command::kExport: return kExportBit;
    case Command::kExportAll: return kExportAllBit;
    case Command::kVerify: return kVerifyBit;
    case Command::kStats: return kStatsBit;
    case Command::kRestore: return kRestoreBit;
    // kNone yields 0, which matches no mask, so no option belongs to it.
    case Command::kNone: break;
  }
  return 0;
}

struct CommandInfo {
  const char *name;
  Command command;
  // An exact count, not a minimum: parse_args compares it for equality once the command name is
  // taken off.
  int args;  // positional arguments
  // Used for the error text alone, as in "fetch takes FOLDER INDEX (missing arguments)". It stays
  // empty for commands with no arguments, where parse_args writes "no arguments" instead.
  const char *arg_names;
};

// Read in both directions: find_command goes from the typed name to the row, command_name from the
// enum value back to the name. The word "help" has no row here because parse_args handles it
// separately, after the lookup fails.
const CommandInfo kCommands[] = {
    {"folders", Command::kFolders, 0, ""},   {"probe", Command::kProbe, 1, "FOLDER"},
    {"search", Command::kSearch, 1, "FOLDER"}, {"fetch", Command::kFetch, 2, "FOLDER INDEX"},
    {"export", Command::kExport, 1, "FOLDER"}, {"export-all", Command::kExportAll, 0, ""},
    {"verify", Command::kVerify, 1, "DIR"},   {"stats", Command::kStats, 1, "DIR"},
    {"restore", Command::kRestore, 1, "DIR"},
};

// The match is exact and case-sensitive. The pointer leads into the static table, so it stays
// valid for the whole run; an unknown name gives null, which callers must test.
const CommandInfo *find_command(const std::string &name) {
  for (const auto &c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

using Setter = std::function<void(Options &, const std::string &, const std::string &opt, Command)>;

// One row of kOptions. parse_args reads takes_value while it splits the command line, and uses
// commands and set only later, when the command is known.
struct OptionInfo {
  const char *name;
  bool takes_value;
  unsigned commands;
  // Gets the value, then the option's name as typed, then the command; the last two are there so
  // that a failed check can throw a UsageError naming the option and carrying the right command.
  // For a flag without a value the value string is empty.
  Setter set;
};

// Accepts plain decimal digits with min and max both included, and throws for everything else.
// Leading zeros pass, so "007" is 7. As the first character must be a digit, a negative number is
// refused whatever min is.
long long parse_number(const std::string &v, const std::string &opt, Command c, long long min, long long max) {
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  char *end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // Each test catches something strtoll lets through. On empty text it returns 0 with end at the
  // terminator, so emptiness is tested by itself; *end catches trailing characters, as in "99x";
  // errno catches overflow. The digit test is needed because strtoll skips leading blanks and
  // takes a sign, so " 5" and "+5" would otherwise pass.
  if (v.empty() || *end || errno || n < min || n > max || !(v[0] >= '0' && v[0] <= '9'))
    throw UsageError(opt + " needs a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ", not '" + v + "'",
                     c);
  return n;
}

// Checks the date but returns the text itself, so the filter keeps the string as it was typed and
// the parsed numbers are dropped.
std::string parse_date(const std::string &v, const std::string &opt, Command c) {
  int y, m, d;
  char tail;
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The order of the tests matters. The length comes first so that v[4] and v[7] exist; y, m and d
  // are read only after sscanf has filled all three; and m is known to be 1 to 12 before it
  // indexes days. The %c must find nothing: "2024-05-1x" converts four items instead of three and
  // is refused. "2024-04-31" fails at the end, as days[3] is 30.
  if (v.size() != 10 || v[4] != '-' || v[7] != '-' || std::sscanf(v.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 ||
      y < 1900 || m < 1 || m > 12 || d < 1 || d > days[m - 1])
    throw UsageError(opt + " needs a date as YYYY-MM-DD, not '" + v + "'", c);
  return v;
}

// Used for values that are text rather than paths, such as filter terms and folder names; path
// options store their value without this check. The error leaves the value out, because printing
// it would put the invalid bytes on the terminal.
std::string parse_text(const std::string &v, const std::string &opt, Command c) {
  if (!utf8_valid(v)) throw UsageError(opt + ": the text is not valid UTF-8", c);
  return v;
}

// The setters run in command-line order, so for a single-valued option the last one given wins:
// --no-tls followed by --tls leaves ssl at 1. --folder and --exclude append instead. Options that
// can be absent are stored as std::optional, which keeps "not given" apart from 0: an unset ssl or
// has_attachments means neither flag of the pair was used. UIDs run from 1 to 4294967295 because
// an IMAP UID is a nonzero 32-bit number.
const OptionInfo kOptions[] = {
    {"--help", false, kAll, [](Options &o, auto &, auto &, Command) { o.help = true; }},
    {"--json", false, kAll, [](Options &o, auto &, auto &, Command) { o.json = true; }},
    // Connection.
    {"--host", true, kConnect, [](Options &o, auto &v, auto &, Command) { o.host = v; }},
    {"--port", true, kConnect,
     [](Options &o, auto &v, auto &opt, Command c) { o.port = parse_number(v, opt, c, 1, 65535); }},
    {"--user", true, kConnect, [](Options &o, auto &v, auto &, Command) { o.user = v; }},
    {"--no-tls", false, kConnect, [](Options &o, auto &, auto &, Command) { o.ssl = 0; }},
    {"--tls", false, kConnect, [](Options &o, auto &, auto &, Command) { o.ssl = 1; }},
    {"--starttls", false, kConnect, [](Options &o, auto &, auto &, Command) { o.starttls = true; }},
    {"--trace", true, kConnect, [](Options &o, auto &v, auto &, Command) { o.trace = v; }},
    {"--ca-file", true, kConnect, [](Options &o, auto &v, auto &, Command) { o.ca_file = v; }},
    {"--timeout", true, kConnect,
     [](Options &o, auto &v, auto &opt, Command c) { o.timeout = parse_number(v, opt, c, 0, 86400); }},
    {"--config", true, kConnect, [](Options &o, auto &v, auto &, Command) { o.config = v; }},
    {"--password-file", true, kConnect, [](Options &o, auto &v, auto &, Command) { o.password_file = v; }},
    {"--token-file", true, kConnect, [](Options &o, auto &v, auto &, Command) { o.token_file = v; }},
    {"--password-command", true, kConnect, [](Options &o, auto &v, auto &, Command) { o.password_command = v; }},
    // Search filter.
    {"--from", true, kFiltered, [](Options &o, auto &v, auto &opt, Command c) { o.filter.from = parse_text(v, opt, c); }},
    {"--to", true, kFiltered, [](Options &o, auto &v, auto &opt, Command c) { o.filter.to = parse_text(v, opt, c); }},
    {"--subject", true, kFiltered,
     [](Options &o, auto &v, auto &opt, Command c) { o.filter.subject = parse_text(v, opt, c); }},
    {"--since", true, kFiltered,
     [](Options &o, auto &v, auto &opt, Command c) { o.filter.since = parse_date(v, opt, c); }},
    {"--before", true, kFiltered,
     [](Options &o, auto &v, auto &opt, Command c) { o.filter.before = parse_date(v, opt, c); }},
    {"--min-bytes", true, kFiltered,
     [](Options &o, auto &v, auto &opt, Command c) { o.filter.min_bytes = parse_number(v, opt, c, 0, 1LL << 53); }},
    {"--uid-min", true, kFiltered,
     [](Options &o, auto &v, auto &opt, Command c) { o.filter.uid_min = parse_number(v, opt, c, 1, 4294967295LL); }},
    {"--uid-max", true, kFiltered,
     [](Options &o, auto &v, auto &opt, Command c) { o.filter.uid_max = parse_number(v, opt, c, 1, 4294967295LL); }},
    {"--has-attachments", false, kFiltered, [](Options &o, auto &, auto &, Command) { o.filter.has_attachments = 1; }},
    {"--no-attachments", false, kFiltered, [](Options &o, auto &, auto &, Command) { o.filter.has_attachments = 0; }},
    {"--filter", true, kFiltered, [](Options &o, auto &v, auto &opt, Command c) { o.filter.json = parse_text(v, opt, c); }},
    // fetch
    {"--save", true, kFetchBit, [](Options &o, auto &v, auto &, Command) { o.save = v; }},
    {"--attachments", true, kFetchBit, [](Options &o, auto &v, auto &, Command) { o.attachments_dir = v; }},
    // export, export-all
    {"--dir", true, kExportBit | kExportAllBit, [](Options &o, auto &v, auto &, Command) { o.dir = v; }},
    {"--mbox", false, kExportBit, [](Options &o, auto &, auto &, Command) { o.mbox = true; }},
    {"--by-month", false, kExportBit, [](Options &o, auto &, auto &, Command) { o.by_month = true; }},
    {"--maildir", false, kExportBit | kExportAllBit, [](Options &o, auto &, auto &, Command) { o.maildir = true; }},
    {"--no-resume", false, kExportBit | kExportAllBit, [](Options &o, auto &, auto &, Command) { o.no_resume = true; }},
    {"--no-manifest", false, kExportBit | kExportAllBit,
     [](Options &o, auto &, auto &, Command) { o.no_manifest = true; }},
    {"--dedup", false, kExportAllBit, [](Options &o, auto &, auto &, Command) { o.dedup = true; }},
    {"--refresh-flags", false, kExportBit | kExportAllBit,
     [](Options &o, auto &, auto &, Command) { o.refresh_flags = true; }},
    {"--folder", true, kExportAllBit | kRestoreBit,
     [](Options &o, auto &v, auto &opt, Command c) { o.folders.push_back(parse_text(v, opt, c)); }},
    {"--exclude", true, kExportAllBit,
     [](Options &o, auto &v, auto &opt, Command c) {
       // Both `--exclude ""` and `--exclude=` arrive here with an empty value, since parse_args
       // counts either as a value given.
       if (v.empty()) throw UsageError(opt + " needs a pattern", c);
       o.excludes.push_back(parse_text(v, opt, c));
     }},
    // restore
    {"--create", false, kRestoreBit, [](Options &o, auto &, auto &, Command) { o.create = true; }},
    {"--into-nonempty", false, kRestoreBit, [](Options &o, auto &, auto &, Command) { o.into_nonempty = true; }},
    {"--verify", false, kRestoreBit, [](Options &o, auto &, auto &, Command) { o.verify = true; }},
};

// Flags that would put a secret into the process list, which every user of
// the machine can read.
const char *const kSecretFlags[] = {"--password", "--pass", "--token", "--oauth-token", "--oauth_token"};

// The name must already be free of any "=value" part. Only whole names match, so a shortened form
// such as --ho is unknown. The result points into kOptions, which lets parse_args keep it in its
// list of pending options.
const OptionInfo *find_option(const std::string &name) {
  for (const auto &o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

}  // namespace

// Returns an empty string rather than null for a command without a row, so the result can be
// printed or joined without a test.
const char *command_name(Command c) {
  for (const auto &i : kCommands)
    if (i.command == c) return i.name;
  return "";
}

// Works in two passes, because options may stand before the command and only the command decides
// which are allowed. The first pass sorts the words into positional arguments and options; then
// the command is looked up, the options are checked against it and applied, and the combinations
// are tested last. The first error throws, so a caller never receives partly checked Options.
Options parse_args(int argc, char **argv) {
  Options o;
  // An option seen but not yet applied. info is never null here, as unknown names throw before one
  // is stored; name has lost its "=value" and serves for error messages.
  struct Pending {
    const OptionInfo *info;
    std::string name, value;
  };
  std::vector<Pending> given;
  std::vector<std::string> positional;
  bool options_end = false;
  // Starts at 1 to pass over the program name. The body moves i once more when an option takes the
  // next word as its value.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // "-1" is a (bad) INDEX for its check below, not an unknown option.
    if (options_end || a.size() < 2 || a[0] != '-' || (a[1] >= '0' && a[1] <= '9')) {
      // The empty string and a lone "-" also land here, because the length test comes before a[1]
      // is looked at. After "--" everything does, even a word like --json.
      positional.push_back(a);
      continue;
    }
    // Lets an argument start with a dash: `ej verify -- -old` has the DIR "-old". Just the first
    // "--" is dropped; a second one is positional, as options_end is then set.
    if (a == "--") {
      options_end = true;
      continue;
    }
    // Rewritten so that the short form goes through the same table row as the long one. A short
    // form without such a rule, like -x, ends as an unknown option.
    if (a == "-h") a = "--help";
    // Has no row in kOptions, so it escapes the check of options against commands and is accepted
    // beside any of them.
    if (a == "--version" || a == "-V") {
      o.version = true;
      continue;
    }
    std::string name = a, value;
    // Needed besides value, because an empty value can be deliberate: `--host=` has one and must
    // not swallow the next word.
    bool inline_value = false;
    // Splits at the first '=' only, so --subject=a=b gives the value "a=b". rfind with position 0
    // tests for the prefix "--"; a word such as -x=1 is left whole.
    if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    // The command that errors in this loop carry, for the help hint. It is known only if it came
    // before the bad option: `ej fetch --bogus` reports kFetch, `ej --bogus fetch` reports kNone.
    Command ctx = positional.empty() ? Command::kNone
                                     : (find_command(positional[0]) ? find_command(positional[0])->command : Command::kNone);
    // Comes before the table lookup, so that these names get an explanation rather than "unknown
    // option", and after the split at '=', so that --password=VALUE is caught too. The message
    // holds the name alone and does not repeat the secret. Names are compared whole, which lets
    // --password-file through.
    for (const char *s : kSecretFlags) {
      if (name == s)
        throw UsageError(name +
                             " is refused: a secret on the command line is visible to every user in the process "
                             "list; use EJ_PASSWORD or --password-file (EJ_OAUTH_TOKEN or --token-file for a "
                             "token), or type the password at the prompt",
                         ctx);
    }
    const OptionInfo *info = find_option(name);
    if (!info) throw UsageError("unknown option " + name, ctx);
    // The next word is taken as it is, even when it begins with a dash: `--subject --json` looks
    // for the text "--json". Moving i forward keeps the loop from reading that word again as an
    // option or argument.
    if (info->takes_value && !inline_value) {
      if (i + 1 >= argc) throw UsageError(name + " needs a value", ctx);
      value = argv[++i];
    } else if (!info->takes_value && inline_value) {
      throw UsageError(name + " takes no value", ctx);
    }
    // Only stored: the command may still follow, and neither the mask nor the value can be checked
    // for it yet.
    given.push_back({info, name, value});
  }

  // Without a command, --version wins over everything else, including --help, and the options
  // collected so far are neither checked nor applied.
  if (o.version && positional.empty()) return o;
  if (positional.empty()) {
    // The setters have not run, so o.help is still false and --help has to be looked for by name.
    // Other options are ignored here; command stays kNone, for which help_text gives the general
    // page.
    for (const auto &g : given)
      if (g.name == "--help") o.help = true;
    if (o.help) return o;
    throw UsageError("no command given", Command::kNone);
  }
  const CommandInfo *cmd = find_command(positional[0]);
  if (!cmd) {
    // `ej help fetch` gives the same help and command as `ej fetch --help`, and `ej help` alone
    // leaves kNone. Words after the second, and options beside them, are not examined.
    if (positional[0] == "help") {
      o.help = true;
      if (positional.size() > 1) {
        const CommandInfo *about = find_command(positional[1]);
        if (!about) throw UsageError("unknown command '" + positional[1] + "'", Command::kNone);
        o.command = about->command;
      }
      return o;
    }
    throw UsageError("unknown command '" + positional[0] + "'", Command::kNone);
  }
  // Set before the loop below, which needs it both for the mask test and as the command that the
  // setters put into their errors.
  o.command = cmd->command;
  for (const auto &g : given) {
    if (!(g.info->commands & bit_of(o.command)))
      throw UsageError(g.name + " is not an option of " + cmd->name, o.command);
    // Value checks happen inside the setter, so a bad number or date throws here, and it does so
    // even when --help is also given.
    g.info->set(o, g.value, g.name, o.command);
  }
  // Must come before the argument count and the tests after it, or `ej fetch --help` would fail
  // for want of FOLDER and INDEX.
  if (o.help || o.version) return o;
  o.args.assign(positional.begin() + 1, positional.end());
  // The tests that follow rely on this count when they index o.args. The cast avoids comparing a
  // signed number with an unsigned one.
  if (static_cast<int>(o.args.size()) != cmd->args) {
    std::string want = cmd->args == 0 ? std::string("no arguments") : std::string(cmd->arg_names);
    throw UsageError(std::string(cmd->name) + " takes " + want +
                         (o.args.size() > static_cast<std::size_t>(cmd->args) ? " (too many arguments)"
                                                                              : " (missing arguments)"),
                     o.command);
  }
  // Run for its check alone: the number is dropped and args[1] stays text. The count test above
  // guarantees that args[1] exists. A typed "-1" gets here as a positional argument and fails the
  // digit test, so the user reads about INDEX and not about an unknown option.
  if (o.command == Command::kFetch) parse_number(o.args[1], "INDEX", o.command, 0, 199999);
  // Covers both a missing --dir and an empty one, as in `--dir=`; dir is dereferenced only once it
  // is known to be set.
  if ((o.command == Command::kExport || o.command == Command::kExportAll) && (!o.dir || o.dir->empty()))
    throw UsageError(std::string(cmd->name) + " needs --dir DIR", o.command);
  // export-all shares this list and takes any number of folders, so the table cannot limit it;
  // restore has to refuse both none and two or more here.
  if (o.command == Command::kRestore && o.folders.size() != 1)
    throw UsageError("restore needs one --folder NAME", o.command);
  // Tests whether both limits are present, then compares them; one alone is fine, and equal limits
  // pass, selecting a single UID. Limits written inside --filter JSON are not seen here, since
  // that text is stored unparsed.
  if (o.filter.uid_min && o.filter.uid_max && *o.filter.uid_min > *o.filter.uid_max)
    throw UsageError("--uid-min is above --uid-max", o.command);
  // Only export can reach this throw, because the table refuses --by-month for export-all.
  if (o.maildir && o.by_month) throw UsageError("--by-month does not apply to --maildir", o.command);
  // An unset optional does not compare equal to 0, so --starttls alone passes, and so does
  // --starttls with --tls. As the last of --tls and --no-tls wins, this looks at the final choice.
  if (o.starttls && o.ssl == 0) throw UsageError("give either --starttls or --no-tls, not both", o.command);
  // Tests that the options were given, not what they contain. Together with the next test it
  // leaves at most one of the three password and token options set.
  if (o.password_file && o.token_file)
    throw UsageError("give either --password-file or --token-file, not both", o.command);
  if (o.password_command && (o.password_file || o.token_file))
    throw UsageError("give either --password-command or a secret file, not both", o.command);
  // find_first_not_of returns npos for an empty string as well as for one of spaces and tabs, so
  // both are refused here instead of failing when the command is to be run.
  if (o.password_command && o.password_command->find_first_not_of(" \t") == std::string::npos)
    throw UsageError("--password-command needs a command", o.command);
  // Positional arguments have no setter, so this is where their text is checked, for all commands
  // alike. The message does not print the argument, as its bytes are invalid.
  for (const auto &a : o.args)
    if (!utf8_valid(a)) throw UsageError("an argument is not valid UTF-8", o.command);
  return o;
}

namespace {

// Shared by the pages of the commands in kConnect. It is plain text, not built from kOptions, so a
// new or changed row there must be repeated here by hand. The defaults it names are not set by
// parse_args, which leaves port and timeout empty when they are not given; changing a number here
// changes only the words.
const char kConnectionHelp[] =
    "Connection (flags override the configuration file):\n"
    "  --host HOST           server name or address\n"
    "  --port N              port (default 993, or 143 with --no-tls or --starttls)\n"
    "  --user NAME           login name\n"
    "  --no-tls              plain TCP instead of TLS (--tls turns TLS back on)\n"
    "  --starttls            TLS by STARTTLS on a plain connection (the default\n"
    "                        on port 143); never goes on in clear\n"
    "  --ca-file FILE        an extra trusted CA certificate (PEM)\n"
    "  --timeout SECONDS     how long to wait for the server in any phase (default 120, 0 none)\n"
    "  --trace FILE          write every line sent and received to FILE (0600;\n"
    "                        secrets and message bodies left out)\n"
    "  --config FILE         JSON settings (default $XDG_CONFIG_HOME/ej/config.json,\n"
    "                        or ~/.config/ej/config.json, when it exists)\n"
    "  --password-file FILE  read the password from FILE (one trailing newline dropped)\n"
    "  --password-command CMD\n"
    "                        run CMD and take the first line it prints as the\n"
    "                        password; CMD is split on spaces and run without a\n"
    "                        shell, unless written as sh -c 'SCRIPT'\n"
    "  --token-file FILE     read an OAuth 2 bearer token from FILE\n"
    "  The password comes from --password-file or --password-command, EJ_PASSWORD,\n"
    "  the configuration file's \"pass\" or \"pass_cmd\", or a prompt on the\n"
    "  terminal; a token from --token-file, EJ_OAUTH_TOKEN or \"oauth_token\".\n"
    "  No flag takes a secret itself.\n";

// Appears on the pages of search and export, the two commands in kFiltered; the mask and this use
// should change together.
const char kFilterHelp[] =
    "Filter options (all optional, combined with AND; the filter is given by\n"
    "these flags, never as an argument):\n"
    "  --from TEXT, --to TEXT, --subject TEXT\n"
    "                        case-insensitive part of the decoded header text\n"
    "                        (\"jürgen\" finds =?UTF-8?Q?J=C3=BCrgen?=)\n"
    "  --since YYYY-MM-DD    received on or after this day (UTC)\n"
    "  --before YYYY-MM-DD   received before this day (UTC)\n"
    "  --min-bytes N         at least N bytes\n"
    "  --has-attachments     only messages with attachments\n"
    "  --no-attachments      only multipart/alternative messages (text and HTML,\n"
    "                        no attachment); plain messages match neither flag\n"
    "  --uid-min N, --uid-max N\n"
    "                        the UID range searched\n"
    "  --filter JSON         a filter object with the library's keys (from, to,\n"
    "                        subject, since, before, min_bytes, has_attachments,\n"
    "                        uid_min, uid_max); the flags above override its keys\n";

// Ends with a newline, so the pages that insert it go straight on with their next line or add one
// more "\n" for a blank line.
const char kFolderNote[] =
    "FOLDER is the server's name (as `ej folders --json` shows it) or the\n"
    "readable one (\"Entwürfe\" for \"Entw&APw-rfe\").\n";

}  // namespace

// Builds each page from its own text and the shared blocks above. An option moved to another
// command in kOptions also needs its line moved here, as nothing ties the two together.
std::string help_text(Command c) {
  // A std::string and not the bare array, because two C string literals cannot be joined with +;
  // one operand has to be a string object. The std::string(kFolderNote) below is there for the
  // same reason, and once the left side is a string, plain arrays such as kFilterHelp can follow.
  std::string conn = kConnectionHelp;
  switch (c) {
    // The general page, for `ej --help` and `ej help`. Its list of commands is written out by
    // hand, so a new row in kCommands needs a line here too.
    case Command::kNone:
      return "Usage: ej COMMAND [OPTIONS] [ARGUMENTS]\n"
             "Reads and archives the mailboxes of one IMAP account.\n\n"
             "Commands:\n"
             "  folders                   list every folder with its message count\n"
             "  probe FOLDER              estimate a folder's size and attachment share\n"
             "  search FOLDER [FILTER OPTIONS]\n"
             "                            list the messages that match\n"
             "  fetch FOLDER INDEX        print one message (INDEX from search, 0-based)\n"
             "  export FOLDER --dir DIR   archive a folder's messages into DIR\n"
             "  export-all --dir DIR      archive every folder, one directory each\n"
             "  verify DIR                check an archive against its manifest\n"
             "  stats DIR                 summarise an archive\n"
             "  restore DIR --folder NAME put an archive back into a folder, on any server\n\n"
             "Global options: --help, --version; --json for machine-readable output.\n"
             "`ej COMMAND --help` describes a command and its options.\n\n"
             "Exit codes: 0 success, 1 failure, 2 usage error, 3 verify found missing or\n"
             "corrupt files, 130 interrupted (Ctrl-C; an export or a restore resumes on\n"
             "the next run).\n";
    case Command::kFolders:
      return "Usage: ej folders [OPTIONS]\n"
             "Lists every folder of the account with its message count and UID range.\n"
             "Names are shown readable; --json prints the server's own names.\n\n"
             "  --json                the library's JSON array\n\n" +
             conn;
    case Command::kProbe:
      return "Usage: ej probe FOLDER [OPTIONS]\n"
             "Estimates the folder's size and share of messages with attachments from at\n"
             "most 30 sample messages.\n" +
             std::string(kFolderNote) + "\n  --json                the library's JSON object\n\n" + conn;
    case Command::kSearch:
      return "Usage: ej search FOLDER [FILTER OPTIONS] [OPTIONS]\n"
             "Lists the messages of FOLDER that match the filter, in UID order, with the\n"
             "0-based INDEX that `ej fetch` takes. FROM and SUBJECT are shown decoded.\n" +
             std::string(kFolderNote) + "\n" + kFilterHelp +
             "\n  --json                a JSON array of the results: from, to, subject raw\n"
             "                        as sent, from_decoded, to_decoded, subject_decoded\n"
             "                        as read\n\n" +
             conn;
    case Command::kFetch:
      return "Usage: ej fetch FOLDER INDEX [OPTIONS]\n"
             "Searches FOLDER without a filter and prints message INDEX (0-based, as\n"
             "`ej search FOLDER` numbers them): its header block, then its text.\n" +
             std::string(kFolderNote) +
             "\n"
             "  --save FILE           also write the message, byte for byte, to FILE\n"
             "  --attachments DIR     also save every attachment into DIR (created)\n"
             "  --json                one JSON object: uid, header, text, attachments\n\n" +
             conn;
    // The one page that carries the folder note, the filter options and the connection options
    // together, since export accepts all three.
    case Command::kExport:
      return "Usage: ej export FOLDER --dir DIR [FILTER OPTIONS] [OPTIONS]\n"
             "Archives the messages of FOLDER that match the filter into DIR: one .eml\n"
             "per message, manifest.jsonl with a SHA-256 each, and resume.json, so a\n"
             "later run exports only what is new. Ctrl-C stops cleanly (exit 130); run\n"
             "the same command again to go on.\n" +
             std::string(kFolderNote) +
             "\n"
             "  --dir DIR             the archive directory (created as needed)\n"
             "  --mbox                also write all.mbox\n"
             "  --by-month            file messages under YYYY-MM/ by their date\n"
             "  --maildir             make DIR a Maildir: each message in cur/ under a\n"
             "                        name carrying its flags, dated by its arrival\n"
             "  --no-resume           export everything again\n"
             "  --no-manifest         keep no manifest.jsonl\n"
             "  --refresh-flags       first read the flags of the messages already\n"
             "                        archived again and record those that changed\n"
             "                        (with CONDSTORE only those changed since the\n"
             "                        last run are asked for)\n"
             "  --json                JSON lines of progress, then a result object\n\n" +
             kFilterHelp + "\n" + conn;
    // Has no filter block, because export-all is not in kFiltered: it chooses by folder, with
    // --folder and --exclude, not by message.
    case Command::kExportAll:
      return "Usage: ej export-all --dir DIR [--folder NAME ...] [--exclude PATTERN ...] [OPTIONS]\n"
             "Archives every folder (or the folders named, in that order) into\n"
             "DIR/<folder>, one after another, each under YYYY-MM/ by date; a\n"
             "folder's directory has its readable name (an archive an earlier release\n"
             "made under the server's form is kept and goes on). Folders without\n"
             "messages are skipped and shown as empty. At the end a table shows for\n"
             "each folder the messages new in this run, the messages and size its\n"
             "directory holds, and a total line. Ctrl-C stops cleanly (exit 130); the\n"
             "next run goes on where each folder stopped.\n\n"
             "  --dir DIR             the batch directory\n"
             "  --maildir             make each folder's directory a Maildir (cur/,\n"
             "                        new/, tmp/) instead of YYYY-MM/ .eml files\n"
             "  --folder NAME         a folder to export (repeatable)\n"
             "  --exclude PATTERN     leave out the folders PATTERN matches, by the\n"
             "                        server's or the readable name (repeatable); * any\n"
             "                        text, % any text within one level (\"Archive/*\",\n"
             "                        \"Trash\", \"%/Spam\")\n"
             "  --dedup               store a message that another folder's directory\n"
             "                        already holds as a hard link to that file (its\n"
             "                        bytes checked first), not as a second copy; the\n"
             "                        table gains a LINKED column\n"
             "  --no-resume           export everything again\n"
             "  --no-manifest         keep no manifest.jsonl\n"
             "  --refresh-flags       first read the flags of each folder's archived\n"
             "                        messages again and record those that changed\n"
             "  --json                JSON lines of progress, then a result object\n\n" +
             conn;
    // Ends without the connection block, as does stats below; parse_args refuses those options for
    // both commands.
    case Command::kVerify:
      return "Usage: ej verify DIR [--json]\n"
             "Hashes every file DIR/manifest.jsonl lists and compares it with the\n"
             "recorded SHA-256; a UID that resume.json counts as done without a\n"
             "manifest line is missing too. .eml files (in a Maildir: the files of cur/\n"
             "and new/) the manifest does not name are shown as unlisted. Needs no\n"
             "connection. Exit 3 when a file is missing or corrupt (unlisted files\n"
             "alone exit 0).\n\n"
             "  --json                the library's JSON report\n";
    case Command::kRestore:
      return "Usage: ej restore DIR --folder NAME [--create] [--into-nonempty] [--verify] [OPTIONS]\n"
             "Appends the messages of the archive DIR (made by `ej export`) to folder\n"
             "NAME of the server the connection options name, which may be another\n"
             "account or another server: each message with its flags and keywords and\n"
             "its internal date, its file checked against the manifest's SHA-256\n"
             "first (a damaged one is not sent, and the restore ends failed). Only\n"
             "DIR/restore.json is written in DIR: running the same command again, also\n"
             "after Ctrl-C (exit 130) or a crash, appends only what is missing.\n"
             "Exit 0 only when every message is in the folder and, with --verify, the\n"
             "proof found it identical.\n" +
             std::string(kFolderNote) +
             "\n"
             "  --folder NAME         the target folder\n"
             "  --create              create the folder when it does not exist\n"
             "  --into-nonempty       allow a folder that already holds messages; those\n"
             "                        whose Message-ID and size are there are skipped\n"
             "  --verify              prove the round trip: export the folder again and\n"
             "                        compare every message's SHA-256, flags and date\n"
             "                        with the archive; each difference is shown by UID\n"
             "  --json                JSON lines of progress, then a result object\n\n" +
             conn;
    case Command::kStats:
      return "Usage: ej stats DIR [--json]\n"
             "Summarises an archive from its manifest: messages, bytes, date range,\n"
             "the messages whose flags are known and the flags updates recorded, and\n"
             "the folder it holds (readable, from resume.json); the messages\n"
             "whose file is shared with another folder (export-all --dedup) are\n"
             "shown as linked. On an export-all directory: the totals over its\n"
             "folders, the bytes stored once and the bytes the shared files save.\n"
             "Needs no connection.\n\n"
             "  --json                the library's JSON object\n";
  }
  // Every enumerator returns inside the switch, so this is reached only for a value outside the
  // enum; it also gives the function a result on that path.
  return "";
}

}  // namespace ej::cli
