// The one export job of the process: its configuration, its counters, and
// the archive writer that holds its directory while it runs. Control and
// worker work on s_job.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/dates.h"
#include "core/events.h"
#include "export/writer.h"
#include "query/folders.h"
#include "query/search.h"

namespace ej::exporter {

// Job states.
inline constexpr int kIdle = 0;
inline constexpr int kRunning = 1;
inline constexpr int kDone = 2;
inline constexpr int kStopped = 3;  // paused (running 1) or cancelled (running 0)
inline constexpr int kFailed = 4;

using ej_thread_t = std::thread;
using ej_thread_mutex_t = std::mutex;

struct EjJob {
  // Each change wakes whoever waits on the job (ej_wait_change, the batch).
  ej::core::StateCell running{0};
  ej::core::StateCell state{kIdle};
  ej::core::StateCell cancel{0};
  ej::core::StateCell pause{0};
  // Initialised once with the record and never destroyed, so a host polling
  // the statistics while a new job starts never meets a dead lock.
  ej_thread_mutex_t mlock;
  char dir[4096];
  char folder[ej::query::kFolderNameCap];
  // The conditions a message must meet to be exported (the filter of the
  // search the job exports, or the configuration's); none without has_filter.
  int has_filter;
  ej::query::EjFilter filter;
  // The folder's UIDVALIDITY when the search the job exports opened it (0:
  // the job was not started from a search): the job refuses a folder that
  // changed it since.
  uint32_t search_uidvalidity;
  // The messages the folder holds, as opening it reported (-1 until then).
  std::atomic<int64_t> folder_count{-1};
  // What the directory holds once the job ended (messages, and bytes of
  // their files), -1 when not known: the batch's summary reads them, so a
  // rerun needs no pass over the archive.
  std::atomic<int64_t> archived{-1};
  std::atomic<int64_t> archived_bytes{-1};
  int format_mbox;
  int format_maildir;
  char naming[256];
  int parallel;
  int resume;
  int manifest;
  int att_mode;
  // Read the flags of the messages already archived again first.
  int refresh_flags;
  // Written by the worker, read by the status calls.
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> total{0};
  std::atomic<int64_t> bytes{0};
  // Messages the server no longer had when they were fetched (expunged by
  // another client during the run): skipped, not failed.
  std::atomic<int64_t> vanished{0};
  // Of the messages done, those stored as a link to another folder's file
  // (a batch that keeps one copy per message).
  std::atomic<int64_t> linked{0};
  // Archived messages whose flags this run found changed and recorded.
  std::atomic<int64_t> flags_updated{0};
  // The server's sizes of the messages this run exports, for the estimate.
  std::atomic<int64_t> bytes_total{0};
  int64_t t0_ms;
  int64_t window_bytes;
  std::atomic<int64_t> speed_bps{0};
  char current[1024];
  // Guards current, so the host never reads a half-rewritten text.
  std::mutex current_lock;
  char err[512];
  ej_thread_t worker;
  // The directory's writer, opened by the start and released by the worker.
  std::unique_ptr<ArchiveWriter> writer;
  // Set by the start of a batch's folder (one without a link index): the
  // job ends once its last group is handed to the writer's committer, and
  // leaves the writer here; the batch waits for that commit and closes the
  // writer while the next folder's job runs (batch.cpp).
  bool detach_finish = false;
  std::unique_ptr<ArchiveWriter> finishing;
};

extern EjJob s_job;
extern int s_job_inited;

// Initialises s_job once: everything zero, parallel 2, resume 1, manifest 1.
void job_init();

// Clears the record for a new start (the locks stay as they are); call with
// mlock held and no worker running.
void job_reset(EjJob &job);
// Sets the progress counters to 0 (a batch, before the next folder's run).
void job_clear_progress(EjJob &job);

// Asks a running job to stop before its next message (a paused one wakes).
void job_cancel(EjJob &job);

// Sleeps ms milliseconds (whole seconds plus the remaining nanoseconds),
// sleeping on after a signal.
void sleep_ms(int ms);


// The speed and time left of a job that moves bytes (the export's and the
// restore's): job_tick closes a speed window of at least one second after
// each message, from the job's bytes, t0_ms, window_bytes and speed_bps;
// eta_seconds is the time bytes_left take at speed bytes/s, 0 while
// unknown or beyond a year.
template <class Job>
void job_tick(Job &job) {
  int64_t now = ej::core::now_ms();
  if (now - job.t0_ms > 999) {
    job.speed_bps = (job.bytes - job.window_bytes) * 1000 / (now - job.t0_ms);
    job.t0_ms = now;
    job.window_bytes = job.bytes;
  }
}
inline int64_t eta_seconds(int64_t bytes_left, int64_t speed) {
  constexpr int64_t kMaxEtaS = 31536000;
  int64_t eta = speed > 1 && bytes_left > 0 ? bytes_left / speed : 0;
  return eta > kMaxEtaS ? 0 : eta;
}

// Sets or empties the text naming the message in work.
void job_set_current(EjJob &job, const char *text);

}  // namespace ej::exporter
