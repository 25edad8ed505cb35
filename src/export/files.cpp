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

// Makes directory paths level by level and splits a descriptor's bytes into lines for a callback,
// both reporting failure as an errno value. mkdirs tries the prefix before each slash past the
// first character and then the whole path: for "/a/b" that is "/a", then "/a/b".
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

int for_each_line(int fd, const std::function<void(std::string &)> &fn, std::size_t max_line) {
  std::unique_ptr<char[]> buf(new char[kLineChunk]);
  std::string line;
  bool too_long = false;
  bool pending = false;
  for (;;) {
    ssize_t n = read(fd, buf.get(), kLineChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // Set for bytes not yet closed by an LF, so a last line without one still reaches fn after
      // the loop.
      pending = true;
      if (!too_long) {
        if (line.size() + piece.size() > max_line) {
          too_long = true;
          // Only the rest of this line is dropped: too_long holds across chunks until its LF
          // resets it.
          line.clear();
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!too_long) fn(line);
      line.clear();
      too_long = false;
      pending = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (pending && !too_long) fn(line);
  return 0;
}

}  // namespace ej::exporter
