// The subcommands of the ej program. Each returns the exit code; failures
// are thrown as Failure or UsageError (args.h).
#pragma once

#include <string>

#include "args.h"

namespace ej::cli {

int run_folders(const Options &o);
int run_probe(const Options &o);
int run_search(const Options &o);
int run_fetch(const Options &o);
int run_export(const Options &o);
int run_export_all(const Options &o);
int run_verify(const Options &o);
int run_stats(const Options &o);
int run_restore(const Options &o);

// The name to send for a typed folder name (see folder_for_server).
std::string server_folder(const std::string &typed, Command c);
// The filter JSON for ej_search from the flags and --filter; "" for none.
std::string filter_json(const Filter &f, Command c);

// The failure of opening folder, with a hint naming the closest folders
// when the server refused the name.
Failure folder_failure(const std::string &folder);

// Logs out on every path out of a command that connected.
struct Session {
  Session() = default;
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
};

}  // namespace ej::cli
