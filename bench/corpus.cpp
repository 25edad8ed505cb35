// The corpus generator: a splitmix64 stream per message, the header, text,
// HTML and attachment makers, the MIME structures of the five kinds, and the
// sizing that lands each message on its drawn size to the byte.
#include "corpus.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace ej::bench {
namespace {

using Kind = CorpusMessage::Kind;

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr std::int64_t kSpan = 1095LL * 86400;       // the ~3 years of dates
constexpr std::int64_t kLastDate = 253402300799LL;   // 9999-12-31 23:59:59
constexpr const char *kCrlf = "\r\n";

// ---------------------------------------------------------------- randomness

std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// splitmix64. Everything drawn from it uses integer arithmetic, or IEEE
// multiply and sqrt (correctly rounded everywhere), so a seed gives the same
// bytes with any compiler and standard library.
class Rng {
 public:
  explicit Rng(std::uint64_t state) : s_(state) {}
  std::uint64_t next() {
    s_ += kGolden;
    return mix64(s_);
  }
  // Uniform in [0, n); the modulo bias is below 2^-40 for the n used here.
  std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
  std::size_t range(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
  bool percent(unsigned p) { return below(100) < p; }
  template <class T, std::size_t N>
  const T &pick(const T (&a)[N]) {
    return a[below(N)];
  }

 private:
  std::uint64_t s_;
};

// The independent streams of one message: its body, its place in a thread,
// its subject and its Message-ID, so that a reply can look up its parent's
// subject and ID without generating the parent.
enum Salt : std::uint64_t { kSaltMain = 1, kSaltThread, kSaltSubject, kSaltId };

Rng stream(std::uint64_t seed, std::uint64_t index, Salt salt) {
  return Rng(mix64(seed + salt * kGolden) ^ mix64(index + 0x632BE59BD9B4E019ull));
}

// Log-uniform in [lo, hi] by halving the interval in log space 24 times: a
// random bit picks the half, the geometric midpoint is sqrt(a * b).
std::size_t log_uniform(Rng &r, std::size_t lo, std::size_t hi) {
  if (hi <= lo) return lo;
  double a = static_cast<double>(lo), b = static_cast<double>(hi);
  std::uint64_t bits = r.next();
  for (int i = 0; i < 24; ++i, bits >>= 1) {
    double m = std::sqrt(a * b);
    (bits & 1 ? a : b) = m;
  }
  return std::clamp(static_cast<std::size_t>(a), lo, hi);
}

// ---------------------------------------------------------------- word lists

const char *const kWords[] = {
    "the", "project", "meeting", "schedule", "report", "budget", "team", "review", "update",
    "client", "proposal", "deadline", "draft", "numbers", "quarter", "plan", "design", "issue",
    "release", "server", "backup", "invoice", "contract", "office", "travel", "week", "morning",
    "afternoon", "agenda", "notes", "summary", "question", "answer", "change", "request",
    "feedback", "version", "document", "figures", "sales", "support", "customer", "order",
    "shipment", "delivery", "account", "payment", "access", "and", "to", "of", "we", "will",
    "can", "please", "let", "me", "know", "if", "this", "that", "for", "on", "with", "as", "at",
    "by", "about", "next", "last", "new", "first", "final", "quick", "short", "small", "large",
    "good", "great", "fine", "sure", "maybe", "today", "tomorrow", "friday", "monday", "again",
    "still", "already", "soon", "later", "also", "just", "only", "all", "some", "our", "your",
    "their", "it", "is", "are", "was", "be", "have", "has", "had", "did", "not", "but", "so",
    "then", "more", "less", "after", "before", "into", "over", "between", "around", "send",
    "sent", "check", "checked", "attached", "shared", "moved", "fixed", "agreed", "discussed",
    "confirm", "expect", "need", "think", "looks", "seems", "works", "working", "ready", "done",
    "open", "pending", "approved", "late", "early", "vendor", "roadmap", "estimate", "testing",
    "migration", "slides", "workshop", "timeline", "priority", "launch", "training", "audit",
};

const char *const kUtf8Words[] = {
    "café", "naïve", "résumé", "über", "Grüße", "Straße", "façade", "smörgåsbord", "jalapeño",
    "piñata", "Zürich", "Kraków", "Łódź", "São Paulo", "déjà vu", "crème brûlée", "€250",
    "±2%", "→", "“draft”", "—", "日本語", "東京", "привет", "спасибо", "Ελλάδα", "שלום",
    "مرحبا", "🙂", "👍", "🎉", "coöperation", "Ærøskøbing", "½", "naïveté",
};

const char *const kFromOpeners[] = {
    "From what I can tell,", "From the numbers we have,", "From my side,",
    "From next week on,",    "From the call yesterday:",  "From here on",
};

const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const kMonthNames[] = {"January", "February", "March",     "April",
                                   "May",     "June",     "July",      "August",
                                   "September", "October", "November", "December"};
const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kDayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"};

struct Name {
  const char *text, *ascii;
};
const Name kFirst[] = {
    {"Alice", "Alice"}, {"Bob", "Bob"},       {"Carol", "Carol"},   {"David", "David"},
    {"Emma", "Emma"},   {"Frank", "Frank"},   {"Grace", "Grace"},   {"Henry", "Henry"},
    {"Irene", "Irene"}, {"Jack", "Jack"},     {"Karen", "Karen"},   {"Liam", "Liam"},
    {"Mia", "Mia"},     {"Noah", "Noah"},     {"Olivia", "Olivia"}, {"Peter", "Peter"},
    {"Quinn", "Quinn"}, {"Rachel", "Rachel"}, {"Sam", "Sam"},       {"Tina", "Tina"},
    {"René", "Rene"},   {"Zoë", "Zoe"},       {"Jürgen", "Juergen"}, {"Åsa", "Asa"},
    {"Łukasz", "Lukasz"}, {"Chloé", "Chloe"}, {"José", "Jose"},     {"Søren", "Soren"},
};
const Name kLast[] = {
    {"Smith", "Smith"},   {"Jones", "Jones"},   {"Brown", "Brown"},     {"Taylor", "Taylor"},
    {"Wilson", "Wilson"}, {"Clark", "Clark"},   {"Lewis", "Lewis"},     {"Walker", "Walker"},
    {"Young", "Young"},   {"King", "King"},     {"Wright", "Wright"},   {"Hill", "Hill"},
    {"Green", "Green"},   {"Adams", "Adams"},   {"Baker", "Baker"},     {"O'Brien", "OBrien"},
    {"Müller", "Mueller"}, {"Dvořák", "Dvorak"}, {"Núñez", "Nunez"},    {"Groß", "Gross"},
    {"Lefèvre", "Lefevre"}, {"Østergaard", "Ostergaard"},
};
const char *const kNicks[] = {"Bobby", "Ace", "the Builder", "Doc", "Sunny"};
const char *const kDomains[] = {"example.com",      "example.org",       "example.net",
                                "mail.example.com", "corp.example.org",  "lists.example.net",
                                "eu.example.com",   "research.example.org"};
const char *const kMailers[] = {"ExampleMail 3.2", "Webmail/2.1 (build 4471)",
                                "Demo Desktop Mail 11.0", "exmail-cli 0.9"};
const char *const kTitles[] = {"Project Manager", "Senior Engineer", "Accounts",
                               "Head of Operations", "Sales Lead", "Office Manager"};

// Subject templates: {w} a word, {W} a capitalised word, {M} a month, {D} a
// weekday, {n} a 4-6 digit number, {h} an hour, {v} a digit. The non-ASCII
// ones go out as RFC 2047 encoded words.
const char *const kSubjects[] = {
    "Meeting notes: {w} {w}",
    "Question about the {w} {w}",
    "{W} {w} for {M}",
    "Invoice #{n}",
    "Re-scheduling our {w} call",
    "Weekly {w} summary - week {h}",
    "Draft {w} proposal (v{v})",
    "[team] {W} {w} and {w}",
    "Your order {n} has shipped",
    "Reminder: {w} review on {D}",
    "Lunch?",
    "Follow-up on yesterday's discussion about the {w} {w} and the {w} {w} timeline for {M}",
    "Updated figures for the {w} {w} report, including the {w} and {w} numbers we discussed",
    "Action items from the {W} workshop: {w}, {w}, {w} and the {w} {w} backlog for Q{v}",
    "Café {w} on {D}",
    "Grüße aus Zürich",
    "Résumé for the {w} position",
    "{W} – {w} update",
    "日本出張の件について",
    "Привет! Встреча в {h}:00",
    "🎉 {W} {w} launch",
    "Überprüfung der Unterlagen für das Projekt „{W}“ – bitte bis {D} zurückmelden",
};

// ---------------------------------------------------------------- text utils

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string hex(std::uint64_t v, int digits, bool upper = false) {
  const char *d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = d[v & 15];
  return s;
}

std::string two(unsigned v) { return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}; }

std::string number(Rng &r, std::size_t lo, std::size_t hi) { return std::to_string(r.range(lo, hi)); }

// Greedy wrap at spaces: lines of at most width bytes, except a single word
// longer than that, which gets a line of its own.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string cur;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view word = text.substr(i, j - i);
    if (!cur.empty() && cur.size() + 1 + word.size() > width) {
      lines.push_back(std::move(cur));
      cur.clear();
    }
    if (!cur.empty()) cur += ' ';
    cur += word;
    i = j + 1;
  }
  if (!cur.empty() || lines.empty()) lines.push_back(std::move(cur));
  return lines;
}

// ---------------------------------------------------------------- encoders

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void b64(std::string &out, const unsigned char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<std::uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += i + 1 < n ? kB64[v >> 6 & 63] : '=';
    out += i + 2 < n ? kB64[v & 63] : '=';
  }
}

// Base64 in lines of 76 characters (57 input bytes), each ending in CRLF.
void b64_lines(std::string &out, std::string_view data) {
  const auto *p = reinterpret_cast<const unsigned char *>(data.data());
  for (std::size_t i = 0; i < data.size(); i += 57) {
    b64(out, p + i, std::min<std::size_t>(57, data.size() - i));
    out += kCrlf;
  }
}

std::size_t b64_lines_size(std::size_t n) { return (n + 2) / 3 * 4 + (n + 56) / 57 * 2; }

// One logical line, quoted-printable, closed by CRLF: '=', controls, 8-bit
// bytes and white space at the line's end as =XX, and soft breaks ("=" CRLF)
// so that no encoded line passes 76 characters.
void qp_line(std::string &out, std::string_view line) {
  std::size_t col = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    bool last = i + 1 == line.size();
    char tok[3];
    std::size_t n = 1;
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
      tok[0] = static_cast<char>(c);
    } else {
      tok[0] = '=';
      tok[1] = "0123456789ABCDEF"[c >> 4];
      tok[2] = "0123456789ABCDEF"[c & 15];
      n = 3;
    }
    // A token that is not the last must leave a column for the soft break.
    if (col + n > (last ? 76u : 75u)) {
      out += "=\r\n";
      col = 0;
    }
    out.append(tok, n);
    col += n;
  }
  out += kCrlf;
}

// How a body's logical lines become bytes.
struct Encoder {
  enum class Cte { k7bit, k8bit, kQp } cte = Cte::k7bit;
  std::size_t width = 0;  // 7bit/8bit: wrap longer lines at spaces (0: never)

  void line(std::string &out, std::string_view s) const {
    if (cte == Cte::kQp) return qp_line(out, s);
    if (width && s.size() > width) {
      for (const auto &l : wrap(s, width)) (out += l) += kCrlf;
      return;
    }
    (out += s) += kCrlf;
  }
  std::string lines(const std::vector<std::string> &ls) const {
    std::string out;
    for (const auto &l : ls) line(out, l);
    return out;
  }
  const char *name() const {
    return cte == Cte::kQp ? "quoted-printable" : cte == Cte::k8bit ? "8bit" : "7bit";
  }
};

// RFC 2047 encoded words of at most 75 characters for UTF-8 text, split only
// between characters, joined by single spaces (where a header may fold).
std::string encoded_words(std::string_view text, bool q) {
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += q ? "=?UTF-8?Q?" : "=?UTF-8?B?";
    if (q) {
      out += word;
    } else {
      b64(out, reinterpret_cast<const unsigned char *>(word.data()), word.size());
    }
    out += "?=";
    word.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    std::string piece;
    for (std::size_t k = 0; k < n; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if (!q || (c < 0x80 && std::isalnum(c))) {
        piece += static_cast<char>(c);
      } else if (c == ' ') {
        piece += '_';
      } else {
        piece += '=';
        piece += "0123456789ABCDEF"[c >> 4];
        piece += "0123456789ABCDEF"[c & 15];
      }
    }
    // 12 characters of the 75 go to "=?UTF-8?X?" and "?="; Base64 needs 4
    // for every 3 bytes, so 45 bytes fill a B word.
    std::size_t cap = q ? 63 : 45;
    if (word.size() + piece.size() > cap) flush();
    word += piece;
    i += n;
  }
  flush();
  return out;
}

// A header line, folded before a space wherever the line would pass 78
// characters (lines are longer only where a single word is).
void header(std::string &out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  std::size_t col = name.size() + 2;
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t j = value.find(' ', i + 1);
    if (j == std::string_view::npos) j = value.size();
    std::string_view chunk = value.substr(i, j - i);
    if (i > 0 && col + chunk.size() > 78) {
      out += kCrlf;
      col = 0;
    }
    out += chunk;
    col += chunk.size();
    i = j;
  }
  out += kCrlf;
}

// ---------------------------------------------------------------- dates

struct Civil {
  int year;
  unsigned month, day, hour, min, sec, wday;
};

Civil civil(std::int64_t t) {
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  std::int64_t secs = t - days * 86400;
  Civil c{};
  c.wday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.hour = static_cast<unsigned>(secs / 3600);
  c.min = static_cast<unsigned>(secs / 60 % 60);
  c.sec = static_cast<unsigned>(secs % 60);
  // Days to the proleptic Gregorian calendar, in 400-year eras from 0000-03-01.
  days += 719468;
  std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  auto doe = static_cast<unsigned>(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2));
  return c;
}

std::string year4(int y) {
  std::string s = std::to_string(y);
  return std::string(s.size() < 4 ? 4 - s.size() : 0, '0') + s;
}

std::string imap_date(std::int64_t t) {
  Civil c = civil(t);
  return two(c.day) + "-" + kMonths[c.month - 1] + "-" + year4(c.year) + " " + two(c.hour) + ":" +
         two(c.min) + ":" + two(c.sec) + " +0000";
}

// "Thu, 05 Mar 2020 10:00:00 +0100" for instant t shown in zone off (minutes).
std::string rfc_date(std::int64_t t, int off) {
  Civil c = civil(t + off * 60);
  unsigned a = static_cast<unsigned>(off < 0 ? -off : off);
  return std::string(kDays[c.wday]) + ", " + two(c.day) + " " + kMonths[c.month - 1] + " " +
         year4(c.year) + " " + two(c.hour) + ":" + two(c.min) + ":" + two(c.sec) + " " +
         (off < 0 ? "-" : "+") + two(a / 60) + two(a % 60);
}

int zone(Rng &r) {
  static const int kZones[] = {0, 0, 0, 60, 60, 120, -300, -240, 330, -480, 540, -420, 600, 180};
  return r.pick(kZones);
}

// ---------------------------------------------------------------- people

struct Person {
  std::string first, last, first_ascii, last_ascii, local, domain;
  std::string full() const { return first + " " + last; }
  std::string full_ascii() const { return first_ascii + " " + last_ascii; }
  std::string addr() const { return local + "@" + domain; }
};

Person person(Rng &r) {
  const Name &f = r.pick(kFirst), &l = r.pick(kLast);
  Person p{f.text, l.text, f.ascii, l.ascii, "", r.pick(kDomains)};
  std::string fa = lower(f.ascii), la = lower(l.ascii);
  switch (r.below(4)) {
    case 0: p.local = fa + "." + la; break;
    case 1: p.local = fa.substr(0, 1) + la; break;
    case 2: p.local = fa; break;
    default: p.local = fa + "_" + la + number(r, 1, 99); break;
  }
  return p;
}

Person owner() { return {"Pat", "Example", "Pat", "Example", "pat", "example.com"}; }

// A mailbox as a From/To/Cc value, in one of the forms mail really uses.
std::string mailbox(Rng &r, const Person &p, bool lean) {
  std::string addr = "<" + p.addr() + ">";
  if (!ascii(p.full())) {
    unsigned u = static_cast<unsigned>(r.below(100));
    if (u < 60 || lean) return encoded_words(p.full(), true) + " " + addr;
    if (u < 85) return encoded_words(p.full(), false) + " " + addr;
    return "\"" + p.full() + "\" " + addr;  // raw UTF-8, as RFC 6532 allows
  }
  unsigned u = static_cast<unsigned>(r.below(100));
  if (u < 45) return p.full() + " " + addr;
  if (u < 65) return "\"" + p.last + ", " + p.first + "\" " + addr;
  if (u < 71) return "\"" + p.first + " \\\"" + r.pick(kNicks) + "\\\" " + p.last + "\" " + addr;
  if (u < 83) return "\"" + p.full() + "\" " + addr;
  return p.addr();
}

// ---------------------------------------------------------------- threads

struct Thread {
  bool reply;
  std::size_t parent;
};

Thread thread_of(std::uint64_t seed, std::size_t index) {
  Rng r = stream(seed, index, kSaltThread);
  bool reply = index > 0 && r.percent(30);
  std::size_t back = std::min<std::size_t>(index, 40);
  return {reply, reply ? index - 1 - r.below(back) : index};
}

std::string fresh_subject(std::uint64_t seed, std::size_t index) {
  Rng r = stream(seed, index, kSaltSubject);
  std::string_view t = r.pick(kSubjects);
  std::string s;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '{' || i + 2 >= t.size() || t[i + 2] != '}') {
      s += t[i];
      continue;
    }
    switch (t[i + 1]) {
      case 'w': s += r.pick(kWords); break;
      case 'W': s += capitalised(r.pick(kWords)); break;
      case 'M': s += r.pick(kMonthNames); break;
      case 'D': s += r.pick(kDayNames); break;
      case 'n': s += number(r, 1000, 999999); break;
      case 'h': s += number(r, 8, 18); break;
      case 'v': s += number(r, 1, 9); break;
    }
    i += 2;
  }
  return s;
}

// A reply keeps the subject its thread started with.
std::string base_subject(std::uint64_t seed, std::size_t index) {
  for (Thread t = thread_of(seed, index); t.reply; t = thread_of(seed, index)) index = t.parent;
  return fresh_subject(seed, index);
}

std::string message_id(std::uint64_t seed, std::size_t index) {
  Rng r = stream(seed, index, kSaltId);
  std::string h = hex(r.next(), 16);
  return "<" + h + "." + std::to_string(index) + "@" + r.pick(kDomains) + ">";
}

// The References of a reply: up to four ancestors, oldest first.
std::vector<std::string> references(std::uint64_t seed, std::size_t index) {
  std::vector<std::string> ids;
  for (Thread t = thread_of(seed, index); t.reply && ids.size() < 4; t = thread_of(seed, index)) {
    index = t.parent;
    ids.insert(ids.begin(), message_id(seed, index));
  }
  return ids;
}

// ---------------------------------------------------------------- headers

struct Head {
  Person sender, rcpt;
  std::string from, to, cc, subject, subject_text, message_id, date, in_reply_to, references,
      mailer;
  std::vector<std::string> received;  // whole header fields, folded
};

std::string encode_subject(Rng &r, std::string_view prefix, const std::string &text) {
  std::string p(prefix);
  if (!ascii(text)) return p + encoded_words(text, r.percent(40));
  if (r.percent(6)) return p + encoded_words(text, false);
  return p + text;
}

// lean heads (small targets) drop Received, Cc, extra To and X-Mailer.
Head make_head(Rng &r, bool lean, std::int64_t sent, std::string_view prefix, const std::string &base,
               std::string id, const std::vector<std::string> &refs) {
  Head h;
  h.sender = person(r);
  h.from = mailbox(r, h.sender, lean);
  bool to_owner = r.percent(85);
  h.rcpt = to_owner ? owner() : person(r);
  h.to = mailbox(r, h.rcpt, lean);
  std::size_t extra = lean ? 0 : r.below(100) < 65 ? 0 : r.range(1, 3);
  for (std::size_t i = 0; i < extra; ++i) {
    Person p = person(r);
    h.to += ", " + mailbox(r, p, lean);
  }
  if (!lean && r.percent(35)) {
    std::size_t n = r.range(1, 4);
    for (std::size_t i = 0; i < n; ++i) {
      Person p = person(r);
      if (i) h.cc += ", ";
      h.cc += mailbox(r, p, lean);
    }
  }
  h.subject = encode_subject(r, prefix, base);
  h.subject_text = std::string(prefix) + base;
  h.message_id = std::move(id);
  h.date = rfc_date(sent, zone(r));
  if (!refs.empty()) {
    h.in_reply_to = refs.back();
    if (!lean) {
      for (const auto &ref : refs) (h.references += h.references.empty() ? "" : " ") += ref;
    }
  }
  if (!lean) {
    std::int64_t at = sent + static_cast<std::int64_t>(r.range(1, 30));
    std::size_t hops = r.range(1, 2);
    for (std::size_t i = 0; i < hops; ++i) {
      unsigned mx = static_cast<unsigned>(r.range(1, 9));
      std::string line = i == 0 ? "Received: from localhost (localhost [127.0.0.1])\r\n\tby mx" +
                                      std::to_string(mx) + ".example.net with LMTP id " +
                                      hex(r.next(), 12, true) + "; " + rfc_date(at, 0) + "\r\n"
                                : "Received: from mx" + std::to_string(mx) + ".example.net (mx" +
                                      std::to_string(mx) + ".example.net [192.0.2." +
                                      number(r, 1, 254) + "])\r\n\tby mail.example.com with ESMTPS id " +
                                      hex(r.next(), 12, true) + "\r\n\tfor <" + h.rcpt.addr() +
                                      ">; " + rfc_date(at, 0) + "\r\n";
      h.received.insert(h.received.begin(), std::move(line));
      at -= 1;
    }
    if (r.percent(50)) h.mailer = r.pick(kMailers);
  }
  return h;
}

// The header block with the content fields (already formatted) and the
// blank line that ends it.
std::string head_block(const Head &h, std::string_view content) {
  std::string out;
  for (const auto &l : h.received) out += l;
  header(out, "Date", h.date);
  header(out, "From", h.from);
  header(out, "To", h.to);
  if (!h.cc.empty()) header(out, "Cc", h.cc);
  header(out, "Subject", h.subject);
  header(out, "Message-ID", h.message_id);
  if (!h.in_reply_to.empty()) header(out, "In-Reply-To", h.in_reply_to);
  if (!h.references.empty()) header(out, "References", h.references);
  out += "MIME-Version: 1.0\r\n";
  if (!h.mailer.empty()) header(out, "X-Mailer", h.mailer);
  out += content;
  out += kCrlf;
  return out;
}

// ---------------------------------------------------------------- bodies

std::string sentence(Rng &r, bool utf8) {
  std::size_t n = r.range(4, 16);
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    std::string w = utf8 && r.percent(7) ? r.pick(kUtf8Words) : r.pick(kWords);
    if (i == 0) w = capitalised(std::move(w));
    if (i) s += ' ';
    s += w;
    if (i + 1 < n && r.percent(8)) s += ',';
  }
  static const char kEnds[] = {'.', '.', '.', '.', '?', '!'};
  s += r.pick(kEnds);
  return s;
}

// A paragraph of 60-600 bytes; now and then one that opens with "From ",
// which an mbox writer has to quote.
std::string paragraph(Rng &r, bool utf8) {
  std::size_t want = r.range(60, 600);
  std::string p;
  if (r.percent(4)) p = std::string(r.pick(kFromOpeners)) + " " + lower(sentence(r, utf8));
  while (p.size() < want) (p += p.empty() ? "" : " ") += sentence(r, utf8);
  return p;
}

std::string url(Rng &r) {
  std::string u = "https://www.example.com/track/" + hex(r.next(), 16) + "?utm_source=newsletter&id=";
  std::size_t n = r.range(2, 10);
  for (std::size_t i = 0; i < n; ++i) u += hex(r.next(), 16);
  return u;
}

// Where a filled body gets its logical lines (no CRLF) from, without end.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual std::string next() = 0;
};

// Plain text: an optional greeting, paragraphs (queued ones first, then new
// ones), now and then a long URL line, and for a reply a quoted block after
// the first paragraph. Wrapped at 72 unless long_lines (one line per
// paragraph, for quoted-printable to soft-wrap).
class TextSource final : public LineSource {
 public:
  TextSource(Rng &r, bool utf8, bool long_lines) : r_(r), utf8_(utf8), long_(long_lines) {}

  void greet(std::string line) {
    pending_.push_back(std::move(line));
    pending_.emplace_back();
  }
  void queue(const std::string &p) { push(p, long_); }
  void quote_later(std::string attribution) { quote_ = std::move(attribution); }

  std::string next() override {
    if (pending_.empty()) refill();
    std::string l = std::move(pending_.front());
    pending_.pop_front();
    return l;
  }

 private:
  void push(const std::string &p, bool one_line, std::string_view prefix = "") {
    if (one_line) {
      pending_.push_back(std::string(prefix) + p);
    } else {
      for (auto &l : wrap(p, 72 - prefix.size())) pending_.push_back(std::string(prefix) + l);
    }
    if (prefix.empty()) pending_.emplace_back();
  }
  void refill() {
    if (!quote_.empty() && paragraphs_ > 0) {
      pending_.push_back(std::move(quote_));
      quote_.clear();
      std::size_t n = r_.range(1, 4);
      for (std::size_t i = 0; i < n; ++i) {
        if (i) pending_.push_back(">");
        push(paragraph(r_, utf8_), false, "> ");
      }
      pending_.emplace_back();
      return;
    }
    ++paragraphs_;
    if (r_.percent(4)) {
      pending_.push_back(url(r_));
      pending_.emplace_back();
      return;
    }
    push(paragraph(r_, utf8_), long_);
  }

  Rng &r_;
  bool utf8_, long_;
  std::string quote_;
  std::size_t paragraphs_ = 0;
  std::deque<std::string> pending_;
};

std::string html_escape(std::string_view s) {
  std::string o;
  o.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

std::vector<std::string> html_prefix(Rng &r, bool utf8) {
  std::vector<std::string> l;
  if (r.percent(40)) l.emplace_back("<!DOCTYPE html>");
  l.emplace_back("<html>");
  l.emplace_back("<head>");
  l.push_back(std::string("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=") +
              (utf8 ? "utf-8" : "us-ascii") + "\">");
  if (r.percent(50)) l.emplace_back("<style>p { margin: 0 0 1em 0; } td { padding: 4px 8px; }</style>");
  l.emplace_back("</head>");
  l.emplace_back("<body>");
  l.emplace_back(
      "<div style=\"font-family: Arial, Helvetica, sans-serif; font-size: 14px; color: #222222;\">");
  return l;
}

const std::vector<std::string> kHtmlSuffix = {"</div>", "</body>", "</html>"};

// HTML body elements, one logical line each: paragraphs mostly, with links,
// lists and the layout tables of newsletters.
class HtmlSource final : public LineSource {
 public:
  HtmlSource(Rng &r, bool utf8) : r_(r), utf8_(utf8) {}
  std::string next() override {
    unsigned u = static_cast<unsigned>(r_.below(100));
    if (u < 75) return "<p>" + html_escape(paragraph(r_, utf8_)) + "</p>";
    if (u < 85)
      return "<p>" + html_escape(sentence(r_, utf8_)) + " <a href=\"" + html_escape(url(r_)) +
             "\" target=\"_blank\">Read more</a></p>";
    if (u < 93) {
      std::string l = "<ul>";
      std::size_t n = r_.range(2, 5);
      for (std::size_t i = 0; i < n; ++i) l += "<li>" + html_escape(sentence(r_, utf8_)) + "</li>";
      return l + "</ul>";
    }
    return "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
           "border=\"0\"><tr><td style=\"background-color: #f4f4f4; padding: 12px;\">" +
           html_escape(paragraph(r_, utf8_)) + "</td></tr></table>";
  }

 private:
  Rng &r_;
  bool utf8_;
};

// Exactly n bytes of lower-case words, never ending in a space.
std::string words_exact(Rng &r, std::size_t n) {
  std::string s;
  while (s.size() < n) {
    std::size_t left = n - s.size();
    if (!s.empty()) {
      if (left == 1) {
        s += '.';
        break;
      }
      s += ' ';
      --left;
    }
    std::string_view w = r.pick(kWords);
    s.append(w.substr(0, std::min(w.size(), left)));
  }
  return s;
}

// A body that fills an exact number of bytes: prefix, the source's lines
// while they fit, a padding of plain words (identical under every encoding),
// then suffix. Every line ends in CRLF.
class Filler {
 public:
  Filler(LineSource &src, Encoder enc, std::string prefix = {}, std::string suffix = {})
      : src_(src), enc_(enc), prefix_(std::move(prefix)), suffix_(std::move(suffix)) {}

  std::size_t min_len() const { return prefix_.size() + suffix_.size() + 3; }

  // len below min_len() gives min_len() bytes.
  std::string make(Rng &r, std::size_t len) {
    len = std::max(len, min_len());
    std::string out = prefix_;
    out.reserve(len);
    const std::size_t room = len - suffix_.size();
    std::string e;
    for (;;) {
      e.clear();
      enc_.line(e, src_.next());
      std::size_t after = out.size() + e.size();
      if (after > room || (room - after < 3 && after != room)) break;
      out += e;
    }
    // The rest, in lines of at most 72 characters; a rest of 2 is an empty line.
    std::size_t rest = room - out.size();
    while (rest > 74) {
      (out += words_exact(r, 70)) += kCrlf;
      rest -= 72;
    }
    if (rest >= 2) (out += words_exact(r, rest - 2)) += kCrlf;
    out += suffix_;
    return out;
  }

 private:
  LineSource &src_;
  Encoder enc_;
  std::string prefix_, suffix_;
};

// ---------------------------------------------------------------- parts

struct TextStyle {
  Encoder enc;
  bool utf8 = false, long_lines = false;
  bool cte_header = true;  // 7bit is the default; some mailers leave it out
};

TextStyle text_style(Rng &r) {
  TextStyle s;
  unsigned u = static_cast<unsigned>(r.below(100));
  if (u < 50) {
    s.cte_header = r.percent(70);
  } else if (u < 85) {
    s.enc.cte = Encoder::Cte::kQp;
    s.utf8 = true;
    s.long_lines = r.percent(50);
  } else {
    s.enc.cte = Encoder::Cte::k8bit;
    s.utf8 = true;
  }
  return s;
}

TextStyle html_style(Rng &r) {
  TextStyle s;
  s.enc.width = 76;
  unsigned u = static_cast<unsigned>(r.below(100));
  if (u < 60) {
    s.enc.cte = Encoder::Cte::kQp;
    s.utf8 = true;
  } else if (u >= 90) {
    s.enc.cte = Encoder::Cte::k8bit;
    s.utf8 = true;
  }
  return s;
}

std::string part_headers(std::string_view type, const TextStyle &s) {
  std::string h = "Content-Type: " + std::string(type) + "; charset=" +
                  (s.utf8 ? "\"UTF-8\"" : "\"us-ascii\"") + "\r\n";
  if (s.cte_header) h += "Content-Transfer-Encoding: " + std::string(s.enc.name()) + "\r\n";
  return h;
}

std::string boundary(Rng &r) {
  switch (r.below(5)) {
    case 0:
      return "----=_Part_" + number(r, 100, 99999) + "_" + number(r, 100000, 999999999) + "." +
             number(r, 1000000000000, 1999999999999);
    case 1: return "000000000000" + hex(r.next(), 16);
    case 2: return "===============" + number(r, 1000000000000000000, 9999999999999999999u) + "==";
    case 3: {
      std::string u = hex(r.next(), 16, true) + hex(r.next(), 16, true);
      return "Apple-Mail=_" + u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" +
             u.substr(16, 4) + "-" + u.substr(20, 12);
    }
    default: return "_=_boundary_" + hex(r.next(), 20);
  }
}

// The Content-Type field of a multipart, in its common spellings.
std::string multipart_type(Rng &r, std::string_view sub, const std::string &b) {
  std::string t = "Content-Type: multipart/" + std::string(sub) + ";";
  bool token = b.find_first_of("=.") == std::string::npos;
  t += r.percent(50) ? "\r\n\t" : " ";
  t += token && r.percent(50) ? "boundary=" + b : "boundary=\"" + b + "\"";
  return t + "\r\n";
}

// The closing lines of a text body, with a signature block now and then
// (its "-- " separator keeps its trailing space).
std::vector<std::string> signoff(Rng &r, const Person &p, bool utf8) {
  static const char *const kClosings[] = {"Best regards,", "Thanks,", "Cheers,", "Kind regards,",
                                          "Best,"};
  std::vector<std::string> l = {"", r.pick(kClosings), utf8 ? p.first : p.first_ascii};
  if (r.percent(40)) {
    l.insert(l.end(), {"-- ", utf8 ? p.full() : p.full_ascii(),
                       std::string(r.pick(kTitles)) + " | Example Corp",
                       "+1 555 01" + number(r, 10, 99)});
  }
  return l;
}

std::string greeting(Rng &r, const Person &p, bool utf8) {
  std::string first = utf8 ? p.first : p.first_ascii;
  switch (r.below(6)) {
    case 0: return "Hi " + first + ",";
    case 1: return "Hello " + first + ",";
    case 2: return "Dear " + (utf8 ? p.full() : p.full_ascii()) + ",";
    case 3: return "Hi all,";
    case 4: return "Hello,";
    default: return first + ",";
  }
}

}  // namespace
}  // namespace ej::bench
