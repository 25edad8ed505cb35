// Manifest lines: reading either kind, and writing a flags update.
#include "export/manifest.h"

#include <algorithm>
#include <map>

#include "core/json.h"
#include "core/jsonout.h"
#include "export/files.h"
#include "export/layout.h"

namespace ej::exporter {

namespace {

// Turns manifest text into typed records and writes flags update lines. parse_manifest_line sorts
// one line into message, flags update or other; fold_manifest runs it over a whole descriptor
// through for_each_line and keeps one record for each UID, applying updates in file order.
// same_flags compares two lists after flag_set has brought both to one form.
std::string str_of(yyjson_val *root, const char *key, bool *present = nullptr) {
  yyjson_val *v = yyjson_obj_get(root, key);
  if (present) *present = yyjson_is_str(v);
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Brings a flag list to a comparable form: "\Seen", "\Recent", "\seen" becomes just "\seen". The
// sort has to come before unique, which drops only equal neighbours.
std::vector<std::string> flag_set(const std::vector<std::string> &v) {
  std::vector<std::string> out;
  for (const std::string &f : v) {
    std::string l = lower_ascii(f);
    if (l != "\\recent") out.push_back(std::move(l));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

ManifestLine parse_manifest_line(std::string_view line) {
  ManifestLine m;
  if (line.empty() || line[0] != '{') return m;
  ej::core::JsonDoc doc = ej::core::json_parse(line.data(), line.size());
  yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  if (!yyjson_is_obj(root)) return m;
  bool has_uid = yyjson_obj_get(root, "uid") != nullptr;
  int64_t uid = ej::core::json_int64(root, "uid", 0);
  m.raw_uid = uid;
  m.uid = uid > 0 && uid <= 0xffffffffLL ? static_cast<uint32_t>(uid) : 0;
  m.folder = str_of(root, "folder");
  yyjson_val *flags = yyjson_obj_get(root, "flags");
  if (yyjson_is_arr(flags)) {
    m.flags_known = true;
    std::size_t i, n;
    yyjson_val *f;
    yyjson_arr_foreach(flags, i, n, f) {
      // One wrong element voids the whole list, since a partial one would pass for the message's
      // full flags.
      if (!yyjson_is_str(f)) {
        m.flags_known = false;
        m.flags.clear();
        break;
      }
      m.flags.emplace_back(yyjson_get_str(f), yyjson_get_len(f));
    }
  }
  yyjson_val *update = yyjson_obj_get(root, "update");
  if (update) {
    if (yyjson_is_str(update) && std::string_view(yyjson_get_str(update)) == "flags" && m.uid && m.flags_known) {
      m.kind = ManifestLine::kFlagsUpdate;
      m.file = str_of(root, "file");
      m.at = ej::core::json_int64(root, "at", -1);
    }
    // A line with an update key never falls through to kMessage, even if it has file and sha256.
    return m;
  }
  bool has_file = false, has_sha = false;
  m.file = str_of(root, "file", &has_file);
  m.sha256 = str_of(root, "sha256", &has_sha);
  if (!has_file || !has_sha || !has_uid) return m;
  m.kind = ManifestLine::kMessage;
  yyjson_val *size = yyjson_obj_get(root, "size");
  // A size that is not a number becomes -1 like an absent one and does not reject the line.
  int64_t n = size && yyjson_is_num(size) ? ej::core::json_int64(root, "size", -1) : -1;
  m.size = n >= 0 ? n : -1;
  m.from = str_of(root, "from");
  m.subject = str_of(root, "subject");
  m.date = str_of(root, "date");
  m.ts = ej::core::json_int64(root, "ts", -1);
  return m;
}

int fold_manifest(int fd, std::vector<ManifestLine> *out) {
  std::map<uint32_t, ManifestLine> by_uid;
  int e = for_each_line(fd, [&](std::string &line) {
    ManifestLine l = parse_manifest_line(line);
    if (l.uid == 0) return;
    if (l.kind == ManifestLine::kMessage) {
      l.from = l.subject = l.folder = std::string();
      // Replaces the record outright, dropping flags and a file name that earlier updates gave
      // this UID.
      by_uid[l.uid] = std::move(l);
    } else if (l.kind == ManifestLine::kFlagsUpdate) {
      auto it = by_uid.find(l.uid);
      // An update needs its message line earlier in the file; otherwise it has nothing to change.
      if (it == by_uid.end()) return;
      it->second.flags_known = true;
      it->second.flags = std::move(l.flags);
      if (!l.file.empty()) it->second.file = std::move(l.file);
    }
  });
  // Filled even when reading failed, so on a nonzero return out holds the messages folded up to
  // that point, in the map's ascending UID order.
  out->clear();
  out->reserve(by_uid.size());
  for (auto &[uid, m] : by_uid) out->push_back(std::move(m));
  return e;
}

std::string flags_update_line(std::string_view folder, uint32_t uid, const std::vector<std::string> &flags,
                              int64_t at, std::string_view file) {
  std::string s = "{\"uid\":" + std::to_string(uid) + ",\"folder\":\"";
  ej::core::json_escape(s, folder);
  s += "\",\"update\":\"flags\"";
  // Left out when no new name is given; fold_manifest then keeps the one it has.
  if (!file.empty()) {
    s += ",\"file\":\"";
    ej::core::json_escape(s, file);
    s += '"';
  }
  s += ",\"flags\":";
  append_flags_json(s, flags);
  s += ",\"at\":" + std::to_string(at) + "}\n";
  return s;
}

bool same_flags(const std::vector<std::string> &a, const std::vector<std::string> &b) {
  return flag_set(a) == flag_set(b);
}

}  // namespace ej::exporter
