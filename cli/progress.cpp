// Progress display: polling the library's export counters and drawing them
// for a terminal (one redrawn line, cut to its width), a log (a line every
// few seconds) or a script (JSON lines on standard output).
#include "progress.h"

#include <unistd.h>
#include <yyjson.h>

#include <cstdio>

#include <ej.h>

#include "core/mutf7.h"
#include "output.h"

namespace ej::cli {

// Folder names between the server's form and UTF-8 are the library's own
// conversion (src/core/mutf7.*), compiled into the program as well.
using namespace ej::core;

namespace {

// Spacing of log lines in plain mode; the first line and a batch's next folder do not wait for it.
constexpr auto kPlainEvery = std::chrono::seconds(5);

// A missing key, a value that is not a number, or an obj that is null or no object all give 0, so
// callers need no checks of their own.
long long num(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_num(v) ? static_cast<long long>(yyjson_get_num(v)) : 0;
}

}  // namespace

// The status is read before the counters, so when it says the job has ended, the counters were
// read after that end. JSON that does not parse leaves the fields it would have filled at their
// defaults.
Snapshot poll_snapshot(bool batch) {
  Snapshot s;
  s.status = ej_export_status();
  std::string stats = ej_export_stats_json();
  if (yyjson_doc *d = yyjson_read(stats.data(), stats.size(), 0)) {
    yyjson_val *r = yyjson_doc_get_root(d);
    s.done = num(r, "done");
    s.total = num(r, "total");
    s.bytes = num(r, "bytes");
    s.eta_s = num(r, "eta_s");
    s.speed_bps = num(r, "speed_bps");
    s.vanished = num(r, "vanished");
    s.flags_updated = num(r, "flags_updated");
    yyjson_doc_free(d);
  }
  s.current = ej_export_current();
  if (batch) {
    s.batch = true;
    // Kept as text too, because announce, the JSON events and the final summary each use it again.
    s.batch_json = ej_export_all_status_json();
    if (yyjson_doc *d = yyjson_read(s.batch_json.data(), s.batch_json.size(), 0)) {
      yyjson_val *r = yyjson_doc_get_root(d);
      s.batch_state = static_cast<int>(num(r, "state"));
      s.folder_idx = num(r, "folder_idx");
      s.done_folders = num(r, "done_folders");
      if (const char *c = yyjson_get_str(yyjson_obj_get(r, "current"))) s.batch_current = c;
      yyjson_doc_free(d);
    }
  }
  return s;
}

// Joins two objects of the batch status by folder name: "folders" gives the order and the labels,
// "summary" the counts. A folder without a summary entry keeps the default counts; text that does
// not parse gives an empty list.
std::vector<BatchFolder> batch_folders(const std::string &batch_json) {
  std::vector<BatchFolder> out;
  yyjson_doc *d = yyjson_read(batch_json.data(), batch_json.size(), 0);
  if (!d) return out;
  yyjson_val *root = yyjson_doc_get_root(d);
  yyjson_val *summary = yyjson_obj_get(root, "summary");
  yyjson_obj_iter it = yyjson_obj_iter_with(yyjson_obj_get(root, "folders"));
  while (yyjson_val *k = yyjson_obj_iter_next(&it)) {
    BatchFolder f;
    f.dir = yyjson_get_str(k);
    const char *label = yyjson_get_str(yyjson_obj_iter_get_val(k));
    f.label = label ? label : "?";
    if (yyjson_val *n = yyjson_obj_getn(summary, f.dir.data(), f.dir.size()); yyjson_is_obj(n)) {
      f.messages = num(n, "messages");
      f.fresh = num(n, "new");
      f.bytes = num(n, "bytes");
      f.linked = num(n, "linked");
      f.flags_updated = num(n, "flags_updated");
      // Stored only when present: num would turn a missing value into 0, and summarise would take
      // that for an empty archive instead of reading the manifest.
      if (yyjson_is_num(yyjson_obj_get(n, "archived"))) f.archived = num(n, "archived");
      if (yyjson_is_num(yyjson_obj_get(n, "archived_bytes"))) f.archived_bytes = num(n, "archived_bytes");
    }
    if (f.label == "done" && f.messages == 0) f.label = "empty";
    out.push_back(std::move(f));
  }
  yyjson_doc_free(d);
  return out;
}

// For example "done  INBOX  12 new (1.5 KiB), 3 linked" for 1536 bytes. The counts are left off
// for an empty folder or a negative message count.
std::string folder_outcome(const BatchFolder &f) {
  std::string text = f.label + "  " + terminal_safe(mutf7_decode(f.dir));
  if (f.label == "empty" || f.messages < 0) return text;
  text += "  " + std::to_string(f.fresh) + " new (" + human_bytes(static_cast<double>(f.bytes)) + ")";
  if (f.linked > 0) text += ", " + std::to_string(f.linked) + " linked";
  return text;
}

// Splits at the two spaces before "uid=". In "INBOX  uid=42" the mark is at 5, so the rest starts
// at 7 as "uid=42" and only the part before it is decoded as a folder name. Text without the mark
// is filtered but not decoded.
std::string readable_current(const std::string &current, bool with_folder) {
  std::size_t at = current.find("  uid=");
  if (at == std::string::npos) return terminal_safe(current);
  std::string rest = terminal_safe(current.substr(at + 2));
  if (!with_folder) return rest;
  return terminal_safe(mutf7_decode(current.substr(0, at))) + "  " + rest;
}

ProgressView::ProgressView(Mode mode, std::string label)
    : mode_(mode), label_(std::move(label)), rate_start_(std::chrono::steady_clock::now()) {}

// Ends an open display line even when an exception leaves the command; after an explicit finish()
// this does nothing.
ProgressView::~ProgressView() { finish(); }

ProgressView::Mode ProgressView::pick(bool json) {
  if (json) return Mode::kJson;
  // Tests descriptor 2 because the display goes to standard error, so redirecting standard output
  // does not change the mode.
  return isatty(2) ? Mode::kTerminal : Mode::kPlain;
}

std::string ProgressView::line(const Snapshot &s) {
  // The library's speed and time left come from its own sampling and are 0
  // for a while; until then both are estimated from this folder's elapsed
  // time.
  auto now = std::chrono::steady_clock::now();
  // Restarts the clock for each folder. An empty name, as after the batch, keeps the previous
  // folder and its clock.
  if (s.batch && !s.batch_current.empty() && s.batch_current != rate_folder_) {
    rate_folder_ = s.batch_current;
    rate_start_ = now;
  }
  double elapsed = std::chrono::duration<double>(now - rate_start_).count();
  long long speed = s.speed_bps, eta = s.eta_s;
  if (speed <= 0 && elapsed >= 1 && s.bytes > 0) speed = static_cast<long long>(static_cast<double>(s.bytes) / elapsed);
  // With 50 of 200 done in 10 s, 150 * 10 / 50 gives 30, plus 1 is 31 s. The added second keeps a
  // short estimate from truncating to 0, which would be shown as "--:--".
  if (eta <= 0 && elapsed >= 1 && s.done > 0 && s.total > s.done)
    eta = static_cast<long long>(static_cast<double>(s.total - s.done) * elapsed / static_cast<double>(s.done)) + 1;

  std::string label = label_;
  if (s.batch && !rate_folder_.empty()) {
    // "folder i/n: <name>" with the name readable; after the batch, the
    // last folder's.
    std::size_t colon = rate_folder_.find(": ");
    // Splits at the first ": ", so a folder name that contains one itself stays whole, and only
    // the name is decoded.
    label = colon == std::string::npos ? terminal_safe(rate_folder_)
                                       : terminal_safe(rate_folder_.substr(0, colon + 2) +
                                                       mutf7_decode(rate_folder_.substr(colon + 2)));
  }
  if (label.empty()) label = "export-all";
  if (s.total == 0 && s.done == 0 && (s.status == 0 || s.status == 1 || s.batch)) return label + "  starting";
  char counts[96];
  // Rounds down, so 199 of 200 shows 99% and 100% appears only when done reaches the total; a
  // total of 0 is not divided by.
  int pct = s.total > 0 ? static_cast<int>(100 * s.done / s.total) : 0;
  std::snprintf(counts, sizeof counts, "%lld/%lld  %3d%%", s.done, s.total, pct);
  std::string out = label + "  " + counts + "  " + human_bytes(static_cast<double>(s.bytes));
  if (speed > 0) out += "  " + human_bytes(static_cast<double>(speed)) + "/s";
  if (s.done < s.total) out += "  " + (eta > 0 ? human_duration(eta) + " left" : std::string("--:-- left"));
  return out;
}

void ProgressView::draw(const std::string &text) {
  // One column is kept free: writing the last one makes some terminals wrap.
  int width = terminal_width(2);
  std::string shown = cut_to_width(text, width > 1 ? static_cast<std::size_t>(width - 1) : 1);
  // The carriage return goes back to the start of the line, and the escape sequence clears what a
  // longer earlier text left behind.
  std::fprintf(stderr, "\r%s\033[K", shown.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressView::update(const Snapshot &s) {
  switch (mode_) {
    case Mode::kTerminal: {
      std::string cur = readable_current(s.current, false);
      draw(line(s) + (cur.empty() ? "" : "  " + cur));
      break;
    }
    case Mode::kPlain: {
      // A line once the work is known (the total, or a batch's next
      // folder), then every few seconds; the last one when it ends.
      auto now = std::chrono::steady_clock::now();
      bool new_folder = s.batch && !s.batch_current.empty() && s.batch_current != last_folder_;
      bool known = s.total > 0 || new_folder;
      // A default time_point means nothing has been printed yet, so the first line is due at once.
      bool due = last_plain_ == std::chrono::steady_clock::time_point{} || now - last_plain_ >= kPlainEvery;
      std::string text = line(s);
      if (known && (new_folder || due) && text != last_line_) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        last_plain_ = now;
        last_line_ = text;
        // Moves on only when a line was really printed, so a new folder remains new until it has
        // been shown.
        if (new_folder) last_folder_ = s.batch_current;
      }
      // Kept even when no line was due, so that finish can print the final counters.
      last_seen_ = s;
      break;
    }
    case Mode::kJson: {
      std::string j;
      JsonObject o(&j);
      o.str("event", "progress")
          .num("status", s.status)
          .num("done", s.done)
          .num("total", s.total)
          .num("bytes", s.bytes)
          .num("speed_bps", s.speed_bps)
          .num("eta_s", s.eta_s)
          .str("current", s.current);
      if (s.batch) o.raw("batch", s.batch_json);
      o.close();
      // The loops poll several times a second; an event equal to the previous one is not repeated.
      if (j != last_json_) {
        std::printf("%s\n", j.c_str());
        std::fflush(stdout);
        last_json_ = j;
      }
      break;
    }
  }
}

void ProgressView::note(const std::string &text) {
  if (mode_ == Mode::kJson) {
    std::string j;
    JsonObject(&j).str("event", "note").str("text", text).close();
    std::printf("%s\n", j.c_str());
    std::fflush(stdout);
    return;
  }
  // Ends the redrawn line first, or the note would be appended to it; the next draw then starts on
  // a fresh line.
  if (drawn_) std::fputc('\n', stderr);
  drawn_ = false;
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void ProgressView::announce(const Snapshot &s) {
  if (mode_ == Mode::kJson || !s.batch) return;
  for (const BatchFolder &f : batch_folders(s.batch_json)) {
    bool ended = f.label == "done" || f.label == "empty" || f.label == "error";
    // The order of the tests matters: insert runs only for a folder that has ended. Were a running
    // folder entered in the set, its outcome would never be printed.
    if (!ended || !announced_.insert(f.dir).second) continue;
    note(folder_outcome(f));
  }
}

void ProgressView::finish() {
  // An empty last_line_ means no progress was logged, so no closing line is added. Clearing it
  // afterwards lets the destructor call this again without repeating the line.
  if (mode_ == Mode::kPlain && !last_line_.empty()) {
    std::string text = line(last_seen_);
    if (text != last_line_) std::fprintf(stderr, "%s\n", text.c_str());
    last_line_.clear();
  }
  if (drawn_) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  drawn_ = false;
}

}  // namespace ej::cli
