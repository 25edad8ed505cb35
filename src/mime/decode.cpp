// Transfer decoding. Base64 skips white space and every '=' wherever it
// stands, keeping one bit stream across padded chunks; any other byte
// outside the alphabet ends decoding. Quoted-printable turns soft line
// breaks into nothing and CR LF into LF.
#include "core/text.h"
#include "mime/decode.h"

#include <strings.h>

#include <array>
#include <cstring>

namespace ej::mime {

using ej::core::contains_ci;

namespace {

constexpr signed char kInvalid = -1;
constexpr signed char kSkip = -2;

constexpr std::array<signed char, 256> make_b64_table() {
  std::array<signed char, 256> t{};
  for (auto &v : t) v = kInvalid;
  const char *alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(alpha[i])] = static_cast<signed char>(i);
  for (unsigned char c : {'=', ' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = kSkip;
  return t;
}
constexpr std::array<signed char, 256> kB64 = make_b64_table();

// Stores the number of bytes written when the decoder returns, on every
// path, so a caller knows what was decoded before a fault.
struct ReportWritten {
  std::size_t &n;
  std::size_t *out;
  ~ReportWritten() {
    if (out) *out = n;
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t b64_decode(const char *in, std::size_t len, char *out, std::size_t cap, std::size_t *written) {
  unsigned acc = 0;
  int bits = 0;
  std::size_t n = 0;
  ReportWritten report{n, written};
  for (std::size_t i = 0; i < len; i++) {
    signed char v = kB64[static_cast<unsigned char>(in[i])];
    if (v == kSkip) continue;
    if (v == kInvalid) return kDecodeError;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n >= cap) return kDecodeError;
      out[n++] = static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return n;
}

std::size_t qp_decode(const char *in, std::size_t len, char *out, std::size_t cap, std::size_t *written) {
  std::size_t n = 0;
  ReportWritten report{n, written};
  auto put = [&](char c) {
    if (n >= cap) return false;
    out[n++] = c;
    return true;
  };
  for (std::size_t i = 0; i < len; i++) {
    char c = in[i];
    if (c == '=') {
      if (i + 2 < len && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
        if (!put(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])))) return kDecodeError;
        i += 2;
        continue;
      }
      if (i + 2 < len && in[i + 1] == '\r' && in[i + 2] == '\n') {  // soft line break
        i += 2;
        continue;
      }
      if (i + 1 < len && in[i + 1] == '\n') {
        i += 1;
        continue;
      }
      if (!put(c)) return kDecodeError;
      continue;
    }
    if (c == '\r' && i + 1 < len && in[i + 1] == '\n') continue;
    if (!put(c)) return kDecodeError;
  }
  return n;
}

std::size_t decode_part(const char *body, std::size_t len, const char *cte, char *out, std::size_t cap,
                        std::size_t *written) {
  std::memset(out, 0, cap);
  if (contains_ci(cte, "base64")) return b64_decode(body, len, out, cap, written);
  if (contains_ci(cte, "quoted-printable")) return qp_decode(body, len, out, cap, written);
  std::size_t n = len < cap ? len : cap;
  std::memcpy(out, body, n);
  if (written) *written = n;
  return n;
}

}  // namespace ej::mime
