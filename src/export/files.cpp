// Export file helpers. Every file that the checkpoint or the manifest vouches
// for is on the disk first: .eml files are synced before they are counted,
// and manifest.jsonl and resume.json change only by an atomic replace.
#include "export/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/sha256.h>

#include <cstring>
#include <string>

#include "core/text.h"

namespace ej::exporter {

void mkdirs(const char *path) {
  char buf[4096];
  ej::core::copy_cut(buf, path);
  for (char *p = buf + 1; *p; p++) {
    if (*p != '/' && *p != '\\') continue;
    *p = '\0';
    mkdir(buf, 0755);
    *p = '/';
  }
  mkdir(buf, 0755);
}

void sha256_hex(const void *data, std::size_t len, char *hexout) {
  unsigned char sum[32];
  mbedtls_sha256(static_cast<const unsigned char *>(data), len, sum, 0);
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; i++) {
    hexout[2 * i] = kHex[sum[i] >> 4];
    hexout[2 * i + 1] = kHex[sum[i] & 15];
  }
  hexout[64] = '\0';
}

int write_synced(const char *path, const void *data, std::size_t len, bool *opened) {
  if (opened) *opened = false;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (opened) *opened = true;
  const char *p = static_cast<const char *>(data);
  std::size_t left = len;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) {
    close(fd);
    return -1;
  }
  return close(fd) == 0 ? 0 : -1;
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

namespace {

// Syncs the directory holding path, so a rename into it is on the disk too.
void sync_parent(const char *path) {
  std::string dir(path);
  std::size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

int replace_file(const char *path, const std::function<bool(std::FILE *)> &write) {
  std::string tmp = std::string(path) + ".tmp";
  std::FILE *f = std::fopen(tmp.c_str(), "wb");
  if (!f) return -1;
  bool ok = write(f);
  ok = std::fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path) != 0) {
    std::remove(tmp.c_str());
    return -1;
  }
  sync_parent(path);
  return 0;
}

}  // namespace ej::exporter
