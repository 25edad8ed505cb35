// Attachments of the fetched message: listed depth first when it is fetched,
// and saved one by one by walking the held message again and decoding the
// chosen part. Nesting deeper than kMaxDepth is passed over. A file is saved
// under the last component of its name only, inside the given directory.
#include <ej.h>

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/boundary.h"
#include "core/error.h"
#include "core/text.h"
#include "mime/decode.h"
#include "mime/fetch.h"
#include "mime/part.h"

namespace ej::mime {

using namespace ej::core;

EjAtt s_att[kAttCap];
int s_att_count = 0;

namespace {

char field_out[1024];

struct EjAttSave {
  int want;
  int seen;
  int found;
  std::unique_ptr<char[]> save;
  std::size_t save_len;
  char save_name[256];
};

bool is_attachment(const EjPart &p) {
  if (p.filename[0] || contains_ci(p.disp, "attachment")) return true;
  return p.ctype[0] && !contains_ci(p.ctype, "text/") && !contains_ci(p.ctype, "message/") &&
         !contains_ci(p.ctype, "multipart/");
}

void att_save_walk(const char *data, std::size_t len, EjAttSave *s, int depth) {
  if (s->found || !data || len == 0 || depth > kMaxDepth) return;
  EjPart p;
  part_parse_headers(&p, data, len);
  if (walkable(p)) {
    part_walk(p, [&](const char *part, std::size_t n) {
      att_save_walk(part, n, s, depth + 1);
      return !s->found;
    });
    return;
  }
  if (!is_attachment(p)) return;
  if (s->seen != s->want) {
    s->seen++;
    return;
  }
  std::size_t cap = p.body_len * 2 + 64;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[cap]);
  if (!buf) return;
  std::size_t written = 0;
  // A byte outside the encoding ends the content: what was decoded before
  // it is saved, never more.
  decode_part(p.body, p.body_len, p.cte, buf.get(), cap, &written);
  s->save = std::move(buf);
  s->save_len = written;
  copy_cut(s->save_name, p.filename[0] ? p.filename : "attachment");
  s->found = 1;
}

int save(int j, const char *dir) {
  if (!dir || !dir[0]) {
    set_err("no dir");
    return -1;
  }
  if (j < 0 || j >= s_att_count) {
    set_err("bad attachment index");
    return -1;
  }
  if (!s_fetch_buf) {
    set_err("nothing fetched");
    return -1;
  }
  EjAttSave s{};
  s.want = j;
  att_save_walk(s_fetch_buf, s_fetch_len, &s, 0);
  if (!s.found) {
    set_err("attachment %d not found", j);
    return -1;
  }
  const char *base = std::strrchr(s.save_name, '/');
  base = base ? base + 1 : s.save_name;
  if (!base[0] || !std::strcmp(base, ".") || !std::strcmp(base, "..")) base = "attachment";
  char path[4096];
  if (!path_join(path, sizeof path, dir, base)) {
    set_err("path too long: %.200s/%.200s", dir, base);
    return -1;
  }
  std::FILE *f = std::fopen(path, "wb");
  if (!f) {
    set_err("cannot write %s: %s", path, std::strerror(errno));
    return -1;
  }
  std::size_t n = std::fwrite(s.save.get(), 1, s.save_len, f);
  if (std::fclose(f) != 0 || n != s.save_len) {
    set_err("short write %s", path);
    return -1;
  }
  s_last_error[0] = '\0';
  return 0;
}

const char *field(int j, const char *f) {
  field_out[0] = '\0';
  if (j < 0 || j >= s_att_count || !f) return field_out;
  const EjAtt &a = s_att[j];
  if (!std::strcmp(f, "name")) copy_cut(field_out, a.name);
  else if (!std::strcmp(f, "size")) std::snprintf(field_out, sizeof field_out, "%lld", static_cast<long long>(a.size));
  else if (!std::strcmp(f, "ctype")) copy_cut(field_out, a.ctype);
  return field_out;
}

}  // namespace

void collect_atts(const char *data, std::size_t len, int depth) {
  if (depth > kMaxDepth) return;
  EjPart p;
  part_parse_headers(&p, data, len);
  if (walkable(p)) {
    part_walk(p, [&](const char *part, std::size_t n) {
      collect_atts(part, n, depth + 1);
      return true;
    });
    return;
  }
  if (!is_attachment(p) || s_att_count >= kAttCap) return;
  EjAtt &a = s_att[s_att_count++];
  copy_cut(a.name, p.filename[0] ? p.filename : "attachment");
  copy_cut(a.ctype, p.ctype);
  a.size = static_cast<int64_t>(p.body_len);
}

}  // namespace ej::mime

extern "C" {

EJ_EXPORT int ej_attachment_count(int search_i) {
  (void)search_i;
  return ej::mime::s_att_count;
}

EJ_EXPORT const char *ej_attachment_field(int search_i, int j, const char *f) {
  (void)search_i;
  return ej::core::guarded<const char *>("", [&] { return ej::mime::field(j, f); });
}

EJ_EXPORT int ej_attachment_save(int search_i, int j, const char *dir) {
  (void)search_i;
  return ej::core::guarded(-1, [&] { return ej::mime::save(j, dir); });
}

}  // extern "C"
