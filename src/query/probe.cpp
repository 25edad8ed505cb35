// The folder probe: the folder's statistics plus at most 30 sample messages
// spread over its UID range, from whose sizes and Content-Type headers the
// folder's total size and share of attachments are estimated.
#include <ej.h>

#include <cstring>

#include "core/boundary.h"
#include "core/conn.h"
#include "core/dates.h"
#include "core/error.h"
#include "core/numbers.h"
#include "core/jsonout.h"
#include "query/folders.h"
#include "query/meta.h"

namespace ej::query {

using namespace ej::core;

namespace {

constexpr int kSamples = 30;
char out[4096];

const char *probe(const char *folder) {
  out[0] = '\0';
  if (!folder || !folder[0]) {
    set_err("no folder");
    return out;
  }
  CmdPtr cmd = query_cmd();
  if (!cmd) return out;
  EjFolder f;
  if (folder_stats(cmd.get(), folder, &f) != 0) return out;
  if (cmd->c->dead) {
    conn_read_failure(cmd->c);
    return out;
  }

  int64_t lo = f.uid_min ? f.uid_min : 1;
  int64_t hi = f.uid_max ? f.uid_max : lo;
  int64_t bytes = 0;
  int sampled = 0, atts = 0;
  if (hi >= lo) {
    int64_t step = hi - lo > kSamples ? (hi - lo) / kSamples : 1;
    for (int64_t uid = lo; uid <= hi && sampled < kSamples; uid += step) {
      int rc = cmd_exec(cmd.get(), "UID FETCH %lld (RFC822.SIZE BODY.PEEK[HEADER.FIELDS (CONTENT-TYPE)])",
                        static_cast<long long>(uid));
      // A lost connection ends the probe with its error: an estimate from
      // the samples before it would pass for the folder's.
      if (rc < 0) return out;
      if (rc != 0) continue;
      for (int i = 0; i < cmd->n; i++) {
        // Items are read wherever the server places them.
        FetchItems it;
        if (parse_fetch_items(cmd->lines[i], &it) && it.have_uid && it.have_size && it.size > 0)
          bytes = add_saturated(bytes, it.size);
      }
      const char *lit = cmd->lit ? cmd->lit : "";
      std::size_t len = cmd->lit ? cmd->lit_len : 0;
      if (contains_ci(lit, len, "attachment") || contains_ci(lit, len, "name=") ||
          contains_ci(lit, len, "multipart/mixed"))
        atts++;
      sampled++;
    }
  }
  double pct = sampled ? atts * 100.0 / sampled : 0.0;
  int64_t estimate = sampled ? static_cast<int64_t>(static_cast<double>(bytes) * static_cast<double>(f.count) / sampled) : 0;
  char oldest[24], newest[24];
  fmt_date_or_empty(f.oldest_ts, oldest);
  fmt_date_or_empty(f.newest_ts, newest);

  JsonOut j(out, sizeof out);
  bool ok = j.raw("{\"folder\":\"") && j.str(folder) &&
            j.fmt("\",\"total_messages\":%lld,\"total_bytes\":%lld,\"estimated_bytes\":%lld,\"oldest\":\"%s\","
                  "\"newest\":\"%s\",\"sampled\":%d,\"attachment_pct\":%.1f,\"uid_min\":%lld,\"uid_max\":%lld}",
                  static_cast<long long>(f.count), static_cast<long long>(bytes), static_cast<long long>(estimate),
                  oldest, newest, sampled, pct, static_cast<long long>(f.uid_min), static_cast<long long>(f.uid_max));
  if (!ok) {
    // Only a folder name of thousands of characters gets here; a cut text
    // would not be JSON.
    j.rollback(0);
    set_err("folder name too long");
  }
  return out;
}

}  // namespace

}  // namespace ej::query

extern "C" EJ_EXPORT const char *ej_probe_folder(const char *folder) {
  return ej::core::guarded<const char *>("", [&] { return ej::query::probe(folder); });
}
