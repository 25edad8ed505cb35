// The message search. The server is asked which UIDs of the range exist
// ("UID SEARCH <window> UID lo:hi", in windows of sequence numbers so that no
// answer line outgrows the reader), then their metadata is fetched many UIDs
// per command and every filter is applied here. A server that refuses the
// enumeration gets the one-UID-per-command walk over lo..lo+EXISTS+100.
// From, To and Subject are read whole (unfolded) and decoded; the text
// filters match the decoded texts, case-insensitively.
#include <ej.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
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

EjMsg *s_search = nullptr;
int s_search_cap = 0;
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

constexpr const char *kMetaItems =
    "(UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT CONTENT-TYPE)])";

char field_out[4096];

void meta_from_answer(const FetchItems &it, const char *lit, std::size_t lit_len, EjMeta *m) {
  m->uid = it.uid;
  m->size = it.size;
  if (it.have_date) copy_cut(m->date, it.date);
  headers_from_block(lit, lit_len, m);
}

void msg_from_meta(const EjMeta &m, EjMsg *out) {
  out->uid = m.uid;
  out->size = m.size;
  copy_cut(out->date, m.date);
  out->ts = m.ts;
  copy_cut_utf8(out->from, m.from);
  copy_cut_utf8(out->to, m.to);
  copy_cut_utf8(out->subject, m.subject);
  copy_cut_utf8(out->from_decoded, m.from_decoded);
  copy_cut_utf8(out->to_decoded, m.to_decoded);
  copy_cut_utf8(out->subject_decoded, m.subject_decoded);
  out->has_att = m.has_att;
}

// The filter sees the whole texts, so a condition also finds what lies
// beyond the part a result keeps.
bool s_search_oom = false;

// Room for one more result: the array grows as results come (doubling, up
// to kSearchCap), so a small folder never reserves room for the largest.
bool room_for_one() {
  if (s_search_count < s_search_cap) return true;
  if (s_search_cap >= kSearchCap) return false;
  int cap = s_search_cap < 1024 ? 1024 : std::min(kSearchCap, 2 * s_search_cap);
  auto *grown = static_cast<EjMsg *>(std::realloc(s_search, static_cast<std::size_t>(cap) * sizeof(EjMsg)));
  if (!grown) {
    s_search_oom = true;
    return false;
  }
  s_search = grown;
  s_search_cap = cap;
  return true;
}

void keep_if_match(const EjFilter &f, EjMeta &m) {
  if (s_search_count >= kSearchCap) return;
  m.ts = ej_parse_imap_date(m.date);
  if (!filter_match(f, m) || !room_for_one()) return;
  s_search[s_search_count] = EjMsg{};
  msg_from_meta(m, &s_search[s_search_count++]);
}

// The UIDs of the folder within lo..hi (hi < 0: up to the highest), sorted.
// 0 ok; 1 the server refused (NO/BAD); -1 transport failure.
int enumerate(EjCmd *c, int64_t count, int64_t lo, int64_t hi, bool any_uid, std::vector<uint32_t> *uids) {
  std::string range = std::to_string(lo) + ":" + (hi < 0 ? std::string("*") : std::to_string(hi));
  for (int64_t s = 1; s <= count; s += kSeqWindow) {
    // The last window ends in "*", so messages that arrived since the open
    // are not missed; duplicates this may bring are removed below.
    std::string seq = std::to_string(s) + ":" + (s + kSeqWindow > count ? std::string("*") : std::to_string(s + kSeqWindow - 1));
    // Without a UID range asked for, no UID criterion is sent: some servers
    // answer "UID 1:*" with nothing although the folder holds messages, and
    // "ALL" is what every server knows.
    int rc = !any_uid                ? cmd_exec(c, "UID SEARCH %s UID %s", seq.c_str(), range.c_str())
             : count <= kSeqWindow   ? cmd_exec2(c, "UID SEARCH ALL")
                                     : cmd_exec(c, "UID SEARCH %s", seq.c_str());
    if (rc != 0) return rc < 0 ? -1 : 1;
    for (int i = 0; i < c->n; i++) {
      if (std::strncmp(c->lines[i], "* SEARCH", 8) != 0) continue;
      std::string_view rest(c->lines[i] + 8);
      while (!rest.empty()) {
        // A word that is no UID (out of range included) is skipped.
        std::optional<uint32_t> uid = parse_uid(next_word(&rest));
        // "lo:*" names the highest UID even when it lies below lo.
        if (uid && *uid >= lo && (hi < 0 || *uid <= hi)) uids->push_back(*uid);
      }
    }
  }
  std::sort(uids->begin(), uids->end());
  uids->erase(std::unique(uids->begin(), uids->end()), uids->end());
  return 0;
}

// Fetches the metadata of the given UIDs batch by batch and keeps the
// matches. A batch the server refuses ends the walk with what it delivered
// so far (0); a lost or stalled connection is a failure (-1), since the
// result would silently lack messages.
int fetch_all(EjCmd *c, const EjFilter &f, const std::vector<uint32_t> &uids) {
  std::vector<EjMeta> got;
  for (std::size_t at = 0; at < uids.size() && s_search_count < kSearchCap; at += kFetchBatch) {
    std::size_t n = std::min(kFetchBatch, uids.size() - at);
    const uint32_t *first = uids.data() + at;
    got.clear();
    CmdOptions opt;
    opt.on_record = [&](const char *line, const char *lit, std::size_t lit_len) {
      FetchItems it;
      if (!parse_fetch_items(line, &it) || !it.have_uid || !it.have_size) return;
      if (!std::binary_search(first, first + n, it.uid)) return;
      EjMeta m;
      meta_from_answer(it, lit, lit_len, &m);
      got.push_back(m);
    };
    std::string text = "UID FETCH " + imap_uid_set(first, n) + " " + kMetaItems;
    int rc = cmd_run(c, text, opt);
    std::stable_sort(got.begin(), got.end(), [](const EjMeta &a, const EjMeta &b) { return a.uid < b.uid; });
    uint32_t last = 0;
    for (EjMeta &m : got) {
      if (m.uid == last) continue;  // a later record for the same UID repeats it
      last = m.uid;
      keep_if_match(f, m);
    }
    if (rc < 0) return -1;
    if (rc != 0) return 0;
  }
  return 0;
}

// One UID FETCH per UID from lo to hi, for servers that refuse the
// enumeration. -1 when the connection fails.
int walk(EjCmd *c, const EjFilter &f, int64_t lo, int64_t hi) {
  EjMeta m;
  for (int64_t uid = lo; uid <= hi && s_search_count < kSearchCap; uid++) {
    int rc = fetch_meta_one(c, uid, &m);
    if (rc < 0) return -1;
    if (rc != 0) return 0;
    if (m.uid != static_cast<uint32_t>(uid) || uid <= 0) continue;
    keep_if_match(f, m);
  }
  return 0;
}

int search(const char *folder, const char *filter_json) {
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
  s_search_uidvalidity = info.uidvalidity;
  if (count <= 0) {
    s_search_count = 0;
    return 0;
  }
  int64_t lo = f.have_uid_min ? f.uid_min : 1;
  int64_t hi = f.have_uid_max ? f.uid_max : -1;

  s_search_count = 0;
  s_search_oom = false;
  copy_cut(s_search_folder, folder);
  s_search_filter = filter_json ? filter_json : "";

  // UIDs start at 1 and end at 2^32 - 1: the enumeration asks for no more.
  int64_t elo = std::max<int64_t>(lo, 1);
  int64_t ehi = hi < 0 ? -1 : std::min(hi, kMaxUid);
  if (elo <= kMaxUid && (ehi < 0 || ehi >= elo)) {
    std::vector<uint32_t> uids;
    int rc = enumerate(cmd.get(), count, elo, ehi, !f.have_uid_min && !f.have_uid_max, &uids);
    if (rc == 0) {
      rc = fetch_all(cmd.get(), f, uids);
    } else if (rc == 1) {
      rc = walk(cmd.get(), f, lo, f.have_uid_max ? f.uid_max : lo + count + 100);
    }
    if (rc < 0) {
      // A partial result must not pass for the folder's content; the
      // engine's text (cut or stall) stays.
      s_search_count = 0;
      return -1;
    }
  }
  if (s_search_oom) {
    s_search_count = 0;
    set_err("out of memory");
    return -1;
  }
  // A folder the server called non-empty that yields nothing, with no
  // condition that could explain it, is the server failing the search:
  // never reported as a folder without mail.
  if (s_search_count == 0 && filter_is_empty(f)) {
    set_err("the server reports %lld messages in %s but lists none", static_cast<long long>(count), folder);
    return -1;
  }
  s_last_error[0] = '\0';
  return 0;
}

}  // namespace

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
  const EjMsg &m = s_search[i];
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
  return ej::core::guarded(-1, [&] { return ej::query::search(folder, filter_json); });
}

EJ_EXPORT int ej_search_count(void) { return ej::query::s_search_count; }

EJ_EXPORT const char *ej_search_field(int i, const char *f) {
  return ej::core::guarded<const char *>("", [&] { return ej::query::search_field(i, f); });
}

}  // extern "C"
