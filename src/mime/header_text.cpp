// Unfolding and RFC 2047 decoding of header values. An encoded word is
// "=?charset[*language]?B|Q?text?="; B is Base64 (missing padding is
// tolerated), Q is quoted-printable with "_" for a space. Words that fail
// to decode stay as they were written.
#include "mime/header_text.h"

#include <cctype>

#include "mime/charset.h"
#include "mime/decode.h"

namespace ej::mime {

namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

std::string q_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// An encoded word starting at s[at] ("=?"): its length, and its charset
// and decoded bytes; 0 when none starts there.
std::size_t encoded_word(std::string_view s, std::size_t at, std::string *charset, std::string *bytes) {
  if (s.compare(at, 2, "=?") != 0) return 0;
  std::size_t q1 = s.find('?', at + 2);
  if (q1 == std::string_view::npos || q1 == at + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?') return 0;
  char enc = static_cast<char>(std::toupper(static_cast<unsigned char>(s[q1 + 1])));
  if (enc != 'B' && enc != 'Q') return 0;
  std::size_t end = s.find("?=", q1 + 3);
  if (end == std::string_view::npos) return 0;
  std::string_view text = s.substr(q1 + 3, end - q1 - 3);
  // An encoded word holds no white space.
  for (char c : text)
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 0;
  std::string_view cs = s.substr(at + 2, q1 - at - 2);
  for (char c : cs)
    if (c == ' ' || c == '\t' || c == '"' || c == '(' || c == ')') return 0;
  std::size_t star = cs.find('*');  // RFC 2231 language suffix
  *charset = std::string(cs.substr(0, star));
  *bytes = enc == 'B' ? base64_decode(text) : q_decode(text);
  return end + 2 - at;
}

// Control characters other than tab become spaces: a header text is one
// line.
void put_text(std::string *out, std::string_view utf8) {
  for (char c : utf8) {
    auto u = static_cast<unsigned char>(c);
    out->push_back((u < 0x20 && c != '\t') || u == 0x7f ? ' ' : c);
  }
}

}  // namespace

std::string unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '\r' || c == '\n') {
      // CR LF, LF or CR: dropped where it folds (white space follows) or
      // ends the value; any other kept as a space.
      std::size_t j = i + 1;
      if (c == '\r' && j < raw.size() && raw[j] == '\n') j++;
      if (j < raw.size() && !is_wsp(raw[j])) out.push_back(' ');
      i = j - 1;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string decode_header_text(std::string_view raw) {
  std::string s = unfold(raw);
  std::string out, plain;  // plain: bytes outside encoded words not yet written
  out.reserve(s.size());
  std::string charset, bytes;
  bool after_word = false;  // the last thing written was an encoded word
  std::size_t i = 0;
  auto flush_plain = [&] {
    put_text(&out, valid_utf8(plain));
    plain.clear();
  };
  while (i < s.size()) {
    std::size_t n = s[i] == '=' ? encoded_word(s, i, &charset, &bytes) : 0;
    if (n == 0) {
      plain.push_back(s[i++]);
      continue;
    }
    // White space between two encoded words is not part of the text.
    bool only_space = true;
    for (char c : plain) only_space = only_space && is_wsp(c);
    if (after_word && only_space) plain.clear();
    flush_plain();
    put_text(&out, to_utf8(bytes, charset));
    after_word = true;
    i += n;
  }
  flush_plain();
  return out;
}

std::string header_value(std::string_view hdr, std::string_view name) {
  std::size_t at = 0;
  while (at < hdr.size()) {
    std::size_t eol = hdr.find('\n', at);
    std::size_t line_end = eol == std::string_view::npos ? hdr.size() : eol;
    std::string_view line = hdr.substr(at, line_end - at);
    if (line.empty() || line == "\r") break;  // the blank line closes the header
    bool match = line.size() > name.size() && line[name.size()] == ':';
    for (std::size_t k = 0; match && k < name.size(); k++)
      match = std::tolower(static_cast<unsigned char>(line[k])) == std::tolower(static_cast<unsigned char>(name[k]));
    if (match) {
      // The value runs on over every continuation line.
      std::size_t end = line_end;
      while (end + 1 < hdr.size() && is_wsp(hdr[end + 1])) {
        std::size_t next = hdr.find('\n', end + 1);
        end = next == std::string_view::npos ? hdr.size() : next;
      }
      std::string_view value = hdr.substr(at + name.size() + 1, end - at - name.size() - 1);
      std::string v = unfold(value);
      std::size_t b = 0;
      while (b < v.size() && is_wsp(v[b])) b++;
      std::size_t e = v.size();
      while (e > b && (is_wsp(v[e - 1]) || v[e - 1] == '\r')) e--;
      return v.substr(b, e - b);
    }
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return "";
}

}  // namespace ej::mime
