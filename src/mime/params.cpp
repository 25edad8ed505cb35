// Field parameters. The value is split at semicolons outside quoted
// strings; each parameter is name=value, where an unquoted value runs to
// the next semicolon (mail clients leave spaces in file names unquoted).
// RFC 2231 pieces are gathered by number and joined, percent escapes undone
// in the starred ones, then converted from the charset the first names.
#include "mime/params.h"

#include <cctype>
#include <map>
#include <vector>

#include "mime/charset.h"
#include "mime/decode.h"
#include "mime/header_text.h"

namespace ej::mime {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct Param {
  std::string name;  // as written, without "*N" or "*"
  int section = -1;  // the N of name*N, -1 without one
  bool extended = false;  // a starred value (charset'language'%XX)
  bool quoted = false;
  std::string value;  // unquoted, escapes undone
};

// The parameters after the first semicolon of value.
std::vector<Param> split(std::string_view value) {
  std::vector<Param> out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    i++;
    std::size_t eq = value.find_first_of("=;", i);
    if (eq == std::string_view::npos) break;
    if (value[eq] == ';') {
      i = eq;
      continue;
    }
    Param p;
    std::string_view key = trim(value.substr(i, eq - i));
    std::size_t star = key.find('*');
    p.name = std::string(key.substr(0, star));
    if (star != std::string_view::npos) {
      std::string_view rest = key.substr(star + 1);
      if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) {
        std::size_t k = 0;
        int n = 0;
        while (k < rest.size() && std::isdigit(static_cast<unsigned char>(rest[k])) && n < 100000)
          n = n * 10 + (rest[k++] - '0');
        p.section = n;
        rest.remove_prefix(k);
      }
      p.extended = rest == "*" || (p.section < 0 && rest.empty());
    }
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) j++;
    if (j < value.size() && value[j] == '"') {
      p.quoted = true;
      for (j++; j < value.size() && value[j] != '"'; j++) {
        if (value[j] == '\\' && j + 1 < value.size()) j++;
        p.value.push_back(value[j]);
      }
      i = value.find(';', j);
    } else {
      std::size_t end = value.find(';', j);
      p.value = std::string(trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    if (!p.name.empty()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::optional<std::string> field_param(std::string_view value, std::string_view name) {
  std::vector<Param> params = split(value);
  std::map<int, const Param *> pieces;
  std::optional<std::string> plain;
  for (const Param &p : params) {
    if (!iequal(p.name, name)) continue;
    if (p.section >= 0 || p.extended) {
      pieces.emplace(p.section < 0 ? 0 : p.section, &p);
    } else if (!plain) {
      plain = decode_header_text(p.value);
    }
  }
  if (pieces.empty()) return plain;
  std::string charset, bytes;
  bool first = true;
  for (const auto &[n, p] : pieces) {
    std::string_view v = p->value;
    if (p->extended && first) {
      // charset'language'text; a value without the two quotes is text.
      std::size_t q1 = v.find('\''), q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
      if (q2 != std::string_view::npos) {
        charset = std::string(v.substr(0, q1));
        v.remove_prefix(q2 + 1);
      }
    }
    first = false;
    bytes += p->extended ? percent_decode(v) : std::string(v);
  }
  if (charset.empty()) return decode_header_text(bytes);
  return to_utf8(bytes, charset);
}

}  // namespace ej::mime
