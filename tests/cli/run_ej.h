// Runs the built ej program as a child process with a controlled
// environment (HOME and XDG_CONFIG_HOME in a temporary directory, no
// terminal, standard input from /dev/null), capturing its output and exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ej::test {

struct EjResult {
  int code = -1;  // exit code; 128 + signal when a signal ended it
  std::string out, err;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

class EjChild {
 public:
  // Starts EJ_BINARY with args. env holds the whole environment besides
  // PATH and the sanitizers' options, which are passed on.
  EjChild(const std::vector<std::string> &args, const EnvList &env);
  ~EjChild();
  EjChild(const EjChild &) = delete;
  EjChild &operator=(const EjChild &) = delete;

  // Reads output until pred(stdout so far) holds; false at the timeout or
  // when the child closed its output first.
  bool wait_stdout(const std::function<bool(const std::string &)> &pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void signal(int sig);
  // Reads the rest of the output and reaps the child.
  EjResult finish();
  pid_t pid() const { return pid_; }

 private:
  bool pump(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  EjResult r_;
};

inline EjResult run_ej(const std::vector<std::string> &args, const EnvList &env) {
  EjChild c(args, env);
  return c.finish();
}

}  // namespace ej::test
