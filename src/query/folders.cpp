// Opening folders, folder statistics and LIST parsing. Folder names go to
// the server as quoted strings; the UID range comes from the cheapest form
// the server offers: ESEARCH's "RETURN (MIN MAX)" when it advertises ESEARCH
// (and has not refused it on this connection), else the UIDs of the first
// and the last message ("FETCH 1,* (UID)"). Every number is read with its
// bound: one out of range counts as absent.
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
#include "query/meta.h"

namespace ej::query {

using namespace ej::core;

EjListEntry s_list[kListCap];
int s_list_n = 0;

namespace {


char s_selected[kFolderNameCap];
unsigned long long s_selected_epoch = 0;
SelectInfo s_selected_info;

constexpr const char *kNameHoldsNul = "folder name holds a NUL byte";
constexpr const char *kNameHoldsBreak = "folder name holds a line break";
constexpr const char *kNameTooLong = "folder name too long";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool has_line_break(const char *s) { return std::strpbrk(s, "\r\n") != nullptr; }

// A listed name into the entry: kept whole when it can be sent back, else
// kept for showing with the refusal noted.
void set_list_name(EjListEntry *out, std::string_view name) {
  out->refusal = folder_name_refusal(name);
  copy_folder_name(out->name, name);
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

// ESEARCH: "* ESEARCH (TAG "x") UID MIN n MAX m".
bool range_from_esearch(EjCmd *c, EjFolder *f) {
  if (cmd_exec2(c, "UID SEARCH RETURN (MIN MAX) ALL") != 0) return false;
  for (int i = 0; i < c->n; i++) {
    std::string_view line = c->lines[i];
    if (!starts_with_ci(line, "* ESEARCH")) continue;
    std::string_view rest = line.substr(9);
    std::optional<uint32_t> lo, hi;
    while (!rest.empty()) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (!rest.empty() && rest.front() == '(') {
        std::size_t close = rest.find(')');
        rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
        continue;
      }
      std::string_view word = next_word(&rest);
      bool is_min = equals_ci(word, "MIN");
      bool is_max = equals_ci(word, "MAX");
      if (is_min || is_max) (is_min ? lo : hi) = parse_uid(next_word(&rest));
    }
    if (lo && hi && *hi >= *lo) {
      f->uid_min = *lo;
      f->uid_max = *hi;
      return true;
    }
  }
  return false;
}

// "FETCH 1,* (UID)": the UIDs of the first and the last message, two short
// answers whatever the folder's size (listing every UID would make one line
// of several megabytes for a large folder).
void range_from_first_and_last(EjCmd *c, EjFolder *f) {
  std::optional<uint32_t> lo, hi;
  CmdOptions opt;
  opt.on_record = [&](const char *line, const char *, std::size_t) {
    FetchItems it;
    if (!parse_fetch_items(line, &it) || !it.have_uid) return;
    if (!lo || it.uid < *lo) lo = it.uid;
    if (!hi || it.uid > *hi) hi = it.uid;
  };
  if (cmd_run(c, "FETCH 1,* (UID)", opt) != 0 || !lo) return;
  f->uid_min = *lo;
  f->uid_max = *hi;
}

}  // namespace

const char *folder_name_refusal(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return kNameHoldsNul;
  if (name.find_first_of("\r\n") != std::string_view::npos) return kNameHoldsBreak;
  if (name.size() > kFolderNameMax) return kNameTooLong;
  return nullptr;
}

void copy_folder_name(char (&out)[kFolderNameCap], std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (char ch : name) {
    if (ch == '\0')
      shown += kReplacement;
    else
      shown += ch;
  }
  copy_cut(out, shown);
}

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

int imap_select(EjCmd *c, const char *folder, int64_t *count_out, SelectInfo *info) {
  forget_selected_folder();
  if (has_line_break(folder)) {
    set_err("cannot open mailbox %s", folder);
    return -1;
  }
  if (std::strlen(folder) > kFolderNameMax) {
    set_err("%s: %zu bytes, at most %zu", kNameTooLong, std::strlen(folder), kFolderNameMax);
    return -1;
  }
  std::string quoted = imap_quote(folder);
  EjConn *conn = c->c;
  int rc = 1;
  if (conn_has_capability(conn, "CONDSTORE") && !(conn->refused & kRefusedCondstore)) {
    rc = cmd_exec(c, "EXAMINE \"%s\" (CONDSTORE)", quoted.c_str());
    // A server that takes no parameter there is asked the plain way, and
    // not asked with one again.
    if (rc == 2) {
      conn->refused |= kRefusedCondstore;
      rc = 1;
    }
  }
  if (rc > 0) rc = cmd_exec(c, "EXAMINE \"%s\"", quoted.c_str());
  if (rc > 0) rc = cmd_exec(c, "SELECT \"%s\"", quoted.c_str());
  if (rc != 0) {
    // A lost or stalled connection says so; a refusal names the folder.
    if (rc < 0) {
      char why[kErrCap];
      copy_cut(why, s_last_error);
      set_err("cannot open mailbox %s: %s", folder, why);
    } else if (c->completion[0]) {
      // The server's words tell a missing folder from one it will not open.
      set_err("cannot open mailbox %s: %s", folder, server_text(c->completion).c_str());
    } else {
      set_err("cannot open mailbox %s", folder);
    }
    return -1;
  }
  int64_t count = 0;
  bool have_count = false;
  uint32_t validity = 0;
  uint64_t modseq = 0;
  uint32_t uidnext = 0;
  for (int i = 0; i < c->n; i++) {
    std::string_view rest(c->lines[i]);
    if (next_word(&rest) != "*") continue;
    std::string_view first = next_word(&rest);
    std::string_view second = next_word(&rest);
    if (!have_count && equals_ci(second, "EXISTS")) {
      std::optional<int64_t> n = parse_count(first);
      if (n) {
        count = *n;
        have_count = true;
      }
    } else if (equals_ci(first, "OK") && equals_ci(second, "[UIDVALIDITY")) {
      std::string_view value = next_word(&rest);
      std::size_t close = value.find(']');
      std::optional<uint32_t> v = close == std::string_view::npos ? std::nullopt : parse_u32(value.substr(0, close));
      if (v) validity = *v;
    } else if (equals_ci(first, "OK") && equals_ci(second, "[UIDNEXT")) {
      std::string_view value = next_word(&rest);
      std::size_t close = value.find(']');
      std::optional<uint32_t> v = close == std::string_view::npos ? std::nullopt : parse_u32(value.substr(0, close));
      if (v) uidnext = *v;
    } else if (equals_ci(first, "OK") && equals_ci(second, "[HIGHESTMODSEQ")) {
      std::string_view value = next_word(&rest);
      std::size_t close = value.find(']');
      // A mod-sequence is a positive 63-bit number.
      std::optional<uint64_t> v = close == std::string_view::npos
                                      ? std::nullopt
                                      : parse_decimal(value.substr(0, close), static_cast<uint64_t>(INT64_MAX));
      if (v) modseq = *v;
    }
  }
  *count_out = count;
  if (info) {
    info->count = count;
    info->uidvalidity = validity;
    info->highestmodseq = modseq;
    info->uidnext = uidnext;
  }
  copy_cut(s_selected, folder);
  s_selected_epoch = c->c->epoch;
  s_selected_info.count = count;
  s_selected_info.uidvalidity = validity;
  s_selected_info.highestmodseq = modseq;
  s_selected_info.uidnext = uidnext;
  return 0;
}

int folder_stats(EjCmd *c, const char *folder, EjFolder *f) {
  std::memset(f, 0, sizeof *f);
  copy_cut(f->name, folder);
  int64_t count = 0;
  if (imap_select(c, folder, &count) != 0) return -1;
  f->count = count;
  if (count <= 0) return 0;
  // ESEARCH only where the server offers it, and not again once refused on
  // this connection; else two short FETCH answers, which every server gives.
  EjConn *conn = c->c;
  if (conn_has_capability(conn, "ESEARCH") && !(conn->refused & kRefusedEsearch)) {
    if (range_from_esearch(c, f)) return 0;
    if (c->result > 0) conn->refused |= kRefusedEsearch;
  }
  range_from_first_and_last(c, f);
  return 0;
}

void parse_list_line(const char *line, EjListEntry *out, const char *lit, std::size_t lit_len) {
  out->name[0] = '\0';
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
