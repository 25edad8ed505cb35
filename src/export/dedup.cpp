// The link index of a batch root: reading the folder directories'
// manifests into digest -> sources, and reaching a source's directory
// below the root without following a link.
#include "export/dedup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "core/error.h"
#include "export/files.h"
#include "export/layout.h"
#include "export/manifest.h"

namespace ej::exporter {

namespace {

// Maps SHA-256 digests to the files that hold them, so a writer can look for a message another
// folder already has. open() has to succeed first, since folders are read and sources reached
// through its descriptor. add_folder gives the folder a number and files each manifest message
// under its digest. find then turns a hex digest into candidate sources, and open_parent walks
// from the root to the directory of one of them.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length is checked first, so both digits of each pair are in range. "a7" gives 10 and 7, and
// 10 << 4 | 7 is 167. A bad digit can leave out half written, so callers use it only after true.
bool parse_digest(std::string_view hex, LinkIndex::Digest *out) {
  if (hex.size() != 2 * out->size()) return false;
  for (std::size_t i = 0; i < out->size(); i++) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// A directory step that stays where it is: not empty, ".", "..".
bool plain_step(std::string_view step) { return !step.empty() && step != "." && step != ".."; }

}  // namespace

std::size_t LinkIndex::DigestHash::operator()(const Digest &d) const {
  // The digest is uniformly distributed already: its first bytes will do.
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

LinkIndex::~LinkIndex() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

int LinkIndex::open(const std::string &root) {
  root_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) {
    ej::core::set_err("cannot open %s: %s", root.c_str(), std::strerror(errno));
    return -1;
  }
  return 0;
}

// Reading a folder again finds its old number, which is what lets add_folder recognise sources it
// already holds. Names are only appended, so a stored number stays a valid index.
uint32_t LinkIndex::dir_number(std::string_view dir) {
  for (uint32_t i = 0; i < dirs_.size(); i++)
    if (dirs_[i] == dir) return i;
  dirs_.emplace_back(dir);
  return static_cast<uint32_t>(dirs_.size() - 1);
}

void LinkIndex::add_all_folders() {
  if (root_fd_ < 0) return;
  std::vector<std::string> names;
  for_each_entry(root_fd_, [&](std::string_view name, unsigned char) {
    struct stat st;
    // AT_SYMLINK_NOFOLLOW reports a link as itself, so a link to a directory fails S_ISDIR.
    if (name[0] != '.' && fstatat(root_fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      names.emplace_back(name);
  });
  for (const std::string &n : names) add_folder(n);
}

void LinkIndex::add_folder(std::string_view dir) {
  // Only a single plain name passes: O_NOFOLLOW guards just the last component of a path.
  if (root_fd_ < 0 || !plain_step(dir) || dir.find('/') != std::string_view::npos) return;
  int dfd = openat(root_fd_, std::string(dir).c_str(), kDirFlags);
  if (dfd < 0) return;
  // O_NONBLOCK keeps the open from hanging on a FIFO of that name, which the S_ISREG test then
  // turns away.
  int mfd = openat(dfd, kManifestName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  ::close(dfd);
  if (mfd < 0) return;
  struct stat st;
  if (fstat(mfd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(mfd);
    return;
  }
  // The folder's messages as its manifest leaves them, a file moved by a
  // later update where one did; of a manifest that cannot be read whole,
  // the messages before the failure.
  FoldedLines folded;
  ManifestRead read = fold_manifest(mfd, FoldKeep::kLastPerUid, &folded);
  ManifestLines lines(mfd, read.end), updates(mfd, read.end);
  uint32_t number = dir_number(dir);
  ManifestLine m;
  for (const FoldedLine &f : folded) {
    Digest digest;
    if (f.size < 0 || lines.message(f, &m, &updates) != 0 || m.file.empty() || !parse_digest(m.sha256, &digest))
      continue;
    std::vector<LinkSource> &sources = by_digest_[digest];
    bool known = false;
    // The same folder and name is added once. Entries are not removed, so a moved file's earlier
    // name stays listed beside its new one.
    for (const LinkSource &s : sources) known = known || (s.dir == number && s.rel == m.file);
    if (known) continue;
    LinkSource src;
    src.dir = number;
    src.rel = std::move(m.file);
    src.size = m.size;
    sources.push_back(std::move(src));
  }
  ::close(mfd);
}

// The pointers lead into the index's vectors, so a later add_folder may invalidate them.
std::vector<const LinkSource *> LinkIndex::find(std::string_view sha_hex, std::string_view self) const {
  std::vector<const LinkSource *> out;
  Digest d;
  if (!parse_digest(sha_hex, &d)) return out;
  auto it = by_digest_.find(d);
  if (it == by_digest_.end()) return out;
  for (const LinkSource &s : it->second) {
    if (out.size() == kLinkTries) break;
    // Sources in self do not count towards the limit: self, A, self, B, C gives A, B, C.
    if (dirs_[s.dir] != self) out.push_back(&s);
  }
  return out;
}

// Opens one step at a time so that O_NOFOLLOW applies to every level: "x/y/1.eml" opens the
// folder, x and y, and leaves "1.eml" in base. An empty step, as in "x//y", ends in -1.
int LinkIndex::open_parent(const LinkSource &src, std::string *base) const {
  if (root_fd_ < 0 || src.dir >= dirs_.size()) return -1;
  int fd = openat(root_fd_, dirs_[src.dir].c_str(), kDirFlags);
  std::string_view rel = src.rel;
  while (fd >= 0) {
    std::size_t slash = rel.find('/');
    std::string_view step = rel.substr(0, slash);
    if (!plain_step(step)) break;
    if (slash == std::string_view::npos) {
      *base = step;
      return fd;
    }
    // The next level is opened relative to fd, so fd is closed only afterwards; a failed open ends
    // the loop.
    int next = openat(fd, std::string(step).c_str(), kDirFlags);
    ::close(fd);
    fd = next;
    rel.remove_prefix(slash + 1);
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace ej::exporter
