// Transfer decoding as mail readers do it: Base64 that skips what is not
// in its alphabet and ends at a completed pad, quoted-printable that takes
// either case and the white space transports add at line ends.
#include "mime/decode.h"

#include <strings.h>

#include <array>
#include <cctype>
#include <cstring>

namespace ej::mime {

namespace {

constexpr signed char kInvalid = -1;

constexpr std::array<signed char, 256> make_b64_table() {
  std::array<signed char, 256> t{};
  for (auto &v : t) v = kInvalid;
  const char *alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(alpha[i])] = static_cast<signed char>(i);
  return t;
}
constexpr std::array<signed char, 256> kB64 = make_b64_table();

}  // namespace

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string base64_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  unsigned acc = 0;
  int group = 0;  // characters of the current group of four
  for (std::size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '=') {
      // Padding that completes the group ("xyz=", "xy==") ends the data;
      // any other '=' is skipped like a stray byte.
      if (group == 3) break;
      if (group == 2) {
        std::size_t j = i + 1;
        while (j < in.size() && in[j] != '=' && kB64[static_cast<unsigned char>(in[j])] < 0) j++;
        if (j < in.size() && in[j] == '=') break;
      }
      continue;
    }
    signed char v = kB64[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<unsigned>(v);
    if (++group == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xff));
      out.push_back(static_cast<char>((acc >> 8) & 0xff));
      out.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
      group = 0;
    }
  }
  // A last group of two or three characters (padded or not) gives one or
  // two bytes; a single character carries no whole byte.
  if (group == 2) {
    out.push_back(static_cast<char>((acc >> 4) & 0xff));
  } else if (group == 3) {
    out.push_back(static_cast<char>((acc >> 10) & 0xff));
    out.push_back(static_cast<char>((acc >> 2) & 0xff));
  }
  return out;
}

std::string quoted_printable_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t at = 0;
  while (at < in.size()) {
    std::size_t nl = in.find('\n', at);
    bool has_end = nl != std::string_view::npos;
    std::size_t stop = has_end ? nl : in.size();
    std::size_t content_end = stop;
    if (has_end && content_end > at && in[content_end - 1] == '\r') content_end--;
    std::string_view line = in.substr(at, content_end - at);
    // White space at the end of a line was added in transport.
    std::size_t e = line.size();
    while (e > 0 && (line[e - 1] == ' ' || line[e - 1] == '\t')) e--;
    line = line.substr(0, e);
    bool soft = e > 0 && line[e - 1] == '=';
    if (soft) line = line.substr(0, line.size() - 1);
    for (std::size_t i = 0; i < line.size(); i++) {
      if (line[i] == '=' && i + 2 < line.size() && hex_digit(line[i + 1]) >= 0 && hex_digit(line[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex_digit(line[i + 1]) * 16 + hex_digit(line[i + 2])));
        i += 2;
      } else {
        out.push_back(line[i]);
      }
    }
    if (has_end && !soft) out.append(in.substr(content_end, stop + 1 - content_end));
    at = has_end ? nl + 1 : in.size();
  }
  return out;
}

std::string decode_content(std::string_view body, std::string_view cte) {
  std::string c(cte);
  for (char &ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.pop_back();
  std::size_t lead = c.find_first_not_of(" \t");
  c.erase(0, lead == std::string::npos ? c.size() : lead);
  if (c == "base64") return base64_decode(body);
  if (c == "quoted-printable") return quoted_printable_decode(body);
  return std::string(body);
}

}  // namespace ej::mime
