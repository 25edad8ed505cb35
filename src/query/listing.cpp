// The folder listing of the C interface: every folder of LIST "" "*" with
// its message count and UID range, as one JSON array. Entries that would not
// fit the result buffer are left out whole, so the text is always valid JSON.
#include <ej.h>

#include <cstring>

#include "core/boundary.h"
#include "core/command.h"
#include "core/conn.h"
#include "core/dates.h"
#include "core/error.h"
#include "core/jsonout.h"
#include "query/folders.h"

namespace ej::query {

using namespace ej::core;

namespace {

constexpr std::size_t kOutCap = 262144;
char out[kOutCap];
EjFolder stats[kListCap];

const char *folders_json() {
  out[0] = '\0';
  CmdPtr cmd = query_cmd();
  if (!cmd) return out;
  int listed = 0;
  CmdOptions opt;
  // Records are parsed as they arrive, each with its own literal, so a name
  // sent as a literal is not lost and the line limit of one answer does not
  // apply.
  opt.on_record = [&](const char *line, const char *lit, std::size_t lit_len) {
    if (listed >= kListCap - 1 || std::strncmp(line, "* LIST", 6) != 0) return;
    parse_list_line(line, &s_list[listed], lit, lit_len);
    if (s_list[listed].name[0]) listed++;
  };
  s_list_n = 0;
  if (cmd_run(cmd.get(), "LIST \"\" \"*\"", opt) != 0) return out;
  s_list_n = listed;

  std::memset(stats, 0, sizeof stats);
  // A name that cannot be sent back is listed without statistics: what it
  // shows would open another folder.
  for (int i = 0; i < s_list_n; i++) {
    if (s_list[i].refusal) continue;
    folder_stats(cmd.get(), s_list[i].name, &stats[i]);
    // A lost connection is an error, not a list of empty folders.
    if (cmd->c->dead) {
      conn_read_failure(cmd->c);
      return out;
    }
  }

  JsonOut j(out, sizeof out);
  j.raw("[");
  bool first = true;
  for (int i = 0; i < s_list_n; i++) {
    const EjFolder &f = stats[i];
    char oldest[24], newest[24];
    fmt_date_or_empty(f.oldest_ts, oldest);
    fmt_date_or_empty(f.newest_ts, newest);
    std::size_t m = j.mark();
    // One byte stays free for the closing bracket.
    bool ok = (first || j.raw(",")) && j.raw("{\"name\":\"") && j.str(s_list[i].name) &&
              j.fmt("\",\"count\":%lld,\"uid_min\":%lld,\"uid_max\":%lld,\"total_bytes\":%lld,"
                    "\"oldest\":\"%s\",\"newest\":\"%s\"}",
                    static_cast<long long>(f.count), static_cast<long long>(f.uid_min),
                    static_cast<long long>(f.uid_max), static_cast<long long>(f.total_bytes), oldest, newest) &&
              j.room() >= 1;
    if (!ok) {
      j.rollback(m);
      continue;
    }
    first = false;
  }
  j.raw("]");
  return out;
}

}  // namespace

}  // namespace ej::query

extern "C" EJ_EXPORT const char *ej_folders_json(void) {
  return ej::core::guarded<const char *>("", [] { return ej::query::folders_json(); });
}
