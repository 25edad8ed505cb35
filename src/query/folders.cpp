// Opening folders, folder statistics and LIST parsing. Folder names go to
// the server as quoted strings; the UID range comes from the cheapest form
// the server understands: "UID SEARCH MIN MAX" (taken only when answered
// with exactly two numbers), ESEARCH's "RETURN (MIN MAX)", else the first
// 65,535 characters of "UID SEARCH ALL".
#include "query/folders.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <ej.h>

#include "core/error.h"
#include "core/text.h"

namespace ej::query {

using namespace ej::core;

EjListEntry s_list[kListCap];
int s_list_n = 0;

namespace {

constexpr std::size_t kSearchAllCap = 65535;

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

const char *first_search_line(const EjCmd *c) {
  for (int i = 0; i < c->n; i++) {
    if (std::strncmp(c->lines[i], "* SEARCH", 8) == 0) return c->lines[i];
  }
  return nullptr;
}

// "UID SEARCH MIN MAX": the range only when the text is exactly two numbers.
bool range_from_min_max(EjCmd *c, EjFolder *f) {
  if (cmd_exec2(c, "UID SEARCH MIN MAX") != 0) return false;
  const char *line = first_search_line(c);
  if (!line) return false;
  char text[128];
  copy_cut(text, line + 8);
  long long lo = 0, hi = 0;
  int used = 0;
  if (std::sscanf(text, "%lld %lld%n", &lo, &hi, &used) != 2) return false;
  for (const char *p = text + used; *p; p++) {
    if (*p != ' ') return false;
  }
  if (lo <= 0 || hi < lo) return false;
  f->uid_min = lo;
  f->uid_max = hi;
  return true;
}

// ESEARCH: "* ESEARCH (TAG "x") UID MIN n MAX m".
bool range_from_esearch(EjCmd *c, EjFolder *f) {
  if (cmd_exec2(c, "UID SEARCH RETURN (MIN MAX) ALL") != 0) return false;
  for (int i = 0; i < c->n; i++) {
    std::string_view line = c->lines[i];
    if (!starts_with_ci(line, "* ESEARCH")) continue;
    std::string_view rest = line.substr(9);
    long long lo = 0, hi = 0;
    while (!rest.empty()) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (!rest.empty() && rest.front() == '(') {
        std::size_t close = rest.find(')');
        rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
        continue;
      }
      std::size_t sp = rest.find(' ');
      std::string_view word = rest.substr(0, sp);
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      bool is_min = starts_with_ci(word, "MIN") && word.size() == 3;
      bool is_max = starts_with_ci(word, "MAX") && word.size() == 3;
      if (is_min || is_max) {
        long long v = std::strtoll(std::string(rest.substr(0, rest.find(' '))).c_str(), nullptr, 10);
        (is_min ? lo : hi) = v;
      }
    }
    if (lo > 0 && hi >= lo) {
      f->uid_min = lo;
      f->uid_max = hi;
      return true;
    }
  }
  return false;
}

// "UID SEARCH ALL": the first non-zero number and the last number of the
// first 65,535 characters of the first "* SEARCH" line.
void range_from_search_all(EjCmd *c, EjFolder *f) {
  if (cmd_exec2(c, "UID SEARCH ALL") != 0) return;
  const char *line = first_search_line(c);
  if (!line) return;
  std::string_view text(line + 8);
  if (text.size() > kSearchAllCap) text = text.substr(0, kSearchAllCap);
  long long first = 0, last = 0;
  bool any = false;
  while (!text.empty()) {
    std::size_t sp = text.find(' ');
    std::string_view piece = text.substr(0, sp);
    text = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
    if (piece.empty()) continue;
    long long v = 0;
    for (char ch : piece) {
      if (ch < '0' || ch > '9') break;
      v = v * 10 + (ch - '0');
    }
    if (first == 0 && v != 0) first = v;
    last = v;
    any = true;
  }
  if (any && first > 0) {
    f->uid_min = first;
    f->uid_max = last;
  }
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
    set_err("export running");
    return CmdPtr();
  }
  if (ej_status() < 2) {
    set_err("not connected");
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
  int rc = cmd_exec(c, "EXAMINE \"%s\"", quoted.c_str());
  if (rc > 0) rc = cmd_exec(c, "SELECT \"%s\"", quoted.c_str());
  if (rc != 0) {
    // A lost or stalled connection says so; a refusal names the folder.
    if (rc < 0) {
      char why[kErrCap];
      copy_cut(why, s_last_error);
      set_err("cannot open mailbox %s: %s", folder, why);
    } else {
      set_err("cannot open mailbox %s", folder);
    }
    return -1;
  }
  int64_t count = 0;
  bool have_count = false;
  uint32_t validity = 0;
  for (int i = 0; i < c->n; i++) {
    long n = 0;
    char word[8];
    if (!have_count && std::sscanf(c->lines[i], "* %ld %7s", &n, word) == 2 && std::strcmp(word, "EXISTS") == 0) {
      count = n;
      have_count = true;
    }
    unsigned long v = 0;
    if (std::sscanf(c->lines[i], "* OK [UIDVALIDITY %lu]", &v) == 1 && v <= 0xffffffffUL) validity = static_cast<uint32_t>(v);
  }
  *count_out = count;
  if (info) {
    info->count = count;
    info->uidvalidity = validity;
  }
  copy_cut(s_selected, folder);
  s_selected_epoch = c->c->epoch;
  s_selected_info.count = count;
  s_selected_info.uidvalidity = validity;
  return 0;
}

int folder_stats(EjCmd *c, const char *folder, EjFolder *f) {
  std::memset(f, 0, sizeof *f);
  copy_cut(f->name, folder);
  int64_t count = 0;
  if (imap_select(c, folder, &count) != 0) return -1;
  f->count = count;
  if (count <= 0) return 0;
  if (range_from_min_max(c, f)) return 0;
  if (range_from_esearch(c, f)) return 0;
  range_from_search_all(c, f);
  return 0;
}

void parse_list_line(const char *line, EjListEntry *out, const char *lit, std::size_t lit_len) {
  out->name[0] = '\0';
  out->noselect = 0;
  out->refusal = nullptr;
  const char *p = line;
  if (std::strncmp(p, "* LIST", 6) == 0) p += 6;
  while (*p == ' ') p++;
  // Flags.
  if (*p == '(') {
    const char *close = std::strchr(p, ')');
    if (!close) return;
    std::string flags(p, close);
    out->noselect = contains_ci(flags.c_str(), "\\Noselect") || contains_ci(flags.c_str(), "\\NonExistent");
    p = close + 1;
  }
  while (*p == ' ') p++;
  // Hierarchy delimiter: a quoted string or NIL.
  if (*p == '"') {
    p++;
    while (*p && *p != '"') {
      if (*p == '\\' && p[1]) p++;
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
