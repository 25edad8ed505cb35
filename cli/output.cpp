// Output formatting: JSON escaping, terminal-safe text, column widths and
// the human forms of sizes and durations.
#include "output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/mutf7.h"

namespace ej::cli {

// Folder names between the server's form and UTF-8 are the library's own
// conversion (src/core/mutf7.*), compiled into the program as well.
using namespace ej::core;

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  // utf8_next moves end past the sequence it reads, so the distance from i is the length; a
  // negative result means invalid bytes.
  std::size_t end = i;
  return utf8_next(s, &end) < 0 ? 0 : end - i;
}

}  // namespace

void json_append_str(std::string *out, std::string_view s) {
  out->push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_len(s, i);
      if (n == 0) {
        // One bad byte gives one replacement and the scan resumes at the very next byte, so valid
        // text after it is kept.
        out->append("\\ufffd");
        i++;
      } else {
        out->append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out->append(buf);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
    i++;
  }
  out->push_back('"');
}

// Writes the comma that separates members, so the first one goes without. The caller must append
// exactly one value afterwards.
void JsonObject::key(std::string_view k) {
  if (!first_) out_->push_back(',');
  first_ = false;
  json_append_str(out_, k);
  out_->push_back(':');
}

JsonObject &JsonObject::str(std::string_view k, std::string_view value) {
  key(k);
  json_append_str(out_, value);
  return *this;
}

JsonObject &JsonObject::num(std::string_view k, long long value) {
  key(k);
  out_->append(std::to_string(value));
  return *this;
}

JsonObject &JsonObject::raw(std::string_view k, std::string_view json) {
  key(k);
  // An empty text would leave the key without a value, so null stands in for it. Other text goes
  // in unchanged and must be valid JSON by itself.
  out_->append(json.empty() ? std::string_view("null") : json);
  return *this;
}

std::string terminal_safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    auto u = static_cast<unsigned char>(s[i]);
    // C1 controls written in UTF-8 (U+0080 to U+009F: CSI is U+009B) act
    // like ESC sequences on many terminals.
    if (u == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // One '?' replaces both bytes of the pair; the extra step skips the second.
      out.push_back('?');
      i++;
      continue;
    }
    // Tabs and newlines are replaced too, so the result stays on one line. Bytes from 0x80 up pass
    // through, which keeps UTF-8 text readable.
    out.push_back(u < 0x20 || u == 0x7f ? '?' : static_cast<char>(u));
  }
  return out;
}

std::size_t display_width(std::string_view s) {
  std::size_t w = 0, i = 0;
  while (i < s.size()) {
    std::size_t n = utf8_len(s, i);
    i += n ? n : 1;
    w++;
  }
  return w;
}

std::string cut_to_width(std::string_view s, std::size_t width, bool ellipsis) {
  if (display_width(s) <= width) return std::string(s);
  if (width == 0) return "";
  // The ellipsis takes one of the columns: "Entwürfe" cut to 5 becomes "Entw…".
  std::size_t keep = ellipsis ? width - 1 : width;
  std::size_t i = 0, w = 0;
  while (i < s.size() && w < keep) {
    std::size_t n = utf8_len(s, i);
    i += n ? n : 1;
    w++;
  }
  // i counts bytes while w counts columns; i has moved by whole sequences, so the cut does not
  // split a character.
  std::string out(s.substr(0, i));
  if (ellipsis) out += "\u2026";
  return out;
}

std::string pad(std::string_view s, std::size_t width, bool right_align) {
  std::size_t w = display_width(s);
  // Text that is already wide enough comes back uncut; use cut_to_width first where the width is a
  // hard limit.
  if (w >= width) return std::string(s);
  std::string fill(width - w, ' ');
  return right_align ? fill + std::string(s) : std::string(s) + fill;
}

// Needs two passes, since a column's width is known only after its widest cell in all rows has
// been measured.
std::string format_table(const std::vector<std::vector<std::string>> &rows, const std::vector<int> &right_cols) {
  std::vector<std::size_t> widths;
  for (const auto &r : rows) {
    // Rows may differ in length; the widths grow to fit the longest.
    if (widths.size() < r.size()) widths.resize(r.size(), 0);
    for (std::size_t c = 0; c < r.size(); c++) widths[c] = std::max(widths[c], display_width(r[c]));
  }
  std::string out;
  for (const auto &r : rows) {
    std::string line;
    for (std::size_t c = 0; c < r.size(); c++) {
      bool right = std::find(right_cols.begin(), right_cols.end(), static_cast<int>(c)) != right_cols.end();
      if (c) line += "  ";
      // A left-aligned last cell needs no fill, but a right-aligned one does, or its right edge
      // would not line up.
      line += (c + 1 == r.size() && !right) ? r[c] : pad(r[c], widths[c], right);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string human_bytes(double n) {
  static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // Stops at the last unit, so larger values stay in TiB with a bigger number.
  while (n >= 1024 && u < 4) {
    n /= 1024;
    u++;
  }
  char buf[32];
  if (u == 0)
    std::snprintf(buf, sizeof buf, "%.0f B", n);
  else
    std::snprintf(buf, sizeof buf, "%.1f %s", n, units[u]);
  return buf;
}

// 3725 gives "1:02:05" and 65 gives "1:05"; negative values count as 0.
std::string human_duration(long long s) {
  if (s < 0) s = 0;
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  return buf;
}

int terminal_width(int fd) {
  winsize ws{};
  // A reported width of 0 counts as unknown and falls through to COLUMNS, then to 80.
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char *c = std::getenv("COLUMNS")) {
    // atoi gives 0 for text that is not a number, which the next test turns down.
    int v = std::atoi(c);
    if (v > 0) return v;
  }
  return 80;
}

}  // namespace ej::cli
