// One copy per message across the folders of a batch root: the index of
// the messages the root's folder directories already hold, by SHA-256, that
// a folder's writer consults to store a message as a hard link to a file of
// another folder instead of as a second copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ej::exporter {

// Where a message's bytes lie: a folder directory of the root (by its
// number, see LinkIndex::dir_name) and the file's name relative to it.
struct LinkSource {
  uint32_t dir = 0;
  std::string rel;
  int64_t size = 0;
};

// How many of a digest's sources a writer tries before it keeps its copy:
// every try hashes a file, and stale entries (files renamed or removed
// since the manifest was read) are rare.
inline constexpr std::size_t kLinkTries = 3;

// Built by the batch thread when the batch starts and brought up to date
// after each folder's export, while no writer holds it; a folder's writer
// only reads it.
class LinkIndex {
 public:
  using Digest = std::array<unsigned char, 32>;

  LinkIndex() = default;
  ~LinkIndex();
  LinkIndex(const LinkIndex &) = delete;
  LinkIndex &operator=(const LinkIndex &) = delete;

  // Opens the root directory, through which every source is reached. -1
  // with the last error "cannot open <root>: <reason>".
  int open(const std::string &root);
  // Reads the manifest of every direct subdirectory of the root (names
  // beginning with '.' and links passed over).
  void add_all_folders();
  // Reads the manifest of root/<dir>, adding the files it lists that the
  // index does not hold yet; a flags update line that names a new file
  // moves its message there. A manifest that cannot be opened adds
  // nothing; one that cannot be read whole, the messages before the failure.
  void add_folder(std::string_view dir);

  // The first kLinkTries sources of the digest (64 hex digits) that lie in
  // a folder directory other than self, in the order they were added.
  std::vector<const LinkSource *> find(std::string_view sha_hex, std::string_view self) const;
  const std::string &dir_name(uint32_t dir) const { return dirs_[dir]; }
  // The number of distinct digests held.
  std::size_t size() const { return by_digest_.size(); }

  // Opens the directory that holds src's file, below the root and never
  // through a link: the folder directory, then each directory step of its
  // name. The descriptor (the caller closes it) and the file's last name
  // in *base; -1 when a step is missing, a link or not a directory.
  int open_parent(const LinkSource &src, std::string *base) const;

 private:
  struct DigestHash {
    std::size_t operator()(const Digest &d) const;
  };
  uint32_t dir_number(std::string_view dir);

  int root_fd_ = -1;
  std::vector<std::string> dirs_;
  std::unordered_map<Digest, std::vector<LinkSource>, DigestHash> by_digest_;
};

}  // namespace ej::exporter
