// MIME part parsing. Three header fields are read, folded lines are not
// joined, and the boundary is compared byte for byte; a delimiter preceded
// by CR LF anywhere in a range wins over one preceded by a bare LF.
#include "mime/part.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace ej::mime {

namespace {

// Gives the first place where needle occurs in the n bytes at hay, or null when needle is empty or
// longer than hay. The length is explicit, so NUL bytes in the data do not end the search.
const char *find_bytes(const char *hay, std::size_t n, std::string_view needle) {
  if (needle.empty() || needle.size() > n) return nullptr;
  // The last start at which needle still fits. Looking for its first byte only up to here keeps
  // memcmp inside hay: with 10 bytes and a needle of 4, last is hay + 6.
  const char *last = hay + (n - needle.size());
  for (const char *p = hay; p <= last; p++) {
    p = static_cast<const char *>(std::memchr(p, needle[0], static_cast<std::size_t>(last - p) + 1));
    if (!p) return nullptr;
    if (std::memcmp(p, needle.data(), needle.size()) == 0) return p;
  }
  return nullptr;
}

// Both strings must end in NUL. strncasecmp stops at that NUL, so a needle longer than what is
// left of s is not read past the end.
const char *find_ci(const char *s, const char *needle) {
  std::size_t n = std::strlen(needle);
  for (; *s; s++) {
    if (strncasecmp(s, needle, n) == 0) return s;
  }
  return nullptr;
}

// Stores the value at v: up to the first CR LF or the NUL that ends the
// message text, cut to cap - 1.
void store_value(const char *v, char *out, std::size_t cap) {
  // Needs cap of at least 1, since the NUL is written even for an empty value.
  std::size_t n = 0;
  while (n + 1 < cap && v[n] && !(v[n] == '\r' && v[n + 1] == '\n')) n++;
  std::memcpy(out, v, n);
  out[n] = '\0';
}

// A parameter value after "name=": quoted up to the next quote, else up to
// a space or semicolon.
void param_value(const char *v, char *out, std::size_t cap) {
  std::size_t n = 0;
  if (*v == '"') {
    v++;
    while (v[n] && v[n] != '"' && n + 1 < cap) {
      out[n] = v[n];
      n++;
    }
  } else {
    while (v[n] && v[n] != ' ' && v[n] != ';' && n + 1 < cap) {
      out[n] = v[n];
      n++;
    }
  }
  out[n] = '\0';
}

}  // namespace

// Returns a pointer into the text, not a copy, at the first line that starts with name in either
// case. The name must include its colon, as nothing here checks for one.
const char *hdr_find(const char *start, const char *end, const char *name) {
  std::size_t nl = std::strlen(name);
  const char *line = start;
  while (line < end) {
    const char *lf = static_cast<const char *>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    // The last line may lack an LF, as the caller ends the range at the blank line; it then runs
    // to end.
    const char *eol = lf ? lf : end;
    if (static_cast<std::size_t>(eol - line) > nl && strncasecmp(line, name, nl) == 0) {
      const char *v = line + nl;
      while (v < eol && (*v == ' ' || *v == '\t')) v++;
      return v;
    }
    if (!lf) break;
    line = lf + 1;
  }
  return nullptr;
}

// hdr and body point into data, which must therefore outlive p. In "A: b\r\n\r\nhi" the blank line
// is found at 4, so hdr_len is 8 and body_len 2; without a blank line all is header and the body
// is empty.
void part_parse_headers(EjPart *p, const char *data, std::size_t len) {
  std::memset(p, 0, sizeof *p);
  const char *blank = find_bytes(data, len, "\r\n\r\n");
  std::size_t sep = 4;
  if (!blank) {
    blank = find_bytes(data, len, "\n\n");
    sep = 2;
  }
  std::size_t hdr_len = blank ? static_cast<std::size_t>(blank - data) + sep : len;
  const char *lookup_end = blank ? blank : data + len;
  p->hdr = data;
  p->hdr_len = hdr_len;
  p->body = data + hdr_len;
  p->body_len = len - hdr_len;
  if (const char *v = hdr_find(data, lookup_end, "Content-Type:")) store_value(v, p->ctype, sizeof p->ctype);
  if (const char *v = hdr_find(data, lookup_end, "Content-Transfer-Encoding:")) store_value(v, p->cte, sizeof p->cte);
  if (const char *v = hdr_find(data, lookup_end, "Content-Disposition:")) store_value(v, p->disp, sizeof p->disp);
  if (const char *b = find_ci(p->ctype, "boundary=")) {
    p->is_multipart = 1;
    param_value(b + 9, p->boundary, sizeof p->boundary);
  }
  if (const char *f = find_ci(p->disp, "filename=")) param_value(f + 9, p->filename, sizeof p->filename);
}

const char *find_boundary(const char *data, std::size_t len, const char *boundary) {
  bool hyphens = len >= 2 && data[0] == '-' && data[1] == '-';
  if (boundary[0] && hyphens) return data;
  char pat[280];
  int n = std::snprintf(pat, sizeof pat, "\r\n--%s", boundary);
  // snprintf returns the length it wanted, so a cut pattern is clamped to the 279 bytes really
  // stored.
  std::string_view crlf(pat, static_cast<std::size_t>(n) < sizeof pat ? static_cast<std::size_t>(n) : sizeof pat - 1);
  // Skipping the line end makes the result point at the first hyphen, for CR LF and LF alike.
  if (const char *m = find_bytes(data, len, crlf)) return m + 2;
  if (const char *m = find_bytes(data, len, crlf.substr(1))) return m + 1;
  return hyphens ? data : nullptr;
}

// Hands fn each part as a range inside the body, until fn returns false. A last part with no
// delimiter after it runs to the end of the body.
void part_walk(const EjPart &p, const std::function<bool(const char *, std::size_t)> &fn) {
  const char *end = p.body + p.body_len;
  const char *d = find_boundary(p.body, p.body_len, p.boundary);
  while (d) {
    const char *lf = static_cast<const char *>(std::memchr(d, '\n', static_cast<std::size_t>(end - d)));
    if (!lf) return;
    const char *part = lf + 1;
    if (part >= end) return;
    if (end - part >= 2 && part[0] == '-' && part[1] == '-') return;
    const char *next = find_boundary(part, static_cast<std::size_t>(end - part), p.boundary);
    const char *stop = next ? next : end;
    std::size_t n = static_cast<std::size_t>(stop - part);
    // The CR LF before a delimiter belongs to the delimiter: in "--b\r\nhi\r\n--b--" the range of
    // 4 bytes shrinks to "hi".
    if (n >= 2 && stop[-2] == '\r' && stop[-1] == '\n') n -= 2;
    if (!fn(part, n)) return;
    d = next;
  }
}

}  // namespace ej::mime
