// Folders: opening one (EXAMINE, else SELECT; with CONDSTORE where the
// server offers it), the statistics of one, and the LIST parsing behind the
// folder listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/command.h"

namespace ej::query {

// Folder names are carried whole up to kFolderNameMax bytes, and a longer
// one is refused rather than cut: a cut name would open another folder.
inline constexpr std::size_t kFolderNameMax = 1024;
inline constexpr std::size_t kFolderNameCap = kFolderNameMax + 1;

// Why name cannot be sent to the server as it is: "folder name holds a NUL
// byte", "folder name holds a line break" (a quoted string cannot carry
// CR or LF) or "folder name too long"; nullptr when it can.
const char *folder_name_refusal(std::string_view name);

// Copies a name into a name field for showing: whole when it can be sent,
// else with each NUL shown as U+FFFD and cut to the field.
void copy_folder_name(char (&out)[kFolderNameCap], std::string_view name);

struct EjListEntry {
  char name[kFolderNameCap];
  // 1 when the server flags the name \Noselect or \NonExistent: a level of
  // the hierarchy that holds no messages and cannot be opened.
  int noselect;
  // The hierarchy delimiter the server gave with the name; '\0' for NIL.
  char delim;
  // Set when the listed name cannot be sent back (folder_name_refusal's
  // text); name then only shows it, and must not be opened.
  const char *refusal;
};

inline constexpr int kListCap = 512;  // at most kListCap - 1 entries are filled

extern EjListEntry s_list[kListCap];
extern int s_list_n;

struct EjFolder {
  char name[kFolderNameCap];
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
  // HIGHESTMODSEQ, when the folder was opened with CONDSTORE and the server
  // reported it (0 otherwise, and for a folder it reports NOMODSEQ).
  uint64_t highestmodseq = 0;
  // UIDNEXT, the UID the next message will get at least (0 when the server
  // reported none): no message with a UID at or past it existed when the
  // folder was opened.
  uint32_t uidnext = 0;
};

// Opens folder read-only (EXAMINE, else SELECT), asking for CONDSTORE where
// the server advertises it (and has not refused it on this connection), so
// that the folder's HIGHESTMODSEQ comes with it. 0 with the EXISTS count in
// *count_out (0 when the server sent none); -1 with "cannot open mailbox
// <folder>", and after ": " the server's words when it refused, or the
// transport's text when the connection failed. A name holding CR or LF is refused without sending anything,
// as is one longer than kFolderNameMax ("folder name too long").
int imap_select(ej::core::EjCmd *c, const char *folder, int64_t *count_out, SelectInfo *info = nullptr);

// Fills f with the folder's count and UID range (0 where not obtained).
// -1 only when the folder cannot be opened.
int folder_stats(ej::core::EjCmd *c, const char *folder, EjFolder *f);

// Fills out from one untagged LIST record (its literal of lit_len bytes, if
// any, is the name); leaves the name empty when the record yields no
// folder. A name that cannot be sent back is kept for showing, with
// out.refusal set.
void parse_list_line(const char *line, EjListEntry *out, const char *lit = nullptr, std::size_t lit_len = 0);

// A command record on the connection for a query, after checking that the
// library is logged in and no export or restore owns the connection. Null
// with "export running", "restore running", "not connected" or "oom" set.
ej::core::CmdPtr query_cmd();

// The folder the connection has open, as the last successful imap_select
// left it ("" when none or unknown).
const char *selected_folder();
// What opening folder reported, when it is the folder the connection has
// open (false otherwise).
bool selected_info(const char *folder, SelectInfo *info);
void forget_selected_folder();

}  // namespace ej::query
