// Fuzz target: the program's configuration file reader. Every input ends in
// settings or in a Failure with its text, never in a crash.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "args.h"
#include "settings.h"

using namespace ej::cli;

namespace {

// One file for every run, made on first use.
const std::string &config_path() {
  static std::string path = [] {
    char tmpl[] = "/tmp/ej-fuzz-config-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return std::string(tmpl);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string &path = config_path();
  if (std::FILE *out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, out);
    std::fclose(out);
  }
  // The reader warns about unknown keys on standard error: that is noise
  // here, so it goes to /dev/null for the call (and the fuzzer's own
  // reports still reach the terminal).
  static int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::fflush(stderr);
  int saved = dup(2);
  dup2(null_fd, 2);
  Settings s;
  try {
    load_config_file(path, &s);
  } catch (const Failure &) {
  }
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return 0;
}
