// The mboxrd records of all.mbox: the sender and date of the separator line,
// the streaming encoder (line ends and quoting) that runs over every exported
// byte, and the splitter that undoes both.
#include "export/mbox.h"

#include <time.h>

#include <cstdio>
#include <cstring>

namespace ej::exporter {

namespace {

constexpr std::string_view kFromLine = "From ";
constexpr std::size_t kNone = std::string_view::npos;

constexpr const char *kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The index after the comment that opens at s[i] == '(' (comments nest and
// take backslash pairs), or kNone when it is never closed.
std::size_t skip_comment(std::string_view s, std::size_t i) {
  int depth = 0;
  for (; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '(') {
      depth++;
    } else if (s[i] == ')' && --depth == 0) {
      return i + 1;
    }
  }
  return kNone;
}

// The index after the quoted string that opens at s[i] == '"', or kNone.
std::size_t skip_quoted(std::string_view s, std::size_t i) {
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kNone;
}

// The index of the '>' that closes the angle address opening at s[i], or
// kNone. A quoted local part may hold a '>'.
std::size_t angle_close(std::string_view s, std::size_t i) {
  for (i++; i < s.size(); i++) {
    if (s[i] == '"') {
      i = skip_quoted(s, i);
      if (i == kNone) return kNone;
      i--;
    } else if (s[i] == '>') {
      return i;
    }
  }
  return kNone;
}

// Whether addr can stand as the sender word of a separator line: printable
// ASCII without the bytes that would mean the header was misread, with a
// local part and a domain around its last '@'.
bool plain_address(std::string_view addr) {
  for (char c : addr) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    if (std::strchr("<>(),;:", c)) return false;
  }
  std::size_t at = addr.rfind('@');
  return at != kNone && at > 0 && at + 1 < addr.size();
}

}  // namespace

std::string mbox_sender(std::string_view from) {
  // The first mailbox of the list, outside comments: either its angle
  // address or, without one, the whole of it.
  std::string plain;
  for (std::size_t i = 0; i < from.size();) {
    char c = from[i];
    if (c == '(') {
      std::size_t next = skip_comment(from, i);
      if (next == kNone) return std::string(kMboxNoSender);
      plain.push_back(' ');
      i = next;
    } else if (c == '"') {
      std::size_t next = skip_quoted(from, i);
      if (next == kNone) return std::string(kMboxNoSender);
      plain.append(from.substr(i, next - i));
      i = next;
    } else if (c == '<') {
      std::size_t close = angle_close(from, i);
      if (close == kNone) return std::string(kMboxNoSender);
      std::string_view addr = trim(from.substr(i + 1, close - i - 1));
      return plain_address(addr) ? std::string(addr) : std::string(kMboxNoSender);
    } else if (c == ':' || c == ';') {
      // A group, whose members are not the sender of the message.
      return std::string(kMboxNoSender);
    } else if (c == ',') {
      // Empty list elements before the first mailbox are allowed.
      if (!trim(plain).empty()) break;
      i++;
    } else {
      plain.push_back(c);
      i++;
    }
  }
  std::string_view addr = trim(plain);
  return plain_address(addr) ? std::string(addr) : std::string(kMboxNoSender);
}

std::string mbox_separator(std::string_view from_header, int64_t internal_ts) {
  time_t t = internal_ts < 0 ? 0 : static_cast<time_t>(internal_ts);
  struct tm tm;
  if (!gmtime_r(&t, &tm)) {
    // Beyond what the calendar functions reach: as good as unknown.
    t = 0;
    gmtime_r(&t, &tm);
  }
  // The names come from tables, not strftime, so a host's locale cannot
  // change them.
  char date[64];
  std::snprintf(date, sizeof date, "%s %s %2d %02d:%02d:%02d %lld", kWeekdays[tm.tm_wday], kMonths[tm.tm_mon],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(tm.tm_year) + 1900);
  std::string line(kFromLine);
  line += mbox_sender(from_header);
  line += ' ';
  line += date;
  line += '\n';
  return line;
}

void MboxRecordEncoder::flush_prefix(std::string &out) {
  out.append(quotes_, '>');
  out.append(kFromLine.data(), from_);
  quotes_ = 0;
  from_ = 0;
  line_start_ = false;
}

void MboxRecordEncoder::feed(const char *data, std::size_t len, std::string &out) {
  const char *p = data;
  const char *end = data + len;
  if (len) empty_ = false;
  if (cr_ && p < end) {
    cr_ = false;
    if (*p == '\n') {
      out.push_back('\n');
      line_start_ = true;
      p++;
    } else {
      out.push_back('\r');
    }
  }
  while (p < end) {
    if (line_start_) {
      // The opening of the line waits in counters until it either turns out
      // to be ">*From " (quoted with one more '>') or anything else (written
      // as it came), so a long run of '>' needs no buffer.
      char c = *p;
      if (from_ == 0 && c == '>') {
        quotes_++;
        p++;
        continue;
      }
      if (c == kFromLine[from_]) {
        p++;
        if (++from_ == kFromLine.size()) {
          out.append(quotes_ + 1, '>');
          out.append(kFromLine);
          quotes_ = 0;
          from_ = 0;
          line_start_ = false;
        }
        continue;
      }
      flush_prefix(out);
    }
    const char *lf = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!lf) {
      // A final CR may be the first half of a CRLF split over two chunks.
      const char *stop = end[-1] == '\r' ? end - 1 : end;
      cr_ = stop != end;
      out.append(p, static_cast<std::size_t>(stop - p));
      return;
    }
    if (lf > p && lf[-1] == '\r') {
      out.append(p, static_cast<std::size_t>(lf - 1 - p));
      out.push_back('\n');
    } else {
      out.append(p, static_cast<std::size_t>(lf + 1 - p));
    }
    line_start_ = true;
    p = lf + 1;
  }
}

void MboxRecordEncoder::finish(std::string &out) {
  if (!empty_) {
    bool ended = line_start_ && quotes_ == 0 && from_ == 0;
    if (line_start_) flush_prefix(out);
    if (cr_) out.push_back('\r');
    if (!ended) out.push_back('\n');
  }
  out.push_back('\n');
  line_start_ = true;
  quotes_ = 0;
  from_ = 0;
  cr_ = false;
  empty_ = true;
}

std::vector<MboxRecord> mbox_split(std::string_view text, bool crlf) {
  const std::size_t n = text.size();
  auto next_line = [&](std::size_t at) {
    std::size_t lf = text.find('\n', at);
    return lf == kNone ? n : lf + 1;
  };
  auto is_separator = [&](std::size_t at) { return text.substr(at, kFromLine.size()) == kFromLine; };

  std::vector<MboxRecord> records;
  std::size_t pos = 0;
  while (pos < n && !is_separator(pos)) pos = next_line(pos);
  while (pos < n) {
    MboxRecord rec;
    std::size_t body = next_line(pos);
    rec.separator.assign(text.substr(pos, body - pos));
    if (!rec.separator.empty() && rec.separator.back() == '\n') rec.separator.pop_back();
    // Every "From " line inside a message was quoted, so the next one at a
    // line start is the next record's separator.
    std::size_t stop = body;
    while (stop < n && !is_separator(stop)) stop = next_line(stop);
    std::string_view msg = text.substr(body, stop - body);
    if (!msg.empty() && msg.back() == '\n' && (msg.size() == 1 || msg[msg.size() - 2] == '\n'))
      msg.remove_suffix(1);
    rec.message.reserve(msg.size() + msg.size() / 16);
    for (std::size_t at = 0; at < msg.size();) {
      std::size_t lf = msg.find('\n', at);
      std::size_t line_end = lf == kNone ? msg.size() : lf;
      std::size_t q = at;
      while (q < line_end && msg[q] == '>') q++;
      if (q > at && msg.substr(q, kFromLine.size()) == kFromLine) at++;
      rec.message.append(msg.substr(at, line_end - at));
      if (lf != kNone) rec.message.append(crlf ? "\r\n" : "\n");
      at = line_end + 1;
    }
    records.push_back(std::move(rec));
    pos = stop;
  }
  return records;
}

}  // namespace ej::exporter
