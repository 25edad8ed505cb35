// Starting bench_measure with posix_spawn, reading its one-line report from
// a pipe, and the program's output from its files.
#include "measured_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// A measured run has two halves. The constructor starts the measurer with a pipe as its standard
// output, and finish() drains that pipe, reaps the process and turns the report line and the two
// output files into RunFigures. pid_ links them: it is positive while a process is still to be
// reaped and -1 afterwards, which is how finish() refuses a second call and the destructor knows
// whether anything is left to do.
extern "C" char **environ;

namespace ej::bench {

namespace {

// A file that cannot be opened reads as an empty string, not as an error.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pointers lead into the strings' own buffers, so the strings must stay alive and unchanged
// until the spawn has returned.
std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> p;
  for (auto &s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>> &set) {
  std::vector<std::string> env;
  for (char **e = environ; *e; e++) {
    bool replaced = false;
    // The comparison includes the "=": for HOME it covers the five characters "HOME=", so
    // HOMEDIR=x is kept.
    for (const auto &[k, v] : set) replaced = replaced || std::strncmp(*e, (k + "=").c_str(), k.size() + 1) == 0;
    if (!replaced) env.emplace_back(*e);
  }
  for (const auto &[k, v] : set) env.push_back(k + "=" + v);
  return env;
}

MeasuredRun::MeasuredRun(const std::string &measurer, const std::vector<std::string> &argv,
                         const std::vector<std::string> &env, const std::string &out_path, unsigned limit_s)
    : out_path_(out_path) {
  std::vector<std::string> args = {measurer, std::to_string(limit_s), out_path};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<std::string> envs = env;
  std::vector<char *> av = pointers(args), ev = pointers(envs);
  int report[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of the
  // write end would hold off end of file in finish(). The dup2 below gives the measurer a standard
  // output without that flag.
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, report[1], STDOUT_FILENO);
  int rc = posix_spawn(&pid_, measurer.c_str(), &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  close(report[1]);
  // posix_spawn returns its error number, so rc is reported here and not errno.
  if (rc != 0) {
    close(report[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + measurer + ": " + std::strerror(rc));
  }
  report_fd_ = report[0];
}

RunFigures MeasuredRun::finish() {
  if (pid_ < 0) throw std::runtime_error("measured run finished twice");
  std::string report;
  char buf[256];
  for (ssize_t n; (n = read(report_fd_, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  close(report_fd_);
  report_fd_ = -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  RunFigures f;
  long kib = 0;
  // pid_ is already -1 here, so the destructor does not wait again after this throw.
  if (std::sscanf(report.c_str(), "wall_s %lf maxrss_kib %ld exit %d", &f.wall_s, &kib, &f.exit) != 3)
    throw std::runtime_error("bench_measure reported nothing: " + report + slurp(out_path_ + ".err"));
  f.peak_mib = static_cast<double>(kib) / 1024.0;
  f.out = slurp(out_path_);
  f.err = slurp(out_path_ + ".err");
  return f;
}

MeasuredRun::~MeasuredRun() {
  if (pid_ < 0) return;
  try {
    // This blocks until the program ends or its limit kills it.
    finish();
  } catch (const std::exception &) {
    // A run abandoned by an exception: it has been reaped, which is all
    // that matters here.
  }
}

}  // namespace ej::bench
