// bench_measure: runs one program and reports its wall time and its own
// peak resident size. It forks from this small process, so the peak the
// kernel reports for the child is the program's, not that of a large
// benchmark that started it (a child's peak starts at the memory of the
// process it was forked from).
//
// Usage: bench_measure LIMIT_S OUT PROGRAM [ARG...]
//   The program's standard output goes to OUT and its standard error to
//   OUT.err; one still running after LIMIT_S seconds (0: no limit) is
//   killed. Prints "wall_s S maxrss_kib K exit E" (E the exit code, or 128
//   plus the signal) and exits 0; 2 when the program could not be started.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

volatile sig_atomic_t g_child = 0;

void on_alarm(int) {
  if (g_child > 0) kill(g_child, SIGKILL);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_measure LIMIT_S OUT PROGRAM [ARG...]\n");
    return 2;
  }
  const unsigned limit_s = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  const std::string out_path = argv[2], err_path = out_path + ".err";
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) {
    std::fprintf(stderr, "bench_measure: cannot open %s: %s\n", out_path.c_str(), std::strerror(errno));
    return 2;
  }
  const double t0 = now_s();
  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "bench_measure: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execv(argv[3], argv + 3);
    std::fprintf(stderr, "bench_measure: exec %s: %s\n", argv[3], std::strerror(errno));
    _exit(127);
  }
  close(out);
  close(err);
  g_child = pid;
  if (limit_s > 0) {
    struct sigaction sa{};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    alarm(limit_s);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "bench_measure: wait4: %s\n", std::strerror(errno));
      return 2;
    }
  }
  const double wall = now_s() - t0;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("wall_s %.6f maxrss_kib %ld exit %d\n", wall, ru.ru_maxrss, code);
  return 0;
}
