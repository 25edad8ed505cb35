// The export control functions of the C interface: start a job from its JSON
// configuration, watch it (status, progress, statistics, message in work)
// and steer it (pause, resume, cancel).
#include <ej.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "core/boundary.h"
#include "core/conn.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "export/batch.h"
#include "export/job.h"
#include "export/worker.h"
#include "query/search.h"

namespace ej::exporter {

using namespace ej::core;
using ej::query::s_search_count;
using ej::query::s_search_folder;

namespace {

char stats_out[512];
char current_out[1024];

int start(const char *config_json) {
  job_init();
  EjJob &j = s_job;
  if (!config_json || !config_json[0]) {
    set_err("empty config");
    return -1;
  }
  // A job that shows its final state is releasing itself: wait for that
  // instead of refusing a host that starts the next job at once.
  while (j.running && (j.state == kDone || j.state == kFailed || (j.state == kStopped && j.cancel))) sleep_ms(1);
  // Between a batch's folders only the batch itself may start the job.
  if (j.running || (s_batch.running && !t_conn_batch_owner)) {
    set_err("export already running");
    return -1;
  }
  // A restore owns the connection; only its own proof exports.
  bool for_restore = (s_conn_reserved & kReservedRestore) != 0;
  if (for_restore && !t_conn_restore_owner) {
    set_err("restore running");
    return -1;
  }
  JsonDoc doc = json_parse(config_json, std::strlen(config_json));
  yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  yyjson_val *folder = yyjson_is_obj(root) ? yyjson_obj_get(root, "folder") : nullptr;
  if (folder && !yyjson_is_null(folder) && !yyjson_is_str(folder)) {
    set_err("config key folder must be a string");
    return -1;
  }
  const bool named = yyjson_is_str(folder);
  // Without a folder of its own the job exports what the last search
  // selected: its folder, under its filter.
  if (doc && !named && s_search_count == 0) {
    set_err("no search results — call ej_search first");
    return -1;
  }
  if (ej_status() < 2) {
    set_err("not connected");
    return -1;
  }
  {
    std::lock_guard<std::mutex> hold(j.mlock);
    job_reset(j);
  }
  if (!doc) {
    set_err("invalid export config JSON");
    return -1;
  }
  std::string filter_text;
  if (named) {
    std::string_view name(yyjson_get_str(folder), yyjson_get_len(folder));
    if (const char *refusal = ej::query::folder_name_refusal(name)) {
      set_err("%s", refusal);
      return -1;
    }
    copy_cut(j.folder, name);
    yyjson_val *filter = yyjson_obj_get(root, "filter");
    if (filter && !yyjson_is_null(filter) && !yyjson_is_obj(filter)) {
      set_err("config key filter must be an object");
      return -1;
    }
    if (yyjson_is_obj(filter)) {
      std::size_t len = 0;
      char *text = yyjson_val_write(filter, 0, &len);
      if (!text) {
        set_err("oom");
        return -1;
      }
      filter_text.assign(text, len);
      std::free(text);
    }
  } else {
    copy_cut(j.folder, s_search_folder[0] ? s_search_folder : "INBOX");
    filter_text = ej::query::s_search_filter;
    j.search_uidvalidity = ej::query::s_search_uidvalidity;
  }
  const char *bad_key = nullptr;
  if (!ej::query::filter_from_json(filter_text.c_str(), &j.filter, &bad_key)) {
    set_err("filter \"%s\" is not valid UTF-8", bad_key);
    return -1;
  }
  j.has_filter = !ej::query::filter_is_empty(j.filter);
  json_str(root, "dir", j.dir);
  yyjson_val *v = yyjson_is_obj(root) ? yyjson_obj_get(root, "format") : nullptr;
  if (v) j.format_mbox = yyjson_is_str(v) && std::strstr(yyjson_get_str(v), "mbox") ? 1 : 0;
  if (v) j.format_maildir = yyjson_is_str(v) && std::strstr(yyjson_get_str(v), "maildir") ? 1 : 0;
  char att[32] = "";
  if (json_str(root, "attachments", att)) j.att_mode = !std::strcmp(att, "separate") ? 1 : !std::strcmp(att, "skip") ? 2 : 0;
  json_str(root, "naming", j.naming);
  v = yyjson_is_obj(root) ? yyjson_obj_get(root, "parallel") : nullptr;
  if (v && yyjson_is_num(v)) {
    int p = json_int(root, "parallel", 2);
    if (p >= 1 && p <= 4) j.parallel = p;
  }
  j.resume = json_int(root, "resume", 1);
  j.manifest = json_int(root, "manifest", 1);
  // A number or a boolean.
  j.refresh_flags = json_flag(root, "refresh_flags");
  doc.reset();

  if (!j.dir[0]) {
    set_err("config missing dir");
    return -1;
  }
  if (j.refresh_flags && !j.manifest) {
    // The flags of archived messages are known and recorded in the manifest.
    set_err("refresh_flags needs the manifest");
    return -1;
  }
  if (std::strcmp(j.dir, ".") != 0) {
    std::size_t n = std::strlen(j.dir);
    while (n > 1 && (j.dir[n - 1] == '/' || j.dir[n - 1] == '\\')) j.dir[--n] = '\0';
  }
  // The directory is opened and locked here, so that a directory in use or
  // holding another folder is refused at once.
  auto writer = std::make_unique<ArchiveWriter>();
  WriterOptions wo;
  wo.dir = j.dir;
  wo.folder = j.folder;
  wo.naming = j.naming;
  wo.manifest = j.manifest != 0;
  wo.mbox = j.format_mbox != 0;
  wo.maildir = j.format_maildir != 0;
  wo.resume = j.resume != 0;
  // A batch that keeps one copy per message lends its folders' jobs its
  // index of the files the root holds.
  if (t_conn_batch_owner && s_batch.links) {
    wo.links = s_batch.links;
    wo.links_self = s_batch.folders[s_batch.folder_idx]->dir;
  }
  if (writer->open(wo) != 0) return -1;
  {
    std::lock_guard<std::mutex> hold(j.mlock);
    j.writer = std::move(writer);
    j.finishing.reset();
  }
  // A batch's folder ends at its last commit's handover, unless the next
  // folders link to its files (which must be committed before they start).
  j.detach_finish = t_conn_batch_owner && !s_batch.links;

  // Cleared before the worker exists: a worker that fails at once leaves
  // its reason here for the host.
  s_last_error[0] = '\0';
  j.cancel = 0;
  j.pause = 0;
  j.running = 1;
  j.state = kRunning;
  s_conn_reserved |= kReservedJob;
  // A restore's release already stops the export it runs.
  if (!for_restore) s_conn_release = export_cancel_and_wait;
  try {
    // Nobody waits for the worker: it ends by itself and says so through
    // running and state.
    j.worker = std::thread(job_worker, &j);
    j.worker.detach();
  } catch (...) {
    s_conn_reserved &= ~kReservedJob;
    {
      std::lock_guard<std::mutex> hold(j.mlock);
      j.writer.reset();
    }
    j.running = 0;
    j.state = kFailed;
    set_err("thread create failed");
    return -1;
  }
  return 0;
}

const char *stats() {
  EjJob &j = s_job;
  int64_t done = j.done, bytes = j.bytes, speed = j.speed_bps, total = j.total, vanished = j.vanished, eta = 0;
  int64_t flags_updated = j.flags_updated;
  if (j.state == kRunning && done + vanished < total) eta = eta_seconds(j.bytes_total - bytes, speed);
  std::snprintf(stats_out, sizeof stats_out,
                "{\"done\":%lld,\"total\":%lld,\"bytes\":%lld,\"eta_s\":%lld,\"speed_bps\":%lld,\"vanished\":%lld,"
                "\"flags_updated\":%lld}",
                static_cast<long long>(done), static_cast<long long>(total), static_cast<long long>(bytes),
                static_cast<long long>(eta), static_cast<long long>(speed), static_cast<long long>(vanished),
                static_cast<long long>(flags_updated));
  return stats_out;
}

}  // namespace

}  // namespace ej::exporter

using namespace ej::exporter;

extern "C" {

EJ_EXPORT int ej_export_start(const char *config_json) {
  return ej::core::guarded(-1, [&] { return start(config_json); });
}

EJ_EXPORT int ej_export_status(void) {
  job_init();
  return s_job.state;
}

EJ_EXPORT double ej_export_progress(void) {
  job_init();
  int64_t total = s_job.total, done = s_job.done + s_job.vanished;
  if (total <= 0) return 0.0;
  double p = static_cast<double>(done) / static_cast<double>(total);
  return p > 1.0 ? 1.0 : p;
}

EJ_EXPORT const char *ej_export_stats_json(void) {
  job_init();
  return ej::core::guarded<const char *>("", [] { return stats(); });
}

EJ_EXPORT const char *ej_export_current(void) {
  job_init();
  std::lock_guard<std::mutex> hold(s_job.current_lock);
  std::memcpy(current_out, s_job.current, sizeof current_out);
  return current_out;
}

EJ_EXPORT int ej_export_pause(void) {
  job_init();
  if (s_job.running && s_job.state == kRunning) {
    s_job.pause = 1;
    return 0;
  }
  return -1;
}

EJ_EXPORT int ej_export_resume(void) {
  job_init();
  if (s_job.running && s_job.state == kStopped) {
    s_job.pause = 0;
    s_job.state = kRunning;
    return 0;
  }
  return -1;
}

EJ_EXPORT int ej_export_cancel(void) {
  job_init();
  return export_cancel() ? 0 : -1;
}

}  // extern "C"
