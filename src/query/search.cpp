// The message search. The server is asked which UIDs of the range exist, in
// windows of sequence numbers so that no answer line outgrows the reader:
// "UID SEARCH RETURN (ALL) <window> ..." where it offers ESEARCH (the UIDs
// come back as a compact set), else "UID SEARCH <window> ...". Then their
// metadata is fetched many UIDs per command and every filter is applied
// here. The windows and the metadata batches go out pipelined, a bounded
// number in flight, so a search waits about one round trip per phase
// rather than one per command. A server that refuses the enumeration gets
// the one-UID-per-command walk over lo..lo+EXISTS+100, pipelined the same
// way. From, To and Subject are read whole (unfolded) and decoded; the text
// filters match the decoded texts, case-insensitively.
#include <ej.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/boundary.h"
#include "core/conn.h"
#include "core/dates.h"
#include "core/error.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/text.h"
#include "mime/charset.h"
#include "mime/header_text.h"
#include "query/casefold.h"
#include "query/folders.h"
#include "query/meta.h"
#include "query/search.h"

namespace ej::query {

using namespace ej::core;

SearchResults s_search;
int s_search_count = 0;
char s_search_folder[kFolderNameCap];
uint32_t s_search_uidvalidity = 0;
std::string s_search_filter;

namespace {

// Sequence numbers per enumeration command: 20,000 UIDs of at most 10
// digits and a space stay below the 262,143-character line limit.
constexpr int64_t kSeqWindow = 20000;
// UIDs per metadata FETCH.
constexpr std::size_t kFetchBatch = 500;
// Commands in flight. Eight metadata batches are 4,000 messages asked
// ahead, a few megabytes of header answers at most waiting in the buffers,
// which keeps the server busy while answers cross the network.
constexpr std::size_t kSearchInFlight = 8;
// UIDs the enumeration may name beyond the folder's EXISTS count: messages
// that arrive (or that expunges move between windows) while it runs. A
// server naming more is not listing the folder's messages, and since a
// compact set can name billions of UIDs in a few bytes, the search fails
// rather than expand them.
constexpr int64_t kUidSlack = kSeqWindow;

constexpr const char *kMetaItems =
    "(UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT CONTENT-TYPE)])";

char field_out[4096];

void meta_from_answer(const FetchItems &it, const char *lit, std::size_t lit_len, EjMeta *m) {
  m->uid = it.uid;
  m->size = it.size;
  if (it.have_date) copy_cut(m->date, it.date);
  headers_from_block(lit, lit_len, m);
}

// The filter without its UID range, which the enumeration applies.
bool only_uid_range(const EjFilter &f) {
  EjFilter rest = f;
  rest.have_uid_min = rest.have_uid_max = 0;
  return filter_is_empty(rest);
}

// One search of an opened folder, from its UIDs to its result.
class Search {
 public:
  Search(EjConn *conn, const char *folder, const EjFilter &f, int64_t count, std::size_t max_results)
      : conn_(conn), folder_(folder), f_(f), count_(count), max_(max_results) {}

  // 0 with the matches in results, ascending by UID; -1 with the error set.
  int run();

  SearchResults results;

 private:
  int pipelined(std::size_t n, const std::function<std::string(std::size_t)> &text, const RecordHandler &on_record,
                const std::function<void(int result)> &on_done);
  int enumerate(bool esearch, int64_t lo, int64_t hi, std::vector<uint32_t> *uids);
  int fetch_all(const std::vector<uint32_t> &uids);
  int walk(int64_t lo, int64_t hi);
  void keep(EjMeta &m);

  EjConn *conn_;
  const char *folder_;
  const EjFilter &f_;
  int64_t count_;
  std::size_t max_;
  // Set to send nothing more; what is in flight is still read, so the
  // connection stays in step and the failure can be reported cleanly.
  bool stop_ = false;
  bool over_ = false;  // more than max_ results
  bool oom_ = false;
};

// Sends commands text(0) .. text(n - 1), at most kSearchInFlight of them
// unanswered, handing every record to on_record and each completion's
// result to on_done. 0 once everything sent is answered; -1 when the
// connection failed (its text set).
int Search::pipelined(std::size_t n, const std::function<std::string(std::size_t)> &text,
                      const RecordHandler &on_record, const std::function<void(int result)> &on_done) {
  stop_ = false;
  CmdPipeline pipe(conn_);
  std::size_t next = 0;
  for (;;) {
    while (!stop_ && next < n && pipe.in_flight() < kSearchInFlight) {
      if (pipe.send(text(next)) < 0) return -1;
      next++;
    }
    if (pipe.in_flight() == 0) return 0;
    CmdPipeline::Done done;
    int got = pipe.next(&done, on_record);
    if (got < 0) return -1;
    if (got == 1) on_done(done.result);
  }
}

// The UIDs of the folder within lo..hi (hi < 0: up to the highest), sorted.
// 0 ok; 1 the server refused a window (NO/BAD); -1 failure, its text set.
int Search::enumerate(bool esearch, int64_t lo, int64_t hi, std::vector<uint32_t> *uids) {
  uids->clear();
  bool any_uid = !f_.have_uid_min && !f_.have_uid_max;
  std::string range = std::to_string(lo) + ":" + (hi < 0 ? std::string("*") : std::to_string(hi));
  std::string verb = esearch ? "UID SEARCH RETURN (ALL) " : "UID SEARCH ";
  auto text = [&](std::size_t k) {
    int64_t s = 1 + static_cast<int64_t>(k) * kSeqWindow;
    // The last window ends in "*", so messages that arrived since the open
    // are not missed; duplicates this may bring are removed below.
    bool last = s + kSeqWindow > count_;
    std::string seq = std::to_string(s) + ":" + (last ? std::string("*") : std::to_string(s + kSeqWindow - 1));
    // Without a UID range asked for, no UID criterion is sent: some servers
    // answer "UID 1:*" with nothing although the folder holds messages, and
    // "ALL" is what every server knows.
    if (!any_uid) return verb + seq + " UID " + range;
    if (count_ <= kSeqWindow) return verb + "ALL";
    return verb + seq;
  };
  auto room = static_cast<std::size_t>(count_ + kUidSlack);
  bool refused = false, too_many = false;
  auto on_record = [&](const char *line, const char *, std::size_t) {
    if (too_many) return;
    // Either form is read whichever was asked: a server may answer
    // RETURN (ALL) the old way.
    EsearchData e;
    if (std::strncmp(line, "* SEARCH", 8) == 0) {
      std::string_view rest(line + 8);
      while (!rest.empty()) {
        // A word that is no UID (out of range included) is skipped.
        std::optional<uint32_t> uid = parse_uid(next_word(&rest));
        // "lo:*" names the highest UID even when it lies below lo.
        if (!uid || *uid < lo || (hi >= 0 && *uid > hi)) continue;
        if (room == 0) {
          too_many = true;
          break;
        }
        room--;
        uids->push_back(*uid);
      }
    } else if (parse_esearch(line, &e) && e.have_all) {
      too_many = !append_uid_set(e.all, lo, hi, &room, uids);
    }
    if (too_many) stop_ = true;
  };
  auto on_done = [&](int result) {
    if (result == 0) return;
    refused = true;
    stop_ = true;
  };
  auto windows = static_cast<std::size_t>((count_ + kSeqWindow - 1) / kSeqWindow);
  if (pipelined(windows, text, on_record, on_done) != 0) return -1;
  if (too_many) {
    set_err("the server lists more than %lld UIDs for the %lld messages of %s",
            static_cast<long long>(count_ + kUidSlack), static_cast<long long>(count_), folder_);
    return -1;
  }
  if (refused) return 1;
  std::sort(uids->begin(), uids->end());
  uids->erase(std::unique(uids->begin(), uids->end()), uids->end());
  return 0;
}

void Search::keep(EjMeta &m) {
  m.ts = ej_parse_imap_date(m.date);
  if (!filter_match(f_, m)) return;
  if (results.size() >= max_) {
    over_ = stop_ = true;
    return;
  }
  EjMsg msg;
  msg.uid = m.uid;
  msg.size = m.size;
  msg.date = m.date;
  msg.ts = m.ts;
  msg.from = m.from;
  msg.to = m.to;
  msg.subject = m.subject;
  msg.from_decoded = m.from_decoded;
  msg.to_decoded = m.to_decoded;
  msg.subject_decoded = m.subject_decoded;
  msg.has_att = m.has_att;
  try {
    results.add(msg);
  } catch (const std::bad_alloc &) {
    oom_ = stop_ = true;
  }
}

// Fetches the metadata of the given UIDs batch by batch and keeps the
// matches (the filter sees the whole texts, so a condition also finds what
// lies beyond the part a result keeps). The first record of a UID counts;
// records of UIDs not asked for are passed over. A batch the server refuses
// (a message it cannot read, say) costs only the messages it did not
// deliver; a lost or stalled connection is a failure (-1), since the result
// would silently lack messages.
int Search::fetch_all(const std::vector<uint32_t> &uids) {
  std::vector<bool> seen(uids.size());
  auto text = [&](std::size_t k) {
    std::size_t at = k * kFetchBatch;
    return "UID FETCH " + imap_uid_set(uids.data() + at, std::min(kFetchBatch, uids.size() - at)) + " " + kMetaItems;
  };
  auto on_record = [&](const char *line, const char *lit, std::size_t lit_len) {
    FetchItems it;
    if (stop_ || !parse_fetch_items(line, &it) || !it.have_uid || !it.have_size) return;
    auto at = std::lower_bound(uids.begin(), uids.end(), it.uid);
    if (at == uids.end() || *at != it.uid || seen[static_cast<std::size_t>(at - uids.begin())]) return;
    seen[static_cast<std::size_t>(at - uids.begin())] = true;
    EjMeta m;
    meta_from_answer(it, lit, lit_len, &m);
    keep(m);
  };
  return pipelined((uids.size() + kFetchBatch - 1) / kFetchBatch, text, on_record, [](int) {});
}

// One UID FETCH per UID from lo to hi, for servers that refuse the
// enumeration. The first UID the server refuses ends the walk (what the
// commands already sent bring still counts). -1 when the connection fails.
int Search::walk(int64_t lo, int64_t hi) {
  if (hi < lo) return 0;
  std::unordered_set<uint32_t> seen;
  auto text = [&](std::size_t k) {
    return "UID FETCH " + std::to_string(lo + static_cast<int64_t>(k)) + " " + kMetaItems;
  };
  auto on_record = [&](const char *line, const char *lit, std::size_t lit_len) {
    FetchItems it;
    if (over_ || oom_ || !parse_fetch_items(line, &it) || !it.have_uid || !it.have_size) return;
    if (it.uid < lo || it.uid > hi || !seen.insert(it.uid).second) return;
    EjMeta m;
    meta_from_answer(it, lit, lit_len, &m);
    keep(m);
  };
  auto on_done = [&](int result) {
    if (result != 0) stop_ = true;
  };
  return pipelined(static_cast<std::size_t>(hi - lo + 1), text, on_record, on_done);
}

int Search::run() {
  int64_t lo = f_.have_uid_min ? f_.uid_min : 1;
  int64_t hi = f_.have_uid_max ? f_.uid_max : -1;
  // UIDs start at 1 and end at 2^32 - 1: nothing is asked beyond them.
  lo = std::max<int64_t>(lo, 1);
  if (hi >= 0) hi = std::min(hi, kMaxUid);
  if (lo > kMaxUid || (hi >= 0 && hi < lo)) return 0;
  bool esearch = conn_has_capability(conn_, "ESEARCH") && !(conn_->refused & kRefusedEsearch);
  std::vector<uint32_t> uids;
  int rc = enumerate(esearch, lo, hi, &uids);
  if (rc == 1 && esearch) {
    // Refused: not asked again on this connection.
    conn_->refused |= kRefusedEsearch;
    rc = enumerate(false, lo, hi, &uids);
  } else if (rc == 0 && esearch && uids.empty() && !f_.have_uid_min && !f_.have_uid_max) {
    // Nothing in a folder the server calls non-empty: it may have ignored
    // RETURN, so it is asked the old way before the search concludes.
    rc = enumerate(false, lo, hi, &uids);
  }
  if (rc < 0) return -1;
  if (rc == 1) {
    rc = walk(lo, std::min(f_.have_uid_max ? hi : lo + count_ + 100, kMaxUid));
  } else if (only_uid_range(f_) && uids.size() > max_) {
    // Every UID listed would be kept: no need to fetch them to know.
    over_ = true;
  } else {
    if (only_uid_range(f_)) results.reserve(uids.size());
    rc = fetch_all(uids);
  }
  if (rc < 0) return -1;
  if (over_) {
    set_err("search of %s would keep more than %zu results; narrow it with uid_min and uid_max", folder_, max_);
    return -1;
  }
  if (oom_) {
    set_err("out of memory");
    return -1;
  }
  results.sort_by_uid();
  return 0;
}

// No result at all: the state before the first search.
void drop_result() {
  s_search.clear();
  s_search_count = 0;
  s_search_folder[0] = '\0';
  s_search_filter.clear();
  s_search_uidvalidity = 0;
}

}  // namespace

int search_folder(const char *folder, const char *filter_json, std::size_t max_results) {
  if (!folder || !folder[0]) {
    set_err("no folder");
    return -1;
  }
  EjFilter f;
  const char *bad_key = nullptr;
  if (!filter_from_json(filter_json, &f, &bad_key)) {
    set_err("filter \"%s\" is not valid UTF-8", bad_key);
    return -1;
  }
  CmdPtr cmd = query_cmd();
  if (!cmd) return -1;
  int64_t count = 0;
  SelectInfo info;
  if (imap_select(cmd.get(), folder, &count, &info) != 0) return -1;
  // The search has begun: whatever its outcome, the previous result is
  // gone, and its memory is given back before the new one grows.
  drop_result();
  Search s(cmd->c, folder, f, count, max_results);
  if (count > 0) {
    // A partial result must not pass for the folder's content; the
    // engine's text (cut or stall) stays.
    if (s.run() != 0) return -1;
    // A folder the server called non-empty that yields nothing, with no
    // condition that could explain it, is the server failing the search:
    // never reported as a folder without mail.
    if (s.results.empty() && filter_is_empty(f)) {
      set_err("the server reports %lld messages in %s but lists none", static_cast<long long>(count), folder);
      return -1;
    }
  }
  s_search = std::move(s.results);
  s_search_count = static_cast<int>(s_search.size());
  copy_cut(s_search_folder, folder);
  s_search_filter = filter_json ? filter_json : "";
  s_search_uidvalidity = info.uidvalidity;
  s_last_error[0] = '\0';
  return 0;
}

bool filter_from_json(const char *j, EjFilter *f, const char **bad_key) {
  *f = EjFilter{};
  if (!j || !j[0]) return true;
  // Text that is not UTF-8 is let through the parser, so that it is
  // refused by name below instead of silently dropping the whole filter.
  JsonDoc doc(yyjson_read(j, std::strlen(j), YYJSON_READ_ALLOW_INVALID_UNICODE));
  if (!doc) return true;
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) return true;
  char date[64];
  date[0] = '\0';
  if (json_str(root, "since", date)) {
    int64_t ts = ej_parse_yyyymmdd(date);
    if (ts >= 0) {
      f->since_ts = ts;
      f->have_since = 1;
    }
  }
  date[0] = '\0';
  if (json_str(root, "before", date)) {
    int64_t ts = ej_parse_yyyymmdd(date);
    if (ts >= 0) {
      f->before_ts = ts;
      f->have_before = 1;
    }
  }
  struct Text {
    const char *key;
    std::string *dst;
  } texts[] = {{"from", &f->from}, {"to", &f->to}, {"subject", &f->subject}};
  for (const Text &t : texts) {
    yyjson_val *v = yyjson_obj_get(root, t.key);
    if (!yyjson_is_str(v)) continue;
    std::string_view text(yyjson_get_str(v), yyjson_get_len(v));
    if (ej::mime::valid_utf8(text) != text) {
      if (bad_key) *bad_key = t.key;
      *f = EjFilter{};
      return false;
    }
    *t.dst = fold_text(text);
  }
  bool present = false;
  f->uid_min = json_int64(root, "uid_min", 0, &present);
  f->have_uid_min = present;
  f->uid_max = json_int64(root, "uid_max", 0, &present);
  f->have_uid_max = present;
  f->min_bytes = json_int64(root, "min_bytes", 0, &present);
  f->have_min_bytes = present;
  int64_t att = json_int64(root, "has_attachments", -1, &present);
  f->has_att = att < -1 ? -1 : att > 1000 ? 1000 : static_cast<int>(att);
  return true;
}

bool filter_is_empty(const EjFilter &f) {
  return !f.have_since && !f.have_before && f.from.empty() && f.to.empty() && f.subject.empty() &&
         !f.have_uid_min && !f.have_uid_max && !f.have_min_bytes && f.has_att < 0;
}

bool filter_match(const EjFilter &f, const EjMeta &m) {
  if (f.have_since && m.ts != -1 && m.ts < f.since_ts) return false;
  if (f.have_before && m.ts != -1 && m.ts >= f.before_ts) return false;
  if (!contains_folded(m.from_decoded, f.from) || !contains_folded(m.to_decoded, f.to) ||
      !contains_folded(m.subject_decoded, f.subject))
    return false;
  if (f.have_min_bytes && m.size < f.min_bytes) return false;
  if (f.has_att >= 0 && f.has_att != m.has_att) return false;
  return true;
}

void headers_from_block(const char *lit, std::size_t lit_len, EjMeta *m) {
  if (!lit || lit_len == 0) return;
  std::string_view block(lit, lit_len);
  struct Field {
    const char *name;
    std::string *raw, *decoded;
  } fields[] = {{"From", &m->from, &m->from_decoded},
                {"To", &m->to, &m->to_decoded},
                {"Subject", &m->subject, &m->subject_decoded}};
  for (const Field &fd : fields) {
    *fd.raw = ej::mime::header_value(block, fd.name);
    *fd.decoded = ej::mime::decode_header_text(*fd.raw);
  }
  m->has_att = att_class(lit, lit_len);
}

int fetch_meta_one(EjCmd *c, int64_t uid, EjMeta *m) {
  *m = EjMeta{};
  int rc = cmd_exec(c, "UID FETCH %lld %s", static_cast<long long>(uid), kMetaItems);
  if (rc != 0) return rc;
  for (int i = 0; i < c->n; i++) {
    FetchItems it;
    if (parse_fetch_items(c->lines[i], &it) && it.have_uid && it.have_size) {
      m->uid = it.uid;
      m->size = it.size;
      if (it.have_date) copy_cut(m->date, it.date);
    }
  }
  headers_from_block(c->lit, c->lit_len, m);
  return 0;
}

const char *search_field(int i, const char *f) {
  field_out[0] = '\0';
  if (i < 0 || i >= s_search_count || !f) return field_out;
  const EjMsg m = s_search[static_cast<std::size_t>(i)];
  if (!std::strcmp(f, "uid")) std::snprintf(field_out, sizeof field_out, "%u", m.uid);
  else if (!std::strcmp(f, "from")) copy_cut(field_out, m.from);
  else if (!std::strcmp(f, "to")) copy_cut(field_out, m.to);
  else if (!std::strcmp(f, "subject")) copy_cut(field_out, m.subject);
  else if (!std::strcmp(f, "from_decoded")) copy_cut(field_out, m.from_decoded);
  else if (!std::strcmp(f, "to_decoded")) copy_cut(field_out, m.to_decoded);
  else if (!std::strcmp(f, "subject_decoded")) copy_cut(field_out, m.subject_decoded);
  else if (!std::strcmp(f, "date")) copy_cut(field_out, m.date);
  else if (!std::strcmp(f, "bytes")) std::snprintf(field_out, sizeof field_out, "%lld", static_cast<long long>(m.size));
  else if (!std::strcmp(f, "has_attachments")) std::snprintf(field_out, sizeof field_out, "%d", m.has_att);
  return field_out;
}

}  // namespace ej::query

extern "C" {

EJ_EXPORT int ej_search(const char *folder, const char *filter_json) {
  return ej::core::guarded(
      -1, [&] { return ej::query::search_folder(folder, filter_json, ej::query::kMaxSearchResults); });
}

EJ_EXPORT int ej_search_count(void) { return ej::query::s_search_count; }

EJ_EXPORT const char *ej_search_field(int i, const char *f) {
  return ej::core::guarded<const char *>("", [&] { return ej::query::search_field(i, f); });
}

}  // extern "C"
