// Export benchmark: seeds a private Dovecot with the benchmark corpus in a
// folder of N/10 and one of N messages, exports each into a fresh directory
// through the public interface, and prints messages/s, MB/s, the peak memory
// of the export, and how the time per message changes between the sizes.
//
// Usage: bench_export [--count N] [--seed S] [--max-bytes B] [--keep]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <ej.h>

#include "corpus.h"
#include "bench_seed.h"
#include "dovecot_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }


// The process's peak resident size in KiB since the last reset.
long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

}  // namespace

int main(int argc, char **argv) {
  ej::bench::CorpusOptions o;
  o.count = 10000;
  bool keep = false;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--keep")) {
      keep = true;
    } else if (i + 1 < argc && !std::strcmp(argv[i], "--count")) {
      o.count = std::strtoull(argv[++i], nullptr, 10);
    } else if (i + 1 < argc && !std::strcmp(argv[i], "--seed")) {
      o.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (i + 1 < argc && !std::strcmp(argv[i], "--max-bytes")) {
      o.max_bytes = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--count N] [--seed S] [--max-bytes B] [--keep]\n", argv[0]);
      return 2;
    }
  }
  if (!ej::test::Dovecot::available()) {
    std::fprintf(stderr, "bench_export: Dovecot is not installed (run scripts/setup)\n");
    return 1;
  }
  ej::test::Dovecot d;
  std::size_t small = ej::bench::prepare_small_and_large(d, o, "bench_export");
  if (!small) return 1;
  char tmpl[] = "/tmp/ej-bench-export-XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::printf("%-8s %9s %9s %9s %10s %8s %14s\n", "folder", "messages", "seconds", "msg/s", "MB/s", "peak MB",
              "ms per message");
  double per_msg[2] = {0, 0};
  int k = 0;
  for (const char *folder : {"Small", "Large"}) {
    if (ej_search(folder, nullptr) != 0) {
      std::fprintf(stderr, "bench_export: %s\n", ej_last_error());
      return 1;
    }
    std::string dir = root + "/" + folder;
    std::string ecfg = "{\"dir\":\"" + dir + "\",\"naming\":\"YYYY\\\\MM\\\\uid\"}";
    reset_peak();
    auto s = Clock::now();
    if (ej_export_start(ecfg.c_str()) != 0) {
      std::fprintf(stderr, "bench_export: %s\n", ej_last_error());
      return 1;
    }
    int st;
    while ((st = ej_export_status()) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double secs = seconds_since(s);
    if (st != 2) {
      std::fprintf(stderr, "bench_export: export ended in state %d: %s\n", st, ej_last_error());
      return 1;
    }
    long long done = 0, bytes = 0;
    long long total = 0;
    std::sscanf(ej_export_stats_json(), "{\"done\":%lld,\"total\":%lld,\"bytes\":%lld", &done, &total, &bytes);
    per_msg[k++] = secs * 1000.0 / static_cast<double>(done);
    std::printf("%-8s %9lld %9.2f %9.0f %10.1f %8.1f %14.3f\n", folder, done, secs, done / secs, bytes / secs / 1e6,
                peak_kib() / 1024.0, secs * 1000.0 / static_cast<double>(done));
  }
  std::printf("time per message, large folder / small folder: %.2f\n", per_msg[1] / per_msg[0]);
  ej_disconnect();
  if (!keep) std::filesystem::remove_all(root);
  return 0;
}
