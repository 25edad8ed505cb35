// The message search: the filter, the metadata of one message, and the
// process-wide result array that fetch and export address by index.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/command.h"
#include "query/folders.h"

namespace ej::query {

struct EjFilter {
  char from[256];
  char to[256];
  char subject[512];
  int64_t since_ts;
  int64_t before_ts;
  int have_since, have_before;
  int64_t uid_min, uid_max;
  int have_uid_min, have_uid_max;
  int64_t min_bytes;
  int have_min_bytes;
  int has_att;  // negative: any class
};

struct EjMeta {
  uint32_t uid;
  int64_t size;
  char date[64];
  char from[512];
  char to[512];
  char subject[1024];
  int has_att;
};

struct EjMsg {
  uint32_t uid;
  int64_t size;
  char date[64];
  int64_t ts;
  char from[512];
  char to[512];
  char subject[1024];
  int has_att;
};

inline constexpr int kSearchCap = 200000;

extern EjMsg *s_search;
extern int s_search_cap;
extern int s_search_count;
extern char s_search_folder[kFolderNameCap];
// The folder's UIDVALIDITY when the search opened it (0: none reported):
// its UIDs mean those messages only as long as it stays the same.
extern uint32_t s_search_uidvalidity;

// Fills f from the filter text; an unreadable text gives no filter.
void filter_from_json(const char *j, EjFilter *f);

// Whether the filter has no condition at all.
bool filter_is_empty(const EjFilter &f);

// Whether a message passes every condition of the filter, in their order.
bool filter_match(const EjFilter &f, const EjMsg &m);

// Fetches the metadata of one UID. 0 when answered OK (m->uid is 0 when the
// answer held no record for it), else the engine's result.
int fetch_meta_one(ej::core::EjCmd *c, int64_t uid, EjMeta *m);

}  // namespace ej::query
