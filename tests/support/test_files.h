// Small file helpers for tests: a whole file as bytes, and writing one.
#pragma once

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

}  // namespace ej::test
