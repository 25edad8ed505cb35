// Plain-text rendering of a fetched message: the first top-level text part
// (message/rfc822 counts as text), decoded, with HTML reduced to its text.
// Character sets are not converted.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/text.h"
#include "mime/decode.h"
#include "mime/part.h"

namespace ej::mime {

using ej::core::contains_ci;

namespace {

void render(const EjPart &p, char *out, std::size_t cap) {
  auto decoded = std::make_unique<char[]>(kWorkArea);
  decode_part(p.body, p.body_len, p.cte, decoded.get(), kWorkArea);
  // The work area is zero-filled, so decoded content reads as a text; make
  // sure of a NUL even when it is full.
  decoded[kWorkArea - 1] = '\0';
  if (contains_ci(p.ctype, "html")) {
    auto stripped = std::make_unique<char[]>(kWorkArea);
    strip_tags(decoded.get(), std::strlen(decoded.get()), stripped.get(), kWorkArea);
    entity_decode(stripped.get());
    std::snprintf(out, cap, "%s", stripped.get());
  } else {
    std::snprintf(out, cap, "%s", decoded.get());
  }
}

struct Named {
  const char *ref;
  char byte;
};
constexpr Named kNamed[] = {{"&amp;", '&'},   {"&lt;", '<'},    {"&gt;", '>'},
                            {"&quot;", '"'},  {"&apos;", '\''}, {"&nbsp;", ' '}};

}  // namespace

void strip_tags(const char *in, std::size_t len, char *out, std::size_t cap) {
  if (cap == 0) return;
  std::size_t n = 0;
  bool in_tag = false;
  for (std::size_t i = 0; i < len && n + 1 < cap; i++) {
    char c = in[i];
    if (in_tag) {
      if (c == '>') in_tag = false;
      continue;
    }
    if (c == '<') {
      in_tag = true;
      out[n++] = ' ';
      continue;
    }
    out[n++] = c;
  }
  out[n] = '\0';
}

void entity_decode(char *text) {
  char *r = text, *w = text;
  while (*r) {
    if (*r == '&') {
      const char *semi = std::strchr(r + 1, ';');
      if (semi && semi - r <= 9) {
        if (r[1] == '#') {
          char *endp = nullptr;
          long v = std::strtol(r + 2, &endp, 0);
          if (endp == semi && v >= 32 && v <= 127) {
            *w++ = static_cast<char>(v);
            r = const_cast<char *>(semi) + 1;
            continue;
          }
        } else {
          std::size_t n = static_cast<std::size_t>(semi - r) + 1;
          bool hit = false;
          for (const Named &e : kNamed) {
            if (std::strlen(e.ref) == n && std::memcmp(r, e.ref, n) == 0) {
              *w++ = e.byte;
              r += n;
              hit = true;
              break;
            }
          }
          if (hit) continue;
        }
      }
    }
    *w++ = *r++;
  }
  *w = '\0';
}

int is_text_ctype(const char *ctype) {
  return ctype[0] && (contains_ci(ctype, "text/") || contains_ci(ctype, "message/rfc822")) ? 1 : 0;
}

void extract_text(const char *msg, std::size_t len, char *out, std::size_t cap) {
  if (cap == 0) return;
  out[0] = '\0';
  EjPart top;
  part_parse_headers(&top, msg, len);
  if (walkable(top)) {
    part_walk(top, [&](const char *part, std::size_t n) {
      EjPart p;
      part_parse_headers(&p, part, n);
      if (!is_text_ctype(p.ctype)) return true;
      render(p, out, cap);
      return false;
    });
    return;
  }
  if (!top.ctype[0]) {
    std::snprintf(out, cap, "[binary content: %s]", "unknown");
  } else if (is_text_ctype(top.ctype)) {
    render(top, out, cap);
  } else {
    std::snprintf(out, cap, "[binary content: %s]", top.ctype);
  }
}

}  // namespace ej::mime
