// Running a program as a child process in tests: posix_spawn in a new
// session with standard input from /dev/null, both outputs captured through
// pipes, an environment that is either controlled or this process's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ej::test {

struct ChildResult {
  int code = -1;  // exit code; 128 + signal when a signal ended it
  std::string out, err;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct ChildOptions {
  // Added to the environment, replacing a variable of the same name.
  EnvList env;
  // Start from this process's environment; otherwise the child gets only
  // PATH, the sanitizers' options and env.
  bool inherit_env = false;
  // The child's working directory; empty keeps the current one.
  std::string cwd;
};

class Child {
 public:
  // Starts argv[0] (a path) with argv.
  Child(const std::vector<std::string> &argv, const ChildOptions &options);
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // Reads output until pred(stdout so far) holds; false at the timeout or
  // when the child closed its output first.
  bool wait_stdout(const std::function<bool(const std::string &)> &pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void signal(int sig);
  // Reads the rest of the output and reaps the child; one that hangs is
  // killed after two minutes.
  ChildResult finish();
  pid_t pid() const { return pid_; }

 private:
  bool pump(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  ChildResult r_;
};

inline ChildResult run_child(const std::vector<std::string> &argv, const ChildOptions &options) {
  Child c(argv, options);
  return c.finish();
}

}  // namespace ej::test
