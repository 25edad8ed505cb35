// The ej program: reads the command line, runs the subcommand and maps its
// outcome to the exit code (0 success, 1 failure, 2 usage, 3 verify found
// damage, 130 interrupted).
#include <cstdio>
#include <exception>

#include "args.h"
#include "commands.h"
#include "output.h"

using namespace ej::cli;

namespace {

int dispatch(const Options &o) {
  switch (o.command) {
    case Command::kFolders: return run_folders(o);
    case Command::kProbe: return run_probe(o);
    case Command::kSearch: return run_search(o);
    case Command::kFetch: return run_fetch(o);
    case Command::kExport: return run_export(o);
    case Command::kExportAll: return run_export_all(o);
    case Command::kVerify: return run_verify(o);
    case Command::kStats: return run_stats(o);
    case Command::kRestore: return run_restore(o);
    case Command::kNone: break;
  }
  return 2;
}

void usage_hint(Command c) {
  if (c == Command::kNone)
    std::fprintf(stderr, "Try 'ej --help'.\n");
  else
    std::fprintf(stderr, "Try 'ej %s --help'.\n", command_name(c));
}

}  // namespace

int main(int argc, char **argv) {
  try {
    Options o = parse_args(argc, argv);
    if (o.version) {
      std::printf("ej %s\n", EJ_VERSION);
      return 0;
    }
    if (o.help) {
      std::fputs(help_text(o.command).c_str(), stdout);
      return 0;
    }
    int rc = dispatch(o);
    std::fflush(stdout);
    return rc;
  } catch (const UsageError &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "ej: %s\n", terminal_safe(e.what()).c_str());
    usage_hint(e.command);
    return 2;
  } catch (const Failure &e) {
    // Failure texts often carry the server's words (a greeting, a folder
    // name): filtered like everything else the server says.
    std::fflush(stdout);
    std::fprintf(stderr, "ej: %s\n", terminal_safe(e.what()).c_str());
    if (!e.hint.empty()) std::fprintf(stderr, "hint: %s\n", terminal_safe(e.hint).c_str());
    return 1;
  } catch (const std::exception &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "ej: %s\n", terminal_safe(e.what()).c_str());
    return 1;
  }
}
