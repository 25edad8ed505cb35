// File helpers: directory creation, line reading.
#include "export/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <string>

#include "core/text.h"

namespace ej::exporter {

// Creates directory chains and reads a descriptor line by line in fixed chunks. mkdirs makes every
// prefix before a slash, then the whole path: "/a/b" tries "/a", then "/a/b". It starts at index 1
// so that a leading slash gives no empty prefix. read_lines hands lines to a callback and reports
// where the reading ended.
int mkdirs(const char *path, unsigned mode) {
  std::string buf(path);
  auto make = [&](const std::string &p) -> int {
    if (mkdir(p.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST) return 0;
    return errno;
  };
  for (std::size_t i = 1; i < buf.size(); i++) {
    if (buf[i] != '/') continue;
    if (int e = make(buf.substr(0, i))) return e;
  }
  return make(buf);
}


namespace {

constexpr std::size_t kLineChunk = 65536;

}  // namespace

LinesRead read_lines(int fd, const std::function<bool(std::string_view, uint64_t)> &fn, std::size_t max_line) {
  LinesRead r;
  std::unique_ptr<char[]> buf(new char[kLineChunk]);
  // The part of a line that began in an earlier chunk; a line within one
  // chunk is handed over where it lies.
  std::string line;
  bool pending = false;
  uint64_t at = 0, number = 0, pos = 0;
  for (;;) {
    ssize_t n = read(fd, buf.get(), kLineChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      return r;
    }
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // Still pending means the line began in an earlier chunk and keeps its number and offset.
      if (!pending) {
        at = pos;
        number++;
        pending = true;
      }
      // Tested before appending, so line never outgrows max_line; end points at the start of the
      // refused line.
      if (line.size() + piece.size() > max_line) {
        r.too_long = number;
        r.end = at;
        return r;
      }
      pos += piece.size();
      if (nl == std::string_view::npos) {
        line.append(piece);
        break;
      }
      pos++;
      bool go_on;
      if (line.empty()) {
        go_on = fn(piece, at);
      } else {
        line.append(piece);
        go_on = fn(line, at);
        line.clear();
      }
      pending = false;
      r.end = pos;
      if (!go_on) return r;
      chunk.remove_prefix(nl + 1);
    }
  }
  // Delivers a last line without an LF. "ab\ncd" gives "ab" at 0 and "cd" at 3, with end 5.
  if (pending) {
    fn(line, at);
    r.end = pos;
  }
  return r;
}

}  // namespace ej::exporter
