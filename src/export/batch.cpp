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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/threads.h"
#include "core/boundary.h"
#include "core/conn.h"
#include "core/error.h"
#include "core/json.h"
#include "core/jsonout.h"
#include "core/text.h"
#include "export/files.h"
#include "core/mutf7.h"
#include "query/folders.h"
#include "query/search.h"

namespace ej::exporter {

using namespace ej::core;

EjBatch s_batch;

namespace {

// The most of a folder name an error text shows, so the reason after it
// always fits.
constexpr int kErrName = 300;
// The status text, as long as every folder's label and numbers need.
std::string status_out;
std::mutex status_lock;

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
  {
    std::lock_guard<std::mutex> hold(b.folders_lock);
    b.folders.clear();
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

// The folders a start gathers, before they become the batch's.
using FolderList = std::vector<std::unique_ptr<BatchFolder>>;

void add_folder(FolderList &list, std::string_view shown, const char *refusal, char delim) {
  auto f = std::make_unique<BatchFolder>();
  f->name = shown;
  f->refusal = refusal;
  f->delim = delim;
  list.push_back(std::move(f));
}

// The delimiter the last listing gave with name; '/' when it did not list it.
char listed_delim(const std::unordered_map<std::string_view, char> &delims, const char *name) {
  auto at = delims.find(name);
  return at == delims.end() ? '/' : at->second;
}

// The folder names of the configuration's "folders" array, in its order,
// each with its whole length: a name holding an escaped NUL is refused, not
// taken for the name before it.
void read_folder_list(FolderList &list, yyjson_val *root) {
  yyjson_val *arr = yyjson_is_obj(root) ? yyjson_obj_get(root, "folders") : nullptr;
  if (!yyjson_is_arr(arr)) return;
  std::unordered_map<std::string_view, char> delims;
  for (const ej::query::EjListEntry &e : ej::query::s_list) delims.emplace(e.name, e.delim);
  std::size_t i, n;
  yyjson_val *v;
  yyjson_arr_foreach(arr, i, n, v) {
    if (!yyjson_is_str(v)) continue;
    std::string_view name(yyjson_get_str(v), yyjson_get_len(v));
    char shown[ej::query::kFolderNameCap];
    ej::query::copy_folder_name(shown, name);
    add_folder(list, shown, ej::query::folder_name_refusal(name), listed_delim(delims, shown));
  }
}

// Every folder the listing reports, in its order, but the levels of the
// hierarchy flagged as ones that cannot be opened: they hold no messages,
// and opening them would only fail. The names are taken from the parsed
// listing, which keeps the ones that cannot be sent back marked. Only LIST
// is asked: the batch opens each folder itself, so counting them first
// would cost two commands a folder for nothing.
void list_all_folders(FolderList &list) {
  ej::core::CmdPtr cmd = ej::query::query_cmd();
  if (!cmd || ej::query::list_folders(cmd.get()) != 0) return;
  for (const ej::query::EjListEntry &e : ej::query::s_list) {
    if (!e.noselect) add_folder(list, e.name, e.refusal, e.delim);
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
void drop_excluded(FolderList &list, const std::vector<std::string> &patterns) {
  if (patterns.empty()) return;
  FolderList kept;
  for (auto &f : list) {
    std::string readable = ej::core::mutf7_decode(f->name);
    bool excluded = false;
    for (const std::string &p : patterns)
      excluded = excluded || list_pattern_match(p, f->name, f->delim) || list_pattern_match(p, readable, f->delim);
    if (!excluded) kept.push_back(std::move(f));
  }
  list = std::move(kept);
}

// The job's configuration for one folder.
std::string folder_config(const EjBatch &b, const BatchFolder &f, const char *folder_dir) {
  std::string cfg = "{\"dir\":\"";
  json_escape(cfg, folder_dir);
  cfg += "\",\"folder\":\"";
  json_escape(cfg, f.name);
  cfg += "\",\"format\":\"";
  json_escape(cfg, b.format[0] ? b.format : "eml");
  cfg += "\",\"naming\":\"";
  json_escape(cfg, b.naming[0] ? b.naming : kBatchNaming);
  char tail[128];
  std::snprintf(tail, sizeof tail, "\",\"parallel\":%d,\"resume\":%d,\"manifest\":%d%s}", b.parallel, b.resume,
                b.manifest, b.refresh_flags ? ",\"refresh_flags\":1" : "");
  cfg += tail;
  return cfg;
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
  std::snprintf(text, sizeof text, fmt, kErrName, b.folders[i]->name.c_str(), reason);
  copy_cut_utf8(b.err, text);
  b.folders[i]->outcome = kFolderError;
}

// Folder i failed alone: it is marked, the first such failure is kept for
// the end of the batch, and the batch goes on.
void folder_failed(EjBatch &b, int i) {
  if (b.err[0]) {
    b.folders[i]->outcome = kFolderError;
    return;
  }
  record_failure(b, i, "export %.*s failed: %s");
}

// A folder whose job has ended with its last group handed to the writer's
// committer: the batch waits for that commit before it calls the folder
// done, and closes the writer.
struct Finishing {
  int index = -1;
  std::unique_ptr<ArchiveWriter> writer;
  // The job ran to its end (not stopped by a cancel): the folder is done
  // once the commit is.
  bool complete = false;
};

// Waits for the last commit of the folder in f and closes its writer; the
// folder is then done (when its job ran to its end), or failed (the
// batch's error, when it is the first): 0 or -1.
int settle_folder(EjBatch &b, Finishing &f) {
  std::unique_ptr<ArchiveWriter> w = std::move(f.writer);
  BatchFolder &folder = *b.folders[f.index];
  w->wait_commits();
  bool ok = !w->failed();
  if (ok) {
    folder.archived = static_cast<int64_t>(w->committed_count());
    folder.archived_bytes = w->archived_bytes();
  }
  std::string why = w->error();
  w->close();
  if (ok) {
    if (f.complete) {
      b.done++;
      folder.outcome = kFolderDone;
    }
    return 0;
  }
  if (!b.err[0]) {
    set_err("%s", why.c_str());
    record_failure(b, f.index, "export %.*s error: %s");
  }
  folder.outcome = kFolderError;
  return -1;
}

// A failure that ends the batch: no later folder is done. The batch
// reports the first failure recorded.
void end_failed(EjBatch &b) {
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
  FolderList list;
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
    read_folder_list(list, root);
  }
  if (!b.dir[0]) {
    set_err("config missing dir");
    return -1;
  }
  if (list.empty()) list_all_folders(list);
  if (list.empty()) {
    set_err("no folders found");
    return -1;
  }
  drop_excluded(list, excludes);
  if (list.empty()) {
    set_err("every folder is excluded");
    return -1;
  }
  mkdirs(b.dir);
  {
    std::lock_guard<std::mutex> hold(b.folders_lock);
    b.folders = std::move(list);
  }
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
  if (outcome == kFolderDone || state == kDone) return "done";
  // A folder before the current one without an outcome is one whose last
  // commit is still in work.
  if (i < idx) return "running";
  if (i > idx) return "pending";
  if (state == kStopped) return "paused";
  if (state == kFailed) return "error";
  return "running";
}

const char *status() {
  EjBatch &b = s_batch;
  std::lock_guard<std::mutex> one(status_lock);
  std::lock_guard<std::mutex> fixed(b.folders_lock);
  int state = b.state, idx = b.folder_idx;
  char current[sizeof b.current];
  {
    std::lock_guard<std::mutex> hold(b.current_lock);
    std::memcpy(current, b.current, sizeof current);
  }
  std::string &out = status_out;
  out.clear();
  char nums[256];
  std::snprintf(nums, sizeof nums, "{\"state\":%d,\"folder_idx\":%d,\"done_folders\":%lld,\"current\":\"", state, idx,
                static_cast<long long>(b.done.load()));
  out += nums;
  json_escape(out, current);
  out += "\",\"folders\":{";
  bool first = true;
  for (std::size_t i = 0; i < b.folders.size(); i++) {
    const BatchFolder &f = *b.folders[i];
    out += first ? "\"" : ",\"";
    json_escape(out, f.dir);
    out += "\":\"";
    out += label(static_cast<int>(i), idx, state, f.outcome);
    out += "\"";
    first = false;
  }
  out += "},\"summary\":{";
  // The numbers of every folder the batch has opened.
  first = true;
  for (const auto &fp : b.folders) {
    const BatchFolder &f = *fp;
    long long messages = f.messages;
    if (messages < 0) continue;
    out += first ? "\"" : ",\"";
    json_escape(out, f.dir);
    std::snprintf(nums, sizeof nums,
                  "\":{\"messages\":%lld,\"new\":%lld,\"bytes\":%lld,\"linked\":%lld,\"flags_updated\":%lld,"
                  "\"archived\":%lld,\"archived_bytes\":%lld}",
                  messages, static_cast<long long>(f.exported.load()), static_cast<long long>(f.exported_bytes.load()),
                  static_cast<long long>(f.linked.load()), static_cast<long long>(f.flags_updated.load()),
                  static_cast<long long>(f.archived.load()), static_cast<long long>(f.archived_bytes.load()));
    out += nums;
    first = false;
  }
  out += "}}";
  return out.c_str();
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

// The directory names for the bases, in order, each one that repeats an
// earlier one suffixed "_2", "_3", ... (the base cut on a UTF-8 boundary to
// fit).
std::vector<std::string> unique_names(const std::vector<std::string> &bases) {
  std::vector<std::string> dirs;
  dirs.reserve(bases.size());
  std::unordered_set<std::string> taken;
  for (const std::string &base : bases) {
    std::string name = base;
    for (int k = 2; taken.count(name); k++) {
      std::string suffix = "_" + std::to_string(k);
      name = base.substr(0, utf8_cut_len(base, kBatchName - 1 - suffix.size())) + suffix;
    }
    taken.insert(name);
    dirs.push_back(std::move(name));
  }
  return dirs;
}

std::string sanitized_name(const std::string &in) {
  char out[kBatchName];
  sanitize_folder(out, sizeof out, in.c_str());
  return out;
}

bool is_dir(const char *parent, const char *name) {
  char path[4352];
  struct stat st{};
  return path_join(path, sizeof path, parent, name) && lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void batch_dir_names(EjBatch &b) {
  // The names an older release gave (from the server's form), then the
  // readable ones.
  std::vector<std::string> bases;
  bases.reserve(b.folders.size());
  for (const auto &f : b.folders) bases.push_back(sanitized_name(f->name));
  std::vector<std::string> old_dirs = unique_names(bases);
  for (std::size_t i = 0; i < b.folders.size(); i++) {
    bases[i] = sanitized_name(ej::core::mutf7_decode(b.folders[i]->name));
    if (b.dir[0] && bases[i] != old_dirs[i] && is_dir(b.dir, old_dirs[i].c_str()) && !is_dir(b.dir, bases[i].c_str()))
      bases[i] = old_dirs[i];
  }
  std::vector<std::string> dirs = unique_names(bases);
  for (std::size_t i = 0; i < b.folders.size(); i++) b.folders[i]->dir = std::move(dirs[i]);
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
  ej::core::wait_until([] { return !s_batch.running && !s_job.running; });
}

void batch_worker(EjBatch *bp) {
  EjBatch &b = *bp;
  ej::core::own_thread("ej-batch");
  t_conn_batch_owner = true;
  b.state = kRunning;
  if (b.links) b.links->add_all_folders();
  const int n = static_cast<int>(b.folders.size());
  // The folder whose last commit is still in work on its writer's
  // committer, while the next folder is opened and exported.
  Finishing finishing;
  // Every way out of the loop waits for it first: a folder is done only
  // once its last commit is durable.
  auto settle = [&] { return finishing.writer ? settle_folder(b, finishing) : 0; };
  for (int i = 0; i < n; i++) {
    if (b.cancel) break;
    BatchFolder &f = *b.folders[i];
    b.folder_idx = i;
    set_current(b, "folder " + std::to_string(i + 1) + "/" + std::to_string(n) + ": " + f.name);
    // The job's counters still hold the previous folder's run: from here
    // on they count this folder's, from 0.
    job_clear_progress(s_job);
    if (f.refusal) {
      set_err("%s", f.refusal);
      folder_failed(b, i);
      continue;
    }
    // The folder is opened here, so that an empty one is passed over
    // without a directory and one the server will not open fails alone;
    // the job then plans on the folder this left open.
    int64_t count = 0;
    ej::query::SelectInfo info;
    ej::core::CmdPtr cmd = ej::query::query_cmd();
    if (!cmd || ej::query::imap_select(cmd.get(), f.name.c_str(), &count, &info) != 0) {
      // Without the connection no later folder can be done either.
      if (ej_status() < 2) {
        record_failure(b, i, "search %.*s failed: %s");
        settle();
        return end_failed(b);
      }
      folder_failed(b, i);
      continue;
    }
    cmd.reset();
    f.messages = count;
    if (count == 0) {
      f.outcome = kFolderDone;
      continue;
    }

    char folder_dir[4352];
    path_join(folder_dir, sizeof folder_dir, b.dir, f.dir);
    std::string cfg = folder_config(b, f, folder_dir);
    if (ej_export_start(cfg.c_str()) != 0) {
      record_failure(b, i, "export %.*s failed: %s");
      settle();
      return end_failed(b);
    }
    // The folder before this one ends its last commit while this job runs.
    int before = settle();

    // The next folder waits for this job's release, not only for its final
    // state, so its start never finds the job still marked running. A
    // cancel ends the job, which then releases; either wakes the wait.
    ej::core::wait_until([] { return !s_job.running; });
    int st = ej_export_status();
    f.exported = s_job.done.load();
    f.exported_bytes = s_job.bytes.load();
    f.linked = s_job.linked.load();
    // The job has released its writer, the index's only other holder: the
    // folder's new files join it for the folders after it.
    if (b.links) b.links->add_folder(f.dir.c_str());
    f.flags_updated = s_job.flags_updated.load();
    f.archived = s_job.archived.load();
    f.archived_bytes = s_job.archived_bytes.load();
    {
      std::lock_guard<std::mutex> hold(s_job.mlock);
      finishing = Finishing{i, std::move(s_job.finishing), st == kDone};
    }
    if (st == kFailed) record_failure(b, i, "export %.*s error: %s");
    // This folder's writer is settled at once when the batch ends here.
    if (st == kFailed || before != 0) {
      settle();
      return end_failed(b);
    }
    if (st == kStopped && settle() != 0) return end_failed(b);
    if (st == kStopped) {
      // Only a cancel ends a job in this state.
      b.cancel = 1;
      break;
    }
    // Without a writer left to finish, the folder is done now.
    if (!finishing.writer) {
      b.done++;
      f.outcome = kFolderDone;
    }
  }
  if (settle() != 0) return end_failed(b);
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
