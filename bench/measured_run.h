// Running a program as the benchmarks measure it: through bench_measure,
// which reports its wall time and its own peak resident size, with its
// output in files, one at a time or in the background beside another.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace ej::bench {

struct RunFigures {
  double wall_s = 0;
  double peak_mib = 0;
  int exit = -1;         // 128 + signal when a signal ended it
  std::string out, err;  // what the program wrote
  bool ok() const { return exit == 0; }
};

// This process's environment with each of set's variables replaced or
// added.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>> &set);

// One program started under the measurer at `measurer` (the path of
// bench_measure); its output goes to out_path and out_path + ".err". A
// program still running after limit_s seconds is killed.
class MeasuredRun {
 public:
  MeasuredRun(const std::string &measurer, const std::vector<std::string> &argv, const std::vector<std::string> &env,
              const std::string &out_path, unsigned limit_s);
  // Waits for the program and reads its figures; throws std::runtime_error
  // when the measurer itself failed.
  RunFigures finish();
  ~MeasuredRun();
  MeasuredRun(const MeasuredRun &) = delete;
  MeasuredRun &operator=(const MeasuredRun &) = delete;

 private:
  pid_t pid_ = -1;
  int report_fd_ = -1;
  std::string out_path_;
};

}  // namespace ej::bench
