// The directory scan and the checkpoint reading behind verification: which
// .eml files lie in an export directory, and which UIDs its resume.json
// counts as done.
#include "verify/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "core/json.h"
#include "core/text.h"
#include "export/checkpoint.h"

namespace ej::verify {

namespace {

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

constexpr std::string_view kEml = ".eml";
constexpr int64_t kMaxUid = 4294967295LL;

bool is_eml_name(std::string_view name) {
  return name.size() > kEml.size() && name.front() != '.' && name.substr(name.size() - kEml.size()) == kEml;
}

// The entry's type without following a link; DT_UNKNOWN asks the file system.
unsigned char entry_type(int dirfd, const dirent *e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type;
  struct stat st;
  if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  return DT_UNKNOWN;
}

// Adds prefix + name of every .eml regular file of d; with subdirs, the
// names of its (non-hidden) subdirectories go there for a second pass.
void scan(DIR *d, const std::string &prefix, std::vector<std::string> &out, std::vector<std::string> *subdirs) {
  int fd = dirfd(d);
  while (const dirent *e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.empty() || name.front() == '.') continue;
    unsigned char type = entry_type(fd, e);
    if (type == DT_REG && is_eml_name(name)) {
      out.push_back(prefix + e->d_name);
    } else if (type == DT_DIR && subdirs) {
      subdirs->emplace_back(name);
    }
  }
}

}  // namespace

std::vector<std::string> list_eml_files(const char *dir) {
  std::vector<std::string> out;
  DirHandle top(opendir(dir));
  if (!top) return out;
  std::vector<std::string> subdirs;
  scan(top.get(), "", out, &subdirs);
  for (const std::string &sub : subdirs) {
    // Opened relative to the directory already open, and never through a
    // link that took the place of the subdirectory since it was listed.
    int fd = openat(dirfd(top.get()), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DirHandle d(fdopendir(fd));
    if (!d) {
      close(fd);
      continue;
    }
    scan(d.get(), sub + "/", out, nullptr);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int64_t> checkpoint_uids(const char *dir) {
  std::vector<int64_t> uids;
  char path[4352];
  if (!ej::core::path_join(path, sizeof path, dir, "resume.json")) return uids;
  // Non-blocking, so a FIFO in its place cannot hold the verification up.
  FdCloser f{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return uids;
  struct stat st;
  if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > ej::exporter::kMaxCheckpointBytes)
    return uids;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(f.fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  ej::core::JsonDoc doc = ej::core::json_parse(text.data(), text.size());
  if (!doc) return uids;
  yyjson_val *completed = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "completed");
  if (!yyjson_is_arr(completed)) return uids;
  uids.reserve(yyjson_arr_size(completed));
  std::size_t i, n;
  yyjson_val *v;
  // Stricter than the export's reading, which cuts numbers to 32 bits: only
  // what is a UID can be reported missing.
  yyjson_arr_foreach(completed, i, n, v) {
    if (!yyjson_is_uint(v)) continue;
    uint64_t uid = yyjson_get_uint(v);
    if (uid >= 1 && uid <= static_cast<uint64_t>(kMaxUid)) uids.push_back(static_cast<int64_t>(uid));
  }
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

int64_t uid_of_name(std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  if (slash != std::string_view::npos) rel.remove_prefix(slash + 1);
  constexpr std::string_view kPrefix = "uid-";
  if (rel.size() <= kPrefix.size() + kEml.size() || rel.substr(0, kPrefix.size()) != kPrefix ||
      rel.substr(rel.size() - kEml.size()) != kEml)
    return 0;
  std::string_view digits = rel.substr(kPrefix.size(), rel.size() - kPrefix.size() - kEml.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  int64_t uid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (ec != std::errc() || end != digits.data() + digits.size() || uid > kMaxUid) return 0;
  return uid;
}

}  // namespace ej::verify
