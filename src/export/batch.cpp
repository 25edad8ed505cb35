// The batch export of several folders: the configuration, the batch thread
// that searches and exports one folder at a time through the export job,
// the folder directory names, and the status text with a label and the
// numbers of each folder.
#include "export/batch.h"

#include <ej.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/boundary.h"
#include "core/conn.h"
#include "core/error.h"
#include "core/json.h"
#include "core/jsonout.h"
#include "core/text.h"
#include "export/files.h"
#include "core/mutf7.h"
#include "query/folders.h"

namespace ej::exporter {

using namespace ej::core;

EjBatch s_batch;

namespace {

constexpr int kPollMs = 250;
constexpr std::size_t kConfigCap = 4608;
// The most of a folder name an error text shows, so the reason after it
// always fits.
constexpr int kErrName = 300;
// Room for every folder's label and numbers, however many the batch has.
char status_out[256 * 1024];

void batch_reset(EjBatch &b) {
  b.state = kIdle;
  b.cancel = 0;
  b.dir[0] = b.naming[0] = b.format[0] = b.err[0] = '\0';
  b.parallel = 2;
  b.resume = 1;
  b.manifest = 1;
  b.refresh_flags = 0;
  b.format_mbox = 0;
  b.att_mode = 0;
  b.dedup = 0;
  b.links.reset();
  b.folder_n = 0;
  for (int i = 0; i < kBatchFolders; i++) {
    b.outcome[i] = kFolderPending;
    b.messages[i] = -1;
    b.exported[i] = 0;
    b.exported_bytes[i] = 0;
    b.linked[i] = 0;
    b.flags_updated[i] = 0;
  }
  b.folder_idx = 0;
  b.done = 0;
  std::lock_guard<std::mutex> hold(b.current_lock);
  b.current[0] = '\0';
}

void set_current(EjBatch &b, const std::string &text) {
  std::lock_guard<std::mutex> hold(b.current_lock);
  copy_cut(b.current, text);
}

void add_folder(EjBatch &b, const char *shown, const char *refusal, char delim) {
  if (b.folder_n >= kBatchFolders - 1) return;
  copy_cut(b.folders[b.folder_n], shown);
  b.delims[b.folder_n] = delim;
  b.refusals[b.folder_n++] = refusal;
}

// The delimiter the last listing gave with name; '/' when it did not list it.
char listed_delim(const char *name) {
  for (const ej::query::EjListEntry &e : ej::query::s_list)
    if (e.name == name) return e.delim;
  return '/';
}

// The folder names of the configuration's "folders" array, in its order,
// each with its whole length: a name holding an escaped NUL is refused, not
// taken for the name before it.
void read_folder_list(EjBatch &b, yyjson_val *root) {
  yyjson_val *arr = yyjson_is_obj(root) ? yyjson_obj_get(root, "folders") : nullptr;
  if (!yyjson_is_arr(arr)) return;
  std::size_t i, n;
  yyjson_val *v;
  yyjson_arr_foreach(arr, i, n, v) {
    if (!yyjson_is_str(v)) continue;
    std::string_view name(yyjson_get_str(v), yyjson_get_len(v));
    char shown[ej::query::kFolderNameCap];
    ej::query::copy_folder_name(shown, name);
    add_folder(b, shown, ej::query::folder_name_refusal(name), listed_delim(shown));
  }
}

// Every folder the listing reports, in its order, but the levels of the
// hierarchy flagged as ones that cannot be opened: they hold no messages,
// and opening them would only fail. The names are taken from the parsed
// listing, which keeps the ones that cannot be sent back marked.
void list_all_folders(EjBatch &b) {
  const char *text = ej_folders_json();
  if (!text || !text[0]) return;
  for (const ej::query::EjListEntry &e : ej::query::s_list) {
    if (!e.noselect) add_folder(b, e.name.c_str(), e.refusal, e.delim);
  }
}

// The patterns of the configuration's "exclude" array. False with the
// reason set when it is not an array of strings, or holds too many or too
// long ones.
bool read_excludes(yyjson_val *root, std::vector<std::string> *out) {
  yyjson_val *arr = yyjson_is_obj(root) ? yyjson_obj_get(root, "exclude") : nullptr;
  if (!arr) return true;
  if (!yyjson_is_arr(arr)) {
    set_err("exclude must be an array of patterns");
    return false;
  }
  std::size_t i, n;
  yyjson_val *v;
  yyjson_arr_foreach(arr, i, n, v) {
    if (!yyjson_is_str(v) || yyjson_get_len(v) == 0 || yyjson_get_len(v) >= kExcludeCap) {
      set_err("exclude must be an array of patterns");
      return false;
    }
    if (out->size() >= static_cast<std::size_t>(kBatchExcludes)) {
      set_err("more than %d exclude patterns", kBatchExcludes);
      return false;
    }
    out->emplace_back(yyjson_get_str(v), yyjson_get_len(v));
  }
  return true;
}

// Drops the folders that a pattern matches by their server name or their
// readable (decoded) one, keeping the order of the rest.
void drop_excluded(EjBatch &b, const std::vector<std::string> &patterns) {
  if (patterns.empty()) return;
  int kept = 0;
  for (int i = 0; i < b.folder_n; i++) {
    std::string readable = ej::core::mutf7_decode(b.folders[i]);
    bool excluded = false;
    for (const std::string &p : patterns)
      excluded = excluded || list_pattern_match(p, b.folders[i], b.delims[i]) ||
                 list_pattern_match(p, readable, b.delims[i]);
    if (excluded) continue;
    if (kept != i) {
      std::memcpy(b.folders[kept], b.folders[i], sizeof b.folders[i]);
      b.refusals[kept] = b.refusals[i];
      b.delims[kept] = b.delims[i];
    }
    kept++;
  }
  b.folder_n = kept;
}

// The job's configuration for one folder; cut to its buffer like any
// fixed-size text, which the job then refuses as invalid JSON.
void folder_config(const EjBatch &b, const char *folder_dir, char (&out)[kConfigCap]) {
  std::string cfg = "{\"dir\":\"";
  json_escape(cfg, folder_dir);
  cfg += "\",\"format\":\"";
  json_escape(cfg, b.format[0] ? b.format : "eml");
  cfg += "\",\"naming\":\"";
  json_escape(cfg, b.naming[0] ? b.naming : kBatchNaming);
  char tail[128];
  std::snprintf(tail, sizeof tail, "\",\"parallel\":%d,\"resume\":%d,\"manifest\":%d%s}", b.parallel, b.resume,
                b.manifest, b.refresh_flags ? ",\"refresh_flags\":1" : "");
  cfg += tail;
  copy_cut(out, cfg);
}

// Ends the batch: the connection goes back to the host before the final
// state shows, so a host that sees the batch ended may use it at once.
void finish(EjBatch &b, int state) {
  s_conn_reserved &= ~kReservedBatch;
  b.state = state;
  b.running = 0;
}

// The failure of folder i in b.err, from fmt with the folder's name and the
// last error: "<verb> %.*s <how>: %s".
void record_failure(EjBatch &b, int i, const char *fmt) {
  char reason[kErrCap];
  copy_cut(reason, s_last_error);
  // Formatted whole, then cut to b.err on a character boundary.
  char text[kErrName + kErrCap + 64];
  std::snprintf(text, sizeof text, fmt, kErrName, b.folders[i], reason);
  copy_cut_utf8(b.err, text);
  b.outcome[i] = kFolderError;
}

// Folder i failed alone: it is marked, the first such failure is kept for
// the end of the batch, and the batch goes on.
void folder_failed(EjBatch &b, int i) {
  if (b.err[0]) {
    b.outcome[i] = kFolderError;
    return;
  }
  record_failure(b, i, "export %.*s failed: %s");
}

// Folder i failed in a way that ends the batch: no later folder can be done.
void fail_with(EjBatch &b, int i, const char *fmt) {
  record_failure(b, i, fmt);
  set_err("%s", b.err);
  finish(b, kFailed);
}

int start(const char *config_json) {
  static std::mutex start_lock;
  std::lock_guard<std::mutex> one_start(start_lock);
  job_init();
  EjBatch &b = s_batch;
  // A running batch keeps its status; only a new batch resets it.
  if (b.running || s_job.running) {
    set_err("export already running");
    return -1;
  }
  if (s_conn_reserved & kReservedRestore) {
    set_err("restore running");
    return -1;
  }
  batch_reset(b);
  std::vector<std::string> excludes;
  if (!config_json || !config_json[0]) {
    set_err("empty config");
    return -1;
  }
  if (ej_status() < 2) {
    set_err("not connected");
    return -1;
  }
  {
    JsonDoc doc = json_parse(config_json, std::strlen(config_json));
    if (!doc) {
      set_err("invalid batch config JSON");
      return -1;
    }
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    json_str(root, "dir", b.dir);
    json_str(root, "naming", b.naming);
    json_str(root, "format", b.format);
    yyjson_val *v = yyjson_is_obj(root) ? yyjson_obj_get(root, "parallel") : nullptr;
    if (v && yyjson_is_num(v)) {
      int p = json_int(root, "parallel", 2);
      if (p >= 1 && p <= 4) b.parallel = p;
    }
    b.resume = json_int(root, "resume", 1);
    b.manifest = json_int(root, "manifest", 1);
    b.dedup = json_flag(root, "dedup");
    b.refresh_flags = json_flag(root, "refresh_flags");
    if (!read_excludes(root, &excludes)) return -1;
    read_folder_list(b, root);
  }
  if (!b.dir[0]) {
    set_err("config missing dir");
    return -1;
  }
  if (b.folder_n == 0) list_all_folders(b);
  if (b.folder_n == 0) {
    set_err("no folders found");
    return -1;
  }
  drop_excluded(b, excludes);
  if (b.folder_n == 0) {
    set_err("every folder is excluded");
    return -1;
  }
  mkdirs(b.dir);
  batch_dir_names(b);
  if (b.dedup) {
    // Opened here, so a directory that cannot be read fails the start; its
    // manifests are read by the batch thread.
    auto links = std::make_shared<LinkIndex>();
    if (links->open(b.dir) != 0) return -1;
    b.links = std::move(links);
  }

  // Cleared before the thread exists: a batch that fails at once leaves
  // its reason here for the host.
  s_last_error[0] = '\0';
  b.cancel = 0;
  b.running = 1;
  b.state = kRunning;
  s_conn_reserved |= kReservedBatch;
  s_conn_release = export_cancel_and_wait;
  try {
    b.worker = std::thread(batch_worker, &b);
    b.worker.detach();
  } catch (...) {
    finish(b, kFailed);
    set_err("thread create failed");
    return -1;
  }
  return 0;
}

const char *label(int i, int idx, int state, int outcome) {
  if (outcome == kFolderError) return "error";
  if (outcome == kFolderDone || i < idx || state == kDone) return "done";
  if (i > idx) return "pending";
  if (state == kStopped) return "paused";
  if (state == kFailed) return "error";
  return "running";
}

const char *status() {
  EjBatch &b = s_batch;
  int state = b.state, idx = b.folder_idx;
  char current[sizeof b.current];
  {
    std::lock_guard<std::mutex> hold(b.current_lock);
    std::memcpy(current, b.current, sizeof current);
  }
  JsonOut out(status_out, sizeof status_out);
  out.fmt("{\"state\":%d,\"folder_idx\":%d,\"done_folders\":%lld,\"current\":\"", state, idx,
          static_cast<long long>(b.done.load()));
  out.str(current);
  out.raw("\",\"folders\":{");
  // Entries that do not fit whole are left out; the rest of the text (the
  // closing of both objects and the opening of the summary) stays.
  constexpr std::string_view kBetween = "},\"summary\":{";
  constexpr std::size_t kClose = kBetween.size() + 2;
  bool first = true;
  for (int i = 0; i < b.folder_n; i++) {
    std::size_t m = out.mark();
    bool ok = out.raw(first ? "\"" : ",\"") && out.str(b.dirs[i]) && out.raw("\":\"") &&
              out.raw(label(i, idx, state, b.outcome[i])) && out.raw("\"") && out.room() >= kClose;
    if (ok)
      first = false;
    else
      out.rollback(m);
  }
  out.raw(kBetween);
  // The numbers of every folder the batch has searched.
  first = true;
  for (int i = 0; i < b.folder_n; i++) {
    long long messages = b.messages[i];
    if (messages < 0) continue;
    std::size_t m = out.mark();
    bool ok = out.raw(first ? "\"" : ",\"") && out.str(b.dirs[i]) &&
              out.fmt("\":{\"messages\":%lld,\"new\":%lld,\"bytes\":%lld,\"linked\":%lld,\"flags_updated\":%lld}",
                      messages, static_cast<long long>(b.exported[i].load()),
                      static_cast<long long>(b.exported_bytes[i].load()), static_cast<long long>(b.linked[i].load()),
                      static_cast<long long>(b.flags_updated[i].load())) &&
              out.room() >= 2;
    if (ok)
      first = false;
    else
      out.rollback(m);
  }
  out.raw("}}");
  return status_out;
}

}  // namespace

void sanitize_folder(char *out, std::size_t cap, const char *in) {
  if (cap == 0) return;
  std::size_t n = utf8_cut_len(in, cap - 1);
  for (std::size_t i = 0; i < n; i++) {
    char c = in[i];
    out[i] = (c == '"' || c == '/' || c == '\\') ? '_' : c;
  }
  out[n] = '\0';
  if (std::strcmp(out, ".") == 0 || std::strcmp(out, "..") == 0) {
    for (std::size_t i = 0; i < n; i++) out[i] = '_';
  }
}

namespace {

// Fills dirs[0..n) from the bases, each one that repeats an earlier one
// suffixed "_2", "_3", ... (the base cut on a UTF-8 boundary to fit).
void unique_names(char (*dirs)[kBatchName], char (*bases)[kBatchName], int n) {
  auto taken = [&](int upto, const char *name) {
    for (int k = 0; k < upto; k++)
      if (std::strcmp(dirs[k], name) == 0) return true;
    return false;
  };
  for (int i = 0; i < n; i++) {
    const char *base = bases[i];
    copy_cut(dirs[i], base);
    for (int k = 2; taken(i, dirs[i]); k++) {
      char suffix[16];
      int sl = std::snprintf(suffix, sizeof suffix, "_%d", k);
      std::size_t keep = utf8_cut_len(base, kBatchName - 1 - static_cast<std::size_t>(sl));
      std::memcpy(dirs[i], base, keep);
      std::memcpy(dirs[i] + keep, suffix, sl + 1);
    }
  }
}

bool is_dir(const char *parent, const char *name) {
  char path[4352];
  struct stat st{};
  return path_join(path, sizeof path, parent, name) && lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void batch_dir_names(EjBatch &b) {
  // The names an older release gave (from the server's form), then the
  // readable ones; large, so static (one batch starts at a time).
  static char old_dirs[kBatchFolders][kBatchName], bases[kBatchFolders][kBatchName];
  for (int i = 0; i < b.folder_n; i++) sanitize_folder(bases[i], kBatchName, b.folders[i]);
  unique_names(old_dirs, bases, b.folder_n);
  for (int i = 0; i < b.folder_n; i++) {
    std::string readable = ej::core::mutf7_decode(b.folders[i]);
    sanitize_folder(bases[i], kBatchName, readable.c_str());
    if (b.dir[0] && std::strcmp(bases[i], old_dirs[i]) != 0 && is_dir(b.dir, old_dirs[i]) &&
        !is_dir(b.dir, bases[i]))
      copy_cut(bases[i], old_dirs[i]);
  }
  unique_names(b.dirs, bases, b.folder_n);
}

bool list_pattern_match(std::string_view pattern, std::string_view name, char delim) {
  // reach[j]: the pattern so far can match the first j characters of name.
  std::vector<char> reach(name.size() + 1, 0), next(name.size() + 1);
  reach[0] = 1;
  for (char p : pattern) {
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t j = 0; j <= name.size(); j++) {
      if (p == '*' || p == '%') {
        // A wildcard goes on from where the text so far matched.
        next[j] = reach[j] || (j > 0 && next[j - 1] && (p == '*' || name[j - 1] != delim || !delim));
      } else {
        next[j] = j > 0 && reach[j - 1] && name[j - 1] == p;
      }
    }
    reach.swap(next);
  }
  return reach[name.size()];
}

bool export_cancel() {
  // A cancel during a batch stops the batch as well as its folder's job.
  bool any = s_batch.running || s_job.running;
  if (s_batch.running) s_batch.cancel = 1;
  job_cancel(s_job);
  return any;
}

void export_cancel_and_wait() {
  export_cancel();
  while (s_batch.running || s_job.running) sleep_ms(10);
}

void batch_worker(EjBatch *bp) {
  EjBatch &b = *bp;
  block_signals();
  t_conn_batch_owner = true;
  b.state = kRunning;
  if (b.links) b.links->add_all_folders();
  for (int i = 0; i < b.folder_n; i++) {
    if (b.cancel) break;
    const char *name = b.folders[i];
    b.folder_idx = i;
    set_current(b, "folder " + std::to_string(i + 1) + "/" + std::to_string(b.folder_n) + ": " + name);
    // The job's counters still hold the previous folder's run: from here
    // on they count this folder's, from 0.
    job_clear_progress(s_job);
    if (b.refusals[i]) {
      set_err("%s", b.refusals[i]);
      folder_failed(b, i);
      continue;
    }
    if (ej_search(name, nullptr) != 0) {
      // A folder that cannot be opened fails alone; without the connection
      // no later folder can be done either.
      if (ej_status() < 2) return fail_with(b, i, "search %.*s failed: %s");
      folder_failed(b, i);
      continue;
    }
    b.messages[i] = ej_search_count();
    if (b.messages[i] == 0) {
      b.outcome[i] = kFolderDone;
      continue;
    }

    char folder_dir[4352];
    path_join(folder_dir, sizeof folder_dir, b.dir, b.dirs[i]);
    char cfg[kConfigCap];
    folder_config(b, folder_dir, cfg);
    if (ej_export_start(cfg) != 0) return fail_with(b, i, "export %.*s failed: %s");

    // The next folder waits for this job's release, not only for its final
    // state, so its start never finds the job still marked running. A
    // cancel ends the job, which then releases.
    while (s_job.running) {
      if (b.cancel) job_cancel(s_job);
      sleep_ms(kPollMs);
    }
    int st = ej_export_status();
    b.exported[i] = s_job.done.load();
    b.exported_bytes[i] = s_job.bytes.load();
    b.linked[i] = s_job.linked.load();
    // The job has released its writer, the index's only other holder: the
    // folder's new files join it for the folders after it.
    if (b.links) b.links->add_folder(b.dirs[i]);
    b.flags_updated[i] = s_job.flags_updated.load();
    if (st == kFailed) return fail_with(b, i, "export %.*s error: %s");
    if (st == kStopped) {
      // Only a cancel ends a job in this state.
      b.cancel = 1;
      break;
    }
    b.done++;
    b.outcome[i] = kFolderDone;
  }
  set_current(b, "");
  if (b.cancel) return finish(b, kStopped);
  if (b.err[0]) {
    // The other folders are exported; the batch still reports the first
    // one that was not.
    set_err("%s", b.err);
    return finish(b, kFailed);
  }
  finish(b, kDone);
}

}  // namespace ej::exporter

using namespace ej::exporter;

extern "C" {

EJ_EXPORT int ej_export_all_folders(const char *config_json) {
  return ej::core::guarded(-1, [&] { return start(config_json); });
}

EJ_EXPORT const char *ej_export_all_status_json(void) {
  return ej::core::guarded<const char *>("", [] { return status(); });
}

}  // extern "C"
