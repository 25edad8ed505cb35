// Opening folders and LIST parsing. Folder names go to the server as quoted
// strings; opening tries EXAMINE with CONDSTORE where the server offers it,
// then EXAMINE, then SELECT. Every number is read with its bound: one out of
// range counts as absent.
#include "query/folders.h"

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <ej.h>

#include "core/error.h"
#include "core/numbers.h"
#include "core/text.h"

namespace ej::query {

using namespace ej::core;

std::vector<EjListEntry> s_list;

namespace {

char s_selected[kFolderNameCap];
unsigned long long s_selected_epoch = 0;
SelectInfo s_selected_info;

constexpr const char *kNameHoldsNul = "folder name holds a NUL byte";
constexpr const char *kNameHoldsBreak = "folder name holds a line break";
constexpr const char *kNameTooLong = "folder name too long";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool has_line_break(const char *s) { return std::strpbrk(s, "\r\n") != nullptr; }

// A listed name into the entry, whole; one that cannot be sent back is
// kept for showing with the refusal noted.
void set_list_name(EjListEntry *out, std::string_view name) {
  out->refusal = folder_name_refusal(name);
  out->name = shown_folder_name(name);
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); i++) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

bool equals_ci(std::string_view s, std::string_view word) { return s.size() == word.size() && starts_with_ci(s, word); }

}  // namespace

const char *folder_name_refusal(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return kNameHoldsNul;
  if (name.find_first_of("\r\n") != std::string_view::npos) return kNameHoldsBreak;
  if (name.size() > kFolderNameMax) return kNameTooLong;
  return nullptr;
}

std::string shown_folder_name(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (char ch : name) {
    if (ch == '\0')
      shown += kReplacement;
    else
      shown += ch;
  }
  return shown;
}

void copy_folder_name(char (&out)[kFolderNameCap], std::string_view name) { copy_cut(out, shown_folder_name(name)); }

CmdPtr query_cmd() {
  if (conn_reserved_for_caller()) {
    set_err("%s", conn_reserved_text());
    return CmdPtr();
  }
  if (ej_status() < 2) {
    // A connection that broke says so: "not connected" would read as if
    // none had been made.
    set_err(s_conn.active && s_conn.dead ? "connection lost" : "not connected");
    return CmdPtr();
  }
  CmdPtr cmd = cmd_new(&s_conn);
  if (!cmd) set_err("oom");
  return cmd;
}

const char *selected_folder() { return s_selected_epoch == s_conn.epoch ? s_selected : ""; }

bool selected_info(const char *folder, SelectInfo *info) {
  if (s_selected_epoch != s_conn.epoch || !s_selected[0] || std::strcmp(s_selected, folder) != 0) return false;
  *info = s_selected_info;
  return true;
}

void forget_selected_folder() { s_selected[0] = '\0'; }

bool refuse_unsendable(const char *folder) {
  if (has_line_break(folder)) {
    set_err("cannot open mailbox %s", folder);
    return true;
  }
  if (std::strlen(folder) > kFolderNameMax) {
    set_err("%s: %zu bytes, at most %zu", kNameTooLong, std::strlen(folder), kFolderNameMax);
    return true;
  }
  return false;
}

OpenStep first_open_step(const EjConn *conn) {
  return conn_has_capability(conn, "CONDSTORE") && !(conn->refused & kRefusedCondstore) ? OpenStep::kExamineCondstore
                                                                                         : OpenStep::kExamine;
}

OpenStep next_open_step(EjConn *conn, OpenStep refused, int rc) {
  switch (refused) {
    case OpenStep::kExamineCondstore:
      // A server that takes no parameter there is asked the plain way, and
      // not asked with one again.
      if (rc == 2) conn->refused |= kRefusedCondstore;
      return OpenStep::kExamine;
    case OpenStep::kExamine:
      return OpenStep::kSelect;
    default:
      return OpenStep::kNone;
  }
}

std::string open_command(OpenStep step, const char *folder) {
  std::string quoted = "\"" + imap_quote(folder) + "\"";
  switch (step) {
    case OpenStep::kExamineCondstore:
      return "EXAMINE " + quoted + " (CONDSTORE)";
    case OpenStep::kExamine:
      return "EXAMINE " + quoted;
    default:
      return "SELECT " + quoted;
  }
}

void read_open_record(std::string_view line, SelectInfo *info, bool *have_count) {
  std::string_view rest = line;
  if (next_word(&rest) != "*") return;
  std::string_view first = next_word(&rest);
  std::string_view second = next_word(&rest);
  if (!*have_count && equals_ci(second, "EXISTS")) {
    std::optional<int64_t> n = parse_count(first);
    if (n) {
      info->count = *n;
      *have_count = true;
    }
  } else if (equals_ci(first, "OK") && equals_ci(second, "[UIDVALIDITY")) {
    std::string_view value = next_word(&rest);
    std::size_t close = value.find(']');
    std::optional<uint32_t> v = close == std::string_view::npos ? std::nullopt : parse_u32(value.substr(0, close));
    if (v) info->uidvalidity = *v;
  } else if (equals_ci(first, "OK") && equals_ci(second, "[UIDNEXT")) {
    std::string_view value = next_word(&rest);
    std::size_t close = value.find(']');
    std::optional<uint32_t> v = close == std::string_view::npos ? std::nullopt : parse_u32(value.substr(0, close));
    if (v) info->uidnext = *v;
  } else if (equals_ci(first, "OK") && equals_ci(second, "[HIGHESTMODSEQ")) {
    std::string_view value = next_word(&rest);
    std::size_t close = value.find(']');
    // A mod-sequence is a positive 63-bit number.
    std::optional<uint64_t> v = close == std::string_view::npos
                                    ? std::nullopt
                                    : parse_decimal(value.substr(0, close), static_cast<uint64_t>(INT64_MAX));
    if (v) info->highestmodseq = *v;
  }
}

void note_selected(const EjConn *conn, const char *folder, const SelectInfo &info) {
  copy_cut(s_selected, folder);
  s_selected_epoch = conn->epoch;
  s_selected_info = info;
}

void set_open_error(const char *folder, int rc, std::string_view completion) {
  // A lost or stalled connection says so; a refusal names the folder.
  if (rc < 0) {
    char why[kErrCap];
    copy_cut(why, s_last_error);
    set_err("cannot open mailbox %s: %s", folder, why);
  } else if (!completion.empty()) {
    // The server's words tell a missing folder from one it will not open.
    set_err("cannot open mailbox %s: %s", folder, server_text(completion).c_str());
  } else {
    set_err("cannot open mailbox %s", folder);
  }
}

int imap_select(EjCmd *c, const char *folder, int64_t *count_out, SelectInfo *info) {
  forget_selected_folder();
  if (refuse_unsendable(folder)) return -1;
  EjConn *conn = c->c;
  int rc = 1;
  for (OpenStep step = first_open_step(conn); step != OpenStep::kNone; step = next_open_step(conn, step, rc)) {
    rc = cmd_exec2(c, open_command(step, folder).c_str());
    if (rc <= 0) break;
  }
  if (rc != 0) {
    set_open_error(folder, rc, c->completion);
    return -1;
  }
  SelectInfo got;
  bool have_count = false;
  for (int i = 0; i < c->n; i++) read_open_record(c->lines[i], &got, &have_count);
  *count_out = got.count;
  if (info) *info = got;
  note_selected(conn, folder, got);
  return 0;
}

void parse_list_line(const char *line, EjListEntry *out, const char *lit, std::size_t lit_len) {
  out->name.clear();
  out->noselect = 0;
  out->delim = '\0';
  out->refusal = nullptr;
  const char *p = line;
  if (std::strncmp(p, "* LIST", 6) == 0) p += 6;
  while (*p == ' ') p++;
  // Flags.
  if (*p == '(') {
    const char *close = std::strchr(p, ')');
    if (!close) return;
    std::string flags(p, close);
    out->noselect = ej::core::contains_ci(flags.c_str(), "\\Noselect") || ej::core::contains_ci(flags.c_str(), "\\NonExistent");
    p = close + 1;
  }
  while (*p == ' ') p++;
  // Hierarchy delimiter: a quoted string or NIL.
  if (*p == '"') {
    p++;
    while (*p && *p != '"') {
      if (*p == '\\' && p[1]) p++;
      out->delim = *p;
      p++;
    }
    if (*p == '"') p++;
  } else {
    while (*p && *p != ' ') p++;
  }
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '"') {
    std::string name;
    for (p++; *p && *p != '"'; p++) {
      if (*p == '\\' && p[1]) p++;
      name += *p;
    }
    set_list_name(out, name);
    return;
  }
  std::string_view rest(p);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  if (rest.empty() && lit && lit_len > 0) {
    // The name came as a literal: the engine took it out of the line. Its
    // length, not a NUL inside it, says where it ends.
    set_list_name(out, std::string_view(lit, lit_len));
    return;
  }
  set_list_name(out, rest);
}

}  // namespace ej::query
