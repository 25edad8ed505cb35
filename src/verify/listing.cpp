// The confined opening, line reading, directory scan and checkpoint reading
// behind verification: files are reached only inside the directory opened
// once, and only regular files are read.
#include "verify/listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "core/digest.h"
#include "core/error.h"
#include "export/checkpoint.h"
#include "export/layout.h"
#include "verify/completed.h"

namespace ej::verify {

namespace {

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

constexpr std::string_view kEml = ".eml";
constexpr std::string_view kTmp = ".tmp";
constexpr int64_t kMaxUid = 4294967295LL;

// A name no file can have is as missing as one that is not there.
bool no_such_name(int err) { return err == ENOENT || err == ENAMETOOLONG; }

Opened refused(Refusal why, int err = 0) {
  Opened out;
  out.refusal = why;
  out.err = err;
  return out;
}

// Why a directory part of a name could not be opened: a link there is
// refused, anything else in its place means the file is not there.
Opened refuse_directory_part(int at, const std::string &part, int err) {
  if (no_such_name(err)) return refused(Refusal::kMissing);
  struct stat st;
  if (fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refused(Refusal::kError, err);
  if (S_ISLNK(st.st_mode)) return refused(Refusal::kLinkOnTheWay);
  if (!S_ISDIR(st.st_mode)) return refused(Refusal::kMissing);
  return refused(Refusal::kError, err);
}

bool is_eml_name(std::string_view name) {
  return name.size() > kEml.size() && name.front() != '.' && name.substr(name.size() - kEml.size()) == kEml;
}

bool is_tmp_name(std::string_view name) {
  return name.size() >= kTmp.size() && name.substr(name.size() - kTmp.size()) == kTmp;
}

// The entry's type without following a link; DT_UNKNOWN asks the file system.
unsigned char entry_type(int dir_fd, const dirent *e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type;
  struct stat st;
  if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  return DT_UNKNOWN;
}

// Calls fn with prefix + name of every .eml regular file of d (with
// any_name, of every regular file); with subdirs, the names of its
// (non-hidden) subdirectories go there for a second pass.
void scan(DIR *d, const std::string &prefix, const std::function<void(std::string_view)> &fn,
          std::vector<std::string> *subdirs, bool any_name = false) {
  int fd = dirfd(d);
  while (const dirent *e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.empty() || name.front() == '.') continue;
    unsigned char type = entry_type(fd, e);
    if (type == DT_REG && (is_eml_name(name) || (any_name && !is_tmp_name(name)))) {
      if (prefix.empty()) {
        fn(name);
      } else {
        fn(prefix + e->d_name);
      }
    } else if (type == DT_DIR && subdirs) {
      subdirs->emplace_back(name);
    }
  }
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Fd &Fd::operator=(Fd &&o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Opened open_inside(int dir_fd, std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return refused(Refusal::kMissing);
  std::vector<std::string> parts;
  while (!rel.empty()) {
    std::size_t slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    if (part == "..") return refused(Refusal::kMissing);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  // "." and the like name the directory itself.
  if (parts.empty()) return refused(Refusal::kNotRegular);
  Fd held;
  int at = dir_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); i++) {
    int fd = openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return refuse_directory_part(at, parts[i], errno);
    held = Fd(fd);
    at = held.get();
  }
  const char *leaf = parts.back().c_str();
  // Looked at before it is opened: opening a device can act on the device,
  // and only a regular file is ever read. The fstat after the open catches a
  // file swapped in between.
  struct stat st;
  if (fstatat(at, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return no_such_name(errno) ? refused(Refusal::kMissing) : refused(Refusal::kError, errno);
  if (S_ISLNK(st.st_mode)) return refused(Refusal::kLink);
  if (!S_ISREG(st.st_mode)) return refused(Refusal::kNotRegular);
  Opened out;
  out.fd = Fd(openat(at, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!out.fd) {
    int err = errno;
    if (err == ELOOP) return refused(Refusal::kLink);
    if (no_such_name(err)) return refused(Refusal::kMissing);
    return refused(Refusal::kError, err);
  }
  if (fstat(out.fd.get(), &st) != 0) return refused(Refusal::kError, errno);
  if (!S_ISREG(st.st_mode)) return refused(Refusal::kNotRegular);
  return out;
}

std::string refusal_text(const Opened &o) {
  switch (o.refusal) {
    case Refusal::kLink: return "a symbolic link";
    case Refusal::kLinkOnTheWay: return "a link on its way";
    case Refusal::kNotRegular: return "not a regular file";
    case Refusal::kError: return std::strerror(o.err);
    case Refusal::kNone:
    case Refusal::kMissing: break;
  }
  return "";
}

Fd open_manifest(int dir_fd, const char *dir) {
  Opened m = open_inside(dir_fd, ej::exporter::kManifestName);
  switch (m.refusal) {
    case Refusal::kNone: return std::move(m.fd);
    case Refusal::kMissing: ej::core::set_err("no manifest.jsonl in %s", dir); break;
    case Refusal::kError: ej::core::set_err("cannot open manifest.jsonl in %s: %s", dir, std::strerror(m.err)); break;
    default: ej::core::set_err("manifest.jsonl in %s is %s", dir, refusal_text(m).c_str()); break;
  }
  return Fd();
}

void for_each_eml_file(int dir_fd, const std::function<void(std::string_view rel)> &fn) {
  // A description of its own for the scan, so the caller's descriptor keeps
  // its place and stays open.
  int scan_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan_fd < 0) return;
  DirHandle top(fdopendir(scan_fd));
  if (!top) {
    close(scan_fd);
    return;
  }
  std::vector<std::string> subdirs;
  scan(top.get(), "", fn, &subdirs);
  auto has_dir = [&](const char *name) { return std::find(subdirs.begin(), subdirs.end(), name) != subdirs.end(); };
  // Every file in a Maildir's cur/ and new/ is a message, whatever its name.
  bool maildir = has_dir(ej::exporter::kMaildirCur) && has_dir(ej::exporter::kMaildirNew) &&
                 has_dir(ej::exporter::kMaildirTmp);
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
    bool messages = maildir && (sub == ej::exporter::kMaildirCur || sub == ej::exporter::kMaildirNew);
    scan(d.get(), sub + "/", fn, nullptr, messages);
  }
}

NameKey name_key(std::string_view name) {
  static thread_local ej::core::Sha256 h;
  h.reset();
  h.update(name.data(), name.size());
  char hex[65];
  h.finish_hex(hex);
  NameKey k;
  std::from_chars(hex, hex + 16, k.hi, 16);
  std::from_chars(hex + 16, hex + 32, k.lo, 16);
  return k;
}

std::vector<uint32_t> checkpoint_uids(int dir_fd) {
  std::vector<uint32_t> uids;
  Opened f = open_inside(dir_fd, ej::exporter::kCheckpointName);
  if (!f.fd) return uids;
  struct stat st;
  if (fstat(f.fd.get(), &st) != 0 || st.st_size <= 0 || st.st_size > ej::exporter::kMaxCheckpointBytes) return uids;
  // Stricter than the export's reading, which cuts numbers to 32 bits: only
  // what is a UID can be reported missing.
  if (!read_completed_uids(f.fd.get(), static_cast<uint64_t>(st.st_size), &uids)) return uids;
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

int64_t uid_of_name(std::string_view rel) {
  if (uint32_t uid = ej::exporter::maildir_name_uid(rel)) return uid;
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
