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
  ej::core::EjCmd scratch;
  ej::core::cmd_init(&scratch, pipe.conn());
  ej::core::CmdOptions opt;
  opt.on_record = on_record;
  int rc = pipe.run(&scratch, text, opt);
  if (rc < 0)
    *why = ej::core::s_last_error;
  else if (rc > 0)
    *why = "the server refused \"" + text + "\": " + ej::core::server_text(scratch.completion);
  ej::core::cmd_free(&scratch);
  return rc == 0 ? 0 : -1;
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

// The plan's first command and the UIDs it may name.
struct Listing {
  std::string text;  // "" when nothing can match
  int64_t lo = 1, hi = ej::core::kMaxUid;
};

Listing listing_for(const EjFilter *filter, uint32_t from_uid) {
  Listing l;
  const bool dates = filter && needs_dates(*filter);
  const char *items = dates ? "(UID RFC822.SIZE INTERNALDATE)" : "(UID RFC822.SIZE)";
  if (from_uid) {
    l.lo = from_uid;
    l.text = "UID FETCH " + std::to_string(l.lo) + ":* " + items;
  } else if (filter && (filter->have_uid_min || filter->have_uid_max)) {
    l.lo = filter->have_uid_min ? std::max<int64_t>(filter->uid_min, 1) : 1;
    l.hi = filter->have_uid_max ? std::min(filter->uid_max, ej::core::kMaxUid) : ej::core::kMaxUid;
    if (l.lo > l.hi) return Listing{};
    l.text = "UID FETCH " + std::to_string(l.lo) + ":" + (filter->have_uid_max ? std::to_string(l.hi) : "*") + " " + items;
  } else {
    // By sequence number: every server knows "1:*", where some answer a UID
    // range over the whole folder with nothing.
    l.text = std::string("FETCH 1:* ") + items;
  }
  return l;
}

}  // namespace

std::string plan_first_command(const EjFilter *filter, uint32_t recorded_uidnext) {
  const bool whole = !filter || ej::query::filter_is_empty(*filter);
  // With a UIDNEXT recorded, the folder's own says whether to ask at all.
  if (whole && recorded_uidnext) return "";
  return listing_for(whole ? nullptr : filter, 0).text;
}

int open_with_listing(CmdPipeline &pipe, const char *folder, const std::string &listing, ej::query::SelectInfo *info,
                      EarlyListing *early, std::string *why) {
  ej::core::EjConn *conn = pipe.conn();
  early->command = listing;
  ej::query::OpenStep step = ej::query::first_open_step(conn);
  int open_id = pipe.send(ej::query::open_command(step, folder));
  int list_id = open_id < 0 ? -1 : pipe.send(listing);
  if (open_id < 0 || list_id < 0) {
    *why = ej::core::s_last_error;
    return -1;
  }
  const bool dates = listing.find("INTERNALDATE") != std::string::npos;
  ej::query::SelectInfo got;
  bool have_count = false, opened = false, open_answered = false, list_answered = false;
  int open_rc = 0, list_rc = 0;
  auto on_record = [&](const char *line, const char *, std::size_t) {
    if (!open_answered) {
      ej::query::read_open_record(line, &got, &have_count);
      return;
    }
    FetchItems it;
    if (!ej::query::parse_fetch_items(line, &it) || !it.have_uid || !it.have_size) return;
    early->highest = std::max(early->highest, it.uid);
    early->msgs.push_back(PlannedMessage{it.uid, 0, 0, it.size});
    if (dates) early->ts.push_back(it.have_date ? ej::core::ej_parse_imap_date(it.date) : -1);
  };
  while (!open_answered || !list_answered) {
    CmdPipeline::Done done;
    int r = pipe.next(&done, on_record);
    if (r < 0) {
      *why = ej::core::s_last_error;
      pipe.set_record_limit(0);
      // Once the folder is open, what failed is the listing.
      return opened ? -2 : -1;
    }
    if (r == 0) continue;
    if (done.id == open_id) {
      open_answered = true;
      open_rc = done.result;
      opened = open_rc == 0;
      // The listing may bring as many records as the folder holds.
      if (opened) pipe.set_record_limit(got.count + kPlanSlack);
    } else if (done.id == list_id) {
      list_answered = true;
      list_rc = done.result;
    }
  }
  pipe.set_record_limit(0);
  if (!opened) {
    // The usual open tries the other forms; a parameter refused here is
    // not offered again.
    ej::query::next_open_step(conn, step, open_rc);
    early->msgs.clear();
    early->ts.clear();
    return 1;
  }
  ej::query::note_selected(conn, folder, got);
  *info = got;
  // A listing refused (an empty folder has no "1:*", say) is asked again
  // by the plan, which knows what to make of it.
  early->have = list_rc == 0;
  if (!early->have) {
    early->msgs.clear();
    early->ts.clear();
  }
  return 0;
}

int plan_export(CmdPipeline &pipe, const ej::query::SelectInfo &info, const ArchiveWriter &w, const EjFilter *filter,
                EarlyListing *early, Plan *out, std::string *why) {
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

  const bool dates = filter && needs_dates(*filter);
  Listing listing = listing_for(filter, whole ? recorded : 0);
  if (listing.text.empty()) return 0;
  const int64_t lo = listing.lo, hi = listing.hi;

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
  if (early && early->have && early->command == listing.text) {
    // The answer came with the folder's open: its records go the same way
    // (the whole folder's in place, so that a plan of millions is held once).
    if (whole) {
      for (const PlannedMessage &m : early->msgs) highest = std::max(highest, m.uid);
      out->msgs = std::move(early->msgs);
      std::erase_if(out->msgs, [&](const PlannedMessage &m) { return m.uid < lo || m.uid > hi || w.has(m.uid); });
    }
    for (std::size_t i = 0; !whole && i < early->msgs.size(); i++) {
      const PlannedMessage &m = early->msgs[i];
      highest = std::max(highest, m.uid);
      if (m.uid < lo || m.uid > hi || w.has(m.uid)) continue;
      Candidate c;
      c.uid = m.uid;
      c.size = m.size;
      if (dates && i < early->ts.size()) c.ts = early->ts[i];
      cands.push_back(c);
    }
    highest = std::max(highest, early->highest);
    early->msgs.clear();
    early->msgs.shrink_to_fit();
    early->ts.clear();
  } else {
    int rc = run_one(pipe, listing.text, on_record, why);
    pipe.set_record_limit(0);
    if (rc != 0) return -1;
  }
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
