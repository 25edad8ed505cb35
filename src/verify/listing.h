// What an export directory holds, as verification sees it: files opened only
// inside the directory and only when they are regular files, read line by
// line, the message files on the disk and the UIDs the checkpoint vouches for.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ej::verify {

// A file descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd &operator=(Fd &&o) noexcept;
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Why open_inside gave no descriptor.
enum class Refusal {
  kNone,          // opened
  kMissing,       // no such file, or a name that leaves the directory
  kLink,          // the file itself is a symbolic link
  kLinkOnTheWay,  // a directory part of the name is a symbolic link
  kNotRegular,    // a FIFO, a device, a socket or a directory
  kError,         // the system refused; err holds its errno
};

struct Opened {
  Fd fd;
  Refusal refusal = Refusal::kNone;
  int err = 0;
};

// Opens the regular file that the relative name rel ("uid-7.eml",
// "2024-01/uid-7.eml") names below the open directory dir_fd, one component
// at a time and never through a link, so nothing outside the directory is
// read. Non-blocking, so a FIFO or a device put in a file's place cannot
// hold the caller up. An absolute name or one with a ".." step is missing.
Opened open_inside(int dir_fd, std::string_view rel);

// The refusal as report text: "a symbolic link", "a link on its way", "not a
// regular file" or the system's text; "" for kNone and kMissing.
std::string refusal_text(const Opened &o);

// The directory's manifest.jsonl, opened with open_inside; when it cannot be
// read, an invalid Fd and the error set ("no manifest.jsonl in <dir>",
// "manifest.jsonl in <dir> is not a regular file", ...).
Fd open_manifest(int dir_fd, const char *dir);

// Calls fn with each regular file ending in ".eml" in the open directory
// dir_fd and in its direct subdirectories, and in a Maildir (a directory
// holding cur/, new/ and tmp/) every regular file of cur/ and new/, each by
// its name relative to dir_fd as the manifest writes it ("uid-7.eml",
// "2024-01/uid-7.eml", "cur/1704448800.U7V77.ej:2,S"), in the directories'
// order. Names beginning with '.' (files and directories) are passed over,
// links are not followed; an unreadable directory adds nothing.
void for_each_eml_file(int dir_fd, const std::function<void(std::string_view rel)> &fn);

// A file name's 128 bits of SHA-256: what verification keeps of each name
// to tell which files no manifest line names, 16 bytes however long the
// name, and no name a planted file could be made to share.
struct NameKey {
  uint64_t hi = 0, lo = 0;
  auto operator<=>(const NameKey &) const = default;
};
NameKey name_key(std::string_view name);

// The UIDs resume.json in the open directory dir_fd lists under "completed",
// ascending and without repeats; entries that are not UIDs are passed over.
// Empty when the file is absent, empty, a link, not a regular file, larger
// than the checkpoint limit or not a JSON object with a "completed" array.
// The text is checked and read as a stream (see completed.h).
std::vector<uint32_t> checkpoint_uids(int dir_fd);

// N when the last part of a relative name is "uid-N.eml" (N decimal digits
// within the UID range) or a Maildir name of the export for UID N, else 0.
int64_t uid_of_name(std::string_view rel);

}  // namespace ej::verify
