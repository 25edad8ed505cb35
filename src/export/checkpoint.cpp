// resume.json, one line:
//   {"folder":"INBOX","last_uid":12,"done":3,"total":3,"completed":[5,9,12]}
// followed by ,"uidvalidity":N when the server reported a UIDVALIDITY
// (UIDs mean something only together with it), ,"mbox_bytes":N when an
// all.mbox is kept (the length it had when the checkpoint was written, so
// a later run can cut off records of messages it never recorded) and
// ,"manifest_bytes":N when a manifest is (a later run that finds it that
// long has nothing to recover and need not read it), then
// ,"highestmodseq":N when the flags of every archived message are known as
// of the folder's mod-sequence N (a later refresh asks only for what
// changed since), then ,"uidnext":N when every message of the folder
// below UID N is archived (a later run asks only for UIDs from N on), then
// ,"archived_bytes":N, the bytes of the committed messages' files, and
// ,"clean":true when the run that wrote it ended cleanly (the next run need
// not look through the directory for what an interrupted one left).
// "done" and "total"
// describe the run that wrote it and are not read back.
#include "export/checkpoint.h"

#include <yyjson.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <cstdio>
#include <new>

#include "core/json.h"
#include "core/jsonout.h"

namespace ej::exporter {

namespace {

uint32_t low32(yyjson_val *v) {
  if (yyjson_is_uint(v)) return static_cast<uint32_t>(yyjson_get_uint(v));
  if (yyjson_is_sint(v)) return static_cast<uint32_t>(static_cast<uint64_t>(yyjson_get_sint(v)));
  if (yyjson_is_real(v)) {
    double d = yyjson_get_real(v);
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(d)));
  }
  return 0;
}

// The digits of n written in decimal.
std::size_t decimal_digits(uint32_t n) {
  std::size_t d = 1;
  for (; n >= 10; n /= 10) d++;
  return d;
}

}  // namespace

bool checkpoint_parse(std::string_view text, Checkpoint *out) {
  *out = Checkpoint{};
  if (text.empty()) return false;
  ej::core::JsonDoc doc = ej::core::json_parse(text.data(), text.size());
  if (!doc) return false;
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root) || yyjson_obj_size(root) == 0) return false;
  if (yyjson_val *f = yyjson_obj_get(root, "folder"); yyjson_is_str(f)) {
    out->has_folder = true;
    out->folder.assign(yyjson_get_str(f), yyjson_get_len(f));
  }
  if (yyjson_val *v = yyjson_obj_get(root, "uidvalidity")) out->uidvalidity = low32(v);
  if (yyjson_val *v = yyjson_obj_get(root, "last_uid")) out->last_uid = low32(v);
  for (auto [key, field] : {std::pair{"mbox_bytes", &out->mbox_bytes}, std::pair{"manifest_bytes", &out->manifest_bytes},
                            std::pair{"archived_bytes", &out->archived_bytes}}) {
    yyjson_val *v = yyjson_obj_get(root, key);
    if (!yyjson_is_int(v)) continue;
    int64_t n = yyjson_get_sint(v);
    *field = n >= 0 ? n : -1;
  }
  if (yyjson_val *v = yyjson_obj_get(root, "highestmodseq"); yyjson_is_uint(v)) out->highestmodseq = yyjson_get_uint(v);
  // Only a number that is a UID counts: anything else means not known.
  out->clean = yyjson_is_true(yyjson_obj_get(root, "clean"));
  if (yyjson_val *v = yyjson_obj_get(root, "uidnext"); yyjson_is_uint(v) && yyjson_get_uint(v) <= UINT32_MAX)
    out->uidnext = static_cast<uint32_t>(yyjson_get_uint(v));
  yyjson_val *done = yyjson_obj_get(root, "completed");
  if (!yyjson_is_arr(done)) return true;
  try {
    out->completed.reserve(yyjson_arr_size(done));
    std::size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(done, i, n, v) out->completed.push_back(low32(v));
  } catch (const std::bad_alloc &) {
    out->completed.clear();
    return true;
  }
  // The lookups need ascending order; files written here already are.
  auto &c = out->completed;
  if (!std::is_sorted(c.begin(), c.end())) std::sort(c.begin(), c.end());
  c.erase(std::unique(c.begin(), c.end()), c.end());
  return true;
}

std::string checkpoint_text(const Checkpoint &c, int64_t done, int64_t total) {
  std::string s = "{\"folder\":\"";
  ej::core::json_escape(s, c.folder);
  char nums[128];
  std::snprintf(nums, sizeof nums, "\",\"last_uid\":%u,\"done\":%lld,\"total\":%lld,\"completed\":[", c.last_uid,
                static_cast<long long>(done), static_cast<long long>(total));
  s += nums;
  // Written on every commit, so it must stay cheap for a million UIDs:
  // the digits go straight into the text's own buffer.
  // Sized exactly, so a million UIDs take their digits and no more.
  // The keys after the list are made first, so that the whole text is
  // allocated once: growing a text of megabytes by its last bytes would
  // double its buffer.
  std::string tail = "]";
  if (c.uidvalidity) tail += ",\"uidvalidity\":" + std::to_string(c.uidvalidity);
  if (c.mbox_bytes >= 0) tail += ",\"mbox_bytes\":" + std::to_string(c.mbox_bytes);
  if (c.manifest_bytes >= 0) tail += ",\"manifest_bytes\":" + std::to_string(c.manifest_bytes);
  if (c.highestmodseq) tail += ",\"highestmodseq\":" + std::to_string(c.highestmodseq);
  if (c.uidnext) tail += ",\"uidnext\":" + std::to_string(c.uidnext);
  if (c.archived_bytes >= 0) tail += ",\"archived_bytes\":" + std::to_string(c.archived_bytes);
  if (c.clean) tail += ",\"clean\":true";
  tail += "}";
  std::size_t digits = 0;
  for (uint32_t uid : c.completed) digits += decimal_digits(uid);
  std::size_t at = s.size();
  s.resize(at + digits + c.completed.size() + tail.size());
  char *out = s.data() + at;
  char *end = s.data() + s.size();
  bool first = true;
  for (uint32_t uid : c.completed) {
    if (!first) *out++ = ',';
    out = std::to_chars(out, end, uid).ptr;
    first = false;
  }
  out = std::copy(tail.begin(), tail.end(), out);
  s.resize(static_cast<std::size_t>(out - s.data()));
  return s;
}

}  // namespace ej::exporter
