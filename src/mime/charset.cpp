// Character set conversion to UTF-8 through iconv, with the aliases mail
// uses that glibc does not know, one U+FFFD per byte that does not convert,
// and a small per-thread cache of open converters (a search decodes the
// headers of thousands of messages, mostly in the same few sets).
#include "mime/charset.h"

#include <iconv.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace ej::mime {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Names seen in mail that iconv spells otherwise; a superset stands in
// where mail clients send one under the older name.
std::string iconv_name(std::string_view charset) {
  std::string c = lower(charset);
  while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.pop_back();
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"ks_c_5601-1987", "CP949"}, {"ks_c_5601", "CP949"}, {"euc-kr", "CP949"},
      {"gb2312", "GB18030"},       {"gbk", "GB18030"},     {"x-gbk", "GB18030"},
      {"iso-8859-8-i", "ISO-8859-8"}, {"x-sjis", "SHIFT_JIS"}, {"shift-jis", "SHIFT_JIS"},
      {"x-mac-roman", "MACINTOSH"}, {"macintosh", "MACINTOSH"}, {"unicode-1-1-utf-7", "UTF-7"},
      {"iso-8859-1", "WINDOWS-1252"},  // as every mail reader does: C1 bytes are meant as cp1252
      {"latin1", "WINDOWS-1252"},      {"us-ascii", "UTF-8"}, {"ascii", "UTF-8"},
      {"utf8", "UTF-8"},
  };
  for (const auto &[from, to] : kAliases)
    if (c == from) return std::string(to);
  return c;
}

bool is_utf8_name(const std::string &name) { return name.empty() || name == "utf-8" || name == "UTF-8"; }

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_seq(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; k++)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  // Overlong forms, surrogates and code points past U+10FFFF.
  if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
  if (c == 0xED && b(i + 1) > 0x9F) return 0;
  if (c == 0xF0 && b(i + 1) < 0x90) return 0;
  if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
  return n;
}

struct Converter {
  std::string name;
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
};

constexpr std::size_t kCached = 8;

struct Cache {
  std::array<Converter, kCached> slots;
  std::size_t next = 0;
  ~Cache() {
    for (auto &s : slots)
      if (s.cd != reinterpret_cast<iconv_t>(-1)) iconv_close(s.cd);
  }
  // An open converter from name to UTF-8, reset to its initial state, or
  // -1 when iconv does not know name.
  iconv_t get(const std::string &name) {
    for (auto &s : slots) {
      if (s.cd != reinterpret_cast<iconv_t>(-1) && s.name == name) {
        iconv(s.cd, nullptr, nullptr, nullptr, nullptr);
        return s.cd;
      }
    }
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
    Converter &slot = slots[next++ % kCached];
    if (slot.cd != reinterpret_cast<iconv_t>(-1)) iconv_close(slot.cd);
    slot.name = name;
    slot.cd = cd;
    return cd;
  }
};

thread_local Cache t_cache;

// Every byte above 0x7F replaced: the text of an unknown set.
std::string ascii_only(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    if (static_cast<unsigned char>(ch) < 0x80)
      out.push_back(ch);
    else
      out += kReplacement;
  }
  return out;
}

}  // namespace

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_seq(s, i);
    if (n == 0) {
      out += kReplacement;
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool charset_known(std::string_view charset) {
  std::string name = iconv_name(charset);
  return is_utf8_name(name) || t_cache.get(name) != reinterpret_cast<iconv_t>(-1);
}

std::string to_utf8(std::string_view bytes, std::string_view charset) {
  std::string name = iconv_name(charset);
  if (is_utf8_name(name)) return valid_utf8(bytes);
  iconv_t cd = t_cache.get(name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return ascii_only(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  char chunk[8192];
  char *in = const_cast<char *>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char *o = chunk;
    std::size_t o_left = sizeof chunk;
    std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(chunk, sizeof chunk - o_left);
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // A byte that does not convert, or a sequence the text ends inside:
    // one replacement, and on after it.
    out += kReplacement;
    in++;
    in_left--;
    if (errno == EINVAL) break;
  }
  // The closing shift of a stateful set (ISO-2022-JP).
  char *o = chunk;
  std::size_t o_left = sizeof chunk;
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(chunk, sizeof chunk - o_left);
  // What iconv made is UTF-8; checked all the same, as the result is
  // promised valid.
  return valid_utf8(out);
}

}  // namespace ej::mime
