// export, export-all and restore: start the library's background job (or
// batch, or restore), follow it for the progress display (woken by each of
// its changes, and at least every 200 ms for the counters), and
// stop it cleanly on Ctrl-C: the handler only sets a flag; this loop then
// cancels the work and disconnects, which returns once the checkpoint is
// written.
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ej.h>

#include "commands.h"
#include "core/mutf7.h"
#include "folder_hint.h"
#include "output.h"
#include "progress.h"
#include "settings.h"

namespace ej::cli {

// Folder names between the server's form and UTF-8 are the library's own
// conversion (src/core/mutf7.*), compiled into the program as well.
using namespace ej::core;

namespace {

// Written by the handler and read at the top of each turn of the three command loops. volatile
// sig_atomic_t is the type a signal handler may set portably; no other state is shared with it.
volatile sig_atomic_t g_interrupt = 0;

// Serves SIGINT and SIGTERM alike. A second signal leaves through _exit, which is allowed in a
// handler but runs no destructors and flushes no output, so Session does not log out on that path.
// The code is 130 (128 + 2) for either signal.
void on_interrupt(int sig) {
  // A second Ctrl-C does not wait for the clean stop.
  if (g_interrupt) _exit(128 + SIGINT);
  g_interrupt = sig;
}

void install_interrupt_handler() {
  // The zeroed flags matter: without SA_RESETHAND the handler stays installed for the second
  // Ctrl-C, and without SA_RESTART many blocking system calls return early when a signal comes.
  struct sigaction sa{};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// How often the progress display is drawn again while nothing else changes.
constexpr int kPollMs = 200;

// The states the callers tell apart afterwards: 2 is complete, 3 stopped early, 4 failed with its
// text in ej_last_error. Any other value keeps a loop polling.
bool ended(int state) { return state == 2 || state == 3 || state == 4; }

// Cancels the job or batch and disconnects: ej_disconnect returns once the
// worker has ended and written its checkpoint.
void stop_cleanly(ProgressView &view) {
  // The note comes first because the disconnect below can block while the worker finishes, and the
  // user should know why.
  view.note("stopping: the checkpoint is being written (Ctrl-C again to quit at once)");
  ej_export_cancel();
  ej_disconnect();
}

// Decoding comes before filtering: the decoded name may itself hold control characters, which
// filtering the encoded form would miss.
std::string shown(const std::string &server_name) { return terminal_safe(mutf7_decode(server_name)); }

// A batch folder with what its directory holds after the run.
struct FolderSummary {
  // Has its own archived counts, as reported by the batch; negative ones there mean the batch did
  // not say, and summarise then looks in the directory.
  BatchFolder batch;
  // The messages and bytes its manifest lists: 0 for a folder without a
  // directory, -1 when the directory has no readable manifest.
  long long archived = 0, archived_bytes = 0;
};

// Gives one row per folder of the batch status, in its order. The counts come from the batch when
// it has both, else from the manifest in dir/<folder dir>, else stay 0 because no such directory
// exists.
std::vector<FolderSummary> summarise(const std::string &dir, const std::string &batch_json) {
  std::vector<FolderSummary> out;
  for (BatchFolder &f : batch_folders(batch_json)) {
    FolderSummary row{std::move(f)};
    std::string sub = dir + "/" + row.batch.dir;
    if (row.batch.archived >= 0 && row.batch.archived_bytes >= 0) {
      // The folder's export said what its directory holds.
      row.archived = row.batch.archived;
      row.archived_bytes = row.batch.archived_bytes;
    } else if (access(sub.c_str(), F_OK) == 0) {
      // Set before the parse, so a statistics text that is not valid JSON leaves -1, which the
      // table shows as "-".
      row.archived = row.archived_bytes = -1;
      std::string stats = ej_archive_stats_json(sub.c_str());
      if (yyjson_doc *d = yyjson_read(stats.data(), stats.size(), 0)) {
        yyjson_val *r = yyjson_doc_get_root(d);
        row.archived = static_cast<long long>(yyjson_get_num(yyjson_obj_get(r, "messages")));
        row.archived_bytes = static_cast<long long>(yyjson_get_num(yyjson_obj_get(r, "bytes")));
        yyjson_doc_free(d);
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

// Settles the configuration and checks the directory before connecting, then starts the job and
// polls it until it ends or a signal comes. Ctrl-C returns from inside the loop; the other
// outcomes are sorted out below it, where failures are thrown for main to print.
int run_export(const Options &o) {
  std::string folder = server_folder(o.args[0], o.command);
  std::string filter = filter_json(o.filter, o.command);
  std::string cfg;
  {
    // The constructor writes the opening brace and close() the final one, so cfg is valid JSON
    // only after close().
    JsonObject c(&cfg);
    c.str("dir", *o.dir).str("folder", folder);
    if (!filter.empty()) c.raw("filter", filter);
    // With neither flag the key is left out and the library picks the format. Both flags together
    // give "maildir,mbox".
    if (o.mbox || o.maildir) c.str("format", o.maildir ? (o.mbox ? "maildir,mbox" : "maildir") : "mbox");
    if (o.by_month) c.str("naming", "YYYY\\MM\\uid");
    c.num("resume", o.no_resume ? 0 : 1).num("manifest", o.no_manifest ? 0 : 1);
    if (o.refresh_flags) c.num("refresh_flags", 1);
    c.close();
  }
  // A directory that cannot take the archive fails before the password
  // goes anywhere.
  check_export_dir(*o.dir);
  // Must be read before the job starts, since the job creates the directory; the cleanup after a
  // refused folder depends on knowing who made it.
  const bool dir_existed = access(o.dir->c_str(), F_OK) == 0;
  connect_account(o);
  // Declared only after connect_account has returned, so a failed connection has no Session to
  // end. From here on its destructor runs on each return and throw.
  Session session;

  // The one JSON result line for scripts, used by the interrupted and the ended path; it prints
  // nothing without --json. The error member appears only when there is a text.
  auto result = [&](int status, const Snapshot &s, const std::string &error) {
    if (!o.json) return;
    std::string j;
    JsonObject r(&j);
    r.str("event", "result").num("status", status).str("folder", folder).str("dir", *o.dir);
    r.num("done", s.done).num("total", s.total).num("bytes", s.bytes).num("vanished", s.vanished);
    r.num("flags_updated", s.flags_updated);
    if (!error.empty()) r.str("error", error);
    r.close();
    std::printf("%s\n", j.c_str());
  };

  // Cleared before the handler is installed; the other way round, a Ctrl-C arriving between the
  // two steps would be lost.
  g_interrupt = 0;
  install_interrupt_handler();
  // The change mark is taken before the start, so that changes made by the job's first steps
  // already count as new in the first wait.
  int seen = ej_wait_change(-1, 0);
  if (ej_export_start(cfg.c_str()) != 0) throw Failure(ej_last_error());
  ProgressView view(ProgressView::pick(o.json), shown(folder));
  Snapshot s;
  for (;;) {
    // A signal during the wait is seen here on the next turn, so a stop begins after about one
    // poll interval at most.
    if (g_interrupt) {
      stop_cleanly(view);
      // Polled after stop_cleanly has returned: the worker has ended by then, so these counts are
      // final.
      s = poll_snapshot(false);
      view.finish();
      result(3, s, "interrupted");
      if (!o.json)
        std::printf("stopped after %lld of %lld messages; run the same command again to go on\n", s.done, s.total);
      // Returned rather than thrown, because main turns a Failure into 1 and would hide the 130.
      return 128 + SIGINT;
    }
    s = poll_snapshot(false);
    // Drawn before the end test, so the last counters are shown as well.
    view.update(s);
    if (ended(s.status)) break;
    seen = ej_wait_change(seen, kPollMs);
  }
  view.finish();
  // Copied before the hint and the disconnect below make further library calls.
  std::string error = s.status == 4 ? ej_last_error() : "";
  // A folder the server would not open (the connection still stands) is
  // told as the server said it, with the folders it has that come close.
  std::string opening = "cannot open " + folder + ": ";
  std::string hint;
  // rfind with position 0 tests for a prefix only. For the folder Sent, "cannot open Sent: cannot
  // open mailbox ..." loses its first part and keeps "cannot open mailbox ...".
  if (error.rfind(opening + "cannot open mailbox ", 0) == 0) {
    error = error.substr(opening.size());
    // The hint lists the server's folders, so it has to be made before ej_disconnect.
    if (ej_status() == 2) hint = missing_folder_hint(folder);
    // The job made the directory before it found the folder missing: one
    // this run made holds nothing but the lock, and a mistyped folder name
    // leaves nothing behind.
    if (!dir_existed) {
      // rmdir removes only an empty directory, so the lock file goes first, and a directory that
      // holds anything else stays. Errors of both calls are ignored.
      unlink((*o.dir + "/.ej.lock").c_str());
      rmdir(o.dir->c_str());
    }
  }
  ej_disconnect();
  // Printed before the throws, so a script gets its result line on standard output even when main
  // then reports a failure and exits with 1.
  result(s.status, s, error);
  if (s.status == 4) throw Failure(error, hint);
  if (s.status == 3) throw Failure("the export stopped before it was complete; run it again to go on");
  if (!o.json) {
    std::printf("exported %lld %s (%s) from %s into %s\n", s.done, s.done == 1 ? "message" : "messages",
                human_bytes(static_cast<double>(s.bytes)).c_str(), shown(folder).c_str(), o.dir->c_str());
    if (s.vanished > 0)
      std::printf("%lld %s deleted on the server during the export and not archived\n", s.vanished,
                  s.vanished == 1 ? "message was" : "messages were");
    if (s.flags_updated > 0)
      std::printf("recorded the changed flags of %lld archived %s\n", s.flags_updated,
                  s.flags_updated == 1 ? "message" : "messages");
  }
  return 0;
}

// Follows the batch as run_export follows one job, but an interrupt only leaves the loop: the
// summary of what was archived so far is still printed, and the exit code is decided at the very
// end.
int run_export_all(const Options &o) {
  std::string cfg;
  {
    JsonObject c(&cfg);
    c.str("dir", *o.dir);
    // Without named folders the key is left out and the choice is the library's. Named folders go
    // through server_folder, while the excludes below are passed as typed.
    if (!o.folders.empty()) {
      std::string list = "[";
      for (std::size_t i = 0; i < o.folders.size(); i++) {
        if (i) list += ",";
        json_append_str(&list, server_folder(o.folders[i], o.command));
      }
      c.raw("folders", list + "]");
    }
    if (!o.excludes.empty()) {
      std::string list = "[";
      for (std::size_t i = 0; i < o.excludes.size(); i++) {
        if (i) list += ",";
        json_append_str(&list, o.excludes[i]);
      }
      c.raw("exclude", list + "]");
    }
    if (o.maildir) c.str("format", "maildir");
    c.num("resume", o.no_resume ? 0 : 1).num("manifest", o.no_manifest ? 0 : 1);
    if (o.dedup) c.num("dedup", 1);
    if (o.refresh_flags) c.num("refresh_flags", 1);
    c.close();
  }
  // A directory that cannot take the archive fails before the password
  // goes anywhere.
  check_export_dir(*o.dir);
  connect_account(o);
  Session session;
  g_interrupt = 0;
  install_interrupt_handler();
  int seen = ej_wait_change(-1, 0);
  if (ej_export_all_folders(cfg.c_str()) != 0) throw Failure(ej_last_error());
  // The label is empty because ProgressView::line takes the name from the batch's current folder,
  // and falls back to "export-all" before there is one.
  ProgressView view(ProgressView::pick(o.json), "");
  Snapshot s;
  bool interrupted = false;
  for (;;) {
    if (g_interrupt) {
      stop_cleanly(view);
      interrupted = true;
      break;
    }
    s = poll_snapshot(true);
    view.update(s);
    view.announce(s);
    // The loop ends on the batch's own state, not on s.status, which comes from ej_export_status.
    if (ended(s.batch_state)) break;
    seen = ej_wait_change(seen, kPollMs);
  }
  view.finish();
  std::string error = !interrupted && s.batch_state == 4 ? ej_last_error() : "";
  ej_disconnect();
  // Polled again once the worker has ended, so the summary includes its last changes. The second
  // announce names only folders that ended since the last turn, as the view remembers those
  // already told.
  s = poll_snapshot(true);
  view.announce(s);
  // An interrupt counts as stopped, whatever state the library reports after the cancel.
  int state = interrupted ? 3 : s.batch_state;
  std::vector<FolderSummary> folders = summarise(*o.dir, s.batch_json);
  FolderSummary total;
  for (const FolderSummary &f : folders) {
    total.batch.fresh += f.batch.fresh;
    total.batch.bytes += f.batch.bytes;
    total.batch.linked += f.batch.linked;
    total.batch.flags_updated += f.batch.flags_updated;
    // Unknown counts of -1 must not be added: folders with 10, -1 and 5 messages total 15, not 14.
    if (f.archived > 0) total.archived += f.archived;
    if (f.archived_bytes > 0) total.archived_bytes += f.archived_bytes;
  }

  if (o.json) {
    std::string list = "[";
    for (const FolderSummary &f : folders) {
      // The list starts as "[", so a size above 1 means an object is already in it and a comma is
      // due.
      if (list.size() > 1) list += ",";
      JsonObject e(&list);
      e.str("dir", f.batch.dir).str("status", f.batch.label).num("messages", f.batch.messages);
      e.num("new", f.batch.fresh).num("new_bytes", f.batch.bytes);
      // An unknown count goes out as -1 here, whereas the table writes "-".
      e.num("archived", f.archived).num("archived_bytes", f.archived_bytes).num("linked", f.batch.linked);
      e.num("flags_updated", f.batch.flags_updated);
      e.close();
    }
    std::string totals;
    JsonObject t(&totals);
    t.num("folders", static_cast<long long>(folders.size())).num("new", total.batch.fresh);
    t.num("new_bytes", total.batch.bytes).num("archived", total.archived).num("archived_bytes", total.archived_bytes);
    t.num("linked", total.batch.linked);
    t.num("flags_updated", total.batch.flags_updated);
    t.close();
    std::string j;
    JsonObject r(&j);
    r.str("event", "result").num("state", state).str("dir", *o.dir).raw("batch", s.batch_json);
    if (interrupted) r.str("error", "interrupted");
    if (!error.empty()) r.str("error", error);
    r.raw("summary", list + "]").raw("total", totals);
    r.close();
    std::printf("%s\n", j.c_str());
  } else {
    auto count = [](long long n) { return n < 0 ? std::string("-") : std::to_string(n); };
    auto size = [](long long n) { return n < 0 ? std::string("-") : human_bytes(static_cast<double>(n)); };
    // With --dedup, the new messages stored as links follow the new ones.
    auto row = [&](std::vector<std::string> r, const std::string &linked) {
      // Index 3 lies between NEW and ARCHIVED. The header, folder and total rows all pass through
      // here, so their columns stay in step.
      if (o.dedup) r.insert(r.begin() + 3, linked);
      return r;
    };
    std::vector<std::vector<std::string>> rows = {row({"STATUS", "FOLDER", "NEW", "ARCHIVED", "SIZE"}, "LINKED")};
    for (const FolderSummary &f : folders)
      rows.push_back(row({f.batch.label, shown(f.batch.dir), std::to_string(f.batch.fresh), count(f.archived),
                          size(f.archived_bytes)},
                         std::to_string(f.batch.linked)));
    rows.push_back(row({"total", std::to_string(folders.size()) + (folders.size() == 1 ? " folder" : " folders"),
                        std::to_string(total.batch.fresh), std::to_string(total.archived), size(total.archived_bytes)},
                       std::to_string(total.batch.linked)));
    // The right-aligned columns are NEW and ARCHIVED, 2 and 3; with LINKED inserted at 3, ARCHIVED
    // moves to 4. SIZE is last and is not padded.
    std::fputs(format_table(rows, o.dedup ? std::vector<int>{2, 3, 4} : std::vector<int>{2, 3}).c_str(), stdout);
    std::printf("archive: %s\n", o.dir->c_str());
    if (total.batch.flags_updated > 0)
      std::printf("recorded the changed flags of %lld archived %s\n", total.batch.flags_updated,
                  total.batch.flags_updated == 1 ? "message" : "messages");
    if (interrupted) std::printf("stopped; run the same command again to go on\n");
  }
  std::fflush(stdout);
  // The interrupt is tested first, because its state is 3 and would otherwise throw below and exit
  // with 1.
  if (interrupted) return 128 + SIGINT;
  if (state == 4) throw Failure(error);
  if (state != 2) throw Failure("the batch stopped before it was complete; run it again to go on");
  return 0;
}

namespace {

// The restore's status text, read into the progress snapshot.
struct RestoreView {
  // Uses the export's snapshot type so that ProgressView can draw a restore too; only the status
  // and the counters are filled.
  Snapshot snap;
  long long skipped = 0, damaged = 0, refused = 0;
  std::string phase;
};

// Hands the raw status text back through json, since the result line embeds it and print_proof
// parses it again. Text that does not parse leaves the view at its defaults.
RestoreView poll_restore(std::string *json) {
  RestoreView v;
  *json = ej_restore_status_json();
  if (yyjson_doc *d = yyjson_read(json->data(), json->size(), 0)) {
    yyjson_val *r = yyjson_doc_get_root(d);
    auto n = [&](const char *k) {
      yyjson_val *x = yyjson_obj_get(r, k);
      return yyjson_is_num(x) ? static_cast<long long>(yyjson_get_num(x)) : 0LL;
    };
    v.snap.status = static_cast<int>(n("state"));
    v.snap.done = n("done");
    v.snap.total = n("total");
    v.snap.bytes = n("bytes");
    v.snap.eta_s = n("eta_s");
    v.snap.speed_bps = n("speed_bps");
    v.skipped = n("skipped");
    v.damaged = n("damaged");
    v.refused = n("refused");
    // yyjson_get_str gives null for a missing or non-string value, and a std::string must not be
    // assigned from null.
    if (const char *p = yyjson_get_str(yyjson_obj_get(r, "phase"))) v.phase = p;
    yyjson_doc_free(d);
  }
  return v;
}

// The proof's counts and one line per difference; false when the status
// holds no proof.
bool print_proof(const std::string &json) {
  yyjson_doc *d = yyjson_read(json.data(), json.size(), 0);
  if (!d) return false;
  yyjson_val *p = yyjson_obj_get(yyjson_doc_get_root(d), "proof");
  if (!yyjson_is_obj(p)) {
    yyjson_doc_free(d);
    return false;
  }
  auto n = [](yyjson_val *o, const char *k) {
    yyjson_val *x = yyjson_obj_get(o, k);
    return yyjson_is_num(x) ? static_cast<long long>(yyjson_get_num(x)) : 0LL;
  };
  auto text = [](yyjson_val *o, const char *k) {
    yyjson_val *x = yyjson_obj_get(o, k);
    // A string is shown without its quotes; any other value is written as JSON, into a buffer that
    // yyjson allocates and the caller frees. A missing key gives an empty text.
    if (yyjson_is_str(x)) return terminal_safe(yyjson_get_str(x));
    char *w = x ? yyjson_val_write(x, 0, nullptr) : nullptr;
    std::string out = w ? terminal_safe(w) : std::string();
    std::free(w);
    return out;
  };
  std::string line = "proof: restored " + std::to_string(n(p, "restored")) + ", identical " +
                     std::to_string(n(p, "identical")) + ", differing " + std::to_string(n(p, "differing"));
  if (n(p, "missing")) line += ", missing " + std::to_string(n(p, "missing"));
  if (n(p, "extra")) line += ", extra " + std::to_string(n(p, "extra"));
  std::printf("%s\n", line.c_str());
  yyjson_arr_iter it = yyjson_arr_iter_with(yyjson_obj_get(p, "differences"));
  std::size_t shown = 0;
  while (yyjson_val *e = yyjson_arr_iter_next(&it)) {
    shown++;
    // "missing" and "extra" concern a message on one side only; any other value names the field
    // that differs, and "date" is made plural to fit the sentence.
    std::string what = text(e, "what");
    long long uid = n(e, "uid"), target = n(e, "target_uid");
    if (what == "missing") {
      std::printf("  uid %lld: not in the folder\n", uid);
    } else if (what == "extra") {
      std::printf("  target uid %lld: in the folder, not in the archive\n", target);
    } else {
      std::printf("  uid %lld (target uid %lld): %s differ: archive %s, folder %s\n", uid, target,
                  what == "date" ? "dates" : what.c_str(), text(e, "archive").c_str(), text(e, "target").c_str());
    }
  }
  // The list may be shorter than the counts: with 150 differing, 2 missing and 100 entries listed,
  // 152 exceeds 100 and the closing line is printed.
  long long all = n(p, "differing") + n(p, "missing") + n(p, "extra");
  if (static_cast<long long>(shown) < all)
    std::printf("  (the library lists the first %zu differences; the counts above are complete)\n", shown);
  yyjson_doc_free(d);
  return true;
}

}  // namespace

// Expects the command line to have supplied the archive directory as args[0] and the target as
// folders[0]; neither index is checked here.
int run_restore(const Options &o) {
  const std::string &dir = o.args[0];
  std::string folder = server_folder(o.folders[0], o.command);
  std::string cfg;
  {
    JsonObject c(&cfg);
    c.str("dir", dir).str("folder", folder);
    c.num("create", o.create ? 1 : 0).num("into_nonempty", o.into_nonempty ? 1 : 0).num("verify", o.verify ? 1 : 0);
    c.close();
  }
  connect_account(o);
  Session session;
  g_interrupt = 0;
  install_interrupt_handler();
  int seen = ej_wait_change(-1, 0);
  if (ej_restore_start(cfg.c_str()) != 0) throw Failure(ej_last_error());
  ProgressView view(ProgressView::pick(o.json), "restore " + shown(folder));
  std::string json;
  RestoreView v;
  // Turns true once, at the first poll in the proof phase: the note is then printed a single time,
  // and the counter display stops for the rest of the run.
  bool proving = false;
  for (;;) {
    if (g_interrupt) {
      view.note("stopping: the checkpoint is being written (Ctrl-C again to quit at once)");
      // A restore has its own cancel call, so stop_cleanly, which cancels an export, cannot be
      // used here.
      ej_restore_cancel();
      ej_disconnect();
      v = poll_restore(&json);
      view.finish();
      if (o.json) {
        std::string j;
        JsonObject(&j).str("event", "result").num("state", 3).str("error", "interrupted").raw("restore", json).close();
        std::printf("%s\n", j.c_str());
      } else {
        std::printf("stopped with %lld of %lld messages restored; run the same command again to go on\n",
                    v.snap.done, v.snap.total);
      }
      return 128 + SIGINT;
    }
    v = poll_restore(&json);
    if (v.phase == "proof" && !proving) {
      proving = true;
      view.note("proof: exporting " + shown(folder) + " again to compare it with the archive");
    }
    if (!proving) view.update(v.snap);
    if (ended(v.snap.status)) break;
    seen = ej_wait_change(seen, kPollMs);
  }
  view.finish();
  std::string error = v.snap.status == 4 ? ej_last_error() : "";
  ej_disconnect();
  if (o.json) {
    std::string j;
    JsonObject r(&j);
    r.str("event", "result").num("state", v.snap.status).str("dir", dir).str("folder", folder).raw("restore", json);
    if (!error.empty()) r.str("error", error);
    r.close();
    std::printf("%s\n", j.c_str());
  } else {
    std::printf("restored %lld, skipped %lld, damaged %lld", v.snap.done, v.skipped, v.damaged);
    // Messages the server would not take alone are named only when there are any.
    if (v.refused) std::printf(", refused %lld", v.refused);
    std::printf("\n");
    print_proof(json);
  }
  std::fflush(stdout);
  if (v.snap.status == 4) throw Failure(error);
  if (v.snap.status != 2) throw Failure("the restore stopped before it was complete; run it again to go on");
  // Even a completed restore fails when messages are unaccounted for: of 100, with 90 restored and
  // 7 skipped, 97 is below 100 and the exit code is 1.
  if (v.snap.done + v.skipped < v.snap.total)
    throw Failure("not every message of the archive is in the folder");
  return 0;
}

}  // namespace ej::cli
