// The export job record and its one-time initialisation.
#include "export/job.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <pthread.h>

namespace ej::exporter {

// Holds the process's single export job and the functions that reset, cancel and label it.
// job_init fills in the defaults once, however many threads call it, and job_reset restores them
// for a later start.
EjJob s_job;
int s_job_inited = 0;

void job_clear_progress(EjJob &j) {
  j.done = 0;
  j.total = 0;
  j.bytes = 0;
  j.vanished = 0;
  j.linked = 0;
  j.flags_updated = 0;
  j.bytes_total = 0;
  j.speed_bps = 0;
}

// Leaves running, detach_finish and finishing untouched. The -1 values mean not known yet, as 0
// would be a real count.
void job_reset(EjJob &j) {
  j.state = kIdle;
  j.cancel = 0;
  j.pause = 0;
  j.dir[0] = j.folder[0] = j.naming[0] = j.err[0] = '\0';
  j.has_filter = 0;
  j.filter = ej::query::EjFilter{};
  j.search_uidvalidity = 0;
  j.folder_count = -1;
  j.archived = -1;
  j.archived_bytes = -1;
  job_set_current(j, "");
  j.format_mbox = 0;
  j.format_maildir = 0;
  j.parallel = 2;
  j.resume = 1;
  j.manifest = 1;
  j.att_mode = 0;
  j.refresh_flags = 0;
  job_clear_progress(j);
  j.t0_ms = j.window_bytes = 0;
  j.writer.reset();
}

void job_set_current(EjJob &j, const char *text) {
  std::lock_guard<std::mutex> hold(j.current_lock);
  std::snprintf(j.current, sizeof j.current, "%s", text);
}

void job_cancel(EjJob &j) {
  if (j.running) {
    j.cancel = 1;
    j.pause = 0;
  }
}

void sleep_ms(int ms) {
  timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the unslept time back into left, so an interrupted sleep resumes with the
  // remainder; 1500 ms starts as 1 s and 500000000 ns.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}



void job_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    job_reset(s_job);
    s_job.running = 0;
    s_job_inited = 1;
  });
}

}  // namespace ej::exporter
