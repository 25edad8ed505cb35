// File helpers shared by the export and verification: paths that are never
// shortened, directory creation, the entries of a directory, and reading a
// file line by line.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "core/text.h"

namespace ej::exporter {

using ej::core::path_join;

// Creates path and every missing level above it with mode (private to the
// user by default: an archive holds mail). 0, or the errno of the first
// level that could not be made.
int mkdirs(const char *path, unsigned mode = 0700);

// Calls fn with the name of every entry of the open directory fd but "."
// and "..", and its type (DT_UNKNOWN when the file system gives none). 0,
// or the errno of a failed open.
template <class F>
int for_each_entry(int fd, F &&fn) {
  int scan_fd = dup(fd);
  if (scan_fd < 0) return errno;
  DIR *d = fdopendir(scan_fd);
  if (!d) {
    int e = errno;
    ::close(scan_fd);
    return e;
  }
  // The duplicate shares the position of fd: rewound, the whole directory
  // is read whatever an earlier scan left.
  rewinddir(d);
  while (dirent *e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    fn(name, e->d_type);
  }
  closedir(d);
  return 0;
}

// What a reading of lines came to.
struct LinesRead {
  int err = 0;            // the errno of a failed read
  uint64_t too_long = 0;  // the number (from 1) of the line longer than the limit that ended the reading
  uint64_t end = 0;       // the offset just after the last line read
  bool ok() const { return err == 0 && too_long == 0; }
};

// Calls fn with every line read from fd from its current position (its LF
// removed; the last one may have none) and the offset of its first byte,
// until fn returns false. A line longer than max_line ends the reading
// with its number in too_long: it is neither cut nor skipped, so a reader
// sees every line or learns which one it could not hold, and memory stays
// within max_line.
LinesRead read_lines(int fd, const std::function<bool(std::string_view line, uint64_t at)> &fn, std::size_t max_line);

}  // namespace ej::exporter
