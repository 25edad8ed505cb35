// Archive verification: every message file that manifest.jsonl lists must
// exist and hash to the recorded SHA-256, every UID the checkpoint counts as
// done must have a manifest line, and .eml files no line names are reported
// as unlisted. Only regular files inside the directory are read, each opened
// relative to the directory opened once: a listed name that is absolute or
// steps up with ".." counts as missing and is not opened, and a link (at any
// level), a FIFO, a device or a directory is corrupt with its reason. The
// report drops whole problem entries that do not fit its buffer, so it stays
// valid JSON; the counters stay complete.
#include <ej.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/boundary.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/jsonout.h"
#include "export/files.h"
#include "export/manifest.h"
#include "verify/listing.h"

namespace ej::verify {

using namespace ej::core;

struct EjVerify {
  int64_t ok = 0;
  int64_t missing = 0;
  int64_t corrupt = 0;
  int64_t total = 0;
  int64_t unlisted = 0;
  std::vector<std::string> files;  // problem entries, each one JSON object
  std::size_t files_bytes = 0;     // their length with a comma each
};

EjVerify s_verify;

namespace {

// The report's buffer, and what of it the problem entries may take: the
// counters around the list need at most kReportFrame bytes.
constexpr std::size_t kReportBytes = 2097152;
constexpr std::size_t kReportFrame = 256;
// Closing the list and the "unlisted" counter, with the NUL.
constexpr std::size_t kReportTail = 40;
// Problem entries kept for the report; the rest are only counted, so a huge
// broken manifest costs no more memory than a small one.
constexpr std::size_t kMaxListedEntries = 4096;

char report_out[kReportBytes];

// The lowercase hex SHA-256 of what fd reads into hexout[65]; 0, or the
// errno of a failed read.
int fd_sha256(int fd, char *hexout) {
  ej::core::Sha256 h;
  static thread_local unsigned char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    h.update(buf, static_cast<std::size_t>(n));
  }
  h.finish_hex(hexout);
  return 0;
}

// Keeps the entry for the report while it fits both the entry count and the
// report's room; the caller has counted it either way. A reason goes only
// into entries that have one, so the plain ones keep their shape.
void verify_add(EjVerify &v, int64_t uid, std::string_view file, const char *status, std::string_view reason = {}) {
  if (v.files.size() >= kMaxListedEntries) return;
  std::string e = "{\"uid\":" + std::to_string(uid) + ",\"file\":\"";
  json_escape(e, file);
  e += "\",\"status\":\"";
  e += status;
  if (!reason.empty()) {
    e += "\",\"reason\":\"";
    json_escape(e, reason);
  }
  e += "\"}";
  if (v.files_bytes + e.size() + 1 > kReportBytes - kReportFrame) return;
  try {
    v.files.push_back(std::move(e));
    v.files_bytes += v.files.back().size() + 1;
  } catch (const std::bad_alloc &) {
    // Left out of the list; the counters still count it.
  }
}

// Marks name (or uid) as seen when the sorted list holds it.
template <class T, class K>
void mark_seen(const std::vector<T> &sorted, std::vector<char> &seen, const K &key) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), key);
  if (it != sorted.end() && *it == key) seen[static_cast<std::size_t>(it - sorted.begin())] = 1;
}

int verify_dir(const char *dir) {
  if (!dir || !dir[0]) {
    set_err("no dir");
    return -1;
  }
  s_verify = EjVerify{};
  Fd top(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    set_err("no manifest.jsonl in %s", dir);
    return -1;
  }
  // The export writes a file, then its manifest line, then the checkpoint
  // naming it. Reading in the opposite order (files, checkpoint, manifest)
  // means an export running meanwhile can make a file look unlisted, which
  // is harmless, but never make a checkpointed UID look missing.
  std::vector<std::string> emls = list_eml_files(top.get());
  std::vector<int64_t> done = checkpoint_uids(top.get());
  Fd manifest = open_manifest(top.get(), dir);
  if (!manifest) return -1;
  std::vector<char> eml_named(emls.size(), 0);
  std::vector<char> uid_listed(done.size(), 0);
  EjVerify &v = s_verify;
  // The message lines in their order; a flags update that renamed a file
  // (a Maildir name carries the flags) moves the last line of its UID to
  // the new name.
  struct Listed {
    int64_t uid;
    std::string file;
    std::string sha;
  };
  std::vector<Listed> listed;
  std::unordered_map<int64_t, std::size_t> last_of;
  int read_err = ej::exporter::for_each_line(manifest.get(), [&](std::string &line) {
    ej::exporter::ManifestLine m = ej::exporter::parse_manifest_line(line);
    if (m.kind == ej::exporter::ManifestLine::kMessage) {
      last_of[m.raw_uid] = listed.size();
      listed.push_back(Listed{m.raw_uid, std::move(m.file), std::move(m.sha256)});
    } else if (m.kind == ej::exporter::ManifestLine::kFlagsUpdate && !m.file.empty()) {
      auto it = last_of.find(m.raw_uid);
      if (it != last_of.end()) listed[it->second].file = std::move(m.file);
    }
  });
  if (read_err != 0) {
    s_verify = EjVerify{};
    set_err("cannot read manifest.jsonl in %s: %s", dir, std::strerror(read_err));
    return -1;
  }
  for (const Listed &l : listed) {
    int64_t uid = l.uid;
    std::string_view name = l.file;
    v.total++;
    mark_seen(emls, eml_named, name);
    mark_seen(done, uid_listed, uid);
    Opened file_fd = open_inside(top.get(), name);
    if (file_fd.refusal == Refusal::kMissing) {
      v.missing++;
      verify_add(v, uid, name, "missing");
      continue;
    }
    char hex[65];
    int hash_err = file_fd.fd ? fd_sha256(file_fd.fd.get(), hex) : 0;
    if (!file_fd.fd || hash_err != 0) {
      v.corrupt++;
      verify_add(v, uid, name, "corrupt", file_fd.fd ? std::strerror(hash_err) : refusal_text(file_fd));
      continue;
    }
    if (std::string_view(hex) == l.sha) {
      v.ok++;
    } else {
      v.corrupt++;
      verify_add(v, uid, name, "corrupt");
    }
  }
  // A UID the checkpoint counts as exported but no manifest line vouches
  // for is a lost message: the next export would skip it for good.
  for (std::size_t i = 0; i < done.size(); i++) {
    if (uid_listed[i]) continue;
    v.missing++;
    v.total++;
    verify_add(v, done[i], "", "missing");
  }
  // A file without a manifest line is not damage (an export stopped between
  // writing it and recording it leaves one), so it has its own counter.
  for (std::size_t i = 0; i < emls.size(); i++) {
    if (eml_named[i]) continue;
    v.unlisted++;
    verify_add(v, uid_of_name(emls[i]), emls[i], "unlisted");
  }
  s_last_error[0] = '\0';
  return 0;
}

const char *report() {
  const EjVerify &v = s_verify;
  JsonOut j(report_out, sizeof report_out);
  j.fmt("{\"ok\":%lld,\"missing\":%lld,\"corrupt\":%lld,\"total\":%lld,\"files\":[", static_cast<long long>(v.ok),
        static_cast<long long>(v.missing), static_cast<long long>(v.corrupt), static_cast<long long>(v.total));
  bool first = true;
  for (const std::string &e : v.files) {
    if (e.size() + 1 + kReportTail > j.room()) break;
    if (!first) j.raw(",");
    j.raw(e);
    first = false;
  }
  j.fmt("],\"unlisted\":%lld}", static_cast<long long>(v.unlisted));
  return report_out;
}

}  // namespace

}  // namespace ej::verify

extern "C" {

EJ_EXPORT int ej_verify_dir(const char *dir) {
  return ej::core::guarded(-1, [&] { return ej::verify::verify_dir(dir); });
}

EJ_EXPORT const char *ej_verify_report_json(void) {
  return ej::core::guarded<const char *>("", [] { return ej::verify::report(); });
}

}  // extern "C"
