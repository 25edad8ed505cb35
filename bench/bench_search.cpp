// Search benchmark: seeds a private Dovecot with the benchmark corpus and
// times ej_search over it, unfiltered and with filters, through the public
// interface: messages searched per second for two folder sizes (min and max
// of several runs), the same through a loopback proxy that delays each
// direction, the folder listing of a couple of hundred folders through the
// same proxy, and the memory a kept result costs per message (the resident
// size a child process gains from one search of the large folder).
//
// Usage: bench_search [--count N] [--seed S] [--max-bytes B] [--runs R] [--delay-ms D] [--folders F]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ej.h>

#include "bench_seed.h"
#include "corpus.h"
#include "dovecot_fixture.h"
#include "tcp_proxy.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kChildConfigEnv = "EJ_BENCH_CONFIG";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Run {
  const char *name;
  const char *filter;
};

struct Span {
  double lo = 1e300, hi = -1e300;
  void add(double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
};

// This process's resident size in KiB ("VmRSS"), or -1.
long rss_kib() {
  std::FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  std::fclose(f);
  return kib;
}

// The child behind the memory figure: connects with the configuration in
// the environment, searches folder and prints "kib <before> <after> <count>",
// its resident size before and after the search. Exit 0 on success.
int child_main(const char *folder) {
  const char *cfg = std::getenv(kChildConfigEnv);
  if (!cfg || ej_connect(cfg) != 0) return 2;
  long before = rss_kib();
  if (ej_search(folder, nullptr) != 0) {
    std::fprintf(stderr, "bench_search child: %s\n", ej_last_error());
    return 1;
  }
  long after = rss_kib();
  std::printf("kib %ld %ld %d\n", before, after, ej_search_count());
  ej_disconnect();
  return 0;
}

// Bytes of resident memory per kept result of one search of folder in a
// fresh process, or -1.
double child_bytes_per_result(const std::string &cfg, const char *folder) {
  std::string arg0 = "bench_search", arg1 = "--child", arg2 = folder;
  char *argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  std::vector<std::string> env;
  const std::string key = std::string(kChildConfigEnv) + "=";
  for (char **e = environ; *e; e++)
    if (std::strncmp(*e, key.c_str(), key.size()) != 0) env.emplace_back(*e);
  env.push_back(key + cfg);
  std::vector<char *> envp;
  for (auto &s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid;
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  if (rc != 0) return -1;
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  long before = 0, after = 0;
  int count = 0;
  if (std::sscanf(text.c_str(), "kib %ld %ld %d", &before, &after, &count) != 3 || count <= 0) return -1;
  return static_cast<double>(after - before) * 1024.0 / count;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && !std::strcmp(argv[1], "--child")) return child_main(argv[2]);
  ej::bench::CorpusOptions o;
  o.count = 10000;
  int runs = 3;
  int delay_ms = 10;
  int folders = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--count")) o.count = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--seed")) o.seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--max-bytes")) o.max_bytes = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--delay-ms")) delay_ms = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--folders")) folders = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: %s [--count N] [--seed S] [--max-bytes B] [--runs R] [--delay-ms D] [--folders F]\n",
                   argv[0]);
      return 2;
    }
  }
  if (runs < 1 || delay_ms < 0 || folders < 0) return 2;
  if (!ej::test::Dovecot::available()) {
    std::fprintf(stderr, "bench_search: Dovecot is not installed (run scripts/setup)\n");
    return 1;
  }
  ej::test::Dovecot d;
  // The listing's folders, one message each, so that each is asked its
  // UID range.
  for (int i = 0; i < folders; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "List%03d", i);
    d.create_folder(d.user(), name);
    d.append(d.user(), name, ej::bench::make_message(o, static_cast<std::size_t>(i)).raw);
  }
  std::size_t small = ej::bench::prepare_small_and_large(d, o, "bench_search");
  if (!small) return 1;
  const Run kRuns[] = {
      {"no filter", nullptr},
      {"from", "{\"from\":\"example\"}"},
      {"attachments", "{\"has_attachments\":1}"},
      {"min_bytes 100000", "{\"min_bytes\":100000}"},
  };
  std::printf("%d runs each; min and max\n", runs);
  std::printf("%-24s %8s %8s %12s %12s\n", "search", "folder", "results", "messages/s", "");
  // Time per message of the best run, for the large over small ratio.
  double per_msg[2] = {0, 0};
  auto measure = [&](const char *name, const char *folder, const char *filter, std::size_t n) -> bool {
    Span rate;
    double best = 1e300;
    for (int k = 0; k < runs; k++) {
      auto s = Clock::now();
      if (ej_search(folder, filter) != 0) {
        std::fprintf(stderr, "bench_search: %s\n", ej_last_error());
        return false;
      }
      double t = seconds_since(s);
      best = std::min(best, t);
      rate.add(static_cast<double>(n) / t);
    }
    std::printf("%-24s %8s %8d %12.0f %12.0f\n", name, folder, ej_search_count(), rate.lo, rate.hi);
    if (!filter && std::strcmp(name, "no filter") == 0) per_msg[folder[0] == 'S' ? 0 : 1] = best / n;
    return true;
  };
  for (const Run &r : kRuns) {
    for (const char *folder : {"Small", "Large"}) {
      if (!measure(r.name, folder, r.filter, folder[0] == 'S' ? small : o.count)) return 1;
    }
  }
  std::printf("time per message, large folder / small folder (unfiltered): %.2f\n", per_msg[1] / per_msg[0]);
  ej_disconnect();

  // Through the proxy every round trip costs twice the delay: what the
  // search waits for shows here.
  {
    ej::test::TcpProxy proxy(d.host(), d.port(), ej::test::TcpProxyOptions{std::chrono::milliseconds(delay_ms)});
    std::string via = "{\"host\":\"" + proxy.host() + "\",\"port\":" + std::to_string(proxy.port()) +
                      ",\"ssl\":false,\"user\":\"" + d.user() + "\",\"pass\":\"" + d.pass() + "\"}";
    if (ej_connect(via.c_str()) != 0) {
      std::fprintf(stderr, "bench_search: %s\n", ej_last_error());
      return 1;
    }
    std::string name = "no filter, " + std::to_string(delay_ms) + " ms each way";
    if (!measure(name.c_str(), "Large", nullptr, o.count)) return 1;
    Span listing;
    std::size_t listed = 0;
    for (int k = 0; k < runs; k++) {
      auto s = Clock::now();
      std::string json = ej_folders_json();
      if (json.empty()) {
        std::fprintf(stderr, "bench_search: %s\n", ej_last_error());
        return 1;
      }
      listing.add(seconds_since(s));
      listed = static_cast<std::size_t>(std::count(json.begin(), json.end(), '{'));
    }
    std::printf("folder listing, %zu folders, %d ms each way: %.3f %.3f s\n", listed, delay_ms, listing.lo,
                listing.hi);
    ej_disconnect();
  }

  Span bytes;
  for (int k = 0; k < runs; k++) {
    double b = child_bytes_per_result(d.plain_config(), "Large");
    if (b < 0) {
      std::fprintf(stderr, "bench_search: the memory child failed\n");
      return 1;
    }
    bytes.add(b);
  }
  std::printf("resident bytes per result, one search of Large (%zu): %.0f %.0f\n", o.count, bytes.lo, bytes.hi);
  return 0;
}
