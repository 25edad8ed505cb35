// The benchmarks' table of figures: one row per figure, one value per run,
// printed with the min and max over the runs (or the note that stands for a
// figure that could not be measured), and the short labels of folder sizes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace ej::bench {

// "1k", "10k", "100k" for round thousands, the number otherwise.
inline std::string count_label(std::size_t n) {
  return n >= 1000 && n % 1000 == 0 ? std::to_string(n / 1000) + "k" : std::to_string(n);
}

// The figures in the order they were first reported; each holds one value
// per run, or the note that stands for it (a timeout, a failure).
class Table {
 public:
  void add(const std::string &label, const std::string &unit, double v) { row(label, unit).values.push_back(v); }
  void note(const std::string &label, const std::string &unit, const std::string &text) { row(label, unit).note = text; }
  void print() const {
    std::printf("\n%-60s %11s %11s  %s\n", "figure", "min", "max", "unit");
    for (const auto &r : rows_) {
      if (r.values.empty()) {
        std::printf("%-60s %23s  %s\n", r.label.c_str(), r.note.c_str(), r.unit.c_str());
        continue;
      }
      auto [lo, hi] = std::minmax_element(r.values.begin(), r.values.end());
      std::printf("%-60s %11s %11s  %s%s%s\n", r.label.c_str(), fmt(*lo, r.unit).c_str(), fmt(*hi, r.unit).c_str(),
                  r.unit.c_str(), r.note.empty() ? "" : "  ", r.note.c_str());
    }
    std::fflush(stdout);
  }

 private:
  struct Row {
    std::string label, unit, note;
    std::vector<double> values;
  };
  Row &row(const std::string &label, const std::string &unit) {
    for (auto &r : rows_)
      if (r.label == label) return r;
    rows_.push_back(Row{label, unit, "", {}});
    return rows_.back();
  }
  static std::string fmt(double v, const std::string &unit) {
    char b[32];
    bool whole = unit == "commands" || unit == "bytes" || unit == "messages" || v >= 1000;
    std::snprintf(b, sizeof b, whole ? "%.0f" : v >= 10 ? "%.2f" : v >= 0.01 ? "%.3f" : "%.2g", v);
    return b;
  }
  std::vector<Row> rows_;
};

}  // namespace ej::bench
