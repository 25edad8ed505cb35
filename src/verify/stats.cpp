// Archive statistics: messages, bytes, the date range and how many messages'
// flags are known from manifest.jsonl, and, from a look at each listed file,
// the messages stored as links; on a
// batch directory the totals over its folder directories and the bytes the
// shared files save.
#include <ej.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/boundary.h"
#include "core/dates.h"
#include "core/error.h"
#include "core/json.h"
#include "core/numbers.h"
#include "export/files.h"
#include "export/layout.h"
#include "export/manifest.h"
#include "verify/listing.h"

namespace ej::verify {

using namespace ej::core;

namespace {

char stats_out[2048];

// One message's file as the directory holds it.
struct FileSeen {
  int64_t size = 0;
  bool found = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Tally {
  int64_t count = 0, bytes = 0, oldest = -1, newest = -1, linked = 0;
  int64_t flags_known = 0, flags_updates = 0;
  std::vector<FileSeen> files;
};

// Reads the manifest of the open directory dir_fd into t. -1 with the error
// set, as the manifest's own errors say.
int tally_folder(int dir_fd, const char *dir, Tally *t) {
  Fd manifest = open_manifest(dir_fd, dir);
  if (!manifest) return -1;
  struct Listed {
    std::string file;
    int64_t size;
  };
  std::vector<Listed> listed;
  std::unordered_map<int64_t, std::size_t> by_uid;
  // Whether each listed message's flags are known now: from its own line,
  // or from an update line after it.
  std::vector<char> known;
  auto add = [&](int64_t size, int64_t ts, std::string file, bool flags_known) {
    t->count++;
    // A negative size is no size; the sum holds at INT64_MAX rather than
    // wrap, however large the sizes a damaged manifest claims.
    if (size > 0) t->bytes = add_saturated(t->bytes, size);
    if (ts >= 0) {
      if (t->oldest == -1 || ts < t->oldest) t->oldest = ts;
      if (ts > t->newest) t->newest = ts;
    }
    listed.push_back({std::move(file), size > 0 ? size : 0});
    known.push_back(flags_known);
  };
  int read_err = ej::exporter::for_each_line(manifest.get(), [&](std::string &line) {
    ej::exporter::ManifestLine m = ej::exporter::parse_manifest_line(line);
    if (m.kind == ej::exporter::ManifestLine::kFlagsUpdate) {
      // It speaks of a message counted by its own line; one that renamed
      // the message's file says where it is now.
      t->flags_updates++;
      auto it = by_uid.find(m.raw_uid);
      if (it == by_uid.end()) return;
      known[it->second] = 1;
      if (!m.file.empty()) listed[it->second].file = std::move(m.file);
      return;
    }
    if (m.kind == ej::exporter::ManifestLine::kMessage) {
      if (m.raw_uid > 0) by_uid[m.raw_uid] = listed.size();
      add(m.size, m.ts, std::move(m.file), m.flags_known);
      return;
    }
    // Any other object still counts as a message, with what it says.
    if (line.empty() || line[0] != '{') return;
    JsonDoc doc = json_parse(line.data(), line.size());
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!root || (yyjson_is_obj(root) && yyjson_obj_get(root, "update"))) return;
    yyjson_val *size = yyjson_is_obj(root) ? yyjson_obj_get(root, "size") : nullptr;
    bool have_ts = false;
    int64_t ts = json_int64(root, "ts", 0, &have_ts);
    add(size && yyjson_is_num(size) ? json_int64(root, "size", 0) : 0, have_ts ? ts : -1, std::string(), false);
  });
  if (read_err != 0) {
    set_err("cannot read manifest.jsonl in %s: %s", dir, std::strerror(read_err));
    return -1;
  }
  for (char k : known) t->flags_known += k;
  for (const Listed &l : listed) {
    FileSeen f;
    f.size = l.size;
    Opened o = open_inside(dir_fd, l.file);
    struct stat st;
    if (o.fd && fstat(o.fd.get(), &st) == 0) {
      f.found = true;
      f.dev = st.st_dev;
      f.ino = st.st_ino;
      if (st.st_nlink > 1) t->linked++;
    }
    t->files.push_back(f);
  }
  return 0;
}

// The direct subdirectories of the open directory dir_fd that hold a
// manifest.jsonl, ascending (names beginning with '.' and links passed
// over).
std::vector<std::string> folder_dirs(int dir_fd) {
  std::vector<std::string> out;
  ej::exporter::for_each_entry(dir_fd, [&](std::string_view name, unsigned char) {
    if (name[0] == '.') return;
    Fd sub(openat(dir_fd, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub && open_inside(sub.get(), ej::exporter::kManifestName).fd) out.emplace_back(name);
  });
  std::sort(out.begin(), out.end());
  return out;
}

void write_json(const Tally &t, std::string_view tail) {
  char o[24] = "", n[24] = "";
  if (t.oldest != -1) ej_fmt_date(t.oldest, o, sizeof o);
  if (t.newest != -1) ej_fmt_date(t.newest, n, sizeof n);
  std::snprintf(stats_out, sizeof stats_out,
                "{\"messages\":%lld,\"bytes\":%lld,\"oldest\":\"%s\",\"newest\":\"%s\",\"linked\":%lld,"
                "\"flags_known\":%lld,\"flags_updates\":%lld%.*s}",
                static_cast<long long>(t.count), static_cast<long long>(t.bytes), o, n,
                static_cast<long long>(t.linked), static_cast<long long>(t.flags_known),
                static_cast<long long>(t.flags_updates), static_cast<int>(tail.size()), tail.data());
}

// The totals over the folder directories of a batch directory; the bytes
// stored count each file (by device and inode) once, a missing file as its
// own.
const char *root_stats(int top, const char *dir, const std::vector<std::string> &folders) {
  Tally all;
  int64_t stored = 0;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const std::string &name : folders) {
    std::string path = std::string(dir) + "/" + name;
    Fd sub(openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Tally t;
    if (!sub || tally_folder(sub.get(), path.c_str(), &t) != 0) return stats_out;
    all.count += t.count;
    all.bytes = add_saturated(all.bytes, t.bytes);
    all.linked += t.linked;
    all.flags_known += t.flags_known;
    all.flags_updates += t.flags_updates;
    if (t.oldest != -1 && (all.oldest == -1 || t.oldest < all.oldest)) all.oldest = t.oldest;
    if (t.newest > all.newest) all.newest = t.newest;
    for (const FileSeen &f : t.files)
      if (!f.found || seen.insert({f.dev, f.ino}).second) stored = add_saturated(stored, f.size);
  }
  char tail[128];
  std::snprintf(tail, sizeof tail, ",\"folders\":%zu,\"stored_bytes\":%lld,\"saved_bytes\":%lld", folders.size(),
                static_cast<long long>(stored), static_cast<long long>(all.bytes - stored));
  write_json(all, tail);
  return stats_out;
}

const char *archive_stats(const char *dir) {
  stats_out[0] = '\0';
  if (!dir || !dir[0]) {
    set_err("no dir");
    return stats_out;
  }
  Fd top(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    set_err("no manifest.jsonl in %s", dir);
    return stats_out;
  }
  // A directory without a manifest of its own whose subdirectories have
  // one is a batch directory.
  if (open_inside(top.get(), ej::exporter::kManifestName).refusal == Refusal::kMissing) {
    std::vector<std::string> folders = folder_dirs(top.get());
    if (!folders.empty()) return root_stats(top.get(), dir, folders);
  }
  Tally t;
  if (tally_folder(top.get(), dir, &t) != 0) return stats_out;
  write_json(t, "");
  return stats_out;
}

}  // namespace

}  // namespace ej::verify

extern "C" EJ_EXPORT const char *ej_archive_stats_json(const char *dir) {
  return ej::core::guarded<const char *>("", [&] { return ej::verify::archive_stats(dir); });
}
