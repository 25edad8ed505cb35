// File names of the export directory (.eml and Maildir names) and the
// manifest line format.
#include "export/layout.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "core/jsonout.h"

namespace ej::exporter {

namespace {

// Builds the relative file names of archived messages, reads a UID back out of a Maildir name, and
// writes a message's manifest line as JSON. A Maildir name is maildir_unique plus maildir_info:
// the first part does not depend on the flags while the second follows them, so maildir_rename
// swaps only the suffix. maildir_name_uid parses the form that maildir_unique prints, so the two
// must change together.
constexpr const char *kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool wants_year_month(const char *naming) { return naming[0] && strcasestr(naming, "yyyy") != nullptr; }

// The flags Maildir gives a letter, in the letters' ASCII order.
struct MaildirLetter {
  char letter;
  const char *flag;
};
// maildir_info walks this table in order, so the order of the rows is the order of the letters in
// the name.
constexpr MaildirLetter kMaildirLetters[] = {{'D', "\\Draft"},    {'F', "\\Flagged"}, {'P', "$Forwarded"},
                                             {'R', "\\Answered"}, {'S', "\\Seen"},    {'T', "\\Deleted"}};
constexpr std::string_view kMaildirInfo = ":2,";
constexpr std::string_view kMaildirTail = ".ej";

bool iequals(std::string_view a, const char *b) {
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Reads the decimal digits at the start of s into *out, advancing s; false
// when there are none or their number passes most.
bool take_number(std::string_view &s, uint64_t most, uint64_t *out) {
  std::size_t n = 0;
  uint64_t v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    v = v * 10 + static_cast<uint64_t>(s[n] - '0');
    // Checked after each digit, so v stays small enough that the next multiplication by ten cannot
    // wrap for the limits used here.
    if (v > most) return false;
    n++;
  }
  if (n == 0) return false;
  *out = v;
  s.remove_prefix(n);
  return true;
}

}  // namespace

std::string eml_rel_name(const char *naming, uint32_t uid, std::string_view date) {
  char name[1024];
  if (!wants_year_month(naming)) {
    std::snprintf(name, sizeof name, "uid-%u.eml", uid);
    return name;
  }
  int year = 0, month = 0;
  char mon[4] = {0};
  char text[64];
  // date is a view with no promised terminator, and sscanf needs one.
  std::snprintf(text, sizeof text, "%.*s", static_cast<int>(date.size()), date.data());
  // The day is skipped and not counted, so 2 means month and year were read: "05-Mar-2024 10:00:00
  // +0000" gives "Mar" and 2024, and the folder 2024-03.
  if (text[0] && std::sscanf(text, "%*d-%3s-%d", mon, &year) == 2) {
    for (int m = 0; m < 12; m++) {
      if (strncasecmp(mon, kMonths[m], 3) == 0) {
        month = m + 1;
        break;
      }
    }
  }
  // Also catches an empty or unreadable date, where year is still 0.
  if (year <= 1899) {
    year = 1970;
    month = 1;
  }
  std::snprintf(name, sizeof name, "%04d-%02d/uid-%u.eml", year, month, uid);
  return name;
}

std::string maildir_unique(int64_t ts, uint32_t uid, uint32_t uidvalidity) {
  char name[96];
  std::snprintf(name, sizeof name, "%lld.U%uV%u%s", static_cast<long long>(ts > 0 ? ts : 0), uid, uidvalidity,
                kMaildirTail.data());
  return name;
}

std::string maildir_info(const std::vector<std::string> &flags) {
  std::string out(kMaildirInfo);
  for (const MaildirLetter &l : kMaildirLetters) {
    for (const std::string &f : flags) {
      if (!iequals(f, l.flag)) continue;
      out += l.letter;
      break;
    }
  }
  return out;
}

std::string maildir_rel_name(const MessageInfo &m, uint32_t uidvalidity) {
  static const std::vector<std::string> kNone;
  return std::string(kMaildirCur) + "/" + maildir_unique(m.ts, m.uid, uidvalidity) +
         maildir_info(m.flags_known ? m.flags : kNone);
}

std::string maildir_rename(std::string_view rel, const std::vector<std::string> &flags) {
  std::size_t slash = rel.rfind('/');
  // The colon is looked for after the last slash, so one in a directory name is left alone. With
  // \Seen and \Flagged, "cur/5.U7V3.ej:2,S" becomes "cur/5.U7V3.ej:2,FS"; without a colon the
  // whole of rel is kept.
  std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t colon = rel.find(':', base);
  return std::string(rel.substr(0, colon)) + maildir_info(flags);
}

uint32_t maildir_name_uid(std::string_view name, uint32_t *uidvalidity) {
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  uint64_t ts = 0, uid = 0, uv = 0;
  if (!take_number(name, INT64_MAX / 10, &ts) || name.substr(0, 2) != ".U") return 0;
  name.remove_prefix(2);
  if (!take_number(name, UINT32_MAX, &uid) || name.empty() || name[0] != 'V') return 0;
  name.remove_prefix(1);
  if (!take_number(name, UINT32_MAX, &uv) || name.substr(0, kMaildirTail.size()) != kMaildirTail) return 0;
  name.remove_prefix(kMaildirTail.size());
  // Only the end of the name or an info suffix may follow, so "5.U7V3.ej.bak" gives 0.
  if (!name.empty() && name[0] != ':') return 0;
  // Written only once the whole name has matched; on a mismatch the caller's value stays as it
  // was.
  if (uidvalidity) *uidvalidity = static_cast<uint32_t>(uv);
  return static_cast<uint32_t>(uid);
}

std::string manifest_line(std::string_view folder, const MessageInfo &m, std::string_view rel, const char *sha256,
                          std::size_t size) {
  using ej::core::json_escape;
  std::string s = "{\"uid\":" + std::to_string(m.uid) + ",\"folder\":\"";
  json_escape(s, folder);
  s += "\",\"file\":\"";
  json_escape(s, rel);
  s += "\",\"sha256\":\"";
  s += sha256;
  s += "\",\"size\":" + std::to_string(size) + ",\"from\":\"";
  json_escape(s, m.from);
  s += "\",\"subject\":\"";
  json_escape(s, m.subject);
  s += "\",\"date\":\"";
  json_escape(s, m.date);
  s += "\",\"ts\":" + std::to_string(m.ts);
  if (m.flags_known) {
    s += ",\"flags\":";
    append_flags_json(s, m.flags);
  }
  s += "}\n";
  return s;
}

// An empty list gives "[]", which parse_manifest_line reads as known and empty, unlike a missing
// key.
void append_flags_json(std::string &out, const std::vector<std::string> &flags) {
  out += '[';
  for (std::size_t i = 0; i < flags.size(); i++) {
    if (i) out += ',';
    out += '"';
    ej::core::json_escape(out, flags[i]);
    out += '"';
  }
  out += ']';
}

}  // namespace ej::exporter
