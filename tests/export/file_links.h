// Hard links seen from a test: a file's status without following a link,
// and whether two names are one file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace ej::test {

inline struct stat stat_of(const std::string &path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

inline bool same_inode(const std::string &a, const std::string &b) {
  struct stat x = stat_of(a), y = stat_of(b);
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace ej::test
