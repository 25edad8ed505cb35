// Search benchmark: seeds a private Dovecot with the benchmark corpus and
// times ej_search over it, unfiltered and with filters, through the public
// interface. Prints messages searched per second for two folder sizes, so
// the time per message can be compared between them in one run.
//
// Usage: bench_search [--count N] [--seed S] [--max-bytes B] [--repeat R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ej.h>

#include "corpus.h"
#include "bench_seed.h"
#include "dovecot_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}


struct Run {
  const char *name;
  const char *filter;
};

}  // namespace

int main(int argc, char **argv) {
  ej::bench::CorpusOptions o;
  o.count = 10000;
  int repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--count")) o.count = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--seed")) o.seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--max-bytes")) o.max_bytes = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--repeat")) repeat = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: %s [--count N] [--seed S] [--max-bytes B] [--repeat R]\n", argv[0]);
      return 2;
    }
  }
  if (!ej::test::Dovecot::available()) {
    std::fprintf(stderr, "bench_search: Dovecot is not installed (run scripts/setup)\n");
    return 1;
  }
  ej::test::Dovecot d;
  std::size_t small = ej::bench::prepare_small_and_large(d, o, "bench_search");
  if (!small) return 1;
  const Run runs[] = {
      {"no filter", nullptr},
      {"from", "{\"from\":\"example\"}"},
      {"attachments", "{\"has_attachments\":1}"},
      {"min_bytes 100000", "{\"min_bytes\":100000}"},
  };
  std::printf("%-18s %8s %8s %10s %12s\n", "search", "folder", "results", "best s", "messages/s");
  double per_msg[2] = {0, 0};
  for (const Run &r : runs) {
    for (const char *folder : {"Small", "Large"}) {
      double best = 1e9;
      for (int k = 0; k < repeat; k++) {
        auto s = Clock::now();
        if (ej_search(folder, r.filter) != 0) {
          std::fprintf(stderr, "bench_search: %s\n", ej_last_error());
          return 1;
        }
        best = std::min(best, seconds_since(s));
      }
      std::size_t n = folder[0] == 'S' ? small : o.count;
      std::printf("%-18s %8s %8d %10.3f %12.0f\n", r.name, folder, ej_search_count(), best, n / best);
      if (r.filter == nullptr) per_msg[folder[0] == 'S' ? 0 : 1] = best / n;
    }
  }
  std::printf("time per message, large folder / small folder (unfiltered): %.2f\n", per_msg[1] / per_msg[0]);
  ej_disconnect();
  return 0;
}
