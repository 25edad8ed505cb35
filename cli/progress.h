// Progress of the long commands (export, export-all): a snapshot of the
// library's counters, shown as a live line on a terminal, as plain lines
// every few seconds otherwise, or as JSON lines for scripts.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace ej::cli {

struct Snapshot {
  int status = 0;  // ej_export_status()
  long long done = 0, total = 0, bytes = 0, eta_s = 0, speed_bps = 0;
  long long vanished = 0;  // expunged on the server during the run
  long long flags_updated = 0;  // archived messages whose new flags were recorded
  std::string current;  // ej_export_current(), the server's form
  // A batch (export-all) only:
  bool batch = false;
  int batch_state = 0;
  long long folder_idx = 0, done_folders = 0;
  std::string batch_current;  // "folder i/n: <name>"
  std::string batch_json;     // ej_export_all_status_json() as it came
};

// Reads the library's counters now.
Snapshot poll_snapshot(bool batch);

// One folder of a batch, from its status text.
struct BatchFolder {
  std::string dir;    // its directory under the batch directory
  std::string label;  // the library's label; "empty" for a done folder without messages
  long long messages = -1;  // on the server; -1 before the batch searched it
  long long fresh = 0, bytes = 0;  // exported by this run
  long long linked = 0;            // of those, stored as a link to another folder's file
  long long flags_updated = 0;     // archived messages whose new flags it recorded
  // What its directory holds after the run, as the library saw it (-1 not
  // known: the folder's export did not run, or its archive does not say).
  long long archived = -1, archived_bytes = -1;
};

// The folders of ej_export_all_status_json() text, in batch order.
std::vector<BatchFolder> batch_folders(const std::string &batch_json);

// "done  INBOX  3 new (1.2 MiB)" or "empty  Trash": what became of a folder.
std::string folder_outcome(const BatchFolder &f);

class ProgressView {
 public:
  enum class Mode { kTerminal, kPlain, kJson };
  // label names the work on every line (the readable folder name for an
  // export; export-all labels lines by the batch's folder in work).
  ProgressView(Mode mode, std::string label);
  ~ProgressView();
  // Mode for standard error and the --json flag.
  static Mode pick(bool json);

  void update(const Snapshot &s);
  // A line of its own (such as "stopping"), kept apart from the live line.
  void note(const std::string &text);
  // Ends the live line.
  void finish();
  // A line for each batch folder that ended since the last call (terminal
  // and plain modes; JSON lines carry the batch status instead).
  void announce(const Snapshot &s);

 private:
  std::string line(const Snapshot &s);
  void draw(const std::string &text);

  Mode mode_;
  std::string label_;
  bool drawn_ = false;
  std::string last_json_;
  std::string last_folder_;
  std::set<std::string> announced_;  // the folders whose outcome is shown
  std::string last_line_;  // plain mode: the last line printed
  Snapshot last_seen_;
  std::chrono::steady_clock::time_point rate_start_;  // of the folder in work
  std::string rate_folder_;
  std::chrono::steady_clock::time_point last_plain_{};
};

// The readable form of ej_export_current(): "<folder>  uid=<n>  <subject>"
// with the folder decoded; with_folder false leaves the folder out.
std::string readable_current(const std::string &current, bool with_folder);

}  // namespace ej::cli
