// Tests of the corpus generator: determinism, and every message checked by
// an independent reader (line ends, header fields, dates, MIME structure,
// Base64 and quoted-printable bodies, attachments) plus the mix and sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corpus.h"

using ej::bench::CorpusMessage;
using ej::bench::CorpusOptions;
using Kind = CorpusMessage::Kind;

namespace {

// check_message divides this by the message count to get the width of one date slot, so it has to
// equal the span the generator spreads its dates over. With 3000 messages a slot is 94608000 /
// 3000 = 31536 seconds.
constexpr std::int64_t kSpan = 1095LL * 86400;  // the generator's ~3 years

bool starts_with_ci(std::string_view s, std::string_view p) {
  // The length test comes first because the loop indexes s by positions of p. An empty p matches
  // any s.
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(p[i])))
      return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (char &c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Strips spaces and tabs but leaves CR and LF in place. The result is a view into the caller's
// text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits at CRLF and returns views into body, so the text behind it must stay alive. The result
// holds at least one line: an empty body gives one empty line, which the Base64 check in walk
// relies on to reject an empty part.
std::vector<std::string_view> lines_of(std::string_view body) {
  std::vector<std::string_view> out;
  // One final CRLF ends the last line rather than starting another, so "a\r\nb\r\n" gives "a" and
  // "b". Just one is dropped: "a\r\n\r\n" still gives "a" and an empty line.
  if (body.size() >= 2 && body.substr(body.size() - 2) == "\r\n") body.remove_suffix(2);
  for (std::size_t i = 0;;) {
    std::size_t j = body.find("\r\n", i);
    out.push_back(body.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 2;
  }
}

bool ascii_only(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes, and
    // 0xE2 >> 4 is 14, so three. A continuation byte such as 0x80 in lead position matches no
    // pattern and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The bound check has to precede the loop, which reads s[i + 1] to s[i + n - 1]. Lead bytes
    // 0xC0 and 0xC1 are refused because they could only encode values that fit in one byte.
    if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2)) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Strict Base64: the alphabet, whole quads, padding only at the very end.
bool b64_decode(std::string_view in, std::string &out) {
  // Built once, on the first call. Bytes outside the alphabet map to -1, and so does '=', which
  // makes padding in the first two places of a quad fail below.
  static const auto kVal = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(a[i])] = i;
    return v;
  }();
  if (in.size() % 4) return false;
  // Decoded bytes are appended, so what out already holds stays. When decoding fails midway, the
  // quads before the bad one have already been added.
  out.reserve(out.size() + in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int pad = (in[i + 3] == '=') + (in[i + 2] == '=');
    // Padding may occur in the final quad alone, so two encoded texts glued together, such as
    // "TQ==TQ==", are rejected.
    if (pad && i + 4 != in.size()) return false;
    // Catches "TQ=A", where pad is 1 but the '=' is not the last character.
    if (in[i + 2] == '=' && in[i + 3] != '=') return false;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      // Padded places count as zero bits. Any other place must be in the alphabet.
      v[k] = k >= 4 - pad ? 0 : kVal[static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)])];
      if (v[k] < 0) return false;
    }
    // Four 6-bit values make 24 bits: "TWFu" gives 19, 22, 5 and 46, which is 0x4D616E, the text
    // "Man".
    std::uint32_t w = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    char bytes[3] = {static_cast<char>(w >> 16), static_cast<char>(w >> 8 & 255), static_cast<char>(w & 255)};
    // Each '=' means one byte less: "TQ==" has pad 2 and yields the single byte 'M'.
    out.append(bytes, static_cast<std::size_t>(3 - pad));
  }
  return true;
}

// Takes upper-case digits only, as quoted-printable requires, so "=c3" counts as a bad escape both
// in header words and in bodies.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 2047 header text: encoded words decoded, the white space between two
// adjacent ones dropped. False for a malformed or over-long word.
bool decode_words(std::string_view v, std::string &out) {
  bool prev_word = false, first = true;
  // The bound is <= so that an empty value, or the empty token after a trailing space, still gets
  // its turn. After the last token i becomes v.size() + 1, which ends the loop.
  for (std::size_t i = 0; i <= v.size();) {
    std::size_t j = v.find(' ', i);
    if (j == std::string_view::npos) j = v.size();
    std::string_view tok = v.substr(i, j - i);
    // "=?UTF-8?Q?" and the closing "?=" take 12 characters together, so a token needs at least one
    // character of payload to count as an encoded word. Shorter look-alikes pass through as plain
    // text.
    bool word = tok.size() > 12 && tok.substr(0, 2) == "=?" && tok.substr(tok.size() - 2) == "?=";
    if (word) {
      // RFC 2047 limits an encoded word to 75 characters. The charset fills positions 2 to 6, the
      // encoding letter is at 8 and the '?' before the payload at 9.
      if (tok.size() > 75 || !starts_with_ci(tok, "=?UTF-8?") || tok[9] != '?') return false;
      std::string_view text = tok.substr(10, tok.size() - 12);
      std::string dec;
      if (tok[8] == 'B') {
        // Each word is decoded on its own, so its payload must be whole quads with its own
        // padding.
        if (!b64_decode(text, dec)) return false;
      } else if (tok[8] == 'Q') {
        for (std::size_t k = 0; k < text.size(); ++k) {
          // The Q encoding writes a space as '_', since a real space would end the word.
          if (text[k] == '_') {
            dec += ' ';
          } else if (text[k] == '=') {
            // Both hex digits must lie inside this word's payload; an escape cannot continue in
            // the next one.
            if (k + 2 >= text.size() || hexval(text[k + 1]) < 0 || hexval(text[k + 2]) < 0) return false;
            dec += static_cast<char>(hexval(text[k + 1]) * 16 + hexval(text[k + 2]));
            k += 2;
          } else {
            dec += text[k];
          }
        }
      } else {
        return false;
      }
      // A space is kept next to plain text but not between two encoded words: "=?UTF-8?Q?a?=
      // =?UTF-8?Q?b?= c" decodes to "ab c".
      if (!first && !prev_word) out += ' ';
      out += dec;
    } else {
      if (!first) out += ' ';
      out += tok;
    }
    prev_word = word;
    first = false;
    i = j + 1;
  }
  return true;
}

struct Field {
  std::string name;  // lower case
  std::string value;  // unfolded, leading white space dropped
  bool folded = false;
};

// One header and its body, for the whole message as well as for a nested part. The body is a view
// into the raw text passed to parse_entity, so that text must outlive the Entity.
struct Entity {
  std::vector<Field> fields;
  std::string_view body;
  // Finds the first field of that name. The comparison is exact, so name must be given in lower
  // case. The pointer goes stale if fields grows.
  const Field *get(std::string_view name) const {
    for (const auto &f : fields)
      if (f.name == name) return &f;
    return nullptr;
  }
};

// Fills e, which should start empty, and returns true; otherwise puts the reason in why and
// returns false. The failing returns use the comma operator to do both in one statement.
bool parse_entity(std::string_view raw, Entity &e, std::string &why) {
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return why = "no blank line after the header", false;
  // The extra 2 keeps the CRLF of the last field in the header text, where lines_of drops it
  // again.
  for (std::string_view l : lines_of(raw.substr(0, end + 2))) {
    if (!l.empty() && (l[0] == ' ' || l[0] == '\t')) {
      if (e.fields.empty()) return why = "continuation line first", false;
      if (trim(l).empty()) return why = "white-space-only continuation line", false;
      // Unfolding removes the line break but keeps the white space after it, so "Subject: a\r\n b"
      // gives "a b". This lets check_message compare the value directly with m.subject.
      e.fields.back().value += l;
      e.fields.back().folded = true;
      continue;
    }
    std::size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) return why = "header line without a name: " + std::string(l), false;
    e.fields.push_back({lower(l.substr(0, colon)), std::string(trim(l.substr(colon + 1))), false});
  }
  e.body = raw.substr(end + 4);
  return true;
}

struct Type {
  std::string type;  // "text/plain", lower case
  std::map<std::string, std::string> params;
};

// Splits a Content-Type (or Content-Disposition) at the semicolons outside
// quotes; quoted values are unescaped.
Type parse_type(std::string_view v) {
  // Element 0 collects the type itself, the later ones a parameter each.
  std::vector<std::string> parts(1);
  bool quoted = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // An escaped character is copied without being looked at, so \" inside quotes does not end
    // them and the backslash itself is dropped.
    if (quoted && c == '\\' && i + 1 < v.size()) {
      parts.back() += v[++i];
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  Type t{lower(trim(parts[0])), {}};
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = trim(parts[i]);
    std::size_t eq = p.find('=');
    // For attachment; filename="a;b.pdf" this stores "a;b.pdf" under "filename": the quotes are
    // already gone and the quoted semicolon did not split. A piece without '=' is skipped, and a
    // repeated name keeps the last value.
    if (eq != std::string_view::npos) t.params[lower(trim(p.substr(0, eq)))] = std::string(trim(p.substr(eq + 1)));
  }
  return t;
}

// What reading the corpus found: problems, one line each, and how often the
// features the later tests lean on turned up.
struct Findings {
  std::vector<std::string> problems;
  std::map<std::string, int> seen;
  void fail(std::string_view where, std::string_view what) {
    // At most 20 problems are kept, so a fault common to thousands of messages stays readable. The
    // list is still non-empty then, which is what the tests look at.
    if (problems.size() < 20) problems.push_back(std::string(where) + ": " + std::string(what));
  }
};

// Reads one entity and returns its shape: "text/plain",
// "multipart/mixed[text/plain,@image/png]" (@ marks an attachment),
// "message/rfc822{...}".
std::string walk(std::string_view raw, Findings &f, std::size_t &attachments, const std::string &where) {
  Entity e;
  std::string why;
  // Failing returns here record the problem and give "?" as the shape. That fits no kind, so
  // check_message also reports the shape.
  if (!parse_entity(raw, e, why)) return f.fail(where, why), "?";
  const Field *ct = e.get("content-type");
  // Without a Content-Type an entity is text/plain, and without a transfer encoding it is 7bit:
  // the MIME defaults.
  Type t = ct ? parse_type(ct->value) : Type{"text/plain", {}};
  const Field *cte_f = e.get("content-transfer-encoding");
  std::string cte = cte_f ? lower(cte_f->value) : "7bit";
  const Field *cd = e.get("content-disposition");
  Type disp = cd ? parse_type(cd->value) : Type{};

  if (t.type.rfind("multipart/", 0) == 0) {
    // A missing boundary parameter is created here as an empty string, which the length test then
    // refuses.
    const std::string &b = t.params["boundary"];
    // RFC 2046 bchars, 1-70 of them, not ending in a space.
    bool ok = !b.empty() && b.size() <= 70 && b.back() != ' ';
    for (char c : b) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("'()+_,-./:=? ", c));
    if (!ok) return f.fail(where, "bad boundary '" + b + "'"), "?";
    std::string delim = "--" + b;
    std::string_view body = e.body;
    // A delimiter counts only at the start of the body or right after a CRLF, so the boundary text
    // in the middle of a line is not taken for one.
    std::size_t d = body.substr(0, delim.size()) == delim ? 0 : body.find("\r\n" + delim);
    if (d == std::string_view::npos) return f.fail(where, "no delimiter for " + b), "?";
    if (d != 0) d += 2;
    std::string shape = t.type + "[";
    int parts = 0;
    for (;;) {
      std::size_t after = d + delim.size();
      // Two dashes right after the delimiter close the multipart. What follows must begin on a new
      // line and must not contain this delimiter again.
      if (body.substr(after, 2) == "--") {
        std::string_view rest = body.substr(after + 2);
        if (!rest.empty() && rest.substr(0, 2) != "\r\n") f.fail(where, "junk after the closing delimiter");
        if (rest.find("\r\n" + delim) != std::string_view::npos) f.fail(where, "delimiter after the closing one");
        break;
      }
      if (body.substr(after, 2) != "\r\n") return f.fail(where, "delimiter line not ending in CRLF"), "?";
      std::size_t next = body.find("\r\n" + delim, after + 2);
      if (next == std::string_view::npos) return f.fail(where, "no closing delimiter for " + b), "?";
      // The CRLF before a delimiter belongs to the delimiter, so the part ends ahead of it. In
      // "--b\r\nXX\r\n--b--", after is 3 and next is 7, which gives the two bytes "XX". The part
      // number is added to where, so a problem names its place, as in "message 5/2".
      std::string part = walk(body.substr(after + 2, next - after - 2), f, attachments,
                              where + "/" + std::to_string(++parts));
      shape += (parts > 1 ? "," : "") + part;
      // Steps over that CRLF to the dashes of the next delimiter; in the example d becomes 9.
      d = next + 2;
    }
    if (parts == 0) f.fail(where, "multipart without parts");
    return shape + "]";
  }
  if (t.type == "message/rfc822") {
    // The embedded message is parsed here for its required fields and again by walk for its shape.
    // Attachments inside it add to the same counter as those of the outer message.
    Entity inner;
    if (!parse_entity(e.body, inner, why)) return f.fail(where, "inner: " + why), "?";
    for (const char *need : {"from", "to", "subject", "date", "message-id", "mime-version"})
      if (!inner.get(need)) f.fail(where, std::string("inner message without ") + need);
    return "message/rfc822{" + walk(e.body, f, attachments, where + "{}") + "}";
  }

  // A leaf: its transfer encoding must hold line by line and decode.
  std::string decoded;
  std::vector<std::string_view> ls = lines_of(e.body);
  if (cte == "base64") {
    std::string joined;
    for (std::size_t i = 0; i < ls.size(); ++i) {
      // Lines but the last must be exactly 76 characters, that is 19 quads or 57 bytes. The last
      // may be shorter but not empty, so an empty Base64 body fails too.
      if (ls[i].size() > 76 || (i + 1 < ls.size() && ls[i].size() != 76) || ls[i].empty())
        return f.fail(where, "Base64 line of " + std::to_string(ls[i].size())), "?";
      joined += ls[i];
    }
    if (!b64_decode(joined, decoded)) return f.fail(where, "Base64 does not decode"), "?";
  } else if (cte == "quoted-printable") {
    for (std::string_view l : ls) {
      // The limit of 76 includes the '=' of a soft line break.
      if (l.size() > 76) return f.fail(where, "QP line of " + std::to_string(l.size())), "?";
      // White space at a line end can be lost in transport, so quoted-printable requires it to be
      // escaped or followed by a soft break.
      if (!l.empty() && (l.back() == ' ' || l.back() == '\t')) return f.fail(where, "QP line ends in white space"), "?";
      for (std::size_t i = 0; i < l.size(); ++i) {
        auto c = static_cast<unsigned char>(l[i]);
        if (c == '=') {
          if (i + 1 == l.size()) {
            f.seen["qp soft break"]++;
            break;  // soft line break: no CRLF in the decoded text
          }
          if (i + 2 >= l.size() || hexval(l[i + 1]) < 0 || hexval(l[i + 2]) < 0)
            return f.fail(where, "bad QP escape"), "?";
          decoded += static_cast<char>(hexval(l[i + 1]) * 16 + hexval(l[i + 2]));
          // Skips the two hex digits; the loop's own increment then passes the '='.
          i += 2;
        } else if (c >= 0x80 || (c < 32 && c != '\t')) {
          return f.fail(where, "raw byte in QP"), "?";
        } else {
          decoded += static_cast<char>(c);
        }
      }
      // A '=' still at the end here is a soft break, since a broken escape has returned already.
      // The lines "ab=" and "cd" therefore decode to "abcd\r\n".
      if (l.empty() || l.back() != '=') decoded += "\r\n";
    }
    if (!ascii_only(decoded)) f.seen["8-bit text in QP"]++;
  } else if (cte == "7bit" || cte == "8bit") {
    for (std::string_view l : ls) {
      // 998 bytes is the mail format's line limit without the CRLF. It holds for 8bit bodies as
      // well; the ASCII rule is for 7bit alone.
      if (l.size() > 998) return f.fail(where, "line over 998 bytes"), "?";
      if (cte == "7bit" && !ascii_only(l)) return f.fail(where, "8-bit byte in a 7bit body"), "?";
      if (cte == "7bit" && l.size() > 76) f.seen["long 7bit line"]++;
    }
    if (cte == "8bit") f.seen["8bit body"]++;
    decoded = e.body;
  } else {
    return f.fail(where, "unknown transfer encoding " + cte), "?";
  }

  // A part with a name parameter counts as an attachment even without a Content-Disposition, in
  // which case disp.type is empty.
  bool attachment = lower(disp.type) == "attachment" || t.params.count("name");
  if (attachment) {
    ++attachments;
    if (!disp.params.count("filename") && !disp.params.count("filename*") && !t.params.count("name"))
      f.fail(where, "attachment without a file name");
    if (!cd) f.seen["attachment with name= only"]++;
    if (disp.params.count("filename*")) f.seen["RFC 2231 filename"]++;
    // Leading bytes expected for each type; types not listed are not checked. The word-processing
    // type shares the ZIP entry's bytes because such a document is a ZIP archive.
    static const std::map<std::string, std::string> kMagic = {
        {"application/pdf", "%PDF-"},
        {"image/png", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"image/jpeg", "\xFF\xD8\xFF"},
        {"application/zip", "PK\x03\x04"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "PK\x03\x04"}};
    auto m = kMagic.find(t.type);
    // A body shorter than the expected bytes compares unequal and so fails as well.
    if (m != kMagic.end() && decoded.compare(0, m->second.size(), m->second) != 0)
      f.fail(where, t.type + " does not start like one");
    return "@" + t.type;
  }
  if (t.type.rfind("text/", 0) == 0) {
    std::string cs = lower(t.params["charset"]);
    // Any charset other than utf-8, including a missing one, must decode to plain ASCII.
    if (cs == "utf-8" ? !valid_utf8(decoded) : !ascii_only(decoded))
      f.fail(where, "text not valid in charset " + cs);
    for (std::string_view l : lines_of(decoded))
      if (l.substr(0, 5) == "From ") f.seen["body line starting with From"]++;
  }
  if (t.type == "text/html") {
    // A part's last CRLF belongs to the delimiter after it.
    std::string_view d = decoded;
    // The quoted-printable branch ends the last line with CRLF, and so does a single-part message,
    // while a part inside a multipart has lost its own. Dropping one CRLF lets the "</html>" test
    // work for both.
    if (d.size() >= 2 && d.substr(d.size() - 2) == "\r\n") d.remove_suffix(2);
    bool opens = d.substr(0, 17) == "<!DOCTYPE html>\r\n" || d.substr(0, 8) == "<html>\r\n";
    if (!opens || d.size() < 7 || d.substr(d.size() - 7) != "</html>") f.fail(where, "HTML without its frame");
  }
  return t.type;
}

// n decimal digits of s at pos, or -1.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    // Signs and spaces are refused, unlike in strtol, so " 5" is not read as 5. Callers ask for
    // two or four digits, which cannot overflow an int.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

int month(std::string_view m) {
  static const std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::size_t at = kMonths.find(m);
  // A match must start at a multiple of three: "Feb" is at 3 and gives 1, while "anF" is at 1 and
  // gives -1.
  return m.size() == 3 && at % 3 == 0 ? static_cast<int>(at / 3) : -1;
}

// Unix seconds of "DD-Mon-YYYY HH:MM:SS +0000", or -1.
std::int64_t imap_time(std::string_view s) {
  if (s.size() != 26 || s[2] != '-' || s[6] != '-' || s[11] != ' ' || s[14] != ':' || s[17] != ':' ||
      s.substr(20) != " +0000")
    return -1;
  std::tm tm{};
  // digits gives -1 for bad input, and the range test below catches it, so the fields need no
  // checks of their own. For the year, -1 - 1900 is far below 70.
  tm.tm_mday = digits(s, 0, 2);
  tm.tm_mon = month(s.substr(3, 3));
  tm.tm_year = digits(s, 7, 4) - 1900;
  tm.tm_hour = digits(s, 12, 2);
  tm.tm_min = digits(s, 15, 2);
  tm.tm_sec = digits(s, 18, 2);
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_mon < 0 || tm.tm_year < 70 || tm.tm_hour < 0 ||
      tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 59)
    return -1;
  // timegm normalizes the struct it is given, so it works on a copy and the day as written stays
  // available for comparison.
  std::tm check = tm;
  std::int64_t t = timegm(&check);
  return check.tm_mday == tm.tm_mday ? t : -1;  // no 31-Feb carried into March
}

// Unix seconds of an RFC 5322 "Thu, 05 Mar 2020 10:00:00 +0100", or -1 when
// malformed or the weekday is wrong.
std::int64_t rfc_time(std::string_view s) {
  // The length is tested first, which makes the fixed positions after it valid to read.
  if (s.size() != 31 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[25] != ' ' ||
      (s[26] != '+' && s[26] != '-'))
    return -1;
  // Rearranges the fields into the IMAP form so that imap_time does the range checks. The "+0000"
  // is a placeholder, and the result is still local time.
  std::string imap = std::string(s.substr(5, 2)) + "-" + std::string(s.substr(8, 3)) + "-" +
                     std::string(s.substr(12, 4)) + " " + std::string(s.substr(17, 8)) + " +0000";
  std::int64_t local = imap_time(imap);
  int hh = digits(s, 27, 2), mm = digits(s, 29, 2);
  if (local < 0 || hh < 0 || mm < 0 || mm > 59) return -1;
  // The weekday belongs to the date as written, so it is computed from the local time before the
  // zone offset is applied.
  std::time_t tt = static_cast<std::time_t>(local);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  if (s.substr(0, 3) != kDays[tm.tm_wday]) return -1;
  std::int64_t off = (hh * 60 + mm) * 60;
  // A zone east of UTC is ahead of it, so its offset is subtracted: 10:00:00 +0100 has an offset
  // of 3600 seconds and becomes 09:00:00 UTC.
  return s[26] == '+' ? local - off : local + off;
}

// The shapes walk() gives for each kind.
constexpr std::string_view kAltShape = "multipart/alternative[text/plain,text/html]";

// "multipart/mixed[" text or alternative, 1-3 ",@type" attachments, "]";
// the rest of s after it goes to rest.
bool mixed_shape(std::string_view s, std::string_view &rest) {
  constexpr std::string_view kOpen = "multipart/mixed[";
  if (s.substr(0, kOpen.size()) != kOpen) return false;
  s.remove_prefix(kOpen.size());
  if (s.substr(0, kAltShape.size()) == kAltShape) {
    s.remove_prefix(kAltShape.size());
  } else if (s.substr(0, 10) == "text/plain") {
    s.remove_prefix(10);
  } else {
    return false;
  }
  int n = 0;
  while (s.substr(0, 2) == ",@") {
    // Reads one type name up to the next ',' or ']'. For ",@image/png]" end is 11, which leaves
    // "]" and a count of 1; end == 2 would be an attachment without a type.
    std::size_t end = s.find_first_of(",]", 2);
    if (end == std::string_view::npos || end == 2) return false;
    s.remove_prefix(end);
    ++n;
  }
  if (n < 1 || n > 3 || s.empty() || s[0] != ']') return false;
  // rest is set on success alone. Callers that expect nothing more must test that it is empty.
  rest = s.substr(1);
  return true;
}

bool shape_fits(Kind kind, std::string_view shape) {
  std::string_view rest;
  switch (kind) {
    case Kind::kPlain: return shape == "text/plain";
    case Kind::kAlternative: return shape == kAltShape;
    case Kind::kMixed: return mixed_shape(shape, rest) && rest.empty();
    case Kind::kHtmlOnly: return shape == "text/html";
    case Kind::kForwarded: {
      constexpr std::string_view kOpen = "multipart/mixed[text/plain,message/rfc822{", kClose = "}]";
      if (shape.substr(0, kOpen.size()) != kOpen || shape.size() < kOpen.size() + kClose.size() ||
          shape.substr(shape.size() - kClose.size()) != kClose)
        return false;
      // What was forwarded may be plain, alternative or mixed. An HTML-only message or another
      // forward inside is not accepted.
      std::string_view inner = shape.substr(kOpen.size(), shape.size() - kOpen.size() - kClose.size());
      return inner == "text/plain" || inner == kAltShape || (mixed_shape(inner, rest) && rest.empty());
    }
  }
  return false;
}

// Everything about one message that holds whatever its kind.
void check_message(const CorpusMessage &m, std::size_t index, const CorpusOptions &o, Findings &f) {
  const std::string where = "message " + std::to_string(index);
  const std::string &raw = m.raw;
  if (raw.empty()) return f.fail(where, "empty");
  if (raw.size() < o.min_bytes || raw.size() > o.max_bytes)
    f.fail(where, "size " + std::to_string(raw.size()) + " outside the range");
  if (raw.find('\0') != std::string::npos) f.fail(where, "NUL byte");
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Every LF needs a CR before it and every CR an LF after it. lines_of splits at CRLF alone, so
    // a stray one would otherwise end up hidden inside a line.
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) return f.fail(where, "bare LF at " + std::to_string(i));
    if (raw[i] == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n'))
      return f.fail(where, "bare CR at " + std::to_string(i));
  }
  if (raw.size() < 2 || raw.compare(raw.size() - 2, 2, "\r\n") != 0) f.fail(where, "last line without CRLF");
  for (std::string_view l : lines_of(raw))
    if (l.size() > 998) f.fail(where, "line over 998 bytes");

  Entity e;
  std::string why;
  if (!parse_entity(raw, e, why)) return f.fail(where, why);
  for (const char *need : {"date", "from", "to", "subject", "message-id", "mime-version", "content-type"})
    if (!e.get(need)) f.fail(where, std::string("no ") + need + " field");
  if (!e.get("from") || !e.get("to") || !e.get("subject") || !e.get("date")) return;
  if (e.get("from")->value != m.from) f.fail(where, "From is not m.from");
  if (e.get("to")->value != m.to) f.fail(where, "To is not m.to");
  if (e.get("subject")->value != m.subject) f.fail(where, "Subject is not m.subject");
  std::string text;
  // m.subject was just compared with the unfolded header, so decoding it also checks what a reader
  // of the raw message would see.
  if (!decode_words(m.subject, text)) f.fail(where, "bad encoded word in " + m.subject);
  if (text != m.subject_text) f.fail(where, "Subject decodes to '" + text + "', not '" + m.subject_text + "'");
  if (!valid_utf8(m.subject_text)) f.fail(where, "subject_text not UTF-8");
  if (e.get("message-id")->value != m.message_id) f.fail(where, "Message-ID is not m.message_id");

  std::int64_t when = imap_time(m.internal_date);
  if (when < 0) f.fail(where, "internal date '" + m.internal_date + "' does not parse");
  if (when != m.internal_time) f.fail(where, "internal_date and internal_time disagree");
  std::int64_t sent = rfc_time(e.get("date")->value);
  if (sent < 0) f.fail(where, "Date '" + e.get("date")->value + "' does not parse");
  // The sent time may equal the internal date or precede it by up to 900 seconds, but not follow
  // it.
  if (sent > when || when - sent > 900) f.fail(where, "Date not shortly before the internal date");
  std::int64_t step = kSpan / static_cast<std::int64_t>(o.count);
  // Each index owns one slot, starting index * step seconds after first_date. With 3000 messages,
  // index 2 starts 63072 seconds in. The slots do not overlap, so internal dates that pass rise
  // with the index.
  std::int64_t slot = o.first_date + static_cast<std::int64_t>(index) * step;
  if (when < slot || when >= slot + step) f.fail(where, "internal date outside its slot");

  if (m.subject.find("=?UTF-8?B?") != std::string::npos) f.seen["B-encoded subject"]++;
  if (m.subject.find("=?UTF-8?Q?") != std::string::npos) f.seen["Q-encoded subject"]++;
  if (e.get("subject")->folded) f.seen["folded subject"]++;
  // Looks for a backslash followed by a quote. Such a name also counts as a quoted From name
  // below.
  if (m.from.find("\\\"") != std::string::npos) f.seen["From name with escaped quotes"]++;
  if (m.from.find('"') != std::string::npos) f.seen["quoted From name"]++;
  if (e.get("in-reply-to")) f.seen["reply"]++;

  std::size_t attachments = 0;
  // The walk starts from the raw message again, so the count and the shape come from the bytes and
  // not from the generator's own fields.
  std::string shape = walk(raw, f, attachments, where);
  if (attachments != m.attachments) f.fail(where, "found " + std::to_string(attachments) + " attachments");
  if (m.has_attachment != (m.attachments > 0)) f.fail(where, "has_attachment disagrees");
  if (shape.find("multipart/mixed[multipart/alternative") != std::string::npos) f.seen["alternative in mixed"]++;

  if (!shape_fits(m.kind, shape))
    f.fail(where, std::string(ej::bench::kind_name(m.kind)) + " shaped " + shape);
}

std::string report(const Findings &f) {
  std::string s;
  for (const auto &p : f.problems) s += "  " + p + "\n";
  return s;
}

std::uint64_t fnv1a(std::string_view s, std::uint64_t h = 14695981039346656037ull) {
  // FNV-1a: XOR the byte in, then multiply, with unsigned wrap-around. The cast keeps bytes from
  // 0x80 up from being sign-extended. Passing an earlier result as h continues the hash.
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// ---------------------------------------------------------------- tests

// One corpus at the default sizes, read once by the suite; messages are
// made and dropped one at a time.
class CorpusDefaults : public ::testing::Test {
 protected:
  static constexpr std::size_t kCount = 3000;
  static void SetUpTestSuite() {
    opts_ = CorpusOptions{};
    opts_.count = kCount;
    findings_ = Findings{};
    for (std::size_t i = 0; i < kCount; ++i) {
      // The message is freed at the end of each turn; what stays is its kind, size and Message-ID,
      // plus the findings.
      CorpusMessage m = ej::bench::make_message(opts_, i);
      check_message(m, i, opts_, findings_);
      kinds_[m.kind]++;
      sizes_.push_back(m.raw.size());
      if (!ids_.insert(m.message_id).second) findings_.fail("message " + std::to_string(i), "repeated Message-ID");
    }
  }
  // Static because googletest creates a new fixture object for each test, while this corpus is
  // read once for the suite.
  static inline CorpusOptions opts_;
  static inline Findings findings_;
  static inline std::map<Kind, std::size_t> kinds_;
  static inline std::vector<std::size_t> sizes_;
  static inline std::set<std::string> ids_;
};

TEST_F(CorpusDefaults, EveryMessageReadsBack) { EXPECT_TRUE(findings_.problems.empty()) << report(findings_); }

TEST_F(CorpusDefaults, KindMixIsRoughlyAsPlanned) {
  const std::map<Kind, double> want = {{Kind::kPlain, 0.45},
                                       {Kind::kAlternative, 0.25},
                                       {Kind::kMixed, 0.20},
                                       {Kind::kHtmlOnly, 0.05},
                                       {Kind::kForwarded, 0.05}};
  // The tolerance is absolute, about 90 messages of 3000. For the 5 % kinds that means roughly 60
  // to 240.
  for (const auto &[kind, share] : want)
    EXPECT_NEAR(static_cast<double>(kinds_[kind]) / kCount, share, 0.03) << ej::bench::kind_name(kind);
}

TEST_F(CorpusDefaults, SizesAreSkewedLikeMail) {
  // Sorted as a copy, so that the shared sizes_ keeps message order.
  std::vector<std::size_t> s = sizes_;
  std::sort(s.begin(), s.end());
  std::size_t small = 0, big = 0;
  for (std::size_t n : s) {
    // Each comparison adds 0 or 1. The limits below come to more than 1650 small messages, and
    // more than 150 but fewer than 600 big ones.
    small += n >= 2048 && n <= 20480;
    big += n >= 100 * 1024;
  }
  EXPECT_GT(small, kCount * 55 / 100);  // most mail is 2-20 KB
  EXPECT_GT(big, kCount * 5 / 100);     // and a tail carries attachments
  EXPECT_LT(big, kCount * 20 / 100);
  EXPECT_GE(s[kCount / 2], 2048u);
  EXPECT_LE(s[kCount / 2], 20480u);
  EXPECT_GT(s.back(), 1024u * 1024);
}

// The corpus exists to exercise a reader, so the awkward cases must keep
// turning up.
TEST_F(CorpusDefaults, AwkwardCasesTurnUp) {
  for (const char *feature :
       {"B-encoded subject", "Q-encoded subject", "folded subject", "From name with escaped quotes",
        "quoted From name", "reply", "alternative in mixed", "qp soft break", "8-bit text in QP", "8bit body",
        "long 7bit line", "body line starting with From", "attachment with name= only", "RFC 2231 filename"}) {
    // The names must match the keys used by walk and check_message letter for letter. A name that
    // was not counted reads as 0 and fails.
    EXPECT_GE(findings_.seen[feature], 10) << feature;
  }
}

TEST(Corpus, SameSeedSameBytesOtherSeedDiffers) {
  CorpusOptions o;
  o.seed = 7;
  o.count = 200;
  std::vector<CorpusMessage> a = ej::bench::make_corpus(o), b = ej::bench::make_corpus(o);
  // An ASSERT, because the loops below index by this size.
  ASSERT_EQ(a.size(), 200u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].raw, b[i].raw) << i;
    EXPECT_EQ(a[i].internal_date, b[i].internal_date) << i;
    EXPECT_EQ(a[i].subject_text, b[i].subject_text) << i;
  }
  // One message on its own, in any order, is the corpus's.
  for (std::size_t i : {199u, 0u, 73u, 1u}) EXPECT_EQ(ej::bench::make_message(o, i).raw, a[i].raw) << i;

  o.seed = 8;
  std::size_t same = 0;
  // Compares message by message at the same index, so even one message unaffected by the seed
  // makes the test fail.
  for (std::size_t i = 0; i < a.size(); ++i) same += ej::bench::make_message(o, i).raw == a[i].raw;
  EXPECT_EQ(same, 0u);
}

// The corpus of a seed is pinned: benchmark runs on different builds (and
// sanitizer builds) compare like with like. A deliberate change to the
// generator changes this digest; update it then.
TEST(Corpus, SeedOneIsPinned) {
  CorpusOptions o;
  // The count is part of what is pinned: it sets the width of the date slots, here 946080 seconds,
  // and so the dates in the messages.
  o.count = 100;
  std::uint64_t h = fnv1a("");
  // Chaining the hash gives the digest of all messages joined in order, so swapping two different
  // messages changes it too.
  for (std::size_t i = 0; i < 100; ++i) h = fnv1a(ej::bench::make_message(o, i).raw, h);
  EXPECT_EQ(h, 0xb8bb9833cd90cafeull) << std::hex << h;
}

TEST(Corpus, NarrowRangesStillGiveWellFormedMail) {
  // In three rows both limits are equal, which asks for an exact size; the last leaves a real
  // range.
  struct Row {
    std::size_t min, max;
  } rows[] = {
      {ej::bench::kMinMaxBytes, ej::bench::kMinMaxBytes},  // the lean structures
      {3000, 3000},
      {64 * 1024, 64 * 1024},
      {2048, 8192},
  };
  for (const auto &r : rows) {
    CorpusOptions o;
    o.seed = 11;
    o.count = 400;
    o.min_bytes = r.min;
    o.max_bytes = r.max;
    Findings f;
    std::map<Kind, int> kinds;
    for (std::size_t i = 0; i < o.count; ++i) {
      CorpusMessage m = ej::bench::make_message(o, i);
      if (r.min == r.max) {
        // check_message tests the range as well, but this prints the actual and the wanted size
        // for each message.
        EXPECT_EQ(m.raw.size(), r.min) << "message " << i;
      }
      check_message(m, i, o, f);
      kinds[m.kind]++;
    }
    EXPECT_TRUE(f.problems.empty()) << r.min << "-" << r.max << ":\n" << report(f);
    // Without this the generator could pass by making just the kinds that are easy to fit into a
    // tight size.
    EXPECT_EQ(kinds.size(), 5u) << r.min << "-" << r.max;  // every kind fits
  }
}

TEST(Corpus, RejectsOptionsItCannotMeet) {
  // Each row changes the defaults in one respect. In the last one first_date itself is still in
  // the year 9999, but the span of about three years runs past its end.
  struct Row {
    const char *why;
    CorpusOptions o;
  } rows[] = {
      {"min above max", [] { CorpusOptions o; o.min_bytes = 5000, o.max_bytes = 4000; return o; }()},
      {"max below the floor", [] { CorpusOptions o; o.min_bytes = 100, o.max_bytes = ej::bench::kMinMaxBytes - 1; return o; }()},
      {"before 1970", [] { CorpusOptions o; o.first_date = -1; return o; }()},
      {"past year 9999", [] { CorpusOptions o; o.first_date = 253402300799LL - 86400; return o; }()},
  };
  for (const auto &r : rows) {
    EXPECT_THROW(ej::bench::check_options(r.o), std::invalid_argument) << r.why;
    // The same options must be refused when a caller goes straight to make_message without calling
    // check_options.
    EXPECT_THROW(ej::bench::make_message(r.o, 0), std::invalid_argument) << r.why;
  }
  CorpusOptions ok;
  // A count of zero is a valid request for an empty corpus, not an error.
  ok.count = 0;
  EXPECT_TRUE(ej::bench::make_corpus(ok).empty());
}

}  // namespace
