// Memory benchmark of reading a large archive: generates an export
// directory whose manifest has N message lines (default 1,000,000) and a
// flags update line for every tenth message, and a resume.json listing
// every UID, then runs `ej verify DIR`, `ej stats DIR` and `ej restore`
// as child processes and prints the peak resident size of each (ru_maxrss
// from getrusage(RUSAGE_CHILDREN) in a small process that ran only that
// child), and that of stats of a one-line archive (the program's base),
// min and max over R runs, for the ej built here and, with --old, for
// another build of ej to compare with.
//
// The message files are cheap to make: every listed name is a hard link to
// one of 64 small message files, so verify hashes a real file for each line
// and stats sees each as linked. The restore reads a second directory that
// holds the same manifest (a hard link of it) and no message files: it
// folds the manifest and reads each message's line again, finds its file
// missing and sends nothing, against a private Dovecot (the restore ends
// failed, every message damaged). Its figures are those of reading the
// archive, not of appending.
//
// Usage: bench_manifest [--lines N] [--runs R] [--old PATH-TO-OLD-ej] [--dir D]
//   --dir D   make the archive in D (default: a temporary directory,
//             removed at the end)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/digest.h"
#include "dovecot_fixture.h"
#include "test_files.h"

namespace {

using Clock = std::chrono::steady_clock;

// Distinct message files the listed names link to: well under the 65,000
// links a file of ext4 may have for a million names.
constexpr int kDistinctFiles = 64;
constexpr int kUpdateEvery = 10;
constexpr int64_t kFirstTs = 1500000000;

std::string message_text(int i) {
  return "From: sender" + std::to_string(i) + "@example.com\r\nSubject: Benchmark file " + std::to_string(i) +
         "\r\nMessage-ID: <bench-file-" + std::to_string(i) + "@example.com>\r\n\r\nA small body.\r\n";
}

void write_all(int fd, const std::string &s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
    off += static_cast<std::size_t>(n);
  }
}

// The archive: manifest.jsonl, resume.json and one link a listed name.
void make_archive(const std::string &dir, uint32_t lines) {
  std::filesystem::create_directories(dir + "/.files");
  std::vector<std::string> shas(kDistinctFiles);
  std::vector<std::size_t> sizes(kDistinctFiles);
  for (int i = 0; i < kDistinctFiles; i++) {
    std::string text = message_text(i);
    ej::test::spit(dir + "/.files/" + std::to_string(i), text);
    char hex[65];
    ej::core::sha256_hex(text.data(), text.size(), hex);
    shas[static_cast<std::size_t>(i)] = hex;
    sizes[static_cast<std::size_t>(i)] = text.size();
  }
  int fd = ::open((dir + "/manifest.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the manifest");
  std::string buf;
  for (uint32_t uid = 1; uid <= lines; uid++) {
    std::size_t k = uid % kDistinctFiles;
    std::string file = "uid-" + std::to_string(uid) + ".eml";
    buf += "{\"uid\":" + std::to_string(uid) + ",\"folder\":\"INBOX\",\"file\":\"" + file + "\",\"sha256\":\"" +
           shas[k] + "\",\"size\":" + std::to_string(sizes[k]) + ",\"from\":\"sender" + std::to_string(k) +
           "@example.com\",\"subject\":\"Benchmark message " + std::to_string(uid) +
           " with a subject of ordinary length\",\"date\":\"01-Feb-2020 10:20:30 +0100\",\"ts\":" +
           std::to_string(kFirstTs + uid) + ",\"flags\":[\"\\\\Seen\"]}\n";
    if (link((dir + "/.files/" + std::to_string(k)).c_str(), (dir + "/" + file).c_str()) != 0 && errno != EEXIST)
      throw std::runtime_error(std::string("link: ") + std::strerror(errno));
    if (buf.size() > (1u << 20)) {
      write_all(fd, buf);
      buf.clear();
    }
  }
  for (uint32_t uid = kUpdateEvery; uid <= lines; uid += kUpdateEvery)
    buf += "{\"uid\":" + std::to_string(uid) +
           ",\"folder\":\"INBOX\",\"update\":\"flags\",\"flags\":[\"\\\\Seen\",\"\\\\Flagged\"],\"at\":1700000000}\n";
  write_all(fd, buf);
  ::close(fd);
  std::string cp = "{\"folder\":\"INBOX\",\"last_uid\":" + std::to_string(lines) + ",\"done\":" +
                   std::to_string(lines) + ",\"total\":" + std::to_string(lines) + ",\"completed\":[";
  for (uint32_t uid = 1; uid <= lines; uid++) cp += (uid > 1 ? "," : "") + std::to_string(uid);
  cp += "],\"uidvalidity\":1}\n";
  ej::test::spit(dir + "/resume.json", cp);
}

struct Outcome {
  long max_rss_kb = 0;
  double seconds = 0;
  int exit_code = -1;
};

// The measuring process: runs argv as its one child and writes that
// child's peak resident size (getrusage(RUSAGE_CHILDREN)) and exit code to
// standard output. A fresh image of this program, so that the child's size
// before its exec (which the kernel counts too) is this small one's, not
// that of the benchmark holding an archive's worth of text.
int measure_main(char **argv) {
  pid_t child = fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  std::printf("%ld %d\n", ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}

// Runs argv (with env added) through the measuring process.
Outcome run_measured(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) throw std::runtime_error("pipe");
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fd[0]);
    dup2(pipe_fd[1], 1);
    for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> args = {const_cast<char *>("bench_manifest"), const_cast<char *>("--measure")};
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    _exit(127);
  }
  close(pipe_fd[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(pipe_fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome o;
  o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (std::sscanf(text.c_str(), "%ld %d", &o.max_rss_kb, &o.exit_code) != 2) throw std::runtime_error("no measure");
  return o;
}

// What a run of the program costs whatever the archive: stats of an
// archive of one line.
long g_base_kb = 0;

void report(const char *binary, const char *what, const std::vector<Outcome> &runs, uint32_t lines) {
  auto [lo, hi] = std::minmax_element(runs.begin(), runs.end(),
                                      [](const Outcome &a, const Outcome &b) { return a.max_rss_kb < b.max_rss_kb; });
  auto [tlo, thi] = std::minmax_element(runs.begin(), runs.end(),
                                        [](const Outcome &a, const Outcome &b) { return a.seconds < b.seconds; });
  auto per_line = [&](long kb) { return (kb - g_base_kb) * 1024.0 / lines; };
  std::printf("%-4s %-8s peak RSS %8.1f .. %8.1f MB (%7.1f .. %7.1f bytes a line above the base)  "
              "time %6.2f .. %6.2f s  exit %d\n",
              binary, what, lo->max_rss_kb / 1024.0, hi->max_rss_kb / 1024.0, per_line(lo->max_rss_kb),
              per_line(hi->max_rss_kb), tlo->seconds, thi->seconds, runs.front().exit_code);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 2 && std::string(argv[1]) == "--measure") return measure_main(argv + 2);
  uint32_t lines = 1000000;
  int runs = 3;
  std::string old_binary, dir_arg;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--lines" && i + 1 < argc) {
      lines = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--old" && i + 1 < argc) {
      old_binary = argv[++i];
    } else if (a == "--dir" && i + 1 < argc) {
      dir_arg = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_manifest [--lines N] [--runs R] [--old PATH] [--dir D]\n");
      return 2;
    }
  }
  if (lines == 0 || runs < 1) return 2;
  try {
    ej::test::TempDir tmp("ej-bench-manifest");
    std::string root = dir_arg.empty() ? tmp.path() : dir_arg;
    std::string archive = root + "/archive", sparse = root + "/no-files";
    auto t0 = Clock::now();
    make_archive(archive, lines);
    std::filesystem::create_directories(sparse);
    std::filesystem::remove(sparse + "/manifest.jsonl");
    std::filesystem::create_hard_link(archive + "/manifest.jsonl", sparse + "/manifest.jsonl");
    std::printf("archive: %u message lines, %u update lines, manifest %.1f MB, resume.json %.1f MB (made in %.1f s)\n",
                lines, lines / kUpdateEvery, std::filesystem::file_size(archive + "/manifest.jsonl") / 1048576.0,
                std::filesystem::file_size(archive + "/resume.json") / 1048576.0,
                std::chrono::duration<double>(Clock::now() - t0).count());

    ej::test::DovecotOptions o;
    o.users = {{"alice", "alice-secret"}, {"bob", "bob-secret"}};
    bool have_dovecot = ej::test::Dovecot::available();
    std::unique_ptr<ej::test::Dovecot> d;
    if (have_dovecot) d = std::make_unique<ej::test::Dovecot>(o);
    else std::printf("no Dovecot here: the restore is left out\n");

    std::string tiny = root + "/one-line";
    make_archive(tiny, 1);
    std::vector<std::pair<const char *, std::string>> binaries = {{"new", EJ_BINARY}};
    if (!old_binary.empty()) binaries.emplace_back("old", old_binary);
    for (const auto &[name, bin] : binaries) {
      g_base_kb = run_measured({bin, "stats", tiny}, {}).max_rss_kb;
      std::printf("%-4s base     peak RSS %8.1f MB (stats of a one-line archive)\n", name, g_base_kb / 1024.0);
      std::vector<Outcome> verify, stats, restore;
      for (int r = 0; r < runs; r++) {
        verify.push_back(run_measured({bin, "verify", archive}, {}));
        stats.push_back(run_measured({bin, "stats", archive}, {}));
        if (d) {
          std::filesystem::remove(sparse + "/restore.json");
          restore.push_back(run_measured({bin, "restore", sparse, "--folder", "Bench", "--create", "--host", d->host(),
                                          "--port", std::to_string(d->port()), "--no-tls", "--user", "bob"},
                                         {"EJ_PASSWORD=bob-secret"}));
        }
      }
      report(name, "verify", verify, lines);
      report(name, "stats", stats, lines);
      if (d) report(name, "restore", restore, lines);
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_manifest: %s\n", e.what());
    return 1;
  }
  return 0;
}
