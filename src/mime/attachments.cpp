// Attachments of the fetched message: listed depth first when it is fetched
// (also inside forwarded messages), and saved one by one by reading the held
// message again and decoding the chosen part. A file is saved under a safe
// form of its name (the last path component, no control characters, no
// leading dots), made unique in the directory: nothing is overwritten.
#include <ej.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/boundary.h"
#include "core/error.h"
#include "core/text.h"
#include "mime/decode.h"
#include "mime/fetch.h"

namespace ej::mime {

using namespace ej::core;

std::vector<FetchedAttachment> s_atts;

namespace {

// How many numbered names ("name (2).ext", ...) are tried before giving up.
constexpr int kMaxNameTries = 10000;
// A file name's bytes at most (the usual NAME_MAX).
constexpr std::size_t kMaxNameBytes = 255;

char field_out[4096];

bool listed_itself(const Entity &e) {
  if (e.attachment || !e.filename.empty()) return true;
  return e.type != "text" && e.type != "message" && e.type != "multipart";
}

void collect(const Entity &e, std::vector<const Entity *> *out, int depth) {
  if (out->size() >= kAttCap || depth > kMaxDepth) return;
  if (e.multipart()) {
    for (const Entity &p : e.parts) collect(p, out, depth + 1);
    return;
  }
  if (e.forwarded()) {
    // The forwarded message is listed when marked as an attachment; the
    // attachments inside it always are.
    if (e.attachment || !e.filename.empty()) out->push_back(&e);
    collect(e.parts[0], out, depth + 1);
    return;
  }
  if (listed_itself(e)) out->push_back(&e);
}

// The last path component of name, without control characters and leading
// dots or spaces, at most kMaxNameBytes; "attachment" when nothing is left.
std::string safe_name(const std::string &name) {
  std::size_t cut = name.find_last_of("/\\");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  std::string out;
  for (char c : base) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    if (out.empty() && (c == '.' || c == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty()) out = "attachment";
  if (out.size() > kMaxNameBytes) {
    // Keep the extension when it is short: the file still opens the same.
    std::size_t dot = out.rfind('.');
    std::string ext = dot != std::string::npos && out.size() - dot <= 16 ? out.substr(dot) : "";
    out = out.substr(0, utf8_cut_len(out, kMaxNameBytes - ext.size())) + ext;
  }
  return out;
}

// name with " (n)" before its extension.
std::string numbered(const std::string &name, int n) {
  std::size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  std::string tag = " (" + std::to_string(n) + ")";
  std::string stem = name.substr(0, dot), ext = name.substr(dot);
  if (stem.size() + tag.size() + ext.size() > kMaxNameBytes)
    stem = stem.substr(0, utf8_cut_len(stem, kMaxNameBytes - tag.size() - ext.size()));
  return stem + tag + ext;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The bytes a save of attachment j writes, from the structure read at the
// fetch: a forwarded message as written, anything else decoded. False with
// the reason set.
bool saved_bytes(int j, std::string *bytes) {
  if (!s_fetch_buf) {
    set_err("nothing fetched");
    return false;
  }
  const Entity *found = s_atts[static_cast<std::size_t>(j)].entity;
  if (!found) {
    set_err("attachment %d not found", j);
    return false;
  }
  const Entity &e = *found;
  *bytes = e.forwarded() ? std::string(e.raw()) : decode_content(e.raw(), e.cte);
  return true;
}

int save(int j, const char *dir) {
  if (!dir || !dir[0]) {
    set_err("no dir");
    return -1;
  }
  if (j < 0 || j >= static_cast<int>(s_atts.size())) {
    set_err("bad attachment index");
    return -1;
  }
  std::string bytes;
  if (!saved_bytes(j, &bytes)) return -1;

  std::string base = safe_name(s_atts[static_cast<std::size_t>(j)].name);
  Fd d;
  d.fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd < 0) {
    int e = errno;
    char path[4096];
    if (!path_join(path, sizeof path, dir, base)) copy_cut(path, dir);
    set_err("cannot write %s: %s", path, std::strerror(e));
    return -1;
  }
  Fd f;
  std::string chosen;
  for (int n = 1; n <= kMaxNameTries && f.fd < 0; n++) {
    chosen = n == 1 ? base : numbered(base, n);
    // Created new, never through a link: an existing file keeps its bytes.
    f.fd = openat(d.fd, chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd < 0 && errno != EEXIST) break;
  }
  char path[4096];
  if (!path_join(path, sizeof path, dir, chosen)) {
    set_err("path too long: %.200s/%.200s", dir, chosen.c_str());
    if (f.fd >= 0) unlinkat(d.fd, chosen.c_str(), 0);
    return -1;
  }
  if (f.fd < 0) {
    set_err("cannot write %s: %s", path, std::strerror(errno));
    return -1;
  }
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = write(f.fd, bytes.data() + off, bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      set_err("short write %s", path);
      return -1;
    }
    off += static_cast<std::size_t>(w);
  }
  if (close(f.fd) != 0) {
    f.fd = -1;
    set_err("short write %s", path);
    return -1;
  }
  f.fd = -1;
  s_atts[static_cast<std::size_t>(j)].saved = path;
  s_last_error[0] = '\0';
  return 0;
}

const char *field(int j, const char *f) {
  field_out[0] = '\0';
  if (j < 0 || j >= static_cast<int>(s_atts.size()) || !f) return field_out;
  const FetchedAttachment &a = s_atts[static_cast<std::size_t>(j)];
  if (!std::strcmp(f, "name")) copy_cut_utf8(field_out, a.name);
  else if (!std::strcmp(f, "size")) std::snprintf(field_out, sizeof field_out, "%lld", static_cast<long long>(a.size));
  else if (!std::strcmp(f, "ctype")) copy_cut_utf8(field_out, a.ctype);
  else if (!std::strcmp(f, "type")) copy_cut(field_out, a.type);
  else if (!std::strcmp(f, "saved")) copy_cut(field_out, a.saved);
  else if (!std::strcmp(f, "decoded_size")) {
    // Decoded on demand: the listing at fetch time keeps to the encoded size.
    std::string bytes;
    if (saved_bytes(j, &bytes)) std::snprintf(field_out, sizeof field_out, "%zu", bytes.size());
  }
  return field_out;
}

}  // namespace

std::vector<const Entity *> attachment_entities(const Entity &top) {
  std::vector<const Entity *> out;
  collect(top, &out, 0);
  return out;
}

}  // namespace ej::mime

extern "C" {

EJ_EXPORT int ej_attachment_count(int search_i) {
  (void)search_i;
  return static_cast<int>(ej::mime::s_atts.size());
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
