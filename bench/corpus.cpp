// The corpus generator: a splitmix64 stream per message, the header, text,
// HTML and attachment makers, the MIME structures of the five kinds, and the
// sizing that lands each message on its drawn size to the byte.
#include "corpus.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace ej::bench {
namespace {

using Kind = CorpusMessage::Kind;

// Odd, so repeated addition walks the 64-bit state through every value before it repeats. stream()
// also multiplies salts by it, which sets the streams of one seed far apart.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
// Comes to 94,608,000 seconds. make_message divides it by the message count to get the time slot
// of each message.
constexpr std::int64_t kSpan = 1095LL * 86400;       // the ~3 years of dates
// Last second with a four-digit year; year4 pads short years but would not shorten a five-digit
// one. check_options keeps first_date two spans below this.
constexpr std::int64_t kLastDate = 253402300799LL;   // 9999-12-31 23:59:59
constexpr const char *kCrlf = "\r\n";

// ---------------------------------------------------------------- randomness

std::uint64_t mix64(std::uint64_t z) {
  // Each step can be undone (a right shift XORed in, a multiply by an odd constant), so different
  // inputs give different outputs. Zero maps to zero, which callers have to keep in mind when they
  // mix small numbers.
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// splitmix64. Everything drawn from it uses integer arithmetic, or IEEE
// multiply and sqrt (correctly rounded everywhere), so a seed gives the same
// bytes with any compiler and standard library.
class Rng {
 public:
  // The state is taken as it is, so two generators built from the same value replay the same
  // draws. make_message relies on this to build one message twice.
  explicit Rng(std::uint64_t state) : s_(state) {}
  std::uint64_t next() {
    // The state moves on before it is mixed, so the first output already differs from a plain mix
    // of the starting state.
    s_ += kGolden;
    return mix64(s_);
  }
  // Uniform in [0, n) by the high half of a 128-bit product (no division);
  // the bias is below n / 2^64.
  std::uint64_t below(std::uint64_t n) {
    __extension__ using U128 = unsigned __int128;
    // Scales the draw into the range: for n = 100 a draw of 2^63 gives 50. Exactly one draw is
    // used whatever n is, and n = 0 gives 0.
    return static_cast<std::uint64_t>((static_cast<U128>(next()) * n) >> 64);
  }
  // Both ends are included, so range(1, 4) is 1 + below(4). hi must not be below lo, or the
  // subtraction wraps around.
  std::size_t range(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
  // percent(30) is true for the draws 0 to 29. It uses up a draw even for 0 or 100, so putting it
  // behind a short-circuit changes everything drawn afterwards.
  bool percent(unsigned p) { return below(100) < p; }
  template <class T, std::size_t N>
  const T &pick(const T (&a)[N]) {
    // Each element is equally likely, so an entry gets more weight by being listed more than once,
    // as zone() and sentence_into do.
    return a[below(N)];
  }

 private:
  std::uint64_t s_;
};

// The independent streams of one message: its body, its place in a thread,
// its subject and its Message-ID, so that a reply can look up its parent's
// subject and ID without generating the parent.
enum Salt : std::uint64_t { kSaltMain = 1, kSaltThread, kSaltSubject, kSaltId };

// Depends on nothing but its arguments, so code working on one message can reopen another
// message's stream from the start. Seed and index are mixed apart and then XORed, which keeps
// neighbouring indexes from giving neighbouring states; the constant added to the index keeps
// index 0 away from mix64's fixed point at zero.
Rng stream(std::uint64_t seed, std::uint64_t index, Salt salt) {
  return Rng(mix64(seed + salt * kGolden) ^ mix64(index + 0x632BE59BD9B4E019ull));
}

// Log-uniform in [lo, hi] by halving the interval in log space 24 times: a
// random bit picks the half, the geometric midpoint is sqrt(a * b).
std::size_t log_uniform(Rng &r, std::size_t lo, std::size_t hi) {
  // Returns without drawing, so the stream stays where it was. lo must be above 0 in the other
  // case, since a zero end would make every midpoint zero.
  if (hi <= lo) return lo;
  double a = static_cast<double>(lo), b = static_cast<double>(hi);
  std::uint64_t bits = r.next();
  for (int i = 0; i < 24; ++i, bits >>= 1) {
    // From 1024 to 4096 the first midpoint is 2048: a set bit goes on with 2048 to 4096, a clear
    // one with 1024 to 2048. Small sizes therefore come up as often as large ones per doubling.
    double m = std::sqrt(a * b);
    (bits & 1 ? a : b) = m;
  }
  // The lower end of what is left, cut to a whole number; the clamp holds the result inside the
  // range whatever the rounding did.
  return std::clamp(static_cast<std::size_t>(a), lo, hi);
}

// ---------------------------------------------------------------- word lists

constexpr std::string_view kWords[] = {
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

// Holds characters of two to four UTF-8 bytes, for testing encoders and splitting. Some entries
// contain a space, so a wrapped line may break inside one. Only bodies with a UTF-8 charset may
// draw from here.
constexpr std::string_view kUtf8Words[] = {
    "café", "naïve", "résumé", "über", "Grüße", "Straße", "façade", "smörgåsbord", "jalapeño",
    "piñata", "Zürich", "Kraków", "Łódź", "São Paulo", "déjà vu", "crème brûlée", "€250",
    "±2%", "→", "“draft”", "—", "日本語", "東京", "привет", "спасибо", "Ελλάδα", "שלום",
    "مرحبا", "🙂", "👍", "🎉", "coöperation", "Ærøskøbing", "½", "naïveté",
};

// Each one starts with "From " and has no full stop at its end, because paragraph_into continues
// it with a lower-cased sentence.
const char *const kFromOpeners[] = {
    "From what I can tell,", "From the numbers we have,", "From my side,",
    "From next week on,",    "From the call yesterday:",  "From here on",
};

const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const kMonthNames[] = {"January", "February", "March",     "April",
                                   "May",     "June",     "July",      "August",
                                   "September", "October", "November", "December"};
// Starts on Sunday to match Civil::wday, where 0 is Sunday.
const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Working days for subject lines only. It starts on Monday, so it must not be indexed with
// Civil::wday.
const char *const kDayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"};

// text is the UTF-8 form for display; ascii is a spelling without accents for addresses and for
// bodies declared us-ascii. Every entry needs both, and ascii must hold letters only because it
// becomes part of an address.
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
// All of them lie under example.com, example.org and example.net, which are reserved for
// documentation, so no generated address belongs to a real mailbox.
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

// ASCII letters and digits, whatever the C locale says.
bool alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// True for an empty string. The callers use it to choose between plain text and encoded words.
bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Changes only a first byte in a to z, so a word that opens with a multi-byte character is left
// whole.
std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Touches A to Z only, independent of the C locale, and leaves the bytes of UTF-8 characters
// alone.
std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Writes the lowest digits * 4 bits, padded with zeros and without the higher bits: hex(0x1F, 4)
// is "001f", and 12 digits keep the low 48 bits of a draw.
std::string hex(std::uint64_t v, int digits, bool upper = false) {
  const char *d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = d[v & 15];
  return s;
}

// Keeps the last two decimal digits, so 5 becomes "05" and 123 would become "23".
std::string two(unsigned v) { return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}; }

std::string number(Rng &r, std::size_t lo, std::size_t hi) { return std::to_string(r.range(lo, hi)); }

// Greedy wrap at single spaces: emit(line) for lines of at most width
// bytes, except a single word longer than that, which gets a line of its own.
template <class Emit>
void wrap_each(std::string_view t, std::size_t width, Emit &&emit) {
  // ls is where the current line starts and le where its last accepted word ends. Both are offsets
  // into t, so nothing is copied before emit.
  std::size_t ls = 0, le = 0;
  bool empty = true;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t j = t.find(' ', i);
    if (j == std::string_view::npos) j = t.size();
    // Measures the line as it would be with the next word. For "hello brave new" at width 10,
    // "brave" would end at 11, so "hello" is emitted; the new line starts at 6 and "new" ends 9
    // bytes further on, which fits.
    if (!empty && j - ls > width) {
      emit(t.substr(ls, le - ls));
      empty = true;
    }
    if (empty) ls = i, empty = false;
    le = j;
    // Steps over the space, so the one at a break belongs to neither line. A single space at the
    // very end of the text is lost in the same way.
    i = j + 1;
  }
  // Empty text still emits one empty line, so a caller never loses a blank line by wrapping it.
  if (!empty || t.empty()) emit(t.substr(ls, le - ls));
}

// ---------------------------------------------------------------- encoders

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two Base64 characters of every 12-bit value.
constexpr struct B64Pairs {
  // Filled at compile time. The pairs have no terminating zero and are copied with a length of 2.
  char c[4096][2] = {};
  constexpr B64Pairs() {
    for (int v = 0; v < 4096; ++v) c[v][0] = kB64[v >> 6], c[v][1] = kB64[v & 63];
  }
} kB64Pairs;

// Base64 of p[n] written at o; returns the end.
char *b64(char *o, const unsigned char *p, std::size_t n) {
  // The caller must provide (n + 2) / 3 * 4 bytes at o; nothing here checks for room.
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form 24 bits, looked up as two halves of 12 bits. "Man" is 0x4D616E, whose
    // halves 0x4D6 and 0x16E give "TW" and "Fu".
    std::uint32_t v = static_cast<std::uint32_t>(p[i]) << 16 | static_cast<std::uint32_t>(p[i + 1]) << 8 | p[i + 2];
    std::memcpy(o, kB64Pairs.c[v >> 12], 2);
    std::memcpy(o + 2, kB64Pairs.c[v & 4095], 2);
    o += 4;
  }
  if (i < n) {
    // One or two bytes are left. They are shifted to the top of the 24 bits and the gap is filled
    // with '=': "M" gives "TQ==" and "Ma" gives "TWE=".
    std::uint32_t v = static_cast<std::uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<std::uint32_t>(p[i + 1]) << 8;
    o[0] = kB64[v >> 18];
    o[1] = kB64[v >> 12 & 63];
    o[2] = i + 1 < n ? kB64[v >> 6 & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  return o;
}

void b64(std::string &out, std::string_view data) {
  std::size_t at = out.size();
  // Room is made first because the pointer version writes without checks. The output has no line
  // breaks, as an encoded word requires.
  out.resize(at + (data.size() + 2) / 3 * 4);
  b64(out.data() + at, reinterpret_cast<const unsigned char *>(data.data()), data.size());
}

// Exact size of what b64_lines writes: four characters for every started group of three bytes, and
// a CRLF for every started line of 57. For n = 100 that is 136 + 4 = 140; for 0 it is 0.
std::size_t b64_lines_size(std::size_t n) { return (n + 2) / 3 * 4 + (n + 56) / 57 * 2; }

// Base64 in lines of 76 characters (57 input bytes), each ending in CRLF.
void b64_lines(std::string &out, std::string_view data) {
  std::size_t at = out.size();
  // The loop below writes through a raw pointer and ends exactly at this size, so the two have to
  // change together.
  out.resize(at + b64_lines_size(data.size()));
  char *o = out.data() + at;
  const auto *p = reinterpret_cast<const unsigned char *>(data.data());
  for (std::size_t i = 0; i < data.size(); i += 57) {
    // 57 is divisible by 3, so only the last line can hold padding and the lines join into one
    // valid Base64 text.
    o = b64(o, p + i, std::min<std::size_t>(57, data.size() - i));
    *o++ = '\r';
    *o++ = '\n';
  }
}

// One logical line, quoted-printable, closed by CRLF: '=', controls, 8-bit
// bytes and white space at the line's end as =XX, and soft breaks ("=" CRLF)
// so that no encoded line passes 76 characters.
// Per byte: 1 written as is, 2 as is unless it ends the line (white space),
// 0 always as =XX.
constexpr struct QpTable {
  unsigned char ok[256] = {};
  constexpr QpTable() {
    // Every byte not set here or on the next line keeps 0 and is escaped, which covers controls,
    // DEL and all bytes from 0x80 up.
    for (int c = 33; c <= 126; ++c) ok[c] = c == '=' ? 0 : 1;
    ok[static_cast<unsigned char>(' ')] = ok[static_cast<unsigned char>('\t')] = 2;
  }
} kQpLiteral;

void qp_line(std::string &out, std::string_view line) {
  // Written through a pointer into room for the worst case, then trimmed.
  const std::size_t n = line.size();
  std::size_t at = out.size();
  // Worst case: every byte grows to three characters, a soft break of three bytes comes after no
  // fewer than 73 columns, and CRLF closes the line. The copies below do not check for room, so a
  // change to the break rule must be matched here.
  out.resize(at + n * 3 + (n * 3 / 73 + 1) * 3 + 2);
  char *o = out.data() + at;
  auto soft_break = [&] {
    std::memcpy(o, "=\r\n", 3);
    o += 3;
  };
  // Columns used on the current encoded line; a soft break sets it back to 0.
  std::size_t col = 0;
  for (std::size_t i = 0; i < n;) {
    // A run of bytes that go out as they are (white space only before the
    // line's end), copied in pieces that leave a column for a soft break;
    // only the line's last byte may take column 76.
    std::size_t j = i;
    while (j < n) {
      unsigned char k = kQpLiteral.ok[static_cast<unsigned char>(line[j])];
      // White space stops the run only as the very last byte, where it has to be escaped because
      // mail transport may strip it.
      if (k == 0 || (k == 2 && j + 1 == n)) break;
      ++j;
    }
    // When the run reaches the end of the line its last byte is held back, since that byte needs
    // no room for a soft break after it and may stand in column 76.
    std::size_t body = j == n ? j - 1 : j;
    while (i < body) {
      if (col >= 75) {
        soft_break();
        col = 0;
      }
      // Takes as much as fits in 75 columns, which leaves column 76 for the '=' of a soft break.
      std::size_t take = std::min(body - i, 75 - col);
      std::memcpy(o, line.data() + i, take);
      o += take;
      col += take;
      i += take;
    }
    if (i < j) {  // the line's last byte, as it is
      if (col >= 76) {
        soft_break();
        col = 0;
      }
      *o++ = line[i++];
      ++col;
      continue;
    }
    if (i == n) break;
    auto c = static_cast<unsigned char>(line[i++]);
    // An escape is never split. With 73 columns used, an escape in the middle would reach 76 and
    // leave no room for a soft break, so the line breaks first; as the line's last byte the same
    // escape still fits.
    if (col + 3 > (i == n ? 76u : 75u)) {
      soft_break();
      col = 0;
    }
    *o++ = '=';
    *o++ = "0123456789ABCDEF"[c >> 4];
    *o++ = "0123456789ABCDEF"[c & 15];
    col += 3;
  }
  *o++ = '\r';
  *o++ = '\n';
  out.resize(static_cast<std::size_t>(o - out.data()));
}

// How a body's logical lines become bytes.
struct Encoder {
  // Nothing checks the text against the encoding: k7bit must be given ASCII only, which the style
  // functions ensure by setting utf8 and cte together.
  enum class Cte { k7bit, k8bit, kQp } cte = Cte::k7bit;
  // Has no effect on quoted-printable, which makes its own soft breaks. Wrapping at width puts
  // real line ends into the text, so it suits HTML, where a line end counts as a space.
  std::size_t width = 0;  // 7bit/8bit: wrap longer lines at spaces (0: never)

  // Appends at least a CRLF, even for an empty line. s must not contain line ends of its own.
  void line(std::string &out, std::string_view s) const {
    if (cte == Cte::kQp) return qp_line(out, s);
    if (width && s.size() > width) {
      wrap_each(s, width, [&](std::string_view l) { (out += l) += kCrlf; });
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
  // Closes the current encoded word and puts a space before every word but the first. With nothing
  // collected it does nothing, so empty text gives an empty result and not an empty encoded word.
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += q ? "=?UTF-8?Q?" : "=?UTF-8?B?";
    if (q) {
      out += word;
    } else {
      b64(out, word);
    }
    out += "?=";
    word.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // Counts the lead byte and the continuation bytes after it (10xxxxxx), so that a whole
    // character is added to a word or moved to the next one.
    std::size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    // Holds the escaped form for Q but the raw bytes for B, which are encoded only in flush. That
    // is why the limit below counts output characters for one and input bytes for the other.
    std::string piece;
    for (std::size_t k = 0; k < n; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if (!q || alnum(c)) {
        piece += static_cast<char>(c);
      } else if (c == ' ') {
        // The Q encoding writes a space as an underscore; a real space would end the encoded word.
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
    // With 60 characters collected for Q, "é" adds the six of "=C3=A9" and would pass 63, so the
    // word is closed first.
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
    // The search starts one past i because every chunk after the first begins with its own space.
    std::size_t j = value.find(' ', i + 1);
    if (j == std::string_view::npos) j = value.size();
    std::string_view chunk = value.substr(i, j - i);
    // The first chunk stays on the line of the field name, however long it is. Later ones fold
    // with CRLF in front of their space, so the continuation line starts with white space and
    // unfolding gives back the exact value.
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
  // Broken-down UTC time: month runs from 1 to 12 and wday from 0 for Sunday.
  int year;
  unsigned month, day, hour, min, sec, wday;
};

Civil civil(std::int64_t t) {
  // Rounds down for times before 1970 as well: t = -1 gives day -1 and second 86399, which is
  // 23:59:59 of the day before.
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  std::int64_t secs = t - days * 86400;
  Civil c{};
  // The remainder can be as low as -6; adding 11 makes it positive and puts day 0 on 4, Thursday.
  c.wday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.hour = static_cast<unsigned>(secs / 3600);
  c.min = static_cast<unsigned>(secs / 60 % 60);
  c.sec = static_cast<unsigned>(secs % 60);
  // Days to the proleptic Gregorian calendar, in 400-year eras from 0000-03-01.
  days += 719468;
  // An era is 146097 days long, and the division rounds down for negative days too. For 1970-01-01
  // the shifted day is 719468, which gives era 4 and day 135080 within it.
  std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  auto doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365. In the 1970 example day 135080 gives year 369
  // of the era and day 306 of that year.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0, which puts the leap day at the end of the year. Day 306
  // gives month 10, and the next lines turn that into day 1 of January.
  unsigned mp = (5 * doy + 2) / 153;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, so they add one: 369 +
  // 1600 + 1 = 1970.
  c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2));
  return c;
}

// Pads to four digits, as both date formats need; longer years are not cut.
std::string year4(int y) {
  std::string s = std::to_string(y);
  return std::string(s.size() < 4 ? 4 - s.size() : 0, '0') + s;
}

// The form of an IMAP date-time, always in UTC and with a two-digit day, for example "05-Mar-2020
// 09:00:00 +0000".
std::string imap_date(std::int64_t t) {
  Civil c = civil(t);
  return two(c.day) + "-" + kMonths[c.month - 1] + "-" + year4(c.year) + " " + two(c.hour) + ":" +
         two(c.min) + ":" + two(c.sec) + " +0000";
}

// "Thu, 05 Mar 2020 10:00:00 +0100" for instant t shown in zone off (minutes).
std::string rfc_date(std::int64_t t, int off) {
  // Shifting the instant by the offset makes the UTC conversion yield local clock time, including
  // a change of day or year.
  Civil c = civil(t + off * 60);
  // The sign is written separately, so hours and minutes come from the absolute value: -300 gives
  // "-0500" and 330 gives "+0530".
  unsigned a = static_cast<unsigned>(off < 0 ? -off : off);
  return std::string(kDays[c.wday]) + ", " + two(c.day) + " " + kMonths[c.month - 1] + " " +
         year4(c.year) + " " + two(c.hour) + ":" + two(c.min) + ":" + two(c.sec) + " " +
         (off < 0 ? "-" : "+") + two(a / 60) + two(a % 60);
}

int zone(Rng &r) {
  // Offsets in minutes. Repeated entries set the weights, so UTC comes up in 3 of 14 draws.
  static const int kZones[] = {0, 0, 0, 60, 60, 120, -300, -240, 330, -480, 540, -420, 600, 180};
  return r.pick(kZones);
}

// ---------------------------------------------------------------- people

struct Person {
  // first and last may be non-ASCII and the _ascii pair is their plain spelling; local is always
  // built from the plain one.
  std::string first, last, first_ascii, last_ascii, local, domain;
  std::string full() const { return first + " " + last; }
  std::string full_ascii() const { return first_ascii + " " + last_ascii; }
  std::string addr() const { return local + "@" + domain; }
};

Person person(Rng &r) {
  const Name &f = r.pick(kFirst), &l = r.pick(kLast);
  Person p{f.text, l.text, f.ascii, l.ascii, "", r.pick(kDomains)};
  std::string fa = lower(f.ascii), la = lower(l.ascii);
  // For Jürgen Müller the forms are juergen.mueller, jmueller, juergen, and juergen_mueller with a
  // number from 1 to 99. Two people can end up with the same address.
  switch (r.below(4)) {
    case 0: p.local = fa + "." + la; break;
    case 1: p.local = fa.substr(0, 1) + la; break;
    case 2: p.local = fa; break;
    default: p.local = fa + "_" + la + number(r, 1, 99); break;
  }
  return p;
}

// The fixed recipient of most messages, built without drawing from any stream.
Person owner() { return {"Pat", "Example", "Pat", "Example", "pat", "example.com"}; }

// A mailbox as a From/To/Cc value, in one of the forms mail really uses.
std::string mailbox(Rng &r, const Person &p, bool lean) {
  std::string addr = "<" + p.addr() + ">";
  // One non-ASCII character in either name is enough to need encoding for the whole name. A lean
  // message always gets the Q form, though the draw is still made.
  if (!ascii(p.full())) {
    unsigned u = static_cast<unsigned>(r.below(100));
    if (u < 60 || lean) return encoded_words(p.full(), true) + " " + addr;
    if (u < 85) return encoded_words(p.full(), false) + " " + addr;
    return "\"" + p.full() + "\" " + addr;  // raw UTF-8, as RFC 6532 allows
  }
  unsigned u = static_cast<unsigned>(r.below(100));
  if (u < 45) return p.full() + " " + addr;
  // The quotes are needed because of the comma, which would otherwise separate two addresses.
  if (u < 65) return "\"" + p.last + ", " + p.first + "\" " + addr;
  // The nickname stands in escaped quotes inside the quoted name, a case that a parser has to
  // unescape.
  if (u < 71) return "\"" + p.first + " \\\"" + r.pick(kNicks) + "\\\" " + p.last + "\" " + addr;
  if (u < 83) return "\"" + p.full() + "\" " + addr;
  return p.addr();
}

// ---------------------------------------------------------------- threads

struct Thread {
  // For a message that is no reply, parent is the message's own index.
  bool reply;
  std::size_t parent;
};

Thread thread_of(std::uint64_t seed, std::size_t index) {
  Rng r = stream(seed, index, kSaltThread);
  // Message 0 has nothing before it, so it always starts a thread.
  bool reply = index > 0 && r.percent(30);
  std::size_t back = std::min<std::size_t>(index, 40);
  // The parent lies 1 to 40 messages back: index 5 can only reach 4 down to 0. It is always below
  // index, which is what ends the loops that climb a thread.
  return {reply, reply ? index - 1 - r.below(back) : index};
}

std::string fresh_subject(std::uint64_t seed, std::size_t index) {
  Rng r = stream(seed, index, kSaltSubject);
  std::string_view t = r.pick(kSubjects);
  std::string s;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // A placeholder is exactly "{x}". Other bytes are copied one at a time, so multi-byte
    // characters in a template pass through unchanged.
    if (t[i] != '{' || i + 2 >= t.size() || t[i + 2] != '}') {
      s += t[i];
      continue;
    }
    switch (t[i + 1]) {
      case 'w': s += r.pick(kWords); break;
      case 'W': s += capitalised(std::string(r.pick(kWords))); break;
      case 'M': s += r.pick(kMonthNames); break;
      case 'D': s += r.pick(kDayNames); break;
      case 'n': s += number(r, 1000, 999999); break;
      case 'h': s += number(r, 8, 18); break;
      case 'v': s += number(r, 1, 9); break;
    }
    // Together with the loop's own step this passes the three bytes of the placeholder.
    i += 2;
  }
  return s;
}

// A reply keeps the subject its thread started with.
std::string base_subject(std::uint64_t seed, std::size_t index) {
  // Climbs from parent to parent up to the first message that is no reply. It reads only the
  // thread streams, so no message on the way is built.
  for (Thread t = thread_of(seed, index); t.reply; t = thread_of(seed, index)) index = t.parent;
  return fresh_subject(seed, index);
}

std::string message_id(std::uint64_t seed, std::size_t index) {
  // Comes from seed and index alone, so a reply names exactly the ID its parent carries. The index
  // inside the text keeps the IDs of one corpus distinct.
  Rng r = stream(seed, index, kSaltId);
  std::string h = hex(r.next(), 16);
  return "<" + h + "." + std::to_string(index) + "@" + r.pick(kDomains) + ">";
}

// The References of a reply: up to four ancestors, oldest first.
std::vector<std::string> references(std::uint64_t seed, std::size_t index) {
  std::vector<std::string> ids;
  // Climbs the thread towards older messages and puts each ID in front of the others. The last
  // entry is therefore the direct parent, which make_head uses for In-Reply-To. A message that is
  // no reply gives an empty list.
  for (Thread t = thread_of(seed, index); t.reply && ids.size() < 4; t = thread_of(seed, index)) {
    index = t.parent;
    ids.insert(ids.begin(), message_id(seed, index));
  }
  return ids;
}

// ---------------------------------------------------------------- headers

struct Head {
  // Values are encoded but not yet folded. An empty cc, in_reply_to, references or mailer means
  // the field is left out. subject_text is the subject as a reader sees it, prefix included,
  // before any encoding.
  Person sender, rcpt;
  std::string from, to, cc, subject, subject_text, message_id, date, in_reply_to, references,
      mailer;
  std::vector<std::string> received;  // whole header fields, folded
};

std::string encode_subject(Rng &r, std::string_view prefix, const std::string &text) {
  std::string p(prefix);
  // The prefix stays in plain ASCII in front of the encoded words, so "Re: " and "Fwd: " can be
  // read without decoding.
  if (!ascii(text)) return p + encoded_words(text, r.percent(40));
  // A few pure ASCII subjects are Base64-encoded as well, which a reader has to decode although
  // nothing required it.
  if (r.percent(6)) return p + encoded_words(text, false);
  return p + text;
}

// lean heads (small targets) drop Received, Cc, extra To and X-Mailer.
Head make_head(Rng &r, bool lean, std::int64_t sent, std::int64_t delivered, std::string_view prefix,
               const std::string &base, std::string id, const std::vector<std::string> &refs) {
  Head h;
  h.sender = person(r);
  h.from = mailbox(r, h.sender, lean);
  bool to_owner = r.percent(85);
  h.rcpt = to_owner ? owner() : person(r);
  h.to = mailbox(r, h.rcpt, lean);
  // Of the full heads 65% have no further recipient; the others get one to three. A lean head
  // makes no draw here.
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
    // The newest reference is the message being answered. A lean head keeps this field and leaves
    // out the longer References.
    h.in_reply_to = refs.back();
    if (!lean) {
      for (const auto &ref : refs) (h.references += h.references.empty() ? "" : " ") += ref;
    }
  }
  if (!lean) {
    // Newest hop on top: the local delivery, then (sometimes) the relay.
    std::size_t hops = r.range(1, 2);
    // Drawn even when only one hop is written, so the draws that follow do not depend on it.
    std::string mx = "mx" + number(r, 1, 9) + ".example.net";
    std::string id = hex(r.next(), 12, true);
    h.received.push_back("Received: from localhost (localhost [127.0.0.1])\r\n\tby mail.example.com"
                         " with LMTP id " + id + "; " + rfc_date(delivered, 0) + "\r\n");
    if (hops == 2) {
      std::string ip = number(r, 1, 254);
      id = hex(r.next(), 12, true);
      // The relay's stamp is one to three seconds before the local delivery, so the times rise
      // from the bottom Received field to the top one.
      std::int64_t at = delivered - static_cast<std::int64_t>(r.range(1, 3));
      h.received.push_back("Received: from " + mx + " (" + mx + " [192.0.2." + ip +
                           "])\r\n\tby mail.example.com with ESMTPS id " + id + "\r\n\tfor <" +
                           h.rcpt.addr() + ">; " + rfc_date(at, 0) + "\r\n");
    }
    if (r.percent(50)) h.mailer = r.pick(kMailers);
  }
  return h;
}

// The header block with the content fields (already formatted) and the
// blank line that ends it.
std::string head_block(const Head &h, std::string_view content) {
  std::string out;
  // These fields carry their own folds and CRLF, so they are copied and not passed through
  // header(), which would fold them again.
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
  // content must end with CRLF; the line after it then becomes the empty line that separates
  // header and body.
  out += content;
  out += kCrlf;
  return out;
}

// ---------------------------------------------------------------- bodies

// Appends a sentence of 4-16 words, capitalised, now and then a comma, and
// its full stop (or ? or !).
void sentence_into(std::string &s, Rng &r, bool utf8) {
  std::size_t n = r.range(4, 16);
  for (std::size_t i = 0; i < n; ++i) {
    // One draw per word: 32 bits pick it, 16 decide UTF-8, 16 a comma.
    std::uint64_t v = r.next();
    if (i) s += ' ';
    std::size_t at = s.size();
    // Scales 16 bits of the draw to 0 to 99, so about 7% of the words come from the UTF-8 list.
    bool u8 = utf8 && ((v >> 32 & 0xFFFF) * 100 >> 16) < 7;
    std::uint64_t lo = v & 0xFFFFFFFF;
    // Multiplying the 32-bit value by the list's size and dropping 32 bits gives an index below
    // that size, without a division.
    s += u8 ? kUtf8Words[lo * std::size(kUtf8Words) >> 32] : kWords[lo * std::size(kWords) >> 32];
    // Looks at the first byte of the sentence only; a word that opens with a multi-byte character
    // stays as it is.
    if (i == 0 && s[at] >= 'a' && s[at] <= 'z') s[at] = static_cast<char>(s[at] - 'a' + 'A');
    if (i + 1 < n && ((v >> 48) * 100 >> 16) < 8) s += ',';
  }
  static const char kEnds[] = {'.', '.', '.', '.', '?', '!'};
  s += r.pick(kEnds);
}

// Appends a paragraph of 60-600 bytes; now and then one that opens with
// "From ", which an mbox writer has to quote.
void paragraph_into(std::string &p, Rng &r, bool utf8) {
  // want is a lower limit: sentences are added whole until it is reached, so a paragraph can run
  // past 600 bytes. start lets the text be appended to a string that already holds something.
  const std::size_t start = p.size(), want = r.range(60, 600);
  if (r.percent(4)) {
    p += r.pick(kFromOpeners);
    p += ' ';
    std::size_t at = p.size();
    sentence_into(p, r, utf8);
    // Lower-cases only the sentence added after the opener, so that the two read as one.
    for (std::size_t i = at; i < p.size(); ++i)
      if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
  }
  while (p.size() - start < want) {
    if (p.size() > start) p += ' ';
    sentence_into(p, r, utf8);
  }
}

std::string paragraph(Rng &r, bool utf8) {
  std::string p;
  paragraph_into(p, r, utf8);
  return p;
}

// Between 104 and 232 characters without a space, so wrap_each cannot break it. Its '&' and '='
// need escaping in HTML and in quoted-printable.
std::string url(Rng &r) {
  std::string u = "https://www.example.com/track/" + hex(r.next(), 16) + "?utm_source=newsletter&id=";
  std::size_t n = r.range(2, 10);
  for (std::size_t i = 0; i < n; ++i) u += hex(r.next(), 16);
  return u;
}

// Where a filled body gets its logical lines (no CRLF) from, without end.
// A line stays valid until the next call.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The view points into the source's own storage; a caller that needs the line longer has to copy
  // it.
  virtual std::string_view next() = 0;
};

// Plain text: an optional greeting, paragraphs (queued ones first, then new
// ones), now and then a long URL line, and for a reply a quoted block after
// the first new paragraph. Wrapped at 72 unless long_lines (one line per
// paragraph, for quoted-printable to soft-wrap). Lines are cut from one
// buffer that each refill reuses.
class TextSource final : public LineSource {
 public:
  // Keeps a reference to the caller's generator, which must outlive the source. Both draw from one
  // stream, so the order of calls decides the text.
  TextSource(Rng &r, bool utf8, bool long_lines) : r_(r), utf8_(utf8), long_(long_lines) {}

  // Adds the line and an empty one after it. Call it before the first next(), or the greeting
  // lands in the middle of the text.
  void greet(std::string line) {
    pre_.push_back(std::move(line));
    pre_.emplace_back();
  }
  void queue(std::string p) { queued_.push_back(std::move(p)); }
  // An empty attribution means no quoted block. The block waits for one newly drawn paragraph;
  // queued ones do not count.
  void quote_later(std::string attribution) { quote_ = std::move(attribution); }

  std::string_view next() override {
    // Every refill adds at least one line, so there is always one to return.
    if (at_ == ends_.size()) refill();
    // Lines are kept as end offsets and not as views, because buf_ may move while a refill is
    // still appending to it.
    std::size_t b = at_ ? ends_[at_ - 1] : 0;
    return std::string_view(buf_).substr(b, ends_[at_++] - b);
  }

 private:
  void line(std::string_view prefix, std::string_view s) {
    buf_ += prefix;
    buf_ += s;
    ends_.push_back(buf_.size());
  }
  void para(std::string_view p, bool one_line, std::string_view prefix = {}) {
    if (one_line) {
      line(prefix, p);
    } else {
      // The prefix counts towards the 72 columns, so a quoted line has 70 left for its text.
      wrap_each(p, 72 - prefix.size(), [&](std::string_view l) { line(prefix, l); });
    }
    if (prefix.empty()) line({}, {});
  }
  // Produces one block per call, the first that applies: the greeting, a queued paragraph, the
  // quoted block, or something newly drawn.
  void refill() {
    buf_.clear();
    ends_.clear();
    at_ = 0;
    if (!pre_.empty()) {
      for (const auto &l : pre_) line({}, l);
      pre_.clear();
      return;
    }
    if (!queued_.empty()) {
      // The paragraph is used through a reference into the queue, so it can be removed only after
      // this call.
      para(queued_.front(), long_);
      queued_.pop_front();
      return;
    }
    if (!quote_.empty() && paragraphs_ > 0) {
      line({}, quote_);
      // Clearing the attribution makes sure the block is written only once.
      quote_.clear();
      std::size_t n = r_.range(1, 4);
      for (std::size_t i = 0; i < n; ++i) {
        // A bare ">" parts two quoted paragraphs, since para() adds an empty line only when there
        // is no prefix.
        if (i) line({}, ">");
        tmp_.clear();
        paragraph_into(tmp_, r_, utf8_);
        para(tmp_, false, "> ");
      }
      line({}, {});
      return;
    }
    ++paragraphs_;
    if (r_.percent(4)) {
      line({}, url(r_));
      line({}, {});
      return;
    }
    tmp_.clear();
    paragraph_into(tmp_, r_, utf8_);
    para(tmp_, long_);
  }

  Rng &r_;
  bool utf8_, long_;
  std::string quote_, buf_, tmp_;
  // End offset in buf_ of each line; at_ is the index of the next line to return.
  std::vector<std::size_t> ends_;
  std::size_t at_ = 0, paragraphs_ = 0;
  std::vector<std::string> pre_;
  std::deque<std::string> queued_;
};

void escape_into(std::string &o, std::string_view s) {
  std::size_t done = 0;
  for (std::size_t j = 0; j < s.size(); ++j) {
    char c = s[j];
    const char *e = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : nullptr;
    if (!e) continue;
    // Copies the untouched stretch before the character in one go: "a<b" is written as "a",
    // "&lt;", "b".
    o.append(s.substr(done, j - done));
    o += e;
    done = j + 1;
  }
  o.append(s.substr(done));
}

std::string html_escape(std::string_view s) {
  std::string o;
  escape_into(o, s);
  return o;
}

std::vector<std::string> html_prefix(Rng &r, bool utf8) {
  std::vector<std::string> l;
  if (r.percent(40)) l.emplace_back("<!DOCTYPE html>");
  l.emplace_back("<html>");
  l.emplace_back("<head>");
  // The charset named here has to agree with the one part_headers writes for the same part; both
  // follow the utf8 flag.
  l.push_back(std::string("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=") +
              (utf8 ? "utf-8" : "us-ascii") + "\">");
  if (r.percent(50)) l.emplace_back("<style>p { margin: 0 0 1em 0; } td { padding: 4px 8px; }</style>");
  l.emplace_back("</head>");
  l.emplace_back("<body>");
  l.emplace_back(
      "<div style=\"font-family: Arial, Helvetica, sans-serif; font-size: 14px; color: #222222;\">");
  return l;
}

// Closes what html_prefix opens, in reverse order.
const std::vector<std::string> kHtmlSuffix = {"</div>", "</body>", "</html>"};

// HTML body elements, one logical line each: paragraphs mostly, with links,
// lists and the layout tables of newsletters.
class HtmlSource final : public LineSource {
 public:
  HtmlSource(Rng &r, bool utf8) : r_(r), utf8_(utf8) {}
  std::string_view next() override {
    cur_.clear();
    tmp_.clear();
    // Splits into 75% paragraphs, 10% paragraphs with a link, 8% lists and 7% tables.
    unsigned u = static_cast<unsigned>(r_.below(100));
    if (u < 75) {
      paragraph_into(tmp_, r_, utf8_);
      wrapped("<p>", tmp_, "</p>");
    } else if (u < 85) {
      sentence_into(tmp_, r_, utf8_);
      wrapped("<p>", tmp_, " <a href=\"");
      // The address contains '&', which has to be escaped inside the attribute as well.
      escape_into(cur_, url(r_));
      cur_ += "\" target=\"_blank\">Read more</a></p>";
    } else if (u < 93) {
      cur_ += "<ul>";
      std::size_t n = r_.range(2, 5);
      for (std::size_t i = 0; i < n; ++i) {
        tmp_.clear();
        sentence_into(tmp_, r_, utf8_);
        wrapped("<li>", tmp_, "</li>");
      }
      cur_ += "</ul>";
    } else {
      paragraph_into(tmp_, r_, utf8_);
      wrapped("<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
              "border=\"0\"><tr><td style=\"background-color: #f4f4f4; padding: 12px;\">",
              tmp_, "</td></tr></table>");
    }
    return cur_;
  }

 private:
  void wrapped(std::string_view open, std::string_view text, std::string_view close) {
    cur_ += open;
    escape_into(cur_, text);
    cur_ += close;
  }

  Rng &r_;
  bool utf8_;
  std::string cur_, tmp_;
};

// Appends exactly n bytes of lower-case words, never ending in a space.
void words_exact(std::string &s, Rng &r, std::size_t n) {
  // The final length is fixed first; the loop adds words up to it and cuts the last one short. n =
  // 0 adds nothing.
  const std::size_t end = s.size() + n;
  const std::size_t start = s.size();
  while (s.size() < end) {
    std::size_t left = end - s.size();
    if (s.size() > start) {
      // With a single byte left a space would have to end the text, so a full stop takes its
      // place.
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
}

// A body that fills an exact number of bytes: prefix, the source's lines
// while they fit, a padding of plain words (identical under every encoding),
// then suffix. Every line ends in CRLF.
class Filler {
 public:
  // The source is held by reference and must outlive the filler. prefix and suffix must already be
  // encoded and end in CRLF, since they are copied as they are.
  Filler(LineSource &src, Encoder enc, std::string prefix = {}, std::string suffix = {})
      : src_(src), enc_(enc), prefix_(std::move(prefix)), suffix_(std::move(suffix)) {}

  // The extra 3 bytes are the shortest line with text in it, one character and CRLF.
  std::size_t min_len() const { return prefix_.size() + suffix_.size() + 3; }

  // len below min_len() gives min_len() bytes.
  std::string make(Rng &r, std::size_t len) {
    // Raises the length to a minimum instead of failing; the caller has to check min_len() itself
    // when the size must be exact.
    len = std::max(len, min_len());
    std::string out;
    out.reserve(len + 8192);  // room for the one line that is tried and taken back
    out += prefix_;
    const std::size_t room = len - suffix_.size();
    for (;;) {
      std::size_t before = out.size();
      enc_.line(out, src_.next());
      std::size_t after = out.size();
      // A line is refused if it runs past the room or leaves just 1 or 2 bytes, too few for a
      // padding line with text. With 1000 bytes of room, ending at 1000 or 997 is accepted and
      // ending at 998 is taken back.
      if (after > room || (room - after < 3 && after != room)) {
        out.resize(before);
        break;
      }
    }
    // The rest, in lines of at most 72 characters; a rest of 2 is an empty line.
    std::size_t rest = room - out.size();
    // Each round uses 72 bytes, so at least 3 remain for the last line. A rest of 150 becomes 78,
    // then 6, and the last line is four characters and CRLF.
    while (rest > 74) {
      words_exact(out, r, 70);
      out += kCrlf;
      rest -= 72;
    }
    if (rest >= 2) {
      words_exact(out, r, rest - 2);
      out += kCrlf;
    }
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
  // utf8 must stay false with 7bit. long_lines is used with quoted-printable only, whose soft
  // breaks keep the transmitted lines short.
  bool utf8 = false, long_lines = false;
  bool cte_header = true;  // 7bit is the default; some mailers leave it out
};

TextStyle text_style(Rng &r) {
  TextStyle s;
  // Half of the text parts are us-ascii in 7bit, 35% UTF-8 in quoted-printable and 15% UTF-8 in
  // 8bit.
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

// Ends after the last field without the empty line; head_block or the caller adds that.
std::string part_headers(std::string_view type, const TextStyle &s) {
  std::string h = "Content-Type: " + std::string(type) + "; charset=" +
                  (s.utf8 ? "\"UTF-8\"" : "\"us-ascii\"") + "\r\n";
  if (s.cte_header) h += "Content-Transfer-Encoding: " + std::string(s.enc.name()) + "\r\n";
  return h;
}

std::string boundary(Rng &r) {
  switch (r.below(5)) {
    case 0: {
      // The numbers are drawn in statements of their own because C++ does not fix the order in
      // which the operands of + are evaluated; drawn inside the expression, they could differ
      // between compilers.
      std::string a = number(r, 100, 99999), b = number(r, 100000, 999999999);
      return "----=_Part_" + a + "_" + b + "." + number(r, 1000000000000, 1999999999999);
    }
    case 1: return "000000000000" + hex(r.next(), 16);
    // The upper limit is too large for a signed 64-bit number, hence its u suffix.
    case 2: return "===============" + number(r, 1000000000000000000, 9999999999999999999u) + "==";
    case 3: {
      // Two draws give 32 hex digits, cut into groups of 8, 4, 4, 4 and 12 like a UUID.
      std::string u = hex(r.next(), 16, true);
      u += hex(r.next(), 16, true);
      return "Apple-Mail=_" + u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" +
             u.substr(16, 4) + "-" + u.substr(20, 12);
    }
    default: return "_=_boundary_" + hex(r.next(), 16);
  }
}

// The Content-Type field of a multipart, in its common spellings.
std::string multipart_type(Rng &r, std::string_view sub, const std::string &b) {
  std::string t = "Content-Type: multipart/" + std::string(sub) + ";";
  // A value with '=' must be quoted in a MIME parameter. Of the shapes boundary() makes, only the
  // one of zeros and hex digits can go without quotes.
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
  // Opens with an empty line to set the closing apart from the text. The name follows the charset
  // of the part.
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

// ---------------------------------------------------------------- attachments

enum class Blob { kPdf, kPng, kJpeg, kZip, kRaw, kText };

// weight is relative to the sum of all weights in the table, which att_type adds up itself.
struct AttType {
  const char *mime;
  Blob blob;
  const char *names;  // '|'-separated; {n} a number, {d} the sending day
  unsigned weight;
};

const AttType kAttTypes[] = {
    {"application/pdf", Blob::kPdf,
     "report.pdf|Q3 report.pdf|invoice-{n}.pdf|scan_{d}.pdf|résumé.pdf|Übersicht 2021.pdf", 32},
    {"image/png", Blob::kPng, "chart.png|screenshot {d}.png|logo.png|diagram-v2.png", 22},
    {"image/jpeg", Blob::kJpeg, "IMG_{n}.jpg|photo.jpg|写真.jpg|DSC{n}.JPG", 16},
    {"text/plain", Blob::kText, "notes.txt|minutes.txt|log-{d}.txt|README.txt", 10},
    {"application/zip", Blob::kZip, "data.zip|archive-{n}.zip", 8},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", Blob::kZip,
     "Proposal v2.docx|contract draft.docx", 7},
    {"application/octet-stream", Blob::kRaw, "backup.bin|export.dat", 5},
};

const AttType &att_type(Rng &r) {
  unsigned total = 0;
  for (const auto &t : kAttTypes) total += t.weight;
  auto u = static_cast<unsigned>(r.below(total));
  for (const auto &t : kAttTypes) {
    // A draw of 60 loses 32 for PDF and 22 for PNG; the 6 left is below 16, so it picks JPEG.
    if (u < t.weight) return t;
    u -= t.weight;
  }
  return kAttTypes[0];
}

std::string file_name(Rng &r, const AttType &t, std::int64_t sent) {
  std::vector<std::string_view> names;
  for (std::string_view all = t.names;;) {
    // The last name has no bar after it; substr then takes the rest and the loop ends.
    std::size_t bar = all.find('|');
    names.push_back(all.substr(0, bar));
    if (bar == std::string_view::npos) break;
    all.remove_prefix(bar + 1);
  }
  std::string_view pat = names[r.below(names.size())];
  Civil c = civil(sent);
  std::string out;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    // substr stops at the end of the pattern, so looking three bytes ahead is fine near the end.
    if (pat.substr(i, 3) == "{n}") {
      out += number(r, 1000, 9999);
      i += 2;
    } else if (pat.substr(i, 3) == "{d}") {
      out += year4(c.year) + "-" + two(c.month) + "-" + two(c.day);
      i += 2;
    } else {
      out += pat[i];
    }
  }
  return out;
}

// Works on bytes, so each byte of a UTF-8 character gets its own escape: "é" becomes "%C3%A9".
std::string percent_encoded(std::string_view s) {
  std::string o;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      o += ch;
    } else {
      o += '%';
      o += "0123456789ABCDEF"[c >> 4];
      o += "0123456789ABCDEF"[c & 15];
    }
  }
  return o;
}

// An attachment's part header, in the forms mailers write: type with name=
// and a disposition with filename=, either one alone, or for a non-ASCII name
// RFC 2231 filename*= beside an encoded-word name=.
std::string attachment_headers(Rng &r, const AttType &t, const std::string &name) {
  std::string type = t.mime;
  // Matches render_mixed, which fills text attachments from a UTF-8 source.
  if (t.blob == Blob::kText) type += "; charset=\"UTF-8\"";
  std::string h;
  if (!ascii(name)) {
    h = "Content-Type: " + type + ";\r\n\tname=\"" + encoded_words(name, false) + "\"\r\n" +
        "Content-Disposition: attachment;\r\n\tfilename*=UTF-8''" + percent_encoded(name) + "\r\n";
  } else {
    unsigned u = static_cast<unsigned>(r.below(100));
    if (u < 15) {
      h = "Content-Type: " + type + "; name=\"" + name + "\"\r\n";
    } else if (u < 30) {
      h = "Content-Type: " + type + "\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\n";
    } else {
      h = "Content-Type: " + type + ";\r\n\tname=\"" + name +
          "\"\r\nContent-Disposition: attachment;\r\n\tfilename=\"" + name + "\"\r\n";
    }
  }
  h += "Content-Transfer-Encoding: ";
  // Has to agree with how render_mixed fills the hole: text through a quoted-printable encoder,
  // everything else through b64_lines.
  h += t.blob == Blob::kText ? "quoted-printable" : "base64";
  return h + "\r\n\r\n";
}

// n bytes that start (and mostly end) like a file of the kind and are
// random in between, so that Base64 gets incompressible input.
std::string blob(Rng &r, Blob b, std::size_t n) {
  using namespace std::string_literals;
  std::string head, tail;
  switch (b) {
    case Blob::kPdf:
      head = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /XObject /Length " + std::to_string(n) +
             " /Filter /FlateDecode >>\nstream\n";
      tail = "\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
      break;
    case Blob::kPng:
      // The s suffix keeps the zero bytes; as a plain C string the header would end at the first
      // one.
      head = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x03\x20\0\0\x02\x58\x08\x06\0\0\0"s;
      tail = "\0\0\0\0IEND\xAE\x42\x60\x82"s;
      break;
    case Blob::kJpeg:
      head = "\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x48\0\x48\0\0"s;
      tail = "\xFF\xD9";
      break;
    case Blob::kZip:
      head = "PK\x03\x04\x14\0\0\0\x08\0"s;
      tail = "PK\x05\x06"s + std::string(18, '\0');
      break;
    case Blob::kRaw:
    case Blob::kText: break;
  }
  // Too short for both ends: the tail goes and the head is cut to n, so the result still has
  // exactly n bytes.
  if (head.size() + tail.size() > n) {
    tail.clear();
    head.resize(std::min(head.size(), n));
  }
  std::string s = std::move(head);
  std::size_t i = s.size(), body_end = n - tail.size();
  s.resize(body_end);
  char *o = s.data();
  for (; i + 8 <= body_end; i += 8) {
    std::uint64_t v = r.next();
    // Little-endian bytes whatever the host, so the blob is the same everywhere.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(o + i, &v, 8);
    } else {
      for (int k = 0; k < 8; ++k) o[i + static_cast<std::size_t>(k)] = static_cast<char>(v >> (8 * k));
    }
  }
  // Fills the last 0 to 7 bytes from one more draw, which is made even when none are missing.
  for (std::uint64_t v = r.next(); i < body_end; ++i, v >>= 8) o[i] = static_cast<char>(v);
  s += tail;
  return s;
}

// The largest input whose Base64 lines fit in share bytes (at least 1).
std::size_t raw_for(std::size_t share) {
  // 57 input bytes make a line of 78, which gives a first guess; the loops then correct it. For a
  // share of 64 the guess is 47, which needs 66 bytes; 45 needs 62 and is returned.
  std::size_t n = share * 57 / 78 + 1;
  while (n > 1 && b64_lines_size(n) > share) --n;
  while (b64_lines_size(n + 1) <= share) ++n;
  return n;
}

// ---------------------------------------------------------------- assembly

// A message as fixed text with holes in it, filled once the size of
// everything around them is known.
class Assembly {
 public:
  void add(std::string_view s) {
    // Text after a hole starts a new piece, so a later fill() cannot overwrite it.
    if (pieces_.empty() || hole_.back()) {
      pieces_.emplace_back();
      hole_.push_back(false);
    }
    pieces_.back() += s;
  }
  std::size_t hole() {
    pieces_.emplace_back();
    hole_.push_back(true);
    // The index stays valid because pieces are only ever added at the end.
    return pieces_.size() - 1;
  }
  void fill(std::size_t h, std::string s) { pieces_[h] = std::move(s); }
  // A hole not yet filled counts as 0 bytes, which is what lets the callers measure the fixed
  // part.
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto &p : pieces_) n += p.size();
    return n;
  }
  std::string join() const {
    std::string out;
    out.reserve(size());
    for (const auto &p : pieces_) out += p;
    return out;
  }

 private:
  std::vector<std::string> pieces_;
  std::vector<bool> hole_;
};

struct Built {
  std::string raw;
  std::size_t attachments = 0;
  bool fits = true;  // false: the target was below what the structure needs
};

// Fills the last hole with a body of exactly the bytes left to the target.
Built close(Assembly &a, std::size_t hole, Filler &f, Rng &r, std::size_t target,
            std::size_t attachments) {
  // Every other hole must be filled by now, because whatever is still missing here would make the
  // message too long.
  std::size_t fixed = a.size();
  Built b;
  b.fits = target >= fixed + f.min_len();
  // If it fits, the body takes target - fixed bytes and the message is exactly target long.
  // Otherwise 0 asks for the smallest body, and the message comes out larger than the target.
  a.fill(hole, f.make(r, b.fits ? target - fixed : 0));
  b.raw = a.join();
  b.attachments = attachments;
  return b;
}

constexpr std::size_t kMinShare = 64;  // an attachment's smallest encoded size

// A text/plain body that fills its hole: style, greeting, the quoted block of
// a reply, and the sign-off.
struct TextBody {
  // The order of the members matters: fill keeps a reference to src, so src has to be built first.
  // A copied TextBody would still fill from the original's source.
  TextStyle style;
  TextSource src;
  Filler fill;
  TextBody(Rng &r, const Head &h, const TextStyle &s, std::int64_t sent)
      : style(s),
        src(r, s.utf8, s.long_lines),
        fill(src, s.enc, {}, s.enc.lines(signoff(r, h.sender, s.utf8))) {
    // Only replies have this field, so only they get a quoted block. Its date lies ten minutes to
    // five days before the message.
    if (!h.in_reply_to.empty()) {
      Person p = person(r);
      std::int64_t then = sent - static_cast<std::int64_t>(r.range(600, 5 * 86400));
      src.quote_later("On " + rfc_date(then, 0) + ", " + (s.utf8 ? p.full() : p.full_ascii()) +
                      " <" + p.addr() + "> wrote:");
    }
  }
};

TextStyle html_style_for(Rng &r, bool utf8) {
  TextStyle s;
  s.enc.width = 76;
  s.utf8 = utf8;
  // ASCII text keeps the default 7bit. The width set above then wraps long elements in 7bit and
  // 8bit alike.
  if (utf8) s.enc.cte = r.percent(80) ? Encoder::Cte::kQp : Encoder::Cte::k8bit;
  return s;
}

// The HTML twin of a text part: greeting and paragraphs while the whole
// stays within cap (never below its frame); the paragraphs are returned for
// the text part to repeat.
std::string html_mirror(Rng &r, const TextStyle &s, std::size_t cap, const std::string &greet,
                        std::vector<std::string> &paras) {
  std::string out = s.enc.lines(html_prefix(r, s.utf8));
  std::string suffix = s.enc.lines(kHtmlSuffix);
  // Frame and greeting are written whatever cap says, so the result can be larger than cap; the
  // callers compare the sizes afterwards.
  s.enc.line(out, "<p>" + html_escape(greet) + "</p>");
  for (std::string e;;) {
    std::string p = paragraph(r, s.utf8);
    e.clear();
    s.enc.line(e, "<p>" + html_escape(p) + "</p>");
    // Counts encoded bytes and includes the suffix still to come. The paragraph that no longer
    // fits is dropped and not handed to the text part.
    if (out.size() + e.size() + suffix.size() > cap) break;
    out += e;
    // Stored without HTML escapes, because the text part encodes it in its own way.
    paras.push_back(std::move(p));
  }
  return out + suffix;
}

void add_alternative(Assembly &a, const std::string &b, const TextStyle &ts, const TextStyle &hs,
                     std::size_t &text_hole, std::size_t &html_hole) {
  // Plain text comes before HTML because multipart/alternative lists its parts from the simplest
  // to the preferred one. The delimiters rely on each body ending in CRLF, as they must start a
  // line.
  a.add("--" + b + "\r\n" + part_headers("text/plain", ts) + "\r\n");
  text_hole = a.hole();
  a.add("--" + b + "\r\n" + part_headers("text/html", hs) + "\r\n");
  html_hole = a.hole();
  a.add("--" + b + "--\r\n");
}

// Stands before the first delimiter, where MIME readers ignore it.
const char *const kPreamble = "This is a multi-part message in MIME format.\r\n";

// ---------------------------------------------------------------- the kinds

Built render(Kind kind, Rng &r, bool lean, const Head &h, std::size_t target, std::int64_t sent,
             Kind inner);

Built render_plain(Rng &r, const Head &h, std::size_t target, std::int64_t sent) {
  TextStyle s = text_style(r);
  Assembly a;
  a.add(head_block(h, part_headers("text/plain", s)));
  std::size_t hole = a.hole();
  TextBody body(r, h, s, sent);
  // Has to come before close(), which starts to pull lines from the source.
  body.src.greet(greeting(r, h.rcpt, s.utf8));
  return close(a, hole, body.fill, r, target, 0);
}

Built render_html(Rng &r, const Head &h, std::size_t target) {
  TextStyle s = html_style_for(r, !r.percent(30));
  Assembly a;
  a.add(head_block(h, part_headers("text/html", s)));
  std::size_t hole = a.hole();
  HtmlSource src(r, s.utf8);
  Filler f(src, s.enc, s.enc.lines(html_prefix(r, s.utf8)), s.enc.lines(kHtmlSuffix));
  return close(a, hole, f, r, target, 0);
}

Built render_alternative(Rng &r, const Head &h, std::size_t target, std::int64_t sent) {
  // Both parts share the utf8 flag, since the text part repeats the paragraphs drawn for the HTML
  // one and must be able to hold their characters.
  TextStyle ts = text_style(r), hs = html_style_for(r, ts.utf8);
  std::string b = boundary(r);
  Assembly a;
  a.add(head_block(h, multipart_type(r, "alternative", b)));
  std::size_t text_hole, html_hole;
  add_alternative(a, b, ts, hs, text_hole, html_hole);
  TextBody text(r, h, ts, sent);
  std::string greet = greeting(r, h.rcpt, ts.utf8);
  text.src.greet(greet);
  std::size_t fixed = a.size(), avail = target > fixed ? target - fixed : 0;
  // The HTML gets 50 to 65% of the free bytes: with 10000 free and a draw of 60 the cap is 6000.
  // The next line lowers it if the text part would fall below its minimum.
  std::size_t cap = avail * r.range(50, 65) / 100;
  cap = std::min(cap, avail > text.fill.min_len() ? avail - text.fill.min_len() : 0);
  std::vector<std::string> paras;
  std::string html = html_mirror(r, hs, cap, greet, paras);
  bool fits = html.size() <= cap;
  a.fill(html_hole, std::move(html));
  // The queue is read right after the greeting, so the text opens with the paragraphs of the HTML
  // and only then goes on with new ones.
  for (const auto &p : paras) text.src.queue(p);
  Built out = close(a, text_hole, text.fill, r, target, 0);
  out.fits = out.fits && fits;
  return out;
}

Built render_mixed(Rng &r, bool lean, const Head &h, std::size_t target, std::int64_t sent) {
  std::string b = boundary(r);
  bool alt = !lean && r.percent(40);
  unsigned u = static_cast<unsigned>(r.below(100));
  // Full messages carry one attachment in 60% of the cases, two in 28% and three in 12%; a lean
  // one always has one.
  std::size_t k = lean ? 1 : u < 60 ? 1 : u < 88 ? 2 : 3;
  TextStyle ts = text_style(r), hs = html_style_for(r, ts.utf8);

  Assembly a;
  a.add(head_block(h, multipart_type(r, "mixed", b)));
  if (r.percent(50)) a.add(kPreamble);
  std::size_t text_hole, html_hole = 0;
  if (alt) {
    std::string b2 = boundary(r);
    a.add("--" + b + "\r\n" + multipart_type(r, "alternative", b2) + "\r\n");
    add_alternative(a, b2, ts, hs, text_hole, html_hole);
  } else {
    a.add("--" + b + "\r\n" + part_headers("text/plain", ts) + "\r\n");
    text_hole = a.hole();
  }
  std::vector<std::pair<const AttType *, std::size_t>> atts;
  for (std::size_t i = 0; i < k; ++i) {
    const AttType &t = att_type(r);
    a.add("--" + b + "\r\n" + attachment_headers(r, t, file_name(r, t, sent)));
    // Pairs the type with its hole; the pointer stays valid because the table is static.
    atts.emplace_back(&t, a.hole());
  }
  a.add("--" + b + "--\r\n");

  TextBody text(r, h, ts, sent);
  std::string greet = greeting(r, h.rcpt, ts.utf8);
  text.src.greet(greet);
  std::size_t fixed = a.size(), avail = target > fixed ? target - fixed : 0;
  // The text takes at most a quarter of the free bytes, so most of the size goes to the
  // attachments.
  std::size_t want_text = std::min(log_uniform(r, 300, 6000), avail / 4);
  bool fits = true;
  if (alt) {
    std::vector<std::string> paras;
    std::size_t cap = want_text * 3 / 2;
    std::string html = html_mirror(r, hs, cap, greet, paras);
    fits = html.size() <= cap;
    // What the HTML really used comes off the free bytes before the attachments get their share.
    avail -= std::min(avail, html.size());
    a.fill(html_hole, std::move(html));
    for (const auto &p : paras) text.src.queue(p);
  }
  // The attachments share what the text leaves: kMinShare each, the rest by
  // random weights.
  std::size_t rest = avail > want_text ? avail - want_text : 0;
  // Goes on with the minimum although the target is too small: the subtraction below would wrap
  // otherwise, and fits = false tells the caller.
  if (rest < k * kMinShare) {
    fits = false;
    rest = k * kMinShare;
  }
  std::vector<std::size_t> w(k);
  std::size_t wsum = 0;
  for (auto &x : w) wsum += x = r.range(1, 10);
  std::size_t spread = rest - k * kMinShare, given = 0;
  for (std::size_t i = 0; i < k; ++i) {
    // The last attachment takes what rounding left over, so the shares add up to rest. With 1000
    // to spread and weights 3, 5 and 3 they get 272, 454 and 274 on top of the minimum.
    std::size_t share = kMinShare + (i + 1 == k ? spread - given : spread * w[i] / wsum);
    given += share - kMinShare;
    const AttType &t = *atts[i].first;
    if (t.blob == Blob::kText) {
      TextSource src(r, true, false);
      Encoder qp{Encoder::Cte::kQp, 0};
      Filler f(src, qp);
      a.fill(atts[i].second, f.make(r, share));
    } else {
      std::string enc;
      // Base64 grows in steps, so an attachment may end a few bytes below its share. The text
      // hole, filled last, takes up the difference.
      std::string data = blob(r, t.blob, raw_for(share));
      enc.reserve(b64_lines_size(data.size()));
      b64_lines(enc, data);
      a.fill(atts[i].second, std::move(enc));
    }
  }
  Built out = close(a, text_hole, text.fill, r, target, k);
  out.fits = out.fits && fits;
  return out;
}

Built render_forwarded(Rng &r, bool lean, const Head &h, std::size_t target, std::int64_t sent,
                       Kind inner) {
  static const char *const kIntros[] = {"FYI, see below.", "Forwarding this for your records.",
                                        "Could you take a look at this?", "See the message below."};
  std::string b = boundary(r);
  TextStyle ts = text_style(r);
  Assembly a;
  a.add(head_block(h, multipart_type(r, "mixed", b)));
  a.add("--" + b + "\r\n" + part_headers("text/plain", ts) + "\r\n");
  std::size_t text_hole = a.hole();
  a.add("--" + b + "\r\nContent-Type: message/rfc822\r\n");
  if (r.percent(50)) a.add("Content-Disposition: inline\r\n");
  // The empty line that ends the part's header; the inner message follows with a header of its
  // own.
  a.add(kCrlf);
  std::size_t inner_hole = a.hole();
  a.add("--" + b + "--\r\n");

  TextBody intro(r, h, ts, sent);
  intro.src.greet(r.pick(kIntros));
  std::size_t fixed = a.size(), avail = target > fixed ? target - fixed : 0;
  std::size_t want_intro = std::min(log_uniform(r, 120, 1500), avail / 4);
  std::int64_t inner_sent = sent - static_cast<std::int64_t>(r.range(3600, 30 * 86400));
  // One draw seeds a generator for the inner message, so however much that message draws, the
  // outer stream moves on by one.
  Rng ir(r.next());
  std::string id = "<" + hex(ir.next(), 16) + ".fwd@";
  // Appended in a statement of its own so that this draw surely comes after the one for the hex
  // digits.
  id += ir.pick(kDomains);
  id += '>';
  // Relies on make_message giving every forwarded message the "Fwd: " prefix; with a subject under
  // five characters substr would throw.
  std::string base = h.subject_text.substr(5);  // past "Fwd: "
  std::int64_t inner_delivered = inner_sent + static_cast<std::int64_t>(ir.range(5, 120));
  // The empty reference list makes the inner message a fresh one, without In-Reply-To and without
  // a quoted block.
  Head ih = make_head(ir, lean, inner_sent, inner_delivered, "", base, id, {});
  // The kind passed on is plain, and make_message never picks a forwarded inner kind, so messages
  // nest one level deep at most.
  Built in = render(inner, ir, lean, ih, avail > want_intro ? avail - want_intro : 0, inner_sent,
                    Kind::kPlain);
  a.fill(inner_hole, std::move(in.raw));
  // The attachments counted are those of the inner message; the forwarded message itself is not
  // one of them.
  Built out = close(a, text_hole, intro.fill, r, target, in.attachments);
  out.fits = out.fits && in.fits;
  return out;
}

Built render(Kind kind, Rng &r, bool lean, const Head &h, std::size_t target, std::int64_t sent,
             Kind inner) {
  switch (kind) {
    case Kind::kPlain: return render_plain(r, h, target, sent);
    case Kind::kAlternative: return render_alternative(r, h, target, sent);
    case Kind::kMixed: return render_mixed(r, lean, h, target, sent);
    case Kind::kHtmlOnly: return render_html(r, h, target);
    case Kind::kForwarded: return render_forwarded(r, lean, h, target, sent, inner);
  }
  return {};
}

// ---------------------------------------------------------------- the mix

Kind draw_kind(Rng &r) {
  // Gives 45% plain, 25% alternative, 20% mixed, 5% HTML only and 5% forwarded.
  auto u = r.below(100);
  if (u < 45) return Kind::kPlain;
  if (u < 70) return Kind::kAlternative;
  if (u < 90) return Kind::kMixed;
  if (u < 95) return Kind::kHtmlOnly;
  return Kind::kForwarded;
}

// pct is the band's share in percent. The last band of a table takes whatever is left, so its own
// number is never compared.
struct Band {
  unsigned pct;
  std::size_t lo, hi;
};

// Sizes before clamping to the options' range, log-uniform within a band.
std::size_t draw_size(Rng &r, Kind kind) {
  static const Band kPlainBands[] = {{15, 1024, 2048}, {75, 2048, 20480}, {10, 20480, 81920}};
  static const Band kAltBands[] = {{80, 3072, 20480}, {15, 20480, 61440}, {5, 61440, 153600}};
  static const Band kHtmlBands[] = {{70, 4096, 30720}, {30, 30720, 122880}};
  static const Band kMixedBands[] = {{50, 10240, 102400}, {45, 102400, 614400}, {5, 614400, 2097152}};
  static const Band kForwardBands[] = {{100, 4096, 40960}};
  const Band *b = kPlainBands;
  std::size_t n = std::size(kPlainBands);
  switch (kind) {
    case Kind::kPlain: break;
    case Kind::kAlternative: b = kAltBands, n = std::size(kAltBands); break;
    case Kind::kHtmlOnly: b = kHtmlBands, n = std::size(kHtmlBands); break;
    case Kind::kMixed: b = kMixedBands, n = std::size(kMixedBands); break;
    case Kind::kForwarded: b = kForwardBands, n = std::size(kForwardBands); break;
  }
  // For plain text a draw of 95 loses 15 and then 75, which leaves the last band, 20480 to 81920
  // bytes.
  auto u = static_cast<unsigned>(r.below(100));
  std::size_t i = 0;
  while (i + 1 < n && u >= b[i].pct) u -= b[i++].pct;
  return log_uniform(r, b[i].lo, b[i].hi);
}

}  // namespace

const char *kind_name(CorpusMessage::Kind kind) {
  switch (kind) {
    case Kind::kPlain: return "plain";
    case Kind::kAlternative: return "alternative";
    case Kind::kMixed: return "mixed";
    case Kind::kHtmlOnly: return "html";
    case Kind::kForwarded: return "forwarded";
  }
  return "?";
}

void check_options(const CorpusOptions &o) {
  // std::clamp in make_message requires the lower limit not to be above the upper one.
  if (o.min_bytes > o.max_bytes) throw std::invalid_argument("corpus: min_bytes above max_bytes");
  if (o.max_bytes < kMinMaxBytes) throw std::invalid_argument("corpus: max_bytes below kMinMaxBytes");
  if (o.first_date < 0 || o.first_date > kLastDate - 2 * kSpan)
    throw std::invalid_argument("corpus: first_date outside 1970-9993");
}

CorpusMessage make_message(const CorpusOptions &o, std::size_t index) {
  // Repeated for each message because a caller may ask for a single index without going through
  // make_corpus.
  check_options(o);
  Rng r = stream(o.seed, index, kSaltMain);
  CorpusMessage m;
  m.kind = draw_kind(r);
  Kind inner = Kind::kPlain;
  if (m.kind == Kind::kForwarded) {
    auto u = r.below(100);
    // Forwarded messages contain a mixed one in 40% of the cases, a plain one in 35% and an
    // alternative one in 25%.
    inner = u < 40 ? Kind::kMixed : u < 75 ? Kind::kPlain : Kind::kAlternative;
  }
  // A forwarded message with a mixed one inside draws its size from the mixed bands, since the
  // attachments need that room.
  std::size_t target =
      std::clamp(draw_size(r, inner == Kind::kMixed ? Kind::kMixed : m.kind), o.min_bytes, o.max_bytes);
  // Seconds per message: 10000 messages give slots of 9460 seconds. The inner max avoids a
  // division by zero for an empty corpus, the outer one keeps a slot at least a second long.
  auto step = std::max<std::int64_t>(kSpan / static_cast<std::int64_t>(std::max<std::size_t>(o.count, 1)), 1);
  // The random part stays below step, so the times rise strictly with the index.
  m.internal_time = o.first_date + static_cast<std::int64_t>(index) * step +
                    static_cast<std::int64_t>(r.below(static_cast<std::uint64_t>(step)));
  m.internal_date = imap_date(m.internal_time);
  // Sent 2 to 900 seconds before delivery, which can fall before first_date and even before 1970;
  // civil() handles negative times.
  std::int64_t sent = m.internal_time - static_cast<std::int64_t>(r.range(2, 900));

  Thread t = thread_of(o.seed, index);
  bool forwarded = m.kind == Kind::kForwarded;
  // Being forwarded wins over being a reply: such a message still takes the subject of its thread
  // but gets "Fwd: " and no references.
  std::string_view prefix = forwarded ? "Fwd: " : t.reply ? "Re: " : "";
  std::vector<std::string> refs;
  if (t.reply && !forwarded) refs = references(o.seed, index);
  std::string base = base_subject(o.seed, index);
  // Drawn once and used for both attempts below, so the lean build starts from the same draws as
  // the full one and keeps the same sender.
  std::uint64_t build_seed = r.next();

  // The full structure first; a target too small for it gets the lean one.
  Head h;
  Built b;
  for (bool lean : {false, true}) {
    Rng br(build_seed);
    h = make_head(br, lean, sent, m.internal_time, prefix, base, message_id(o.seed, index), refs);
    b = render(m.kind, br, lean, h, target, sent, inner);
    // If even the lean build does not fit, it is still used: it is larger than the target but may
    // be within the limits checked next.
    if (b.fits) break;
  }
  // The last guard on the size: a message outside the requested range throws instead of slipping
  // into the corpus.
  if (b.raw.size() < o.min_bytes || b.raw.size() > o.max_bytes)
    throw std::logic_error("corpus: message " + std::to_string(index) + " came out at " +
                           std::to_string(b.raw.size()) + " bytes");
  m.raw = std::move(b.raw);
  m.attachments = b.attachments;
  m.has_attachment = b.attachments > 0;
  // h belongs to the attempt that produced raw, so these values match the header fields in the
  // message.
  m.from = std::move(h.from);  // values are kept unfolded; header() folds them as it writes
  m.to = std::move(h.to);
  m.subject = std::move(h.subject);
  m.subject_text = std::move(h.subject_text);
  m.message_id = std::move(h.message_id);
  return m;
}

std::vector<CorpusMessage> make_corpus(const CorpusOptions &o) {
  // Checked first, so that bad options throw even when count is 0 and before any memory is
  // reserved.
  check_options(o);
  std::vector<CorpusMessage> out;
  out.reserve(o.count);
  // Messages do not depend on each other, so any index can also be made alone, in any order or on
  // several threads, with the same bytes. Here all of them are held in memory at once.
  for (std::size_t i = 0; i < o.count; ++i) out.push_back(make_message(o, i));
  return out;
}

}  // namespace ej::bench
