// One MIME entity split into header block and body, with the few header
// values the rest needs, and the one part walk every walker of multipart
// bodies uses.
#pragma once

#include <cstddef>
#include <functional>

namespace ej::mime {

struct EjPart {
  const char *hdr;
  std::size_t hdr_len;
  const char *body;
  std::size_t body_len;
  char ctype[256];
  char cte[64];
  char disp[128];
  char filename[256];
  char boundary[256];
  int is_multipart;
};

// Walkers descend into nested multiparts at most this deep; deeper parts are
// passed over, so no message can exhaust the stack.
inline constexpr int kMaxDepth = 64;

// Fills p from the entity at data[len]. The message text the entity lies in
// must be followed by a NUL byte.
void part_parse_headers(EjPart *p, const char *data, std::size_t len);

// The value of header name ("Content-Type:") within [start, end), or null.
const char *hdr_find(const char *start, const char *end, const char *name);

// The first hyphen of the next delimiter line of boundary in data[len], or
// null.
const char *find_boundary(const char *data, std::size_t len, const char *boundary);

// Whether the entity is walked as multipart: a boundary parameter that is
// not empty.
inline bool walkable(const EjPart &p) { return p.is_multipart && p.boundary[0]; }

// Hands every part of the multipart body p to fn, in order, until fn
// returns false.
void part_walk(const EjPart &p, const std::function<bool(const char *part, std::size_t len)> &fn);

}  // namespace ej::mime
