// Folders: opening one (EXAMINE, else SELECT; with CONDSTORE where the
// server offers it), the statistics of one or many (their commands
// pipelined), and the LIST parsing behind the folder listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// A name for showing: as it is, each NUL shown as U+FFFD.
std::string shown_folder_name(std::string_view name);
// The same into a name field: whole when it can be sent, else cut to the
// field.
void copy_folder_name(char (&out)[kFolderNameCap], std::string_view name);

struct EjListEntry {
  // The name whole, as shown_folder_name gives it.
  std::string name;
  // 1 when the server flags the name \Noselect or \NonExistent: a level of
  // the hierarchy that holds no messages and cannot be opened.
  int noselect = 0;
  // The hierarchy delimiter the server gave with the name; '\0' for NIL.
  char delim = '\0';
  // Set when the listed name cannot be sent back (folder_name_refusal's
  // text); name then only shows it, and must not be opened.
  const char *refusal = nullptr;
};

// The last folder listing (ej_folders_json), every listed name in the
// server's order; empty when it failed.
extern std::vector<EjListEntry> s_list;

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

// Fills f with the folder's count and UID range (0 where not obtained), as
// folder_counts does for one folder. -1 when the folder cannot be opened
// (imap_select's text) or the connection failed.
int folder_stats(ej::core::EjCmd *c, const char *folder, EjFolder *f);

// What the listing measures of a folder: opened as imap_select opens it,
// then its message count and UID range (0 where not obtained).
struct FolderCounts {
  bool opened = false;
  int64_t count = 0;
  int64_t uid_min = 0;
  int64_t uid_max = 0;
};

// The counts of every folder of names, in their order, each opened and asked
// for its UID range as folder_stats would, but with the commands of several
// folders in flight at once (a folder's open and its range query are sent
// back to back). A folder that cannot be opened keeps zeros, and the reason
// (imap_select's text) is left in the last error. Leaves the last folder
// the server opened selected. 0; -1 with the transport's text when the
// connection failed.
int folder_counts(ej::core::EjConn *conn, const std::vector<std::string_view> &names, std::vector<FolderCounts> *out);

// Fills out from one untagged LIST record (its literal of lit_len bytes, if
// any, is the name); leaves the name empty when the record yields no
// folder. A name that cannot be sent back is kept for showing, with
// out.refusal set.
void parse_list_line(const char *line, EjListEntry *out, const char *lit = nullptr, std::size_t lit_len = 0);

// LIST "" "*" into s_list (in the server's order), nothing else asked. 0, or
// -1 with the engine's text (s_list then empty).
int list_folders(ej::core::EjCmd *cmd);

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

// The pieces of imap_select that folder_counts sends in a pipeline.
//
// Why folder cannot be opened before anything is sent (imap_select's texts,
// set as the last error), or false when it can be sent.
bool refuse_unsendable(const char *folder);
// The ways a folder is opened, in the order they are tried: EXAMINE with
// CONDSTORE (where the server offers it and has not refused it on this
// connection), EXAMINE, SELECT.
enum class OpenStep { kExamineCondstore, kExamine, kSelect, kNone };
OpenStep first_open_step(const ej::core::EjConn *conn);
// The step after one the server refused with result rc (1 NO, 2 BAD);
// kNone when none is left. A CONDSTORE parameter refused with BAD is noted
// on the connection, so it is not sent again.
OpenStep next_open_step(ej::core::EjConn *conn, OpenStep refused, int rc);
// The command of a step, for a name that can be sent.
std::string open_command(OpenStep step, const char *folder);
// Reads one untagged record of an open's answer into *info (*have_count
// tells whether the count has been read: the first in range counts).
void read_open_record(std::string_view line, SelectInfo *info, bool *have_count);
// Records folder as the connection's open folder, as a successful
// imap_select does.
void note_selected(const ej::core::EjConn *conn, const char *folder, const SelectInfo &info);
// Sets imap_select's error for an open the server refused or the
// connection failed (rc < 0), completion being the tagged line.
void set_open_error(const char *folder, int rc, std::string_view completion);

}  // namespace ej::query
