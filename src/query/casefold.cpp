// The fold table as code: most blocks pair an upper-case letter with the
// next code point (even or odd first), the rest are fixed offsets or single
// exceptions. Checked against the Unicode simple case folding of the blocks
// named in casefold.h.
#include "query/casefold.h"

#include <cstdint>

namespace ej::query {

namespace {

// Whether cp lies in [lo, hi] with the parity of lo: the upper-case half of
// a run of pairs.
bool pair_upper(uint32_t cp, uint32_t lo, uint32_t hi) { return cp >= lo && cp <= hi && (cp - lo) % 2 == 0; }

uint32_t fold_latin(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if (cp == 0xB5) return 0x3BC;  // micro sign: Greek mu
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
  if (pair_upper(cp, 0x100, 0x12F) || pair_upper(cp, 0x132, 0x137) || pair_upper(cp, 0x139, 0x148) ||
      pair_upper(cp, 0x14A, 0x177) || pair_upper(cp, 0x179, 0x17E))
    return cp + 1;
  if (cp == 0x130) return 'i';   // capital I with dot above
  if (cp == 0x178) return 0xFF;  // capital Y with diaeresis
  if (cp == 0x17F) return 's';   // long s
  return cp;
}

uint32_t fold_greek(uint32_t cp) {
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 0x20;
  if (cp == 0x386) return 0x3AC;
  if (cp >= 0x388 && cp <= 0x38A) return cp + 0x25;
  if (cp == 0x38C) return 0x3CC;
  if (cp == 0x38E || cp == 0x38F) return cp + 0x3F;
  if (pair_upper(cp, 0x370, 0x373) || cp == 0x376 || pair_upper(cp, 0x3D8, 0x3EF) || cp == 0x3F7 || cp == 0x3FA)
    return cp + 1;
  switch (cp) {
    case 0x37F: return 0x3F3;
    case 0x3C2: return 0x3C3;  // final sigma
    case 0x3CF: return 0x3D7;
    case 0x3D0: return 0x3B2;
    case 0x3D1: return 0x3B8;
    case 0x3D5: return 0x3C6;
    case 0x3D6: return 0x3C0;
    case 0x3F0: return 0x3BA;
    case 0x3F1: return 0x3C1;
    case 0x3F4: return 0x3B8;
    case 0x3F5: return 0x3B5;
    case 0x3F9: return 0x3F2;
    case 0x3FD: case 0x3FE: case 0x3FF: return cp - 0x82;
    default: return cp;
  }
}

uint32_t fold_cyrillic(uint32_t cp) {
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
  if (pair_upper(cp, 0x460, 0x481) || pair_upper(cp, 0x48A, 0x4BF) || pair_upper(cp, 0x4C1, 0x4CE) ||
      pair_upper(cp, 0x4D0, 0x52F))
    return cp + 1;
  if (cp == 0x4C0) return 0x4CF;
  return cp;
}

uint32_t fold_latin_additional(uint32_t cp) {
  if (pair_upper(cp, 0x1E00, 0x1E95) || pair_upper(cp, 0x1EA0, 0x1EFF)) return cp + 1;
  if (cp == 0x1E9B) return 0x1E61;  // long s with dot above
  if (cp == 0x1E9E) return 0xDF;    // capital sharp s
  return cp;
}

uint32_t fold_code_point(uint32_t cp) {
  if (cp < 0x180) return fold_latin(cp);
  if (cp >= 0x370 && cp < 0x400) return fold_greek(cp);
  if (cp >= 0x400 && cp < 0x530) return fold_cyrillic(cp);
  if (cp >= 0x1E00 && cp < 0x1F00) return fold_latin_additional(cp);
  return cp;
}

// The code point of the sequence at s[i] and its length; 0 when no valid
// two- or three-byte sequence starts there (the only lengths the table
// touches; four-byte ones are copied as bytes, unchanged either way).
uint32_t decode_at(std::string_view s, std::size_t i, std::size_t *len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    *len = 2;
    return (c & 0x1Fu) << 6 | (b(i + 1) & 0x3Fu);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    uint32_t cp = (c & 0x0Fu) << 12 | (b(i + 1) & 0x3Fu) << 6 | (b(i + 2) & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *len = 3;
    return cp;
  }
  return 0;
}

void put_utf8(std::string *out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string fold_text(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c == ' ' || c == '\t') {
      out.push_back(' ');
      while (i < utf8.size() && (utf8[i] == ' ' || utf8[i] == '\t')) i++;
      continue;
    }
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : static_cast<char>(c));
      i++;
      continue;
    }
    std::size_t len = 0;
    uint32_t cp = decode_at(utf8, i, &len);
    if (len == 0) {
      out.push_back(utf8[i++]);
      continue;
    }
    put_utf8(&out, fold_code_point(cp));
    i += len;
  }
  return out;
}

bool contains_folded(std::string_view hay, std::string_view needle_folded) {
  if (needle_folded.empty()) return true;
  return fold_text(hay).find(needle_folded) != std::string::npos;
}

}  // namespace ej::query
