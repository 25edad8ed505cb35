// The message search: the filter, the metadata of one message, and the
// process-wide search result that fetch and export address by index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/command.h"
#include "query/folders.h"
#include "query/results.h"

namespace ej::query {

struct EjFilter {
  // The text conditions as fold_text gives them; empty: no condition.
  std::string from, to, subject;
  int64_t since_ts = 0;
  int64_t before_ts = 0;
  int have_since = 0, have_before = 0;
  int64_t uid_min = 0, uid_max = 0;
  int have_uid_min = 0, have_uid_max = 0;
  int64_t min_bytes = 0;
  int have_min_bytes = 0;
  int has_att = -1;  // negative: any class
};

// One message's metadata as the server sent it, its header texts whole:
// the raw values unfolded, and decoded (decode_header_text). The filter
// looks at these; a kept result holds them cut to its capacities.
struct EjMeta {
  uint32_t uid = 0;
  int64_t size = 0;
  char date[64] = {0};
  int64_t ts = -1;  // the date as a time stamp; -1 unreadable
  std::string from, to, subject;
  std::string from_decoded, to_decoded, subject_decoded;
  int has_att = -1;
};

// The most results one search keeps. A result costs kResultRecordBytes
// plus its texts (from a hundred to a few hundred bytes for most mail, at
// most about 4 KB), so ten million are some gigabytes: more than a host
// should come to hold by accident, yet far more than any folder we have met
// holds, and a count that ej_search_count's int carries with room to spare.
// A search that would keep more fails and keeps nothing.
inline constexpr std::size_t kMaxSearchResults = 10000000;

// The current search result, in ascending UID order, and its size as the C
// interface counts it (always s_search.size()).
extern SearchResults s_search;
extern int s_search_count;
extern char s_search_folder[kFolderNameCap];
// The folder's UIDVALIDITY when the search opened it (0: none reported):
// its UIDs mean those messages only as long as it stays the same.
extern uint32_t s_search_uidvalidity;
// The filter text of the last successful search as the host gave it ("" for
// none), set whenever s_search_folder is.
extern std::string s_search_filter;

// ej_search with a bound of its own on the results kept (ej_search passes
// kMaxSearchResults).
int search_folder(const char *folder, const char *filter_json, std::size_t max_results);

// Fills f from the filter text; an unreadable text gives no filter. False
// when the "from", "to" or "subject" text is not valid UTF-8 (*bad_key, when
// given, names it): such a text could never match a decoded header.
bool filter_from_json(const char *j, EjFilter *f, const char **bad_key = nullptr);

// Whether the filter has no condition at all.
bool filter_is_empty(const EjFilter &f);

// Whether a message passes every condition of the filter, in their order;
// the text conditions are case-insensitive substrings of the decoded texts.
bool filter_match(const EjFilter &f, const EjMeta &m);

// From, To, Subject (raw and decoded) and the attachment class out of a
// fetched header block; without a block they stay empty and the class -1.
void headers_from_block(const char *lit, std::size_t lit_len, EjMeta *m);

// Fetches the metadata of one UID. 0 when answered OK (m->uid is 0 when the
// answer held no record for it), else the engine's result.
int fetch_meta_one(ej::core::EjCmd *c, int64_t uid, EjMeta *m);

}  // namespace ej::query
