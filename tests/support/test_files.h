// Small file helpers for tests: a whole file as bytes, writing or extending
// one, and a temporary directory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ej::test {

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline void append(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// Makes an export directory's checkpoint say that its last run did not end
// cleanly, as a run cut in the middle leaves it: a test that puts in place
// what such a run would leave behind calls it, so the next run looks
// through the directory.
inline void mark_unclean_end(const std::string &dir) {
  std::string path = dir + "/resume.json";
  if (!std::filesystem::exists(path)) return;
  std::string text = slurp(path);
  const std::string mark = ",\"clean\":true";
  if (std::size_t at = text.find(mark); at != std::string::npos) text.erase(at, mark.size());
  spit(path, text);
}

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const char *prefix = "ej-test") {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ej::test
