// Seeding a private Dovecot folder with messages of the benchmark corpus,
// shared by the benchmarks.
#pragma once

#include <ej.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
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

// Corpus messages [from, to) of o for folder.
struct SeedRange {
  std::string folder;
  CorpusOptions o;
  std::size_t from = 0, to = 0;
};

// Creates each folder named in ranges, then seeds every range on a thread
// and connection of its own (generating a message costs about as much as
// appending it, so both spread over the cores). The UIDs of a folder seeded
// by several ranges follow no corpus order. Rethrows the first failure.
inline void seed_parallel(ej::test::Dovecot &d, const std::vector<SeedRange> &ranges) {
  std::vector<std::string> made;
  for (const auto &r : ranges) {
    bool seen = false;
    for (const auto &m : made) seen = seen || m == r.folder;
    if (!seen) {
      d.create_folder(d.user(), r.folder);
      made.push_back(r.folder);
    }
  }
  std::mutex mu;
  std::exception_ptr first;
  std::vector<std::thread> threads;
  for (const auto &r : ranges) {
    threads.emplace_back([&d, &r, &mu, &first] {
      try {
        seed_folder(d, r.folder, r.o, r.from, r.to);
      } catch (...) {
        std::lock_guard<std::mutex> hold(mu);
        if (!first) first = std::current_exception();
      }
    });
  }
  for (auto &t : threads) t.join();
  if (first) std::rethrow_exception(first);
}

// Splits [0, count) of o into ranges of at most per_range messages.
inline void add_ranges(std::vector<SeedRange> &out, const std::string &folder, const CorpusOptions &o,
                       std::size_t count, std::size_t per_range) {
  for (std::size_t at = 0; at < count; at += per_range) out.push_back({folder, o, at, std::min(count, at + per_range)});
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
