// The restore checkpoint: its JSON form, and its replacement by a
// temporary file that is made durable before it is renamed into place.
#include "restore/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/json.h"
#include "core/jsonout.h"

namespace ej::restore {

using ej::core::set_err;

namespace {

// It sits in the same directory as the checkpoint, so the rename stays within one file system. The
// fixed name lets the next save find and remove a leftover.
constexpr const char *kStateTmp = "restore.json.tmp";

// Restores the ascending, no-repeats rule whatever the file holds: [7,3,7,0,-2] gives [3,7], since
// 0 is no UID and -2 is not unsigned. A missing key gives an empty list.
std::vector<uint32_t> uid_list(yyjson_val *arr) {
  std::vector<uint32_t> out;
  std::size_t i, n;
  yyjson_val *v;
  yyjson_arr_foreach(arr, i, n, v) {
    if (!yyjson_is_uint(v)) continue;
    uint64_t u = yyjson_get_uint(v);
    if (u >= 1 && u <= UINT32_MAX) out.push_back(static_cast<uint32_t>(u));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string text_of(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  // The length is passed explicitly, so a string with an embedded NUL is not cut short.
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

// An absent, negative, non-integer or too large value reads as 0 instead of being truncated to 32
// bits.
uint32_t u32_of(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_uint(v) && yyjson_get_uint(v) <= UINT32_MAX ? static_cast<uint32_t>(yyjson_get_uint(v)) : 0;
}

void put_uids(std::string &out, const std::vector<uint32_t> &uids) {
  out += '[';
  for (std::size_t i = 0; i < uids.size(); i++) {
    if (i) out += ',';
    out += std::to_string(uids[i]);
  }
  out += ']';
}

// Returns 0 or an errno value and leaves the error text to the caller. Short writes continue where
// they stopped, and a write of nothing becomes EIO so the loop cannot spin forever.
int write_all(int fd, const std::string &text) {
  const char *p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

bool state_parse(std::string_view text, RestoreState *out) {
  // Cleared before any check, so a false return leaves no entries from an earlier use.
  out->targets.clear();
  ej::core::JsonDoc doc = ej::core::json_parse(text.data(), text.size());
  if (!doc) return false;
  yyjson_val *targets = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "targets");
  if (!yyjson_is_arr(targets)) return false;
  std::size_t i, n;
  yyjson_val *t;
  yyjson_arr_foreach(targets, i, n, t) {
    if (!yyjson_is_obj(t)) continue;
    TargetEntry e;
    e.host = text_of(t, "host");
    e.user = text_of(t, "user");
    e.folder = text_of(t, "folder");
    if (e.host.empty() || e.user.empty() || e.folder.empty()) continue;
    e.port = static_cast<int>(u32_of(t, "port"));
    e.uidvalidity = u32_of(t, "uidvalidity");
    e.uidnext = u32_of(t, "uidnext");
    e.restored = uid_list(yyjson_obj_get(t, "restored"));
    e.skipped = uid_list(yyjson_obj_get(t, "skipped"));
    // Only a literal true counts. state_text omits the key when the flag is false, and its absence
    // reads back as false here.
    e.in_flight = yyjson_is_true(yyjson_obj_get(t, "in_flight"));
    out->targets.push_back(std::move(e));
  }
  return true;
}

std::string state_text(const RestoreState &s) {
  std::string out = "{\"targets\":[";
  for (std::size_t i = 0; i < s.targets.size(); i++) {
    const TargetEntry &e = s.targets[i];
    if (i) out += ',';
    out += "{\"host\":\"";
    ej::core::json_escape(out, e.host);
    out += "\",\"port\":" + std::to_string(e.port) + ",\"user\":\"";
    ej::core::json_escape(out, e.user);
    out += "\",\"folder\":\"";
    ej::core::json_escape(out, e.folder);
    out += "\",\"uidvalidity\":" + std::to_string(e.uidvalidity) + ",\"uidnext\":" + std::to_string(e.uidnext) +
           ",\"restored\":";
    put_uids(out, e.restored);
    out += ",\"skipped\":";
    put_uids(out, e.skipped);
    if (e.in_flight) out += ",\"in_flight\":true";
    out += '}';
  }
  out += "]}\n";
  return out;
}

// All four parts must match exactly, including letter case. The pointer goes into s.targets, so
// adding or removing entries can leave it dangling.
TargetEntry *state_find(RestoreState &s, std::string_view host, int port, std::string_view user,
                        std::string_view folder) {
  for (TargetEntry &e : s.targets)
    if (e.host == host && e.port == port && e.user == user && e.folder == folder) return &e;
  return nullptr;
}

RestoreState state_load(int dir_fd) {
  RestoreState s;
  // O_NONBLOCK keeps the open from hanging if the name is a FIFO, which the regular-file test then
  // turns away. O_NOFOLLOW makes a symbolic link read as no checkpoint.
  int fd = openat(dir_fd, kStateName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return s;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxStateBytes) {
    close(fd);
    return s;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  // If the file shrank after fstat, this cuts off the unread NUL filler before parsing.
  text.resize(got);
  // The result can be ignored because a failed parse leaves the targets empty, which is what the
  // caller gets for no checkpoint.
  state_parse(text, &s);
  return s;
}

// Until the rename, every failure leaves the previous restore.json as it was and removes the
// temporary file where one was created.
int state_save(int dir_fd, const std::string &dir, const RestoreState &s) {
  std::string path = dir + "/" + kStateName;
  std::string text = state_text(s);
  // A temporary file left by a run that was killed is ours to replace.
  if (unlinkat(dir_fd, kStateTmp, 0) != 0 && errno != ENOENT) {
    set_err("cannot write %s: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  // O_EXCL insists on a new file: if something has taken the name since the unlink, the save fails
  // instead of writing into it.
  int fd = openat(dir_fd, kStateTmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    set_err("cannot write %s: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  // Created 0600 whatever the umask.
  int e = fchmod(fd, 0600) != 0 ? errno : 0;
  if (!e) e = write_all(fd, text);
  if (e) {
    close(fd);
    unlinkat(dir_fd, kStateTmp, 0);
    set_err("cannot write %s: %s", path.c_str(), std::strerror(e));
    return -1;
  }
  // The contents must reach the disk before the rename; otherwise a crash could leave restore.json
  // naming an empty or partial file.
  if (fsync(fd) != 0) {
    // Saved first, since close and unlinkat may change errno.
    e = errno;
    close(fd);
    unlinkat(dir_fd, kStateTmp, 0);
    set_err("cannot sync %s: %s", path.c_str(), std::strerror(e));
    return -1;
  }
  close(fd);
  if (renameat(dir_fd, kStateTmp, dir_fd, kStateName) != 0) {
    e = errno;
    unlinkat(dir_fd, kStateTmp, 0);
    set_err("cannot rename into %s: %s", path.c_str(), std::strerror(e));
    return -1;
  }
  // Makes the rename itself durable. A failure here returns -1 although the new checkpoint is
  // already in place under its name.
  if (fsync(dir_fd) != 0) {
    set_err("cannot sync %s: %s", dir.c_str(), std::strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace ej::restore
