// Seeding a private Dovecot folder with messages of the benchmark corpus,
// shared by the benchmarks.
#pragma once

#include <cstddef>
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

}  // namespace ej::bench
