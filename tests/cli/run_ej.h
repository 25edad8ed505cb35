// Runs the built ej program as a child process with a controlled
// environment (the test passes HOME and XDG_CONFIG_HOME in a temporary
// directory), no terminal and standard input from /dev/null.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"

namespace ej::test {

using EjResult = ChildResult;

// Starts EJ_BINARY with args. env holds the whole environment besides PATH
// and the sanitizers' options, which are passed on.
class EjChild : public Child {
 public:
  EjChild(const std::vector<std::string> &args, const EnvList &env) : Child(argv(args), options(env)) {}

 private:
  static ChildOptions options(const EnvList &env) {
    ChildOptions o;
    o.env = env;
    return o;
  }
  static std::vector<std::string> argv(const std::vector<std::string> &args) {
    std::vector<std::string> v = {EJ_BINARY};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }
};

inline EjResult run_ej(const std::vector<std::string> &args, const EnvList &env) {
  EjChild c(args, env);
  return c.finish();
}

}  // namespace ej::test
