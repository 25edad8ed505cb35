// Metadata parsing for FETCH and ESEARCH answers. The item list is walked
// token by token, so servers that order UID, RFC822.SIZE and INTERNALDATE
// differently (some put INTERNALDATE before RFC822.SIZE) are read the same.
#include "query/meta.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/numbers.h"
#include "core/text.h"

namespace ej::query {

namespace {

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Skips one value: a quoted string, a parenthesised list (with quoted
// strings inside), or an atom. Returns the position after it.
const char *skip_value(const char *p) {
  if (*p == '"') {
    for (p++; *p && *p != '"'; p++) {
      if (*p == '\\' && p[1]) p++;
    }
    return *p ? p + 1 : p;
  }
  if (*p == '(') {
    int depth = 0;
    for (; *p; p++) {
      if (*p == '"') {
        p = skip_value(p) - 1;
        continue;
      }
      if (*p == '(') depth++;
      if (*p == ')' && --depth == 0) return p + 1;
    }
    return p;
  }
  while (*p && *p != ' ' && *p != ')') p++;
  return p;
}

// The length of the parenthesised list that s starts with, its nested
// lists and quoted strings included; all of s when it is not closed.
std::size_t group_len(std::string_view s) {
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '"') {
      for (i++; i < s.size() && s[i] != '"'; i++)
        if (s[i] == '\\') i++;
      continue;
    }
    if (s[i] == '(') depth++;
    if (s[i] == ')' && --depth == 0) return i + 1;
  }
  return s.size();
}

// The names of a FLAGS list "(\\Seen $Label)", each an atom (a flag name
// holds no space, parenthesis or quote), \Recent left out.
void read_flags(std::string_view list, std::vector<std::string> *out) {
  if (list.size() < 2 || list.front() != '(' || list.back() != ')') return;
  list = list.substr(1, list.size() - 2);
  while (!list.empty()) {
    std::size_t sp = list.find(' ');
    std::string_view name = list.substr(0, sp);
    if (!name.empty() && !ieq(name, "\\Recent")) out->emplace_back(name);
    if (sp == std::string_view::npos) break;
    list.remove_prefix(sp + 1);
  }
}

}  // namespace

bool parse_fetch_items(const char *line, FetchItems *out) {
  *out = FetchItems{};
  const char *p = std::strstr(line, " FETCH (");
  if (!p || line[0] != '*') return false;
  p += 8;
  for (;;) {
    while (*p == ' ') p++;
    if (!*p || *p == ')') break;
    // The item name, with any [section] and <partial> it carries.
    const char *k = p;
    while (*p && *p != ' ' && *p != ')') {
      if (*p == '[') {
        const char *close = std::strchr(p, ']');
        p = close ? close + 1 : p + std::strlen(p);
        continue;
      }
      p++;
    }
    std::string_view key(k, static_cast<std::size_t>(p - k));
    if (*p != ' ') break;
    p++;
    // A value that came as a literal was removed from the line: nothing, or
    // only the space that followed it, stands here.
    if (*p == ' ' || *p == ')' || !*p) continue;
    const char *v = p;
    p = skip_value(p);
    std::string_view val(v, static_cast<std::size_t>(p - v));
    // A UID or a size out of range counts as not given.
    if (ieq(key, "UID")) {
      if (std::optional<uint32_t> uid = ej::core::parse_uid(val)) {
        out->uid = *uid;
        out->have_uid = true;
      }
    } else if (ieq(key, "RFC822.SIZE")) {
      if (std::optional<int64_t> size = ej::core::parse_count(val)) {
        out->size = *size;
        out->have_size = true;
      }
    } else if (ieq(key, "INTERNALDATE") && val.size() >= 2 && val.front() == '"') {
      ej::core::copy_cut(out->date, val.substr(1, val.size() - 2));
      out->have_date = true;
    } else if (ieq(key, "FLAGS") && val.size() >= 2 && val.front() == '(') {
      out->flags.clear();
      read_flags(val, &out->flags);
      out->have_flags = true;
    } else if (ieq(key, "MODSEQ") && val.size() >= 3 && val.front() == '(') {
      if (std::optional<int64_t> n = ej::core::parse_count(val.substr(1, val.size() - 2))) {
        out->modseq = static_cast<uint64_t>(*n);
        out->have_modseq = true;
      }
    }
  }
  return true;
}

bool contains_ci(const char *hay, std::size_t len, const char *needle) {
  std::size_t n = std::strlen(needle);
  if (n == 0) return true;
  if (n > len) return false;
  for (std::size_t i = 0; i + n <= len; i++) {
    std::size_t k = 0;
    while (k < n && std::tolower(static_cast<unsigned char>(hay[i + k])) ==
                        std::tolower(static_cast<unsigned char>(needle[k])))
      k++;
    if (k == n) return true;
  }
  return false;
}

int att_class(const char *block, std::size_t len) {
  if (!block || len == 0) return -1;
  if (contains_ci(block, len, "multipart/mixed") || contains_ci(block, len, "attachment")) return 1;
  if (contains_ci(block, len, "multipart/alternative")) return 0;
  return -1;
}

bool parse_esearch(std::string_view line, EsearchData *out) {
  *out = EsearchData{};
  std::string_view rest = line;
  if (ej::core::next_word(&rest) != "*" || !ieq(ej::core::next_word(&rest), "ESEARCH")) return false;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '(') {
    // The correlator: (TAG "EJ0004").
    std::string_view group = rest.substr(0, group_len(rest));
    rest.remove_prefix(group.size());
    std::string_view inner = group.substr(1, group.size() >= 2 ? group.size() - 2 : 0);
    if (ieq(ej::core::next_word(&inner), "TAG")) {
      std::string_view tag = ej::core::next_word(&inner);
      if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
      out->tag = tag;
    }
  }
  std::string_view word = ej::core::next_word(&rest);
  if (ieq(word, "UID")) {
    out->uid = true;
    word = ej::core::next_word(&rest);
  }
  for (; !word.empty(); word = ej::core::next_word(&rest)) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // The value: a parenthesised list for some extensions, else one word.
    std::string_view value;
    if (!rest.empty() && rest.front() == '(') {
      value = rest.substr(0, group_len(rest));
      rest.remove_prefix(value.size());
    } else {
      value = ej::core::next_word(&rest);
    }
    if (ieq(word, "MIN")) {
      out->min = ej::core::parse_uid(value);
    } else if (ieq(word, "MAX")) {
      out->max = ej::core::parse_uid(value);
    } else if (ieq(word, "ALL")) {
      out->have_all = true;
      out->all = value;
    }
  }
  return true;
}

bool append_uid_set(std::string_view set, int64_t lo, int64_t hi, std::size_t *room, std::vector<uint32_t> *out) {
  while (!set.empty()) {
    std::size_t comma = set.find(',');
    std::string_view part = set.substr(0, comma);
    set.remove_prefix(comma == std::string_view::npos ? set.size() : comma + 1);
    std::size_t colon = part.find(':');
    std::optional<uint32_t> a = ej::core::parse_uid(part.substr(0, colon));
    std::optional<uint32_t> b = colon == std::string_view::npos ? a : ej::core::parse_uid(part.substr(colon + 1));
    if (!a || !b) continue;
    int64_t first = std::max<int64_t>(std::min(*a, *b), lo);
    int64_t last = std::max(*a, *b);
    if (hi >= 0) last = std::min(last, hi);
    if (last < first) continue;
    auto n = static_cast<std::size_t>(last - first + 1);
    if (n > *room) return false;
    *room -= n;
    for (int64_t u = first; u <= last; u++) out->push_back(static_cast<uint32_t>(u));
  }
  return true;
}

}  // namespace ej::query
