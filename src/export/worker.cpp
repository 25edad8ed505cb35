// The export worker. One message at a time in search order over the job's
// command record: pause and cancel are honoured before each message, a
// failed message is tried once more after 2 s, and the checkpoint is written
// every ten messages and at the end. A folder whose UIDVALIDITY differs from
// the one recorded in the directory is not touched at all: its UIDs name
// other messages now.
#include "export/worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/dates.h"
#include "core/error.h"
#include "core/json.h"
#include "export/checkpoint.h"
#include "export/files.h"
#include "export/writer.h"
#include "query/folders.h"
#include "query/search.h"

namespace ej::exporter {

using ej::core::s_last_error;
using ej::query::s_search;
using ej::query::s_search_count;

namespace {

bool to_export(const EjJob &job, uint32_t uid) {
  return uid > job.uid_checkpoint && !resume_has(job, uid);
}

// Hands the connection back, then shows the final state, then marks the
// job free: a host that sees the state may use the connection at once.
void release(EjJob &job, int final_state) {
  if (job.mbox) {
    std::fclose(job.mbox);
    job.mbox = nullptr;
  }
  ej::core::cmd_free(&job.cmd);
  {
    std::lock_guard<std::mutex> hold(job.mlock);
    job.resume_uids.clear();
    job.resume_uids.shrink_to_fit();
  }
  ej::core::s_conn_reserved &= ~ej::core::kReservedJob;
  job.state = final_state;
  job.running = 0;
}

void fail(EjJob &job) {
  // The host reads the reason through the last error text.
  ej::core::set_err("%s", job.err);
  release(job, kFailed);
}

}  // namespace

void job_tick(EjJob &job) {
  int64_t now = ej::core::now_ms();
  if (now - job.t0_ms > 999) {
    job.speed_bps = (job.bytes - job.window_bytes) * 1000 / (now - job.t0_ms);
    job.t0_ms = now;
    job.window_bytes = job.bytes;
  }
}

void manifest_reconcile(EjJob &job) {
  char path[4352];
  if (!path_join(path, sizeof path, job.dir, "manifest.jsonl")) return;
  std::FILE *in = std::fopen(path, "rb");
  if (!in) return;
  std::vector<std::string> kept;
  bool read_ok = true;
  try {
    std::unordered_set<uint32_t> seen;
    seen.reserve(static_cast<std::size_t>(s_search_count) * 2 + 16);
    read_ok = for_each_line(in, [&](std::string &cur) {
      if (cur.empty() || cur[0] != '{') return;
      ej::core::JsonDoc doc = ej::core::json_parse(cur.data(), cur.size());
      if (!doc) return;
      int64_t uid = ej::core::json_int64(yyjson_doc_get_root(doc.get()), "uid", 0);
      if (uid <= 0 || uid > 0xffffffffLL) return;
      if (!resume_has(job, static_cast<uint32_t>(uid))) return;
      if (!seen.insert(static_cast<uint32_t>(uid)).second) return;
      kept.push_back(cur + "\n");
    });
  } catch (const std::bad_alloc &) {
    // Without memory for the lines to keep, the manifest stays as it is.
    std::fclose(in);
    return;
  }
  std::fclose(in);
  if (!read_ok) return;
  replace_file(path, [&](std::FILE *out) {
    bool ok = true;
    for (const auto &l : kept) ok = std::fwrite(l.data(), 1, l.size(), out) == l.size() && ok;
    return ok;
  });
}

void job_worker(EjJob *jp) {
  EjJob &job = *jp;
  block_signals();

  job.state = kRunning;
  job.t0_ms = ej::core::now_ms();
  job.window_bytes = 0;

  int64_t count = 0;
  ej::query::SelectInfo info;
  if (ej::query::imap_select(&job.cmd, job.folder, &count, &info) != 0) {
    std::snprintf(job.err, sizeof job.err, "cannot open %s: %.300s", job.folder, s_last_error);
    fail(job);
    return;
  }
  if (job.resume_uidvalidity && info.uidvalidity && job.resume_uidvalidity != info.uidvalidity) {
    std::snprintf(job.err, sizeof job.err,
                  "folder %s: UIDVALIDITY changed since the last export into this directory (%u, now %u); "
                  "export into a new directory",
                  job.folder, job.resume_uidvalidity, info.uidvalidity);
    fail(job);
    return;
  }
  job.uidvalidity = info.uidvalidity;

  if (job.manifest) manifest_reconcile(job);
  ensure_dir(job.dir);
  if (job.format_mbox) {
    char path[4352];
    if (path_join(path, sizeof path, job.dir, "all.mbox")) {
      struct stat st;
      bool append = job.resume && stat(path, &st) == 0;
      job.mbox = std::fopen(path, append ? "ab" : "wb");
    }
  }
  {
    std::lock_guard<std::mutex> hold(job.mlock);
    int64_t total = 0;
    for (int i = 0; i < s_search_count; i++) {
      if (!job.resume || to_export(job, s_search[i].uid)) total++;
    }
    job.total = total;
  }

  char path[4352];
  for (int i = 0; i < s_search_count; i++) {
    if (job.cancel) break;
    if (job.pause) {
      job.state = kStopped;
      while (job.pause && !job.cancel) {
        job.state = kStopped;
        sleep_ms(200);
      }
      if (job.cancel) break;
      job.state = kRunning;
    }
    const ej::query::EjMsg &msg = s_search[i];
    if (job.resume) {
      std::lock_guard<std::mutex> hold(job.mlock);
      if (!to_export(job, msg.uid)) continue;
    }
    char cur[1024];
    std::snprintf(cur, sizeof cur, "%s  uid=%u  %.850s", job.folder, msg.uid, msg.subject);
    job_set_current(job, cur);
    if (export_one(job, msg, path, sizeof path) != 0) {
      if (job.cancel) break;
      sleep_ms(2000);
      if (export_one(job, msg, path, sizeof path) != 0) {
        std::snprintf(job.err, sizeof job.err, "export uid %u failed: %.450s", msg.uid, s_last_error);
        fail(job);
        return;
      }
    }
    {
      std::lock_guard<std::mutex> hold(job.mlock);
      job.done += 1;
      if (msg.size > 0) job.bytes += msg.size;
      if (msg.uid > job.uid_checkpoint) job.uid_checkpoint = msg.uid;
    }
    job_tick(job);
    if (job.done % 10 == 0 || job.done == job.total) {
      std::lock_guard<std::mutex> hold(job.mlock);
      resume_write(job);
    }
  }
  {
    std::lock_guard<std::mutex> hold(job.mlock);
    resume_write(job);
  }
  job_set_current(job, "");
  release(job, job.cancel ? kStopped : kDone);
}

}  // namespace ej::exporter
