// Archive statistics from manifest.jsonl alone: messages, bytes, the date
// range and how many messages' flags are known, without opening a message
// file.
#include <ej.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "core/boundary.h"
#include "core/dates.h"
#include "core/error.h"
#include "core/json.h"
#include "core/numbers.h"
#include "export/files.h"
#include "export/manifest.h"
#include "verify/listing.h"

namespace ej::verify {

using namespace ej::core;

namespace {

char stats_out[2048];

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
  Fd manifest = open_manifest(top.get(), dir);
  if (!manifest) return stats_out;
  int64_t count = 0, bytes = 0, oldest = -1, newest = -1, updates = 0;
  // Each message's UID, and whether its flags are known now: from its own
  // line, or from an update line after it.
  std::unordered_map<uint32_t, bool> flags_known;
  auto add = [&](int64_t size, int64_t ts) {
    count++;
    // A negative size is no size; the sum holds at INT64_MAX rather than
    // wrap, however large the sizes a damaged manifest claims.
    if (size > 0) bytes = add_saturated(bytes, size);
    if (ts >= 0) {
      if (oldest == -1 || ts < oldest) oldest = ts;
      if (ts > newest) newest = ts;
    }
  };
  int read_err = ej::exporter::for_each_line(manifest.get(), [&](std::string &line) {
    ej::exporter::ManifestLine m = ej::exporter::parse_manifest_line(line);
    if (m.kind == ej::exporter::ManifestLine::kFlagsUpdate) {
      // It speaks of a message counted by its own line.
      updates++;
      if (auto it = flags_known.find(m.uid); it != flags_known.end()) it->second = true;
      return;
    }
    if (m.kind == ej::exporter::ManifestLine::kMessage) {
      add(m.size, m.ts);
      if (m.uid) flags_known[m.uid] = m.flags_known;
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
    add(size && yyjson_is_num(size) ? json_int64(root, "size", 0) : 0, have_ts ? ts : -1);
  });
  if (read_err != 0) {
    set_err("cannot read manifest.jsonl in %s: %s", dir, std::strerror(read_err));
    return stats_out;
  }
  char o[24] = "", n[24] = "";
  if (oldest != -1) ej_fmt_date(oldest, o, sizeof o);
  if (newest != -1) ej_fmt_date(newest, n, sizeof n);
  long long known = 0;
  for (const auto &[uid, k] : flags_known) known += k;
  std::snprintf(stats_out, sizeof stats_out,
                "{\"messages\":%lld,\"bytes\":%lld,\"oldest\":\"%s\",\"newest\":\"%s\",\"flags_known\":%lld,"
                "\"flags_updates\":%lld}",
                static_cast<long long>(count), static_cast<long long>(bytes), o, n, known,
                static_cast<long long>(updates));
  return stats_out;
}

}  // namespace

}  // namespace ej::verify

extern "C" EJ_EXPORT const char *ej_archive_stats_json(const char *dir) {
  return ej::core::guarded<const char *>("", [&] { return ej::verify::archive_stats(dir); });
}
