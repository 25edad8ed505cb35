// Soak of interrupted exports: the ej program exports a folder of a private
// Dovecot through the loopback proxy while it is killed or its connection is
// cut at random moments, then runs again until it completes; every trial
// ends with a check of the directory against the server's copies.
//
// Usage: soak_export [--trials N] [--messages M] [--seed S] [--span-ms MS] [--keep]
//   --seed S      trial k uses seed S + k - 1, printed with it; a trial is
//                 replayed with --seed <its seed> --trials 1 and the same
//                 --messages and --span-ms
//   --span-ms MS  timed interruptions fall in [0, MS) after the start
//                 (default: the time of one full export, measured first)
//   --keep        keep the directories of trials that found a violation
// Exit 0 when no trial found a violation, 1 otherwise, 2 for bad usage.
#include <signal.h>
#include <sys/wait.h>
#include <yyjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_seed.h"
#include "child_process.h"
#include "corpus.h"
#include "dovecot_fixture.h"
#include "tcp_proxy.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ej::test::CutMode;

constexpr const char *kFolder = "Soak";
constexpr std::uint64_t kCorpusSeed = 7;
// Uninterrupted runs after the interruptions until one must exit 0. Each
// one that fails is a violation of its own; the later ones let the trial
// still check the directory.
constexpr int kFinalAttempts = 3;

long long ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

struct Args {
  int trials = 25;
  std::size_t messages = 3000;
  std::uint64_t seed = 0;
  bool seed_given = false;
  long long span_ms = 0;
  bool keep = false;
};

// What the checker found wrong, by kind, with one example of each.
struct Findings {
  std::map<std::string, long long> count;
  std::map<std::string, std::string> example;
  void add(const std::string &kind, const std::string &what, long long n = 1) {
    if (n <= 0) return;
    count[kind] += n;
    example.emplace(kind, what);
  }
};

// Server copies by UID, and an index from content to UID.
struct ServerCopies {
  std::map<std::uint32_t, std::string> by_uid;
  std::unordered_multimap<std::string_view, std::uint32_t> by_content;
  void index() {
    for (const auto &[uid, bytes] : by_uid) by_content.emplace(std::string_view(bytes), uid);
  }
  // The UID whose message is exactly text, or 0.
  std::uint32_t find(std::string_view text) const {
    auto it = by_content.find(text);
    return it == by_content.end() ? 0 : it->second;
  }
};

// uid-N.eml -> N; 0 for another name.
std::uint32_t uid_of_name(const std::string &name) {
  if (name.rfind("uid-", 0) != 0 || name.size() < 9 || name.compare(name.size() - 4, 4, ".eml") != 0) return 0;
  std::uint32_t n = 0;
  for (std::size_t i = 4; i < name.size() - 4; i++) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + static_cast<std::uint32_t>(name[i] - '0');
  }
  return n;
}

// One mbox record's message as it was before the writer framed it: one '>'
// off every line that reads ">...>From ", bare LF made CRLF.
std::string unframe(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32);
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t lf = body.find('\n', at);
    std::size_t end = lf == std::string_view::npos ? body.size() : lf + 1;
    std::string_view line = body.substr(at, end - at);
    std::size_t q = 0;
    while (q < line.size() && line[q] == '>') q++;
    if (q > 0 && line.substr(q, 5) == "From ") line.remove_prefix(1);
    for (std::size_t i = 0; i < line.size(); i++) {
      if (line[i] == '\n' && (i == 0 ? out.empty() || out.back() != '\r' : line[i - 1] != '\r')) out += '\r';
      out += line[i];
    }
    at = end;
  }
  return out;
}

// The UID a decoded record holds, trying the framings a writer may use: a
// final empty line after the message (dropped), and a newline added to a
// message that had none (dropped too); 0 when it matches no message.
std::uint32_t match_record(const ServerCopies &server, const std::string &r) {
  auto ends = [](std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
  };
  std::string_view v(r);
  if (ends(v, "\r\n\r\n")) {
    std::string_view a = v.substr(0, v.size() - 2);
    if (std::uint32_t uid = server.find(a)) return uid;
    if (std::uint32_t uid = server.find(a.substr(0, a.size() - 2))) return uid;
  }
  return server.find(v);
}

void check_mbox(const std::string &dir, const ServerCopies &server, Findings &f) {
  std::string path = dir + "/all.mbox";
  if (!fs::exists(path)) {
    f.add("mbox missing uid", "no all.mbox", static_cast<long long>(server.by_uid.size()));
    return;
  }
  std::string text = ej::test::slurp(path);
  std::vector<std::size_t> starts;
  if (text.rfind("From ", 0) == 0) starts.push_back(0);
  for (std::size_t at = text.find("\nFrom "); at != std::string::npos; at = text.find("\nFrom ", at + 1))
    starts.push_back(at + 1);
  if (!text.empty() && (starts.empty() || starts[0] != 0)) f.add("mbox unmatched record", "bytes before the first From line");
  std::map<std::uint32_t, int> seen;
  for (std::size_t i = 0; i < starts.size(); i++) {
    std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    std::size_t body = text.find('\n', starts[i]);
    body = body == std::string::npos || body >= end ? end : body + 1;
    std::string decoded = unframe(std::string_view(text).substr(body, end - body));
    std::uint32_t uid = match_record(server, decoded);
    if (!uid) {
      f.add("mbox unmatched record", "record " + std::to_string(i + 1) + " at byte " + std::to_string(starts[i]));
      continue;
    }
    if (++seen[uid] == 2) f.add("mbox duplicate uid", "uid " + std::to_string(uid));
  }
  for (const auto &[uid, _] : server.by_uid)
    if (!seen.count(uid)) f.add("mbox missing uid", "uid " + std::to_string(uid));
}

void check_manifest(const std::string &dir, const ServerCopies &server, Findings &f) {
  std::string text = ej::test::slurp(dir + "/manifest.jsonl");
  std::map<std::uint32_t, int> seen;
  std::size_t at = 0, line_no = 0;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    std::size_t end = lf == std::string::npos ? text.size() : lf;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    line_no++;
    if (lf == std::string::npos) f.add("manifest torn last line", "line " + std::to_string(line_no));
    yyjson_doc *d = yyjson_read(line.data(), line.size(), 0);
    yyjson_val *uid_v = d ? yyjson_obj_get(yyjson_doc_get_root(d), "uid") : nullptr;
    yyjson_val *file_v = d ? yyjson_obj_get(yyjson_doc_get_root(d), "file") : nullptr;
    if (!yyjson_is_uint(uid_v) || !yyjson_is_str(file_v)) {
      f.add("manifest bad line", "line " + std::to_string(line_no));
      yyjson_doc_free(d);
      continue;
    }
    auto uid = static_cast<std::uint32_t>(yyjson_get_uint(uid_v));
    std::string file = yyjson_get_str(file_v);
    yyjson_doc_free(d);
    if (!server.by_uid.count(uid)) {
      f.add("manifest unknown uid", "uid " + std::to_string(uid));
      continue;
    }
    if (++seen[uid] == 2) f.add("manifest duplicate uid", "uid " + std::to_string(uid));
    if (uid_of_name(fs::path(file).filename().string()) != uid)
      f.add("manifest names another file", "uid " + std::to_string(uid) + ": " + file);
    else if (!fs::exists(dir + "/" + file))
      f.add("eml missing", "uid " + std::to_string(uid) + ": " + file);
  }
  for (const auto &[uid, _] : server.by_uid)
    if (!seen.count(uid)) f.add("manifest missing uid", "uid " + std::to_string(uid));
}

// Every .eml byte for byte the server's copy, and no temporary file left.
void check_files(const std::string &dir, const ServerCopies &server, Findings &f) {
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
      f.add("tmp file left", e.path().string());
    if (!e.is_regular_file() || name.size() < 4 || name.compare(name.size() - 4, 4, ".eml") != 0) continue;
    std::uint32_t uid = uid_of_name(name);
    auto it = server.by_uid.find(uid);
    if (it == server.by_uid.end()) {
      f.add("eml unknown", e.path().string());
    } else if (ej::test::slurp(e.path().string()) != it->second) {
      f.add("eml differs from the server", e.path().string());
    }
  }
}

class Soak {
 public:
  Soak(const Args &a, ej::test::Dovecot &d, ej::test::TcpProxy &proxy, const ServerCopies &server,
       std::uint64_t folder_bytes)
      : a_(a), d_(d), proxy_(proxy), server_(server), folder_bytes_(folder_bytes) {}

  // One run of "ej export" into dir, interrupted as planned; its exit code.
  struct Interruption {
    enum Kind { kNone, kKill, kCut, kReset, kCutAtBytes } kind = kNone;
    long long at_ms = 0;
    std::uint64_t at_bytes = 0;
    std::string text() const {
      switch (kind) {
        case kKill: return "kill@" + std::to_string(at_ms) + "ms";
        case kCut: return "cut@" + std::to_string(at_ms) + "ms";
        case kReset: return "reset@" + std::to_string(at_ms) + "ms";
        case kCutAtBytes: return "cut@" + std::to_string(at_bytes) + "B";
        case kNone: break;
      }
      return "none";
    }
  };
  struct RunResult {
    ej::test::ChildResult r;
    bool interrupted = false;  // the interruption reached a running export
    long long ms = 0;
  };

  RunResult run_ej(const std::string &dir, const Interruption &in) {
    std::vector<std::string> argv = {EJ_BINARY, "export", kFolder, "--dir", dir, "--mbox",
                                     "--host", proxy_.host(), "--port", std::to_string(proxy_.port()),
                                     "--no-tls", "--user", d_.user()};
    ej::test::ChildOptions o;
    o.env = {{"HOME", home_.path()}, {"XDG_CONFIG_HOME", home_.path() + "/config"}, {"EJ_PASSWORD", d_.pass()}};
    // The last run's connection must be gone from the proxy first, or a cut
    // point would be armed on it instead of on this run's.
    if (!proxy_.wait_no_open()) throw std::runtime_error("the proxy still holds a connection of an ended run");
    if (in.kind == Interruption::kCutAtBytes) proxy_.cut_after_server_bytes(in.at_bytes);
    RunResult out;
    auto t0 = Clock::now();
    ej::test::Child child(argv, o);
    if (in.kind == Interruption::kKill || in.kind == Interruption::kCut || in.kind == Interruption::kReset) {
      auto deadline = t0 + std::chrono::milliseconds(in.at_ms);
      while (Clock::now() < deadline && running(child.pid())) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        child.wait_stdout([](const std::string &) { return false; }, std::min(left, std::chrono::milliseconds(20)));
      }
      if (running(child.pid())) {
        out.interrupted = true;
        if (in.kind == Interruption::kKill) child.signal(SIGKILL);
        else proxy_.cut(in.kind == Interruption::kReset ? CutMode::kReset : CutMode::kClose);
      }
    }
    out.r = child.finish();
    out.ms = ms_since(t0);
    if (in.kind == Interruption::kCutAtBytes) {
      out.interrupted = out.r.code != 0;
      // A run that ended before the cut point leaves it armed for no one:
      // the point belonged to that connection alone.
    }
    return out;
  }

  long long span_ms() const { return span_ms_; }
  void set_span(long long ms) { span_ms_ = ms; }

  // Returns whether the trial's directory is clean.
  bool trial(int k, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto uniform = [&](std::uint64_t n) { return n ? rng() % n : 0; };
    int count = 1 + (uniform(10) >= 5) + (uniform(10) >= 7);
    std::vector<Interruption> plan;
    for (int i = 0; i < count; i++) {
      Interruption in;
      std::uint64_t pick = uniform(10);
      in.kind = pick < 4 ? Interruption::kKill : pick < 6 ? Interruption::kCut
                         : pick < 7 ? Interruption::kReset : Interruption::kCutAtBytes;
      in.at_ms = static_cast<long long>(uniform(static_cast<std::uint64_t>(span_ms_)));
      in.at_bytes = uniform(folder_bytes_);
      plan.push_back(in);
    }
    ej::test::TempDir work("ej-soak");
    std::string dir = work.path() + "/archive";
    std::string line = "trial " + std::to_string(k) + " seed " + std::to_string(seed) + ":";
    Findings f;
    int runs = 0;
    for (const auto &in : plan) {
      RunResult rr = run_ej(dir, in);
      runs++;
      bool kill = in.kind == Interruption::kKill;
      (kill ? kills_ : cuts_)++;
      if (rr.interrupted) (kill ? kills_hit_ : cuts_hit_)++;
      line += " " + in.text() + (rr.interrupted ? "" : "(missed: the run was over)");
    }
    bool done = false;
    for (int i = 0; i < kFinalAttempts && !done; i++) {
      RunResult rr = run_ej(dir, Interruption{});
      runs++;
      done = rr.r.code == 0;
      if (!done) f.add("rerun failed", "exit " + std::to_string(rr.r.code) + ": " + tail(rr.r.err));
    }
    if (done) {
      check_manifest(dir, server_, f);
      check_files(dir, server_, f);
      check_mbox(dir, server_, f);
      ej::test::ChildOptions o;
      o.env = {{"HOME", home_.path()}, {"XDG_CONFIG_HOME", home_.path() + "/config"}};
      ej::test::ChildResult v = ej::test::run_child({EJ_BINARY, "verify", dir}, o);
      if (v.code != 0) f.add("verify failed", tail(v.out + v.err));
    } else {
      f.add("no complete run", "after " + std::to_string(runs) + " runs");
    }
    line += "; " + std::to_string(runs) + " runs; ";
    if (f.count.empty()) {
      line += "ok";
    } else {
      bool first = true;
      for (const auto &[kind, n] : f.count) {
        line += (first ? "" : ", ") + kind + " x" + std::to_string(n) + " (" + f.example[kind] + ")";
        first = false;
        violations_[kind] += n;
        trials_with_[kind]++;
      }
      if (a_.keep) {
        std::string kept = "/tmp/ej-soak-failed-seed" + std::to_string(seed);
        fs::remove_all(kept);
        fs::rename(dir, kept);
        line += "; kept in " + kept;
      }
    }
    runs_ += runs;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return f.count.empty();
  }

  void summary(int trials, int failed, std::uint64_t seed) const {
    std::printf("\nsummary: %d trials, %d runs, %d kills (%d during an export), %d cuts (%d during an export)\n",
                trials, runs_, kills_, kills_hit_, cuts_, cuts_hit_);
    if (violations_.empty()) {
      std::printf("no violations\n");
      return;
    }
    std::printf("%d of %d trials found violations:\n", failed, trials);
    for (const auto &[kind, n] : violations_)
      std::printf("  %-30s %8lld in %d trials\n", kind.c_str(), n, trials_with_.at(kind));
    std::printf("replay a trial: soak_export --seed <its seed> --trials 1 --messages %zu --span-ms %lld  (first: %llu)\n",
                a_.messages, span_ms_, static_cast<unsigned long long>(seed));
  }

 private:
  static bool running(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  static std::string tail(const std::string &s) {
    std::string t = s.size() > 300 ? s.substr(s.size() - 300) : s;
    for (char &c : t)
      if (c == '\n' || c == '\r') c = ' ';
    return t;
  }

  const Args &a_;
  ej::test::Dovecot &d_;
  ej::test::TcpProxy &proxy_;
  const ServerCopies &server_;
  std::uint64_t folder_bytes_;
  ej::test::TempDir home_{"ej-soak-home"};
  long long span_ms_ = 0;
  int runs_ = 0, kills_ = 0, kills_hit_ = 0, cuts_ = 0, cuts_hit_ = 0;
  std::map<std::string, long long> violations_;
  std::map<std::string, int> trials_with_;
};

[[noreturn]] void usage(const char *prog) {
  std::fprintf(stderr, "usage: %s [--trials N] [--messages M] [--seed S] [--span-ms MS] [--keep]\n", prog);
  std::exit(2);
}

Args parse_args(int argc, char **argv) {
  Args a;
  for (int i = 1; i < argc; i++) {
    std::string k = argv[i];
    if (k == "--keep") {
      a.keep = true;
      continue;
    }
    if (i + 1 >= argc) usage(argv[0]);
    const char *v = argv[++i];
    if (k == "--trials") {
      a.trials = std::atoi(v);
    } else if (k == "--messages") {
      a.messages = std::strtoull(v, nullptr, 10);
    } else if (k == "--seed") {
      a.seed = std::strtoull(v, nullptr, 10);
      a.seed_given = true;
    } else if (k == "--span-ms") {
      a.span_ms = std::atoll(v);
    } else {
      usage(argv[0]);
    }
  }
  if (a.trials < 1 || a.messages < 1 || a.span_ms < 0) usage(argv[0]);
  // A fresh seed each time unless one is given; it is printed for replay.
  if (!a.seed_given)
    a.seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000000;
  return a;
}

}  // namespace

int main(int argc, char **argv) {
  Args a = parse_args(argc, argv);
  if (!ej::test::Dovecot::available()) {
    std::fprintf(stderr, "soak_export: Dovecot is not installed (run scripts/setup)\n");
    return 1;
  }
  try {
    ej::test::Dovecot d;
    ej::bench::CorpusOptions o;
    o.seed = kCorpusSeed;
    o.count = a.messages;
    std::vector<ej::bench::SeedRange> ranges;
    ej::bench::add_ranges(ranges, kFolder, o, a.messages, 500);
    auto t0 = Clock::now();
    ej::bench::seed_parallel(d, ranges);
    ServerCopies server;
    std::uint64_t folder_bytes = 0;
    {
      ej::test::ImapClient c = d.client(d.user());
      c.select(kFolder);
      for (std::uint32_t uid : c.uid_search()) {
        std::string m = c.fetch_raw(uid);
        folder_bytes += m.size();
        server.by_uid.emplace(uid, std::move(m));
      }
      c.logout();
    }
    server.index();
    std::printf("soak: %zu messages (%.1f MB) seeded and read back in %.1f s; seed %llu\n", server.by_uid.size(),
                static_cast<double>(folder_bytes) / 1e6, static_cast<double>(ms_since(t0)) / 1000.0,
                static_cast<unsigned long long>(a.seed));

    ej::test::TcpProxy proxy(d.host(), d.port());
    Soak soak(a, d, proxy, server, folder_bytes);
    if (a.span_ms > 0) {
      soak.set_span(a.span_ms);
    } else {
      // The shorter of two full exports: the first one alone runs slow now
      // and then, and a span past a run's end only makes interruptions miss.
      long long span = 0;
      for (int i = 0; i < 2; i++) {
        ej::test::TempDir scratch("ej-soak-calibrate");
        Soak::RunResult r = soak.run_ej(scratch.path() + "/archive", Soak::Interruption{});
        if (r.r.code != 0) throw std::runtime_error("the uninterrupted export failed: " + r.r.err);
        span = i == 0 ? r.ms : std::min(span, r.ms);
      }
      soak.set_span(std::max<long long>(span, 1));
    }
    std::printf("soak: interruptions within %lld ms of a run's start\n", soak.span_ms());
    std::fflush(stdout);
    int failed = 0;
    for (int k = 1; k <= a.trials; k++)
      if (!soak.trial(k, a.seed + static_cast<std::uint64_t>(k) - 1)) failed++;
    soak.summary(a.trials, failed, a.seed);
    return failed ? 1 : 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "soak_export: %s\n", e.what());
    return 1;
  }
}
