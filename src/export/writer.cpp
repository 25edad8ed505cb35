// The message writer. Durability, step by step:
//   1. fetch the whole message into memory (UID FETCH n (BODY.PEEK[]));
//   2. hash it (SHA-256);
//   3. write the .eml file, flush and fsync it;
//   4. append the all.mbox record (mbox mode);
//   5. under the job lock: add the UID to the completed set, then replace
//      manifest.jsonl whole (temporary file, fsync, rename) with the new line.
// So the completed set and the manifest never vouch for a file that is not
// on the disk, and the checkpoint written from that set is never ahead of it.
#include "export/writer.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/error.h"
#include "core/jsonout.h"
#include "export/checkpoint.h"
#include "export/files.h"

namespace ej::exporter {

using ej::core::set_err;
using ej::query::EjMsg;

namespace {

constexpr const char *kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool wants_year_month(const char *naming) { return naming[0] && strcasestr(naming, "yyyy") != nullptr; }

// Rewrites dir/manifest.jsonl as its old content plus line; falls back to
// appending when the replacement cannot be made.
void manifest_add(const EjJob &job, const std::string &line) {
  char path[4352];
  if (!path_join(path, sizeof path, job.dir, "manifest.jsonl")) return;
  int rc = replace_file(path, [&](std::FILE *out) {
    if (std::FILE *in = std::fopen(path, "rb")) {
      char buf[65536];
      std::size_t n;
      bool ok = true;
      while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) ok = std::fwrite(buf, 1, n, out) == n && ok;
      ok = !std::ferror(in) && ok;
      std::fclose(in);
      if (!ok) return false;
    }
    return std::fwrite(line.data(), 1, line.size(), out) == line.size();
  });
  if (rc == 0) return;
  if (std::FILE *f = std::fopen(path, "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
    fsync(fileno(f));
    std::fclose(f);
  }
}

}  // namespace

std::string eml_rel_name(const char *naming, const EjMsg &msg) {
  char name[1024];
  if (!wants_year_month(naming)) {
    std::snprintf(name, sizeof name, "uid-%u.eml", msg.uid);
    return name;
  }
  int year = 0, month = 0;
  char mon[4] = {0};
  if (msg.date[0] && std::sscanf(msg.date, "%*d-%3s-%d", mon, &year) == 2) {
    for (int m = 0; m < 12; m++) {
      if (strncasecmp(mon, kMonths[m], 3) == 0) {
        month = m + 1;
        break;
      }
    }
  }
  if (year <= 1899) {
    year = 1970;
    month = 1;
  }
  char ym[16];
  std::snprintf(ym, sizeof ym, "%04d-%02d", year, month);
  std::snprintf(name, sizeof name, "%s/uid-%u.eml", ym, msg.uid);
  return name;
}

std::string manifest_line(const EjJob &job, const EjMsg &msg, const std::string &rel, const char *sha256,
                          std::size_t size) {
  using ej::core::json_escape;
  std::string s = "{\"uid\":" + std::to_string(msg.uid) + ",\"folder\":\"";
  json_escape(s, job.folder);
  s += "\",\"file\":\"";
  json_escape(s, rel);
  s += "\",\"sha256\":\"";
  s += sha256;
  s += "\",\"size\":" + std::to_string(size) + ",\"from\":\"";
  json_escape(s, msg.from);
  s += "\",\"subject\":\"";
  json_escape(s, msg.subject);
  s += "\",\"date\":\"";
  json_escape(s, msg.date);
  s += "\",\"ts\":" + std::to_string(msg.ts) + "}\n";
  return s;
}

void mbox_append(std::FILE *mbox, const EjMsg &msg, const char *data, std::size_t len, int64_t now) {
  std::fprintf(mbox, "From %s %lld\r\n", msg.from[0] ? msg.from : "unknown", static_cast<long long>(now));
  std::size_t at = 0;
  while (at < len) {
    const void *lf = std::memchr(data + at, '\n', len - at);
    std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char *>(lf) - data) + 1 : len;
    if (end - at >= 5 && std::memcmp(data + at, "From ", 5) == 0) std::fputc('>', mbox);
    std::fwrite(data + at, 1, end - at, mbox);
    at = end;
  }
  std::fflush(mbox);
}

int export_one(EjJob &job, const EjMsg &msg, char *path_out, std::size_t path_cap) {
  std::string rel = eml_rel_name(job.naming, msg);
  // A path that does not fit is never written under a shortened name.
  if (!path_join(path_out, path_cap, job.dir, rel)) {
    set_err("path too long for uid %u in %.200s", msg.uid, job.dir);
    return -1;
  }
  std::string parent(path_out);
  std::size_t slash = parent.rfind('/');
  if (slash == 0) {
    mkdirs(job.dir);
  } else if (slash != std::string::npos) {
    mkdirs(parent.substr(0, slash).c_str());
  }

  int rc = ej::core::cmd_exec(&job.cmd, "UID FETCH %u (BODY.PEEK[])", msg.uid);
  if (rc != 0) {
    if (rc > 0) set_err("server did not return uid %u", msg.uid);
    return -1;
  }
  if (!job.cmd.lit || job.cmd.lit_len == 0) {
    set_err("server did not return uid %u", msg.uid);
    return -1;
  }
  const char *data = job.cmd.lit;
  std::size_t len = job.cmd.lit_len;
  char sha[65];
  sha256_hex(data, len, sha);

  bool opened = false;
  if (write_synced(path_out, data, len, &opened) != 0) {
    set_err("cannot write %s", path_out);
    return -1;
  }
  if (job.format_mbox && job.mbox) mbox_append(job.mbox, msg, data, len, static_cast<int64_t>(std::time(nullptr)));

  std::lock_guard<std::mutex> hold(job.mlock);
  resume_add(job, msg.uid);
  if (job.manifest) manifest_add(job, manifest_line(job, msg, rel, sha, len));
  return 0;
}

}  // namespace ej::exporter
