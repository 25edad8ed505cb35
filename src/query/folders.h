// Folders: opening one (EXAMINE, else SELECT), the statistics of one, and
// the LIST parsing behind the folder listing.
#pragma once

#include <cstdint>

#include "core/command.h"

namespace ej::query {

struct EjListEntry {
  char name[512];
  // 1 when the server flags the name \Noselect or \NonExistent: a level of
  // the hierarchy that holds no messages and cannot be opened.
  int noselect;
};

inline constexpr int kListCap = 512;  // at most kListCap - 1 entries are filled

extern EjListEntry s_list[kListCap];
extern int s_list_n;

struct EjFolder {
  char name[128];
  int64_t count;
  int64_t uid_min;
  int64_t uid_max;
  int64_t total_bytes;
  int64_t oldest_ts;
  int64_t newest_ts;
};

// What opening a folder reported besides its message count.
struct SelectInfo {
  int64_t count = 0;
  uint32_t uidvalidity = 0;  // 0 when the server reported none
};

// Opens folder read-only (EXAMINE, else SELECT). 0 with the EXISTS count in
// *count_out (0 when the server sent none); -1 with "cannot open mailbox
// <folder>". A name holding CR or LF is refused without sending anything.
int imap_select(ej::core::EjCmd *c, const char *folder, int64_t *count_out, SelectInfo *info = nullptr);

// Fills f with the folder's count and UID range (0 where not obtained).
// -1 only when the folder cannot be opened.
int folder_stats(ej::core::EjCmd *c, const char *folder, EjFolder *f);

// Fills out.name and out.noselect from one untagged LIST record (its
// literal, if any, is the name); leaves the name empty when the record
// yields no folder.
void parse_list_line(const char *line, EjListEntry *out, const char *lit = nullptr, std::size_t lit_len = 0);

// A command record on the connection for a query, after checking that the
// library is logged in and no export owns the connection. Null with
// "export running", "not connected" or "oom" set.
ej::core::CmdPtr query_cmd();

// The folder the connection has open, as the last successful imap_select
// left it ("" when none or unknown).
const char *selected_folder();
// What opening folder reported, when it is the folder the connection has
// open (false otherwise).
bool selected_info(const char *folder, SelectInfo *info);
void forget_selected_folder();

}  // namespace ej::query
