// Modified UTF-7 for folder names: the "&" shift, modified base64 ("," for
// "/"), UTF-16 with surrogate pairs, and the UTF-8 on the other side.
#include "core/mutf7.h"

#include <cstdint>
#include <vector>

namespace ej::core {

namespace {

// Converts folder names between UTF-8 and modified UTF-7, with UTF-16 units as the step between.
// Encoding reads code points with utf8_next, collects those that need a shift and lets flush_run
// write them as one base64 run. Decoding splits the name at "&" and "-" and gives each run to
// decode_run. mutf7_decode is lenient and copies a bad run as it stands, while mutf7_valid rejects
// the whole name. folder_for_server uses that check to tell whether a typed name is already
// encoded.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Both directions share this test: what the encoder writes as itself is what decode_run refuses
// inside a run.
bool printable_ascii(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

void put_utf8(std::string *out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Decodes the base64 run between "&" and "-" (exclusive) into UTF-8;
// false when it is not a valid, minimal encoding of UTF-16 text.
bool decode_run(std::string_view run, std::string *out) {
  if (run.empty()) return false;  // "&-" is handled by the caller
  uint32_t bits = 0;
  int nbits = 0;
  std::vector<uint16_t> units;
  for (char c : run) {
    int v = b64_value(c);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    nbits += 6;
    // Six bits arrive per character and sixteen leave per unit. "AOk" brings 18 bits: the unit
    // 0x00E9 and two left-over zero bits. Bits already used stay above nbits and are cut off by
    // the mask.
    if (nbits >= 16) {
      nbits -= 16;
      units.push_back(static_cast<uint16_t>((bits >> nbits) & 0xffff));
    }
  }
  // Left-over bits must be fewer than six and zero.
  if (nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0) return false;
  if (units.empty()) return false;
  std::string text;
  for (std::size_t i = 0; i < units.size(); i++) {
    uint32_t u = units[i];
    if (u >= 0xd800 && u <= 0xdbff) {
      // A high surrogate counts only with a low one right after it. D83D DE00 gives 0x10000 +
      // 0xF400 + 0x200 = U+1F600.
      if (i + 1 >= units.size() || units[i + 1] < 0xdc00 || units[i + 1] > 0xdfff) return false;
      uint32_t lo = units[++i];
      put_utf8(&text, 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00));
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      return false;
    } else {
      // Printable ASCII must appear as itself, and NUL never.
      if (u == 0 || (u < 0x80 && printable_ascii(static_cast<unsigned char>(u)))) return false;
      put_utf8(&text, u);
    }
  }
  // Appended only once the whole run has passed, so a failed run leaves out untouched and
  // mutf7_decode can copy the raw text instead.
  out->append(text);
  return true;
}

void flush_run(std::string *out, const std::vector<uint16_t> &units) {
  if (units.empty()) return;
  out->push_back('&');
  uint32_t bits = 0;
  int nbits = 0;
  for (uint16_t u : units) {
    bits = (bits << 16) | u;
    nbits += 16;
    while (nbits >= 6) {
      nbits -= 6;
      out->push_back(kB64[(bits >> nbits) & 0x3f]);
    }
  }
  // The last bits are padded with zeros on the right. For 0x00E9, "A" and "O" take twelve bits,
  // and the remaining 1001 becomes 100100, which is "k".
  if (nbits > 0) out->push_back(kB64[(bits << (6 - nbits)) & 0x3f]);
  out->push_back('-');
}

}  // namespace

std::string mutf7_decode(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    char c = name[i];
    if (c != '&') {
      out.push_back(c);
      i++;
      continue;
    }
    std::size_t end = name.find('-', i + 1);
    // A shift that is never closed has no run to decode, so the rest of the name is kept as it is.
    if (end == std::string_view::npos) {
      out.append(name.substr(i));
      break;
    }
    if (end == i + 1) {
      out.push_back('&');
    } else if (!decode_run(name.substr(i + 1, end - i - 1), &out)) {
      out.append(name.substr(i, end - i + 1));
    }
    i = end + 1;
  }
  return out;
}

bool mutf7_valid(std::string_view name) {
  std::size_t i = 0;
  std::string scratch;
  while (i < name.size()) {
    auto c = static_cast<unsigned char>(name[i]);
    if (!printable_ascii(c)) return false;
    if (c != '&') {
      i++;
      continue;
    }
    std::size_t end = name.find('-', i + 1);
    if (end == std::string_view::npos) return false;
    if (end > i + 1 && !decode_run(name.substr(i + 1, end - i - 1), &scratch)) return false;
    i = end + 1;
  }
  return true;
}

bool mutf7_encode(std::string_view utf8, std::string *out) {
  std::string r;
  std::vector<uint16_t> units;
  std::size_t i = 0;
  while (i < utf8.size()) {
    int32_t cp = utf8_next(utf8, &i);
    // A NUL has no place in a folder name, and its shift would not decode.
    if (cp <= 0) return false;
    if (cp < 0x80 && printable_ascii(static_cast<unsigned char>(cp))) {
      // Pending units must be written before the plain character to keep the order. flush_run does
      // not clear them, so that is done here.
      flush_run(&r, units);
      units.clear();
      r += cp == '&' ? std::string("&-") : std::string(1, static_cast<char>(cp));
    } else if (cp >= 0x10000) {
      // A code point beyond 16 bits becomes a surrogate pair, the upper ten bits of v in the first
      // unit and the lower ten in the second.
      uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
      units.push_back(static_cast<uint16_t>(0xd800 + (v >> 10)));
      units.push_back(static_cast<uint16_t>(0xdc00 + (v & 0x3ff)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
  }
  flush_run(&r, units);
  *out = std::move(r);
  return true;
}

bool folder_for_server(std::string_view typed, std::string *out) {
  // "A&-B" is valid and goes out unchanged, whereas "A&B" has an unclosed shift and is encoded to
  // "A&-B". A typed name that happens to be valid modified UTF-7 is therefore never encoded a
  // second time.
  if (mutf7_valid(typed)) {
    *out = std::string(typed);
    return true;
  }
  return mutf7_encode(typed, out);
}

// Reads one code point at *i, which must lie inside s, and moves *i past it. On bad input it
// returns -1 and leaves *i in place, so a caller has to stop or step on by itself. A NUL gives 0,
// which is not an error here.
int32_t utf8_next(std::string_view s, std::size_t *i) {
  auto c = static_cast<unsigned char>(s[*i]);
  int len;
  uint32_t cp, min;
  if (c < 0x80) {
    ++*i;
    return c;
  } else if ((c & 0xe0) == 0xc0) {
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (*i + len > s.size()) return -1;
  for (int k = 1; k < len; k++) {
    auto cc = static_cast<unsigned char>(s[*i + k]);
    if ((cc & 0xc0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // min catches overlong forms: C0 80 has the right bit pattern but yields 0, below the 0x80 that
  // two bytes must reach.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
  *i += len;
  return static_cast<int32_t>(cp);
}

bool utf8_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (utf8_next(s, &i) < 0) return false;
  }
  return true;
}

}  // namespace ej::core
