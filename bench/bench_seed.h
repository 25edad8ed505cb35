// Seeding a private Dovecot folder with messages of the benchmark corpus,
// shared by the benchmarks.
#pragma once

#include <ej.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "corpus.h"
#include "dovecot_fixture.h"

namespace ej::bench {

// Appends corpus messages [from, to) to folder over one connection, in
// batches of 200.
inline void seed_folder(ej::test::Dovecot &d, const std::string &folder, const CorpusOptions &o, std::size_t from,
                        std::size_t to) {
  auto client = d.client(d.user());
  std::vector<std::string> batch;
  for (std::size_t i = from; i < to; i++) {
    batch.push_back(make_message(o, i).raw);
    if (batch.size() == 200 || i + 1 == to) {
      client.append_many(folder, batch);
      batch.clear();
    }
  }
}

// Seeds the folders "Small" (a tenth of the corpus) and "Large" (all of it),
// prints how long that took, and logs the library in. The size of Small, or
// 0 after printing why it failed.
inline std::size_t prepare_small_and_large(ej::test::Dovecot &d, const CorpusOptions &o, const char *prog) {
  std::size_t small = o.count / 10 ? o.count / 10 : 1;
  auto t0 = std::chrono::steady_clock::now();
  d.create_folder(d.user(), "Small");
  seed_folder(d, "Small", o, 0, small);
  d.create_folder(d.user(), "Large");
  seed_folder(d, "Large", o, 0, o.count);
  std::printf("seeded %zu + %zu messages in %.1f s\n", small, o.count,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  std::string cfg = d.plain_config();
  if (ej_connect(cfg.c_str()) != 0) {
    std::fprintf(stderr, "%s: %s\n", prog, ej_last_error());
    return 0;
  }
  return small;
}

}  // namespace ej::bench
