// The export job record and its one-time initialisation.
#include "export/job.h"

#include <cstring>

namespace ej::exporter {

EjJob s_job;
int s_job_inited = 0;

void job_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    EjJob &j = s_job;
    j.running = 0;
    j.state = kIdle;
    j.cancel = 0;
    j.pause = 0;
    j.dir[0] = j.folder[0] = j.naming[0] = j.current[0] = j.err[0] = '\0';
    j.format_mbox = 0;
    j.parallel = 2;
    j.resume = 1;
    j.manifest = 1;
    j.att_mode = 0;
    j.done = j.total = j.bytes = j.t0_ms = j.window_bytes = 0;
    j.speed_bps = 0;
    j.uid_checkpoint = 0;
    j.uidvalidity = j.resume_uidvalidity = 0;
    j.mbox = nullptr;
    j.resume_uids.clear();
    ej::core::cmd_init(&j.cmd, &ej::core::s_conn);
    s_job_inited = 1;
  });
}

}  // namespace ej::exporter
