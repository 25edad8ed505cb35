// resume.json, one line:
//   {"folder":"INBOX","last_uid":12,"done":3,"total":3,"completed":[5,9,12]}
// followed by ,"uidvalidity":N before the closing brace when the server
// reported a UIDVALIDITY, because UIDs mean something only together with it.
// Every completed UID is kept, so the manifest reconcile never drops the line
// of a message that is archived.
#include "export/checkpoint.h"

#include <yyjson.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>

#include "core/json.h"
#include "core/jsonout.h"
#include "export/files.h"

namespace ej::exporter {

namespace {

constexpr long kMaxCheckpointBytes = 64L * 1024 * 1024;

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

}  // namespace

void resume_read(EjJob &job) {
  job.uid_checkpoint = 0;
  job.resume_uidvalidity = 0;
  job.resume_uids.clear();
  char path[4352];
  if (!path_join(path, sizeof path, job.dir, "resume.json")) return;
  std::FILE *f = std::fopen(path, "rb");
  if (!f) return;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || st.st_size <= 0 || st.st_size > kMaxCheckpointBytes) {
    std::fclose(f);
    return;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = std::fread(text.data(), 1, text.size(), f);
  std::fclose(f);
  text.resize(got);
  ej::core::JsonDoc doc = ej::core::json_parse(text.data(), text.size());
  if (!doc) return;
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root) || yyjson_obj_size(root) == 0) return;
  yyjson_val *folder = yyjson_obj_get(root, "folder");
  if (yyjson_is_str(folder) &&
      std::string_view(yyjson_get_str(folder), yyjson_get_len(folder)) != std::string_view(job.folder))
    return;
  // The recorded UIDVALIDITY counts even when the checkpoint itself is not
  // honoured: files of this directory belong to it either way.
  if (yyjson_val *v = yyjson_obj_get(root, "uidvalidity")) job.resume_uidvalidity = low32(v);
  if (!job.resume) return;
  if (yyjson_val *v = yyjson_obj_get(root, "last_uid")) job.uid_checkpoint = low32(v);
  yyjson_val *done = yyjson_obj_get(root, "completed");
  if (!yyjson_is_arr(done)) return;
  try {
    job.resume_uids.reserve(yyjson_arr_size(done));
    std::size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(done, i, n, v) job.resume_uids.push_back(low32(v));
  } catch (const std::bad_alloc &) {
    job.resume_uids.clear();
    return;
  }
  // The lookups need ascending order; files written here already are.
  if (!std::is_sorted(job.resume_uids.begin(), job.resume_uids.end())) {
    std::sort(job.resume_uids.begin(), job.resume_uids.end());
  }
}

void resume_write(EjJob &job) {
  if (!job.resume) return;
  char path[4352];
  if (!path_join(path, sizeof path, job.dir, "resume.json")) return;
  std::string head = "{\"folder\":\"";
  ej::core::json_escape(head, job.folder);
  char nums[128];
  std::snprintf(nums, sizeof nums, "\",\"last_uid\":%u,\"done\":%lld,\"total\":%lld,\"completed\":[",
                static_cast<uint32_t>(job.uid_checkpoint), static_cast<long long>(job.done.load()),
                static_cast<long long>(job.total.load()));
  head += nums;
  replace_file(path, [&](std::FILE *f) {
    bool ok = std::fputs(head.c_str(), f) >= 0;
    const char *sep = "";
    for (uint32_t uid : job.resume_uids) {
      ok = std::fprintf(f, "%s%u", sep, uid) > 0 && ok;
      sep = ",";
    }
    if (job.uidvalidity) {
      ok = std::fprintf(f, "],\"uidvalidity\":%u}", job.uidvalidity) > 0 && ok;
    } else {
      ok = std::fputs("]}", f) >= 0 && ok;
    }
    return ok;
  });
}

int resume_has(const EjJob &job, uint32_t uid) {
  return std::binary_search(job.resume_uids.begin(), job.resume_uids.end(), uid) ? 1 : 0;
}

void resume_add(EjJob &job, uint32_t uid) {
  try {
    job.resume_uids.push_back(uid);
  } catch (const std::bad_alloc &) {
    // Left out: the high-water mark still keeps the message from being
    // exported again.
  }
}

}  // namespace ej::exporter
