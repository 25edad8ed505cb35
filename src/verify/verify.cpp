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
#include <queue>
#include <string>
#include <string_view>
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

// A problem entry as the report lists it. A reason goes only into entries
// that have one, so the plain ones keep their shape.
std::string entry_text(int64_t uid, std::string_view file, const char *status, std::string_view reason = {}) {
  std::string e = "{\"uid\":" + std::to_string(uid) + ",\"file\":\"";
  json_escape(e, file);
  e += "\",\"status\":\"";
  e += status;
  if (!reason.empty()) {
    e += "\",\"reason\":\"";
    json_escape(e, reason);
  }
  e += "\"}";
  return e;
}

// Whether an entry of n bytes fits the report's room for entries.
bool entry_fits(const EjVerify &v, std::size_t n) { return v.files_bytes + n + 1 <= kReportBytes - kReportFrame; }

// Keeps the entry for the report while it fits both the entry count and the
// report's room; the caller has counted it either way.
void verify_add(EjVerify &v, std::string e) {
  if (v.files.size() >= kMaxListedEntries || !entry_fits(v, e.size())) return;
  try {
    v.files.push_back(std::move(e));
    v.files_bytes += v.files.back().size() + 1;
  } catch (const std::bad_alloc &) {
    // Left out of the list; the counters still count it.
  }
}

void verify_add(EjVerify &v, int64_t uid, std::string_view file, const char *status, std::string_view reason = {}) {
  if (v.files.size() >= kMaxListedEntries) return;
  verify_add(v, entry_text(uid, file, status, reason));
}

// Marks key as seen when the sorted list holds it.
template <class T>
void mark_seen(const std::vector<T> &sorted, std::vector<char> &seen, const T &key) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), key);
  if (it != sorted.end() && *it == key) seen[static_cast<std::size_t>(it - sorted.begin())] = 1;
}

// The entries of the unlisted files, ascending by name. Only the keys of
// the names were kept, so the directory is read again for the names of the
// unlisted keys, a bounded number at a time: the smallest names whose
// entry still fits, added in order, until the report is full or no name is
// left (a file made since the first reading is not among the keys).
void add_unlisted(EjVerify &v, int dir_fd, const std::vector<NameKey> &keys, const std::vector<char> &named) {
  std::string after;
  bool first = true;
  while (v.files.size() < kMaxListedEntries) {
    std::size_t room = kMaxListedEntries - v.files.size();
    // A max-heap of the smallest names past the last pass.
    std::priority_queue<std::string> smallest;
    bool more = false;
    for_each_eml_file(dir_fd, [&](std::string_view rel) {
      if (!first && rel <= after) return;
      NameKey key = name_key(rel);
      auto it = std::lower_bound(keys.begin(), keys.end(), key);
      if (it == keys.end() || !(*it == key) || named[static_cast<std::size_t>(it - keys.begin())]) return;
      if (!entry_fits(v, entry_text(uid_of_name(rel), rel, "unlisted").size())) return;
      if (smallest.size() == room && rel >= smallest.top()) {
        more = true;
        return;
      }
      smallest.emplace(rel);
      if (smallest.size() > room) {
        smallest.pop();
        more = true;
      }
    });
    std::vector<std::string> names;
    names.reserve(smallest.size());
    for (; !smallest.empty(); smallest.pop()) names.push_back(smallest.top());
    if (names.empty()) return;
    for (auto it = names.rbegin(); it != names.rend(); ++it) verify_add(v, uid_of_name(*it), *it, "unlisted");
    if (!more) return;
    after = names.front();
    first = false;
  }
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
  std::vector<NameKey> on_disk;
  for_each_eml_file(top.get(), [&](std::string_view rel) { on_disk.push_back(name_key(rel)); });
  std::sort(on_disk.begin(), on_disk.end());
  std::vector<uint32_t> done = checkpoint_uids(top.get());
  Fd manifest = open_manifest(top.get(), dir);
  if (!manifest) return -1;
  std::vector<char> eml_named(on_disk.size(), 0);
  std::vector<char> uid_listed(done.size(), 0);
  EjVerify &v = s_verify;
  // The message lines in their order; a flags update that renamed a file
  // (a Maildir name carries the flags) moves the last line of its UID to
  // the new name. Each line is read again for its file and digest.
  ej::exporter::FoldedLines listed;
  ej::exporter::ManifestRead read = fold_manifest(manifest.get(), ej::exporter::FoldKeep::kEveryLine, &listed);
  ej::exporter::ManifestLines lines(manifest.get(), read.end), updates(manifest.get(), read.end);
  auto failed = [&](const ej::exporter::ManifestRead &r) {
    s_verify = EjVerify{};
    set_err("cannot read manifest.jsonl in %s: %s", dir, r.text().c_str());
    return -1;
  };
  if (!read.ok()) return failed(read);
  ej::exporter::ManifestLine m;
  for (const ej::exporter::FoldedLine &f : listed) {
    if (int e = lines.message(f, &m, &updates)) return failed(ej::exporter::ManifestRead{e});
    int64_t uid = m.raw_uid;
    std::string_view name = m.file;
    v.total++;
    mark_seen(on_disk, eml_named, name_key(name));
    if (uid > 0 && uid <= UINT32_MAX) mark_seen(done, uid_listed, static_cast<uint32_t>(uid));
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
    if (std::string_view(hex) == m.sha256) {
      v.ok++;
    } else {
      v.corrupt++;
      verify_add(v, uid, name, "corrupt");
    }
  }
  listed = {};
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
  for (char n : eml_named) v.unlisted += n ? 0 : 1;
  if (v.unlisted > 0) add_unlisted(v, top.get(), on_disk, eml_named);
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
