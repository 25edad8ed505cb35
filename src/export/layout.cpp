// File names of the export directory and the manifest line format.
#include "export/layout.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "core/jsonout.h"

namespace ej::exporter {

namespace {

constexpr const char *kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool wants_year_month(const char *naming) { return naming[0] && strcasestr(naming, "yyyy") != nullptr; }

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
  std::snprintf(text, sizeof text, "%.*s", static_cast<int>(date.size()), date.data());
  if (text[0] && std::sscanf(text, "%*d-%3s-%d", mon, &year) == 2) {
    for (int m = 0; m < 12; m++) {
      if (strncasecmp(mon, kMonths[m], 3) == 0) {
        month = m + 1;
        break;
      }
    }
  }
  if (year <= 1899) {
    year = 1970;
    month = 1;
  }
  std::snprintf(name, sizeof name, "%04d-%02d/uid-%u.eml", year, month, uid);
  return name;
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
