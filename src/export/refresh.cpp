// The flags refresh. One "UID FETCH <set> (UID FLAGS)" per piece of the
// archived UIDs, pipelined; with a recorded mod-sequence N that the folder
// has not gone below, "(CHANGEDSINCE N)" makes the server answer only for
// messages whose flags changed since. The updates of each answer are
// committed as it completes, so a failure keeps what came before it.
#include "export/refresh.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "core/command.h"
#include "core/error.h"
#include "export/manifest.h"
#include "export/worker.h"
#include "query/meta.h"

namespace ej::exporter {

using ej::core::CmdPipeline;

namespace {

int failure(EjJob &job, std::string_view why) {
  std::snprintf(job.err, sizeof job.err, "cannot read the flags of the archived messages: %.400s",
                std::string(why).c_str());
  return -1;
}

int writer_failure(EjJob &job, ArchiveWriter &w) {
  std::snprintf(job.err, sizeof job.err, "%s", w.error().c_str());
  return -1;
}

// The flags the server gave since the last answer was committed, against
// what the archive says.
class FlagsCompare {
 public:
  explicit FlagsCompare(std::vector<ArchivedFlags> archived) : archived_(std::move(archived)) {}

  void on_record(const char *line) {
    ej::query::FetchItems it;
    if (!ej::query::parse_fetch_items(line, &it) || !it.have_uid || !it.have_flags) return;
    // A later answer about the same message (one the server sends unasked
    // when another client changes it) is the newer.
    if (find(it.uid)) seen_[it.uid] = std::move(it.flags);
  }

  // The updates for what was seen, ascending by UID; the archive's view
  // takes them in.
  std::vector<FlagsUpdate> take_updates() {
    std::vector<FlagsUpdate> out;
    for (auto &[uid, flags] : seen_) {
      ArchivedFlags *a = find(uid);
      if (a->known && same_flags(a->flags, flags)) continue;
      a->known = true;
      a->flags = flags;
      out.push_back(FlagsUpdate{uid, std::move(flags), a->file});
    }
    seen_.clear();
    std::sort(out.begin(), out.end(), [](const FlagsUpdate &x, const FlagsUpdate &y) { return x.uid < y.uid; });
    return out;
  }

 private:
  ArchivedFlags *find(uint32_t uid) {
    auto it = std::lower_bound(archived_.begin(), archived_.end(), uid,
                               [](const ArchivedFlags &a, uint32_t u) { return a.uid < u; });
    return it != archived_.end() && it->uid == uid ? &*it : nullptr;
  }

  std::vector<ArchivedFlags> archived_;  // ascending by UID
  std::unordered_map<uint32_t, std::vector<std::string>> seen_;
};

}  // namespace

int refresh_flags(EjJob &job, ArchiveWriter &w, const ej::query::SelectInfo &info) {
  uint64_t now = info.highestmodseq;
  if (w.committed_count() == 0) {
    // Every message this run adds comes with its flags, read after the
    // folder was opened.
    if (now && w.record_modseq(now) != 0) return writer_failure(job, w);
    return 0;
  }
  if (!job.refresh_flags) return 0;
  std::vector<ArchivedFlags> archived;
  if (w.archived_flags(&archived) != 0) return writer_failure(job, w);
  bool all_known = std::all_of(archived.begin(), archived.end(), [](const ArchivedFlags &a) { return a.known; });
  uint64_t since = w.recorded_modseq();
  // A folder whose mod-sequence went below the recorded one was not the
  // same since: everything is asked again.
  bool changed_only = now && since && all_known && since <= now;
  if (changed_only && since == now) return 0;

  std::vector<uint32_t> uids;
  uids.reserve(archived.size());
  for (const ArchivedFlags &a : archived) uids.push_back(a.uid);
  std::vector<std::string> pieces = uid_set_pieces(uids.data(), uids.size());
  std::string items = changed_only ? " (UID FLAGS) (CHANGEDSINCE " + std::to_string(since) + ")" : " (UID FLAGS)";
  FlagsCompare compare(std::move(archived));
  bool complete = true;
  {
    CmdPipeline pipe(&ej::core::s_conn);
    std::size_t next = 0;
    for (;;) {
      while (!job.cancel && next < pieces.size() && pipe.in_flight() < kMaxInFlight) {
        if (pipe.send("UID FETCH " + pieces[next] + items) < 0) return failure(job, ej::core::s_last_error);
        next++;
      }
      if (pipe.in_flight() == 0) break;
      CmdPipeline::Done done;
      int got = pipe.next(&done, [&](const char *line, const char *, std::size_t) { compare.on_record(line); });
      if (got < 0) return failure(job, ej::core::s_last_error);
      if (got == 0) continue;
      if (done.result == 2) return failure(job, "the server refused: " + done.line);
      // A NO (messages expunged meanwhile, say) leaves some flags unread.
      if (done.result == 1) complete = false;
      std::vector<FlagsUpdate> updates = compare.take_updates();
      if (w.append_flag_updates(updates) != 0) return writer_failure(job, w);
      job.flags_updated += static_cast<int64_t>(updates.size());
    }
  }
  if (job.cancel || !complete) return 0;
  if (now && w.record_modseq(now) != 0) return writer_failure(job, w);
  return 0;
}

}  // namespace ej::exporter
