// File helpers: directory creation, line reading.
#include "export/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cerrno>
#include <cstring>
#include <string>

#include "core/text.h"

namespace ej::exporter {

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


bool for_each_line(std::FILE *f, const std::function<void(std::string &)> &fn, std::size_t max_line) {
  std::string line;
  bool too_long = false;
  char buf[8192];
  while (std::fgets(buf, sizeof buf, f)) {
    std::size_t n = std::strlen(buf);
    if (!too_long) {
      if (line.size() + n > max_line) {
        too_long = true;
        line.clear();
      } else {
        line.append(buf, n);
      }
    }
    bool ended = n > 0 && buf[n - 1] == '\n';
    if (!ended && !std::feof(f)) continue;
    if (!too_long) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      fn(line);
    }
    line.clear();
    too_long = false;
  }
  return !std::ferror(f);
}

}  // namespace ej::exporter
