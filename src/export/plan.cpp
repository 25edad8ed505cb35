// The export's plan. The folder is asked once for the UIDs and sizes of the
// messages the run may fetch: all of them the first time, only those from
// the checkpoint's UIDNEXT on afterwards, and none when the folder's UIDNEXT
// has not moved. One command answers for the whole folder, so the plan
// costs one round trip whatever its size; its records are taken as they
// arrive, 16 bytes a message kept. A filter on header texts then asks for
// those fields of the remaining candidates only, pipelined.
#include "export/plan.h"

#include <algorithm>
#include <string_view>

#include "core/dates.h"
#include "core/error.h"
#include "core/numbers.h"
#include "export/refresh.h"
#include "export/worker.h"
#include "query/meta.h"

namespace ej::exporter {

using ej::core::CmdPipeline;
using ej::query::EjFilter;
using ej::query::EjMeta;
using ej::query::FetchItems;

namespace {

constexpr const char *kHeaderItems = "(UID BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT CONTENT-TYPE)])";

bool needs_dates(const EjFilter &f) { return f.have_since || f.have_before; }
bool needs_headers(const EjFilter &f) {
  return !f.from.empty() || !f.to.empty() || !f.subject.empty() || f.has_att >= 0;
}

// Runs one command in the pipeline to its completion, every record to
// on_record. 0, or -1 with *why set.
int run_one(CmdPipeline &pipe, const std::string &text, const ej::core::RecordHandler &on_record, std::string *why) {
  int id = pipe.send(text);
  if (id < 0) {
    *why = ej::core::s_last_error;
    return -1;
  }
  for (;;) {
    CmdPipeline::Done done;
    int got = pipe.next(&done, on_record);
    if (got < 0) {
      *why = ej::core::s_last_error;
      return -1;
    }
    if (got == 0 || done.id != id) continue;
    if (done.result != 0) {
      *why = "the server refused \"" + text + "\": " + ej::core::server_text(done.line.c_str());
      return -1;
    }
    return 0;
  }
}

// One candidate of a filtered plan, while its conditions are tested.
struct Candidate {
  int64_t size = 0;
  int64_t ts = -1;
  uint32_t uid = 0;
  bool keep = false;
};

// Sorts by UID (a server's answer comes in its own order) and drops a
// record repeated for a UID (an update sent unasked says nothing new).
template <class T>
void sort_unique(std::vector<T> *v) {
  auto by_uid = [](const T &a, const T &b) { return a.uid < b.uid; };
  if (!std::is_sorted(v->begin(), v->end(), by_uid)) std::stable_sort(v->begin(), v->end(), by_uid);
  v->erase(std::unique(v->begin(), v->end(), [](const T &a, const T &b) { return a.uid == b.uid; }), v->end());
}

// Asks for the header fields of the candidates, several commands in flight,
// and keeps those that match every condition of f.
int match_headers(CmdPipeline &pipe, const EjFilter &f, std::vector<Candidate> *cands, int *commands,
                  std::string *why) {
  std::vector<uint32_t> uids;
  uids.reserve(cands->size());
  for (const Candidate &c : *cands) uids.push_back(c.uid);
  std::vector<std::string> pieces = uid_set_pieces(uids.data(), uids.size(), kMaxUidSetText, kPlanHeaderUids);
  uids.clear();
  uids.shrink_to_fit();
  auto on_record = [&](const char *line, const char *lit, std::size_t lit_len) {
    FetchItems it;
    if (!ej::query::parse_fetch_items(line, &it) || !it.have_uid) return;
    auto at = std::lower_bound(cands->begin(), cands->end(), it.uid,
                               [](const Candidate &c, uint32_t uid) { return c.uid < uid; });
    if (at == cands->end() || at->uid != it.uid) return;
    EjMeta meta;
    meta.uid = it.uid;
    meta.size = at->size;
    meta.ts = at->ts;
    ej::query::headers_from_block(lit, lit_len, &meta);
    at->keep = ej::query::filter_match(f, meta);
  };
  std::size_t next = 0;
  for (;;) {
    while (next < pieces.size() && pipe.in_flight() < kMaxInFlight) {
      std::string text = "UID FETCH " + pieces[next++] + " " + kHeaderItems;
      if (pipe.send(text) < 0) {
        *why = ej::core::s_last_error;
        return -1;
      }
      ++*commands;
    }
    if (pipe.in_flight() == 0) return 0;
    CmdPipeline::Done done;
    int got = pipe.next(&done, on_record);
    if (got < 0) {
      *why = ej::core::s_last_error;
      return -1;
    }
    // A refused piece would leave its messages untested: the plan would
    // pass for complete without them.
    if (got == 1 && done.result != 0) {
      *why = "the server refused to give the headers to filter on: " + ej::core::server_text(done.line.c_str());
      return -1;
    }
  }
}

}  // namespace

int plan_export(CmdPipeline &pipe, const ej::query::SelectInfo &info, const ArchiveWriter &w, const EjFilter *filter,
                Plan *out, std::string *why) {
  *out = Plan{};
  const bool whole = !filter || ej::query::filter_is_empty(*filter);
  const uint32_t recorded = w.recorded_uidnext();
  if (info.count <= 0) {
    // An empty folder has nothing to fetch; what the checkpoint vouches for
    // still holds.
    if (whole) out->complete_below = std::max(recorded, info.uidnext);
    return 0;
  }
  if (whole && recorded && info.uidnext && info.uidnext <= recorded) {
    // Nothing arrived since the archive was complete.
    out->complete_below = recorded;
    return 0;
  }

  std::string text;
  int64_t lo = 1, hi = ej::core::kMaxUid;
  const bool dates = filter && needs_dates(*filter);
  const char *items = dates ? "(UID RFC822.SIZE INTERNALDATE)" : "(UID RFC822.SIZE)";
  if (whole && recorded) {
    lo = recorded;
    text = "UID FETCH " + std::to_string(lo) + ":* " + items;
  } else if (filter && (filter->have_uid_min || filter->have_uid_max)) {
    lo = filter->have_uid_min ? std::max<int64_t>(filter->uid_min, 1) : 1;
    hi = filter->have_uid_max ? std::min(filter->uid_max, ej::core::kMaxUid) : ej::core::kMaxUid;
    if (lo > hi) return 0;
    text = "UID FETCH " + std::to_string(lo) + ":" + (filter->have_uid_max ? std::to_string(hi) : "*") + " " + items;
  } else {
    // By sequence number: every server knows "1:*", where some answer a UID
    // range over the whole folder with nothing.
    text = std::string("FETCH 1:* ") + items;
  }

  // The whole folder goes straight into the plan; a filter's candidates
  // carry their dates and verdicts until they are tested.
  std::vector<Candidate> cands;
  uint32_t highest = 0;
  pipe.set_record_limit(info.count + kPlanSlack);
  auto on_record = [&](const char *line, const char *, std::size_t) {
    FetchItems it;
    if (!ej::query::parse_fetch_items(line, &it) || !it.have_uid || !it.have_size) return;
    highest = std::max(highest, it.uid);
    // "n:*" names the highest UID even when it lies below n.
    if (it.uid < lo || it.uid > hi || w.has(it.uid)) return;
    if (whole) {
      out->msgs.push_back(PlannedMessage{it.uid, 0, 0, it.size});
      return;
    }
    Candidate c;
    c.uid = it.uid;
    c.size = it.size;
    if (dates && it.have_date) c.ts = ej::core::ej_parse_imap_date(it.date);
    cands.push_back(c);
  };
  int rc = run_one(pipe, text, on_record, why);
  pipe.set_record_limit(0);
  if (rc != 0) return -1;
  out->commands = 1;
  if (whole && !recorded && highest == 0) {
    // A folder the server called non-empty that lists nothing is the server
    // failing the listing, never a folder without mail.
    *why = "the server reports " + std::to_string(info.count) + " messages but lists none";
    return -1;
  }
  sort_unique(&out->msgs);

  if (!whole) {
    sort_unique(&cands);
    if (needs_headers(*filter)) {
      if (match_headers(pipe, *filter, &cands, &out->commands, why) != 0) return -1;
    } else {
      for (Candidate &c : cands) {
        EjMeta meta;
        meta.uid = c.uid;
        meta.size = c.size;
        meta.ts = c.ts;
        c.keep = ej::query::filter_match(*filter, meta);
      }
    }
    std::size_t kept = 0;
    for (const Candidate &c : cands) kept += c.keep ? 1 : 0;
    out->msgs.reserve(kept);
    for (const Candidate &c : cands)
      if (c.keep) out->msgs.push_back(PlannedMessage{c.uid, 0, 0, c.size});
  }
  if (whole) {
    // Every message the folder held when it was opened is planned or
    // archived; a server that reports no UIDNEXT is vouched for up to the
    // highest UID it showed.
    uint32_t next = highest < ej::core::kMaxUid ? highest + 1 : highest;
    out->complete_below = std::max({recorded, info.uidnext, next});
  }
  return 0;
}

}  // namespace ej::exporter
