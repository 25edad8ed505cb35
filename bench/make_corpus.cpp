// make_corpus: generates a corpus and writes it to a directory as numbered
// .eml files with an index.tsv, or with no directory only prints statistics:
// the kind mix, the size distribution and how long generation took.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corpus.h"

namespace {

using ej::bench::CorpusMessage;

// Returns exit status 2, which main also uses for options that check_options rejects; a failed
// write gives 1.
int usage() {
  std::fprintf(stderr,
               "usage: make_corpus [--count N] [--seed S] [--min BYTES] [--max BYTES]\n"
               "                   [--first-date UNIX_SECONDS] [DIR]\n");
  return 2;
}

// Accepts only a whole decimal number that fits the type. strtoull signals overflow through errno,
// so errno is cleared first; it also takes a minus sign and wraps the value, hence the test on the
// first character. "12x" fails because end stops at the x, and an empty string fails on *s.
bool number(const char *s, unsigned long long &out) {
  char *end = nullptr;
  errno = 0;
  out = std::strtoull(s, &end, 10);
  return *s && *end == '\0' && errno == 0 && s[0] != '-';
}

}  // namespace

int main(int argc, char **argv) {
  ej::bench::CorpusOptions o;
  // Stays null when no directory is given; the loop then still generates and measures each message
  // but writes nothing.
  const char *dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    unsigned long long v = 0;
    const char *a = argv[i];
    bool takes = !std::strcmp(a, "--count") || !std::strcmp(a, "--seed") || !std::strcmp(a, "--min") ||
                 !std::strcmp(a, "--max") || !std::strcmp(a, "--first-date");
    if (takes) {
      if (i + 1 >= argc || !number(argv[i + 1], v)) return usage();
      ++i;
      if (!std::strcmp(a, "--count")) o.count = v;
      if (!std::strcmp(a, "--seed")) o.seed = v;
      if (!std::strcmp(a, "--min")) o.min_bytes = v;
      if (!std::strcmp(a, "--max")) o.max_bytes = v;
      if (!std::strcmp(a, "--first-date")) o.first_date = static_cast<std::int64_t>(v);
    } else if (a[0] == '-' || dir) {
      return usage();
    } else {
      dir = a;
    }
  }
  try {
    // Done before any directory is created. make_message throws the same errors, but its call in
    // the loop has no handler around it.
    ej::bench::check_options(o);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "make_corpus: %s\n", e.what());
    return 2;
  }

  std::ofstream index;
  if (dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    index.open(std::filesystem::path(dir) / "index.tsv", std::ios::binary);
    // create_directories reports through ec instead of throwing, so both failures end in this one
    // message.
    if (ec || !index) {
      std::fprintf(stderr, "make_corpus: cannot write to %s\n", dir);
      return 1;
    }
    index << "file\tkind\tbytes\tattachments\tinternal_date\tsubject\n";
  }

  // Messages are made one at a time and dropped once counted or written.
  constexpr int kKinds = 5;
  // Indexed by the numeric value of Kind, so kKinds has to match the number of its enumerators.
  std::size_t kinds[kKinds] = {}, kind_bytes[kKinds] = {}, kind_max[kKinds] = {};
  std::size_t attach = 0, total = 0, largest = 0, smallest = SIZE_MAX;
  // An edge belongs to the bucket above it: 2047 bytes fall in bucket 0, 2048 in bucket 1 and
  // 1048576 in bucket 4. The labels printed at the end must keep this order.
  const std::size_t edges[] = {2048, 20480, 102400, 1048576};
  std::size_t buckets[5] = {};
  std::vector<std::size_t> sizes;
  sizes.reserve(o.count);
  std::chrono::steady_clock::duration gen{};
  // Padding to the digits of the count makes name order equal message order: 10000 messages run
  // from 00001.eml to 10000.eml.
  int width = static_cast<int>(std::to_string(o.count).size());
  for (std::size_t i = 0; i < o.count; ++i) {
    // The clock covers make_message alone, so disk writes and the bookkeeping below don't lower
    // the reported rate.
    auto t0 = std::chrono::steady_clock::now();
    CorpusMessage m = ej::bench::make_message(o, i);
    gen += std::chrono::steady_clock::now() - t0;
    std::size_t n = m.raw.size();
    int k = static_cast<int>(m.kind);
    ++kinds[k];
    kind_bytes[k] += n;
    kind_max[k] = std::max(kind_max[k], n);
    // Adds 0 or 1, so this counts messages that have attachments, not the attachments themselves.
    attach += m.has_attachment;
    total += n;
    sizes.push_back(n);
    largest = std::max(largest, n);
    smallest = std::min(smallest, n);
    std::size_t b = 0;
    while (b < 4 && n >= edges[b]) ++b;
    ++buckets[b];
    if (dir) {
      char name[32];
      std::snprintf(name, sizeof name, "%0*zu.eml", width, i + 1);
      std::ofstream f(std::filesystem::path(dir) / name, std::ios::binary);
      f.write(m.raw.data(), static_cast<std::streamsize>(n));
      index << name << '\t' << ej::bench::kind_name(m.kind) << '\t' << n << '\t' << m.attachments
            << '\t' << m.internal_date << '\t' << m.subject_text << '\n';
      if (!f) {
        std::fprintf(stderr, "make_corpus: cannot write %s\n", name);
        return 1;
      }
    }
  }

  double secs = std::chrono::duration<double>(gen).count();
  // A divisor that keeps the means and percentages defined when count is 0.
  std::size_t c = o.count ? o.count : 1;
  std::printf("messages   %zu (seed %llu)\n", o.count, static_cast<unsigned long long>(o.seed));
  // The median needs sorted sizes. For an even count it is the upper middle value: of four sizes,
  // sizes[2].
  std::sort(sizes.begin(), sizes.end());
  std::printf("bytes      total %zu, mean %zu, median %zu, min %zu, max %zu\n", total, total / c,
              o.count ? sizes[o.count / 2] : 0, o.count ? smallest : 0, largest);
  std::printf("generation %.2f s (%.0f MB/s)\n", secs, secs > 0 ? total / secs / 1e6 : 0.0);
  for (int k = 0; k < kKinds; ++k)
    std::printf("  %-11s %6zu (%4.1f%%)  mean %8zu  max %8zu\n",
                ej::bench::kind_name(static_cast<CorpusMessage::Kind>(k)), kinds[k], 100.0 * kinds[k] / c,
                kinds[k] ? kind_bytes[k] / kinds[k] : 0, kind_max[k]);
  std::printf("attachment %zu messages (%.1f%%)\n", attach, 100.0 * attach / c);
  const char *labels[] = {"<2K", "2K-20K", "20K-100K", "100K-1M", ">=1M"};
  std::printf("sizes     ");
  for (int b = 0; b < 5; ++b) std::printf(" %s %zu (%.1f%%)", labels[b], buckets[b], 100.0 * buckets[b] / c);
  std::printf("\n");
  return 0;
}
