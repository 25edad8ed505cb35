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
#include <string>
#include <tuple>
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

// A listed file the directory holds, for the totals of a batch directory:
// which file it is, the size its line records, and its place in the
// reading (the first line to name a file counts its size).
struct FileSeen {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  uint64_t order = 0;
};

struct Tally {
  int64_t count = 0, bytes = 0, oldest = -1, newest = -1, linked = 0;
  int64_t flags_known = 0, flags_updates = 0;
  // With files set: the listed files found, and the sizes of those that
  // were not (each counts as its own).
  std::vector<FileSeen> *files = nullptr;
  int64_t missing_bytes = 0;
};

// Reads the manifest of the open directory dir_fd into t. -1 with the error
// set, as the manifest's own errors say.
int tally_folder(int dir_fd, const char *dir, Tally *t) {
  Fd manifest = open_manifest(dir_fd, dir);
  if (!manifest) return -1;
  auto add = [&](int64_t size, int64_t ts) {
    t->count++;
    // A negative size is no size; the sum holds at INT64_MAX rather than
    // wrap, however large the sizes a damaged manifest claims.
    if (size > 0) t->bytes = add_saturated(t->bytes, size);
    if (ts >= 0) {
      if (t->oldest == -1 || ts < t->oldest) t->oldest = ts;
      if (ts > t->newest) t->newest = ts;
    }
  };
  // The message lines are folded (an update line says its message's flags
  // are known, and may name its file anew); the counts come as each line
  // passes.
  ej::exporter::FoldedLines listed;
  ej::exporter::ManifestRead read = ej::exporter::fold_manifest(
      manifest.get(), ej::exporter::FoldKeep::kEveryLine, &listed,
      [&](const ej::exporter::ManifestLine &m, std::string_view line) {
        if (m.kind == ej::exporter::ManifestLine::kFlagsUpdate) {
          t->flags_updates++;
          return;
        }
        if (m.kind == ej::exporter::ManifestLine::kMessage) {
          add(m.size, m.ts);
          return;
        }
        // Any other object still counts as a message, with what it says,
        // and with no file.
        if (line.empty() || line[0] != '{') return;
        JsonDoc doc = json_parse(line.data(), line.size());
        yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
        if (!root || (yyjson_is_obj(root) && yyjson_obj_get(root, "update"))) return;
        yyjson_val *size = yyjson_is_obj(root) ? yyjson_obj_get(root, "size") : nullptr;
        bool have_ts = false;
        int64_t ts = json_int64(root, "ts", 0, &have_ts);
        int64_t n = size && yyjson_is_num(size) ? json_int64(root, "size", 0) : 0;
        add(n, have_ts ? ts : -1);
        if (n > 0) t->missing_bytes = add_saturated(t->missing_bytes, n);
      });
  auto failed = [&](const ej::exporter::ManifestRead &r) {
    set_err("cannot read manifest.jsonl in %s: %s", dir, r.text().c_str());
    return -1;
  };
  if (!read.ok()) return failed(read);
  ej::exporter::ManifestLines lines(manifest.get(), read.end), updates(manifest.get(), read.end);
  ej::exporter::ManifestLine m;
  for (const ej::exporter::FoldedLine &f : listed) {
    t->flags_known += f.flags_known ? 1 : 0;
    if (int e = lines.message(f, &m, &updates)) return failed(ej::exporter::ManifestRead{e});
    int64_t size = f.size > 0 ? f.size : 0;
    Opened o = open_inside(dir_fd, m.file);
    struct stat st;
    bool found = o.fd && fstat(o.fd.get(), &st) == 0;
    if (found && st.st_nlink > 1) t->linked++;
    if (!t->files) continue;
    if (found) {
      t->files->push_back({st.st_dev, st.st_ino, size, t->files->size()});
    } else if (size > 0) {
      t->missing_bytes = add_saturated(t->missing_bytes, size);
    }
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
  std::vector<FileSeen> found;
  int64_t stored = 0;
  for (const std::string &name : folders) {
    std::string path = std::string(dir) + "/" + name;
    Fd sub(openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Tally t;
    t.files = &found;
    if (!sub || tally_folder(sub.get(), path.c_str(), &t) != 0) return stats_out;
    all.count += t.count;
    all.bytes = add_saturated(all.bytes, t.bytes);
    all.linked += t.linked;
    all.flags_known += t.flags_known;
    all.flags_updates += t.flags_updates;
    if (t.oldest != -1 && (all.oldest == -1 || t.oldest < all.oldest)) all.oldest = t.oldest;
    if (t.newest > all.newest) all.newest = t.newest;
    stored = add_saturated(stored, t.missing_bytes);
  }
  // Each file once, with the size of the first line that named it.
  std::sort(found.begin(), found.end(), [](const FileSeen &a, const FileSeen &b) {
    return std::tie(a.dev, a.ino, a.order) < std::tie(b.dev, b.ino, b.order);
  });
  for (std::size_t i = 0; i < found.size(); i++)
    if (i == 0 || found[i].dev != found[i - 1].dev || found[i].ino != found[i - 1].ino)
      stored = add_saturated(stored, found[i].size);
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
