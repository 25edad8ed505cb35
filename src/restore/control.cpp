// The restore control functions of the C interface: start a restore from
// its JSON configuration, watch it (state, counters, the proof) and steer
// it (pause, resume, cancel).
#include <ej.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/boundary.h"
#include "core/conn.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "export/batch.h"
#include "export/job.h"
#include "query/folders.h"
#include "restore/job.h"

namespace ej::restore {

using namespace ej::core;

namespace {

// The pointer status_json() returns leads here, so it outlives the call, but the next call
// overwrites the text.
char status_out[256 * 1024];

// Nothing in the job is written until every check has passed and the archive is open, so a refused
// start leaves the last run's status readable.
int start(const char *config_json) {
  // Without this lock two callers could both find running at 0 and fill the same job.
  static std::mutex start_lock;
  std::lock_guard<std::mutex> one_start(start_lock);
  RestoreJob &j = s_restore;
  if (!config_json || !config_json[0]) {
    set_err("empty config");
    return -1;
  }
  // A restore that shows its final state is releasing itself.
  while (j.running && (j.state == kDone || j.state == kFailed || (j.state == kStopped && j.cancel)))
    ej::exporter::sleep_ms(1);
  // A paused restore is also kStopped but has cancel at 0, so the wait above does not apply to it
  // and it is refused here.
  if (j.running) {
    set_err("restore already running");
    return -1;
  }
  ej::exporter::job_init();
  // Any reservation of the connection refuses the start, not only an export's.
  if (ej::exporter::s_job.running || ej::exporter::s_batch.running || s_conn_reserved) {
    set_err("export running");
    return -1;
  }
  if (ej_status() < 2) {
    set_err("not connected");
    return -1;
  }
  std::string dir, folder;
  int create = 0, into_nonempty = 0, verify = 0;
  {
    JsonDoc doc = json_parse(config_json, std::strlen(config_json));
    if (!doc) {
      set_err("invalid restore config JSON");
      return -1;
    }
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) {
      set_err("invalid restore config JSON");
      return -1;
    }
    yyjson_val *v = yyjson_obj_get(root, "dir");
    // Copied with its length, so an embedded NUL survives to be caught below; a value that is not
    // a string leaves dir empty and is reported as missing.
    if (yyjson_is_str(v)) dir.assign(yyjson_get_str(v), yyjson_get_len(v));
    v = yyjson_obj_get(root, "folder");
    if (yyjson_is_str(v)) folder.assign(yyjson_get_str(v), yyjson_get_len(v));
    if (!json_switch(root, "create", &create) || !json_switch(root, "into_nonempty", &into_nonempty) ||
        !json_switch(root, "verify", &verify))
      return -1;
  }
  if (dir.empty() || dir.find('\0') != std::string::npos) {
    set_err("config missing dir");
    return -1;
  }
  if (folder.empty()) {
    set_err("config missing folder");
    return -1;
  }
  if (const char *why = ej::query::folder_name_refusal(folder)) {
    set_err("%s", why);
    return -1;
  }
  auto source = std::make_unique<ArchiveSource>();
  if (source->open(dir) != 0) return -1;

  {
    // proof and err are strings shared with the worker and the status call, hence the lock.
    std::lock_guard<std::mutex> hold(j.mu);
    j.proof.clear();
    j.err.clear();
  }
  j.folder = folder;
  j.create = create != 0;
  j.into_nonempty = into_nonempty != 0;
  j.verify = verify != 0;
  // Host, port, user and folder together are the key by which the worker finds its entry in the
  // checkpoint.
  j.host = s_cfg.host;
  j.port = s_cfg.port;
  j.user = s_cfg.user;
  // Must come before the move below, which leaves source null.
  j.checkpoint = state_load(source->dir_fd());
  j.source = std::move(source);
  j.total = static_cast<int64_t>(j.source->size());
  j.done = j.appended = j.skipped = j.damaged = j.refused = j.bytes = j.bytes_total = j.speed_bps = 0;
  j.phase = kPhaseAppend;
  // Cleared while running is still 0: pause and cancel refuse then, so no request for this run can
  // be wiped out here.
  j.cancel = 0;
  j.pause = 0;
  // Cleared before the worker exists: a worker that fails at once leaves
  // its reason here for the host.
  s_last_error[0] = '\0';
  j.running = 1;
  j.state = kRunning;
  s_conn_reserved |= kReservedRestore;
  s_conn_release = restore_cancel_and_wait;
  try {
    std::thread(restore_worker, &j).detach();
  } catch (...) {
    // With no worker to call release(), what it would hand back is undone here; otherwise running
    // would stay 1 and block later starts.
    j.source.reset();
    s_conn_reserved &= ~kReservedRestore;
    j.running = 0;
    j.state = kFailed;
    set_err("thread create failed");
    return -1;
  }
  return 0;
}

const char *status_json() {
  RestoreJob &j = s_restore;
  int state = j.state;
  int64_t done = j.done, total = j.total, bytes = j.bytes, speed = j.speed_bps, eta = 0;
  // The estimate stays 0 while paused, during the proof and after the end.
  if (state == kRunning && j.phase == kPhaseAppend) eta = ej::exporter::eta_seconds(j.bytes_total - bytes, speed);
  std::string out;
  char head[512];
  // The object is left open for the optional proof. The numbers take at most 191 characters and
  // the rest about 120, so 512 is enough.
  std::snprintf(head, sizeof head,
                "{\"state\":%d,\"total\":%lld,\"done\":%lld,\"skipped\":%lld,\"damaged\":%lld,\"bytes\":%lld,"
                "\"speed_bps\":%lld,\"eta_s\":%lld,\"appended\":%lld,\"phase\":\"%s\",\"refused\":%lld",
                state, static_cast<long long>(total), static_cast<long long>(done),
                static_cast<long long>(j.skipped.load()), static_cast<long long>(j.damaged.load()),
                static_cast<long long>(bytes), static_cast<long long>(speed), static_cast<long long>(eta),
                static_cast<long long>(j.appended.load()), j.phase == kPhaseProof ? "proof" : "append",
                static_cast<long long>(j.refused.load()));
  out = head;
  {
    std::lock_guard<std::mutex> hold(j.mu);
    // Inserted without quotes, as proof is already JSON; it stays empty until the proof has
    // finished.
    if (!j.proof.empty()) out += ",\"proof\":" + j.proof;
  }
  out += "}";
  copy_cut(status_out, out);
  return status_out;
}

}  // namespace

}  // namespace ej::restore

using namespace ej::restore;

extern "C" {

EJ_EXPORT int ej_restore_start(const char *config_json) {
  return ej::core::guarded(-1, [&] { return start(config_json); });
}

EJ_EXPORT int ej_restore_status(void) { return s_restore.state; }

EJ_EXPORT const char *ej_restore_status_json(void) {
  return ej::core::guarded<const char *>("", [] { return status_json(); });
}

// Only raises the flag: the worker stops adding messages, reads the answers still due, saves the
// checkpoint and then shows kStopped.
EJ_EXPORT int ej_restore_pause(void) {
  if (s_restore.running && s_restore.state == kRunning) {
    s_restore.pause = 1;
    return 0;
  }
  return -1;
}

// Tests the flag rather than the state, so a pause can be withdrawn while commands are still
// draining. In the proof phase the state is left to run_proof(), which was given a pointer to it.
EJ_EXPORT int ej_restore_resume(void) {
  if (s_restore.running && s_restore.pause) {
    s_restore.pause = 0;
    if (s_restore.phase == kPhaseAppend) s_restore.state = kRunning;
    return 0;
  }
  return -1;
}

// Returns without waiting for the worker to end; -1 means no restore was running.
EJ_EXPORT int ej_restore_cancel(void) { return restore_cancel() ? 0 : -1; }

}  // extern "C"
