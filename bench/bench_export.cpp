// Export benchmark: seeds a private Dovecot, then times the library's
// durable export against the streaming reference (bench/stream_fetch.h)
// with and without an fsync per file, at two folder sizes of mixed mail and
// of small mail, through the loopback proxy with 10 ms each way, the peak
// memory of exporting one 200 MB message, a rerun with nothing new, and the
// larger mixed folder over TLS (certificate verified) against the
// reference over TLS (OpenSSL's libssl), each beside its plain figure, with
// the CPU time each took. Every figure is the min and max over R runs;
// ratios are taken within a run and their min and max shown.
//
// Usage: bench_export [--count N] [--seed S] [--max-bytes B] [--runs R]
//                     [--only PART[,PART...]] [--dir D] [--limit SECONDS]
//                     [--huge-mb M] [--keep]
//   --count N      the larger mixed folder (default 10000; the smaller holds
//                  N/10) and the smaller folder of small mail (the larger
//                  holds 10 N)
//   --max-bytes B  the largest mixed message (default 2 MiB)
//   --only PART    mixed, small, proxy, rss, rerun or tls
//   --dir D        where the export directories go (default a new /tmp/ dir)
//   --limit S      an export still running after S seconds (default 240) is
//                  cancelled and shown as ">S"; it is not tried again
//   --huge-mb M    the size of the one large message (default 200)
//   --keep         leave the export directories in place
#include <fcntl.h>
#include <spawn.h>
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
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ej.h>

#include "bench_seed.h"
#include "bench_table.h"
#include "corpus.h"
#include "dovecot_fixture.h"
#include "stream_fetch.h"
#include "tcp_proxy.h"
#include "test_certs.h"

extern "C" char **environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using ej::bench::count_label;
using ej::bench::Table;

constexpr std::size_t kSmallMinBytes = 1024, kSmallMaxBytes = 3072;
constexpr std::chrono::milliseconds kProxyDelay{10};
constexpr double kRssTargetMiB = 64;
constexpr const char *kChildConfigEnv = "EJ_BENCH_CONFIG";
constexpr const char *kParts[] = {"mixed", "small", "proxy", "rss", "rerun", "tls"};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The CPU time (user and system, every thread) this process has used.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

std::string json_str(const std::string &s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

std::string plain_config(const std::string &host, int port, const std::string &user, const std::string &pass) {
  return "{\"host\":" + json_str(host) + ",\"port\":" + std::to_string(port) + ",\"ssl\":0,\"user\":" +
         json_str(user) + ",\"pass\":" + json_str(pass) + "}";
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Args {
  ej::bench::CorpusOptions mixed;
  std::size_t runs = 3;
  std::set<std::string> parts;
  std::string dir;
  double limit_s = 240;
  std::size_t huge_mb = 200;
  bool keep = false;
};


// One message of about bytes bytes: a short text part and one base64
// attachment of random-looking data, CRLF throughout.
std::string make_large_message(std::size_t bytes) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string m =
      "From: Big Sender <big@example.com>\r\nTo: archive@example.com\r\nSubject: one large attachment\r\n"
      "Date: Mon, 02 Mar 2020 10:00:00 +0000\r\nMessage-ID: <large-1@example.com>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"big-boundary\"\r\n\r\n"
      "--big-boundary\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nThe file is attached.\r\n"
      "--big-boundary\r\nContent-Type: application/octet-stream; name=\"large.bin\"\r\n"
      "Content-Disposition: attachment; filename=\"large.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string tail = "--big-boundary--\r\n";
  m.reserve(bytes + 128);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  char line[78];
  while (m.size() + sizeof line + tail.size() < bytes) {
    for (int i = 0; i < 76; i++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      line[i] = kB64[x & 63];
    }
    line[76] = '\r';
    line[77] = '\n';
    m.append(line, sizeof line);
  }
  return m + tail;
}

// One library export: connect (to a proxy or the server), search the whole
// folder, call after_search, then run the job until it ends or the limit
// passes.
struct ExportOutcome {
  bool ok = false, timed_out = false;
  double search_s = 0, export_s = 0;
  long long done = 0, total = 0;
  std::string error;
};

ExportOutcome ej_export(const std::string &conn, const std::string &folder, const std::string &dir, double limit_s,
                        const std::function<void()> &after_search = {}) {
  ExportOutcome r;
  if (ej_connect(conn.c_str()) != 0) {
    r.error = std::string("connect: ") + ej_last_error();
    return r;
  }
  // The job plans the folder itself: there is no search before it.
  r.search_s = 0;
  if (after_search) after_search();
  std::string cfg = "{\"dir\":" + json_str(dir) + ",\"folder\":" + json_str(folder) + "}";
  auto t0 = Clock::now();
  if (ej_export_start(cfg.c_str()) != 0) {
    r.error = std::string("export start: ") + ej_last_error();
    ej_disconnect();
    return r;
  }
  int st;
  while ((st = ej_export_status()) == 1) {
    if (seconds_since(t0) > limit_s) {
      r.timed_out = true;
      ej_export_cancel();
      while ((st = ej_export_status()) == 1) sleep_ms(5);
      break;
    }
    sleep_ms(2);
  }
  r.export_s = seconds_since(t0);
  long long bytes = 0;
  std::sscanf(ej_export_stats_json(), "{\"done\":%lld,\"total\":%lld,\"bytes\":%lld", &r.done, &r.total, &bytes);
  r.ok = st == 2 && !r.timed_out;
  if (!r.ok && !r.timed_out) r.error = "export ended in state " + std::to_string(st) + ": " + ej_last_error();
  ej_disconnect();
  return r;
}

// Drops an export directory (unless kept) and lets the disk settle, so one
// measurement's writeback does not land in the next one's time.
void finish_dir(const Args &a, const std::string &dir) {
  if (!a.keep) fs::remove_all(dir);
  sync();
}

class Bench {
 public:
  // ca_file: the CA of the server's IMAPS certificate ("" without TLS).
  Bench(const Args &a, ej::test::Dovecot &d, std::string root, std::string ca_file)
      : a_(a), d_(d), root_(std::move(root)), ca_file_(std::move(ca_file)) {
    direct_ = plain_config(d.host(), d.port(), d.user(), d.pass());
  }

  void seed();
  void run(std::size_t run);
  const Table &table() const { return t_; }
  bool failed() const { return failed_; }

 private:
  bool wants(const char *part) const { return a_.parts.count(part) != 0; }
  std::string dir_for(const std::string &what, std::size_t run) const {
    return root_ + "/" + what + "-run" + std::to_string(run);
  }
  // A library export whose time goes into label's row; the seconds, or
  // nothing when it failed or timed out (noted in the row, and not tried in
  // later runs).
  std::optional<double> measure_ej(const std::string &label, const std::string &conn, const std::string &folder,
                                   std::size_t count, const std::string &dir,
                                   const std::function<void()> &after_search = {});
  // port 0: the server itself; otherwise a proxy in front of it. tls: to
  // the server's IMAPS port instead.
  double measure_ref(const std::string &label, const std::string &folder, std::size_t count, const std::string &dir,
                     bool fsync_each, int port = 0, bool tls = false);
  void part_mixed(std::size_t run);
  void part_small(std::size_t run);
  void part_proxy(std::size_t run);
  void part_rss(std::size_t run);
  void part_rerun(std::size_t run);
  void part_tls(std::size_t run);
  // The peak resident size in MiB of this program run as a child in mode
  // ("export" or "fetch") on folder; negative when the child failed.
  double child_peak_mib(const std::string &mode, const std::string &folder, const std::string &dir);

  const Args &a_;
  ej::test::Dovecot &d_;
  std::string root_, direct_, ca_file_;
  Table t_;
  // The CPU time of the last measure_ej or measure_ref.
  double last_cpu_s_ = 0;
  std::set<std::string> given_up_;
  bool failed_ = false;
  std::string rerun_dir_;  // a complete export of the larger mixed folder
  std::size_t n_big_ = 0, n_small_ = 0, n_tiny_ = 0, n_many_ = 0;
};

void Bench::seed() {
  using ej::bench::add_ranges;
  n_big_ = a_.mixed.count;
  n_small_ = std::max<std::size_t>(1, n_big_ / 10);
  n_tiny_ = n_big_;
  n_many_ = n_big_ * 10;
  ej::bench::CorpusOptions tiny = a_.mixed;
  tiny.min_bytes = kSmallMinBytes;
  tiny.max_bytes = kSmallMaxBytes;
  std::vector<ej::bench::SeedRange> ranges;
  // Mixed mail costs more to generate and store per message than small
  // mail, so its ranges are shorter.
  if (wants("mixed") || wants("proxy")) add_ranges(ranges, "MixedSmall", a_.mixed, n_small_, 2500);
  if (wants("mixed") || wants("rerun") || wants("tls")) add_ranges(ranges, "MixedLarge", a_.mixed, n_big_, 2500);
  if (wants("small")) {
    add_ranges(ranges, "TinySmall", tiny, n_tiny_, 20000);
    add_ranges(ranges, "TinyLarge", tiny, n_many_, 20000);
  }
  auto t0 = Clock::now();
  ej::bench::seed_parallel(d_, ranges);
  if (wants("rss")) {
    d_.create_folder(d_.user(), "Huge");
    d_.append(d_.user(), "Huge", make_large_message(a_.huge_mb << 20));
  }
  std::fprintf(stderr, "seeded in %.1f s\n", seconds_since(t0));
}

std::optional<double> Bench::measure_ej(const std::string &label, const std::string &conn, const std::string &folder,
                                        std::size_t count, const std::string &dir,
                                        const std::function<void()> &after_search) {
  if (given_up_.count(label)) return std::nullopt;
  // Every measurement starts without dirty pages of an earlier one, which
  // a sync of this one would otherwise pay for.
  sync();
  double cpu0 = cpu_seconds();
  ExportOutcome r = ej_export(conn, folder, dir, a_.limit_s, after_search);
  last_cpu_s_ = cpu_seconds() - cpu0;
  std::fprintf(stderr, "  %-52s %8.2f s%s\n", label.c_str(), r.export_s, r.ok ? "" : "  (not complete)");
  // A rerun with nothing new exports nothing; any other run all of it.
  if (r.ok && r.total != 0 && r.done != static_cast<long long>(count)) {
    r.ok = false;
    r.error = "exported " + std::to_string(r.done) + " of " + std::to_string(count) + " messages";
  }
  if (!r.ok) {
    given_up_.insert(label);
    char b[160];
    if (r.timed_out) {
      std::snprintf(b, sizeof b, ">%.0f (%lld/%zu done)", a_.limit_s, r.done, count);
    } else {
      std::snprintf(b, sizeof b, "failed");
      std::fprintf(stderr, "bench_export: %s: %s\n", label.c_str(), r.error.c_str());
      failed_ = true;
    }
    t_.note(label, "s", b);
    return std::nullopt;
  }
  t_.add(label, "s", r.export_s);
  return r.export_s;
}

double Bench::measure_ref(const std::string &label, const std::string &folder, std::size_t count,
                          const std::string &dir, bool fsync_each, int port, bool tls) {
  fs::create_directories(dir);
  ej::bench::StreamFetchOptions o;
  o.host = d_.host();
  o.port = port ? port : tls ? d_.imaps_port() : d_.port();
  o.tls = tls;
  o.ca_file = ca_file_;
  o.user = d_.user();
  o.pass = d_.pass();
  o.folder = folder;
  o.dir = dir;
  o.fsync_each = fsync_each;
  sync();
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  ej::bench::StreamFetchResult r = ej::bench::stream_fetch(o);
  double s = seconds_since(t0);
  last_cpu_s_ = cpu_seconds() - cpu0;
  std::fprintf(stderr, "  %-52s %8.2f s%s%s\n", label.c_str(), s, r.tls.empty() ? "" : "  ", r.tls.c_str());
  if (r.messages != count)
    throw std::runtime_error(label + ": the reference fetched " + std::to_string(r.messages) + " of " +
                             std::to_string(count) + " messages");
  t_.add(label, "s", s);
  finish_dir(a_, dir);
  return s;
}

void Bench::part_mixed(std::size_t run) {
  double per_msg[2] = {0, 0};
  int k = 0;
  for (auto [folder, n] : {std::pair<std::string, std::size_t>{"MixedSmall", n_small_}, {"MixedLarge", n_big_}}) {
    std::string tag = "mixed " + count_label(n) + ": ";
    std::string dir = dir_for(folder, run);
    std::optional<double> ej_s = measure_ej(tag + "ej export", direct_, folder, n, dir);
    if (ej_s && folder == "MixedLarge" && wants("rerun") && rerun_dir_.empty()) {
      rerun_dir_ = root_ + "/rerun";
      fs::rename(dir, rerun_dir_);
    } else {
      finish_dir(a_, dir);
    }
    double plain = measure_ref(tag + "reference, no fsync", folder, n, dir_for(folder + "-ref", run), false);
    double synced = measure_ref(tag + "reference, fsync per file", folder, n, dir_for(folder + "-reffsync", run), true);
    if (ej_s) {
      per_msg[k] = *ej_s / static_cast<double>(n);
      t_.add(tag + "ej / reference no fsync", "x", *ej_s / plain);
      t_.add(tag + "reference fsync / ej", "x", synced / *ej_s);
    }
    k++;
  }
  if (per_msg[0] > 0 && per_msg[1] > 0)
    t_.add("mixed: time per message, " + count_label(n_big_) + " / " + count_label(n_small_), "x",
           per_msg[1] / per_msg[0]);
}

void Bench::part_small(std::size_t run) {
  // The reference shows how much of the growth is the server's and the
  // file system's (a directory of 100,000 files) rather than the export's.
  double per_msg[2] = {0, 0}, ref_per_msg[2] = {0, 0};
  int k = 0;
  for (auto [folder, n] : {std::pair<std::string, std::size_t>{"TinySmall", n_tiny_}, {"TinyLarge", n_many_}}) {
    std::string tag = "small " + count_label(n) + ": ";
    std::string dir = dir_for(folder, run);
    if (auto s = measure_ej(tag + "ej export", direct_, folder, n, dir)) per_msg[k] = *s / static_cast<double>(n);
    finish_dir(a_, dir);
    double plain = measure_ref(tag + "reference, no fsync", folder, n, dir_for(folder + "-ref", run), false);
    ref_per_msg[k] = plain / static_cast<double>(n);
    if (per_msg[k] > 0) t_.add(tag + "ej / reference no fsync", "x", per_msg[k] / ref_per_msg[k]);
    k++;
  }
  if (per_msg[0] > 0 && per_msg[1] > 0)
    t_.add("small: time per message, " + count_label(n_many_) + " / " + count_label(n_tiny_), "x",
           per_msg[1] / per_msg[0]);
  t_.add("small: reference time per message, " + count_label(n_many_) + " / " + count_label(n_tiny_), "x",
         ref_per_msg[1] / ref_per_msg[0]);
}

void Bench::part_proxy(std::size_t run) {
  std::string tag = "proxy " + count_label(n_small_) + ": ";
  std::string dir = dir_for("proxy-direct", run);
  std::optional<double> direct = measure_ej(tag + "ej export, direct", direct_, "MixedSmall", n_small_, dir);
  finish_dir(a_, dir);
  ej::test::TcpProxy proxy(d_.host(), d_.port(), ej::test::TcpProxyOptions{kProxyDelay});
  std::string via = plain_config(proxy.host(), proxy.port(), d_.user(), d_.pass());
  dir = dir_for("proxy-delayed", run);
  std::optional<double> delayed = measure_ej(
      tag + "ej export, " + std::to_string(kProxyDelay.count()) + " ms each way", via, "MixedSmall", n_small_, dir);
  finish_dir(a_, dir);
  if (direct && delayed) t_.add(tag + "delayed / direct", "x", *delayed / *direct);
  // The same for the one-command streaming fetch (login included): what
  // the delay costs a client that never waits for an answer to ask more.
  double ref_direct = measure_ref(tag + "reference, direct", "MixedSmall", n_small_, dir_for("proxy-ref", run), false);
  double ref_delayed = measure_ref(tag + "reference, " + std::to_string(kProxyDelay.count()) + " ms each way",
                                   "MixedSmall", n_small_, dir_for("proxy-ref-delayed", run), false, proxy.port());
  t_.add(tag + "reference delayed / direct", "x", ref_delayed / ref_direct);
}

double Bench::child_peak_mib(const std::string &mode, const std::string &folder, const std::string &dir) {
  std::vector<std::string> args = {"/proc/self/exe", "--child", mode, folder, dir};
  std::vector<char *> argv;
  for (auto &s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  const std::string key = std::string(kChildConfigEnv) + "=";
  for (char **e = environ; *e; e++)
    if (std::strncmp(*e, key.c_str(), key.size()) != 0) env.emplace_back(*e);
  env.push_back(key + direct_);
  std::vector<char *> envp;
  for (auto &s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The child reports its own VmHWM on its standard output: the rusage
  // figure of a spawned child also covers the parent's memory it ran in
  // before exec.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid;
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  if (rc != 0) return -1;
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  long kib = -1;
  if (std::sscanf(text.c_str(), "peak_kib %ld", &kib) != 1) return -1;
  return static_cast<double>(kib) / 1024.0;
}

void Bench::part_rss(std::size_t run) {
  std::string tag = "rss, one " + std::to_string(a_.huge_mb) + " MB message: ";
  for (std::string mode : {"export", "fetch"}) {
    std::string label = tag + (mode == "export" ? "ej export peak" : "ej_fetch peak");
    if (given_up_.count(label)) continue;
    std::string dir = dir_for("huge-" + mode, run);
    auto t0 = Clock::now();
    double mib = child_peak_mib(mode, "Huge", dir);
    std::fprintf(stderr, "  %-52s %8.2f s\n", label.c_str(), seconds_since(t0));
    finish_dir(a_, dir);
    if (mib < 0) {
      given_up_.insert(label);
      t_.note(label, "MiB", "failed");
      failed_ = true;
      continue;
    }
    t_.add(label, "MiB", mib);
    if (mode == "export") t_.note(label, "MiB", "target < " + std::to_string(static_cast<int>(kRssTargetMiB)));
  }
}

void Bench::part_rerun(std::size_t run) {
  (void)run;
  const std::string tag = "rerun " + count_label(n_big_) + ", nothing new: ";
  const std::string label = tag + "ej export";
  if (given_up_.count(label)) return;
  if (rerun_dir_.empty()) {
    rerun_dir_ = root_ + "/rerun";
    std::fprintf(stderr, "  first export for the rerun\n");
    ExportOutcome first = ej_export(direct_, "MixedLarge", rerun_dir_, a_.limit_s);
    if (!first.ok) {
      t_.note(label, "s", first.timed_out ? "first export timed out" : "first export failed");
      if (!first.timed_out) std::fprintf(stderr, "bench_export: first export: %s\n", first.error.c_str());
      failed_ = failed_ || !first.timed_out;
      given_up_.insert(label);
      return;
    }
  }
  // Through a proxy without delay, which counts the command lines: those of
  // the search, and those of the export job after it.
  ej::test::TcpProxy proxy(d_.host(), d_.port());
  std::string via = plain_config(proxy.host(), proxy.port(), d_.user(), d_.pass());
  std::uint64_t at_search_end = 0;
  double search_s = 0;
  auto t_search = Clock::now();
  std::optional<double> s = measure_ej(label, via, "MixedLarge", n_big_, rerun_dir_, [&] {
    search_s = seconds_since(t_search);
    at_search_end = proxy.totals().client_lines;
  });
  if (!s) return;
  std::uint64_t all = proxy.totals().client_lines;
  t_.add(tag + "ej_search before it", "s", search_s);
  t_.add(tag + "sent for connect + search", "commands", static_cast<double>(at_search_end));
  t_.add(tag + "sent for export + logout", "commands", static_cast<double>(all - at_search_end));
}

void Bench::part_tls(std::size_t run) {
  std::string tag = "tls " + count_label(n_big_) + ": ";
  std::string tls_conn = "{\"host\":" + json_str(d_.host()) + ",\"port\":" + std::to_string(d_.imaps_port()) +
                         ",\"user\":" + json_str(d_.user()) + ",\"pass\":" + json_str(d_.pass()) +
                         ",\"ca_file\":" + json_str(ca_file_) + "}";
  std::string dir = dir_for("tls", run);
  std::optional<double> ej_tls = measure_ej(tag + "ej export, TLS", tls_conn, "MixedLarge", n_big_, dir);
  double ej_tls_cpu = last_cpu_s_;
  finish_dir(a_, dir);
  dir = dir_for("tls-plain", run);
  std::optional<double> ej_plain = measure_ej(tag + "ej export, plain", direct_, "MixedLarge", n_big_, dir);
  double ej_plain_cpu = last_cpu_s_;
  finish_dir(a_, dir);
  double ref_tls = measure_ref(tag + "reference, TLS", "MixedLarge", n_big_, dir_for("tls-ref", run), false, 0, true);
  double ref_tls_cpu = last_cpu_s_;
  double ref_plain = measure_ref(tag + "reference, plain", "MixedLarge", n_big_, dir_for("tls-ref-plain", run), false);
  double ref_plain_cpu = last_cpu_s_;
  if (ej_tls) {
    t_.add(tag + "ej TLS / reference TLS", "x", *ej_tls / ref_tls);
    t_.note(tag + "ej TLS / reference TLS", "x", "target <= 1.3");
    t_.add(tag + "ej export CPU, TLS", "s", ej_tls_cpu);
  }
  if (ej_tls && ej_plain) t_.add(tag + "ej TLS / ej plain", "x", *ej_tls / *ej_plain);
  if (ej_plain) {
    t_.add(tag + "ej plain / reference plain", "x", *ej_plain / ref_plain);
    t_.add(tag + "ej export CPU, plain", "s", ej_plain_cpu);
  }
  t_.add(tag + "reference TLS / reference plain", "x", ref_tls / ref_plain);
  t_.add(tag + "reference CPU, TLS", "s", ref_tls_cpu);
  t_.add(tag + "reference CPU, plain", "s", ref_plain_cpu);
}

void Bench::run(std::size_t run) {
  std::fprintf(stderr, "run %zu of %zu\n", run, a_.runs);
  if (wants("mixed")) part_mixed(run);
  if (wants("small")) part_small(run);
  if (wants("proxy")) part_proxy(run);
  if (wants("rss")) part_rss(run);
  if (wants("rerun")) part_rerun(run);
  if (wants("tls")) part_tls(run);
}

// This process's peak resident size in KiB, or -1.
long peak_kib() {
  std::FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  std::fclose(f);
  return kib;
}

// The child behind the peak memory figures: connects with the config in
// the environment, searches folder, then exports it into dir or fetches its
// first message, and prints "peak_kib N". Exit 0 on success.
int child_main(const std::string &mode, const std::string &folder, const std::string &dir) {
  const char *cfg = std::getenv(kChildConfigEnv);
  if (!cfg) return 2;
  if (mode == "export") {
    ExportOutcome r = ej_export(cfg, folder, dir, 3600);
    if (!r.ok) {
      std::fprintf(stderr, "bench_export child: %s\n", r.error.c_str());
      return 1;
    }
  } else {
    if (ej_connect(cfg) != 0 || ej_search(folder.c_str(), nullptr) != 0 || ej_fetch(0) != 0) {
      std::fprintf(stderr, "bench_export child: %s\n", ej_last_error());
      return 1;
    }
    ej_disconnect();
  }
  std::printf("peak_kib %ld\n", peak_kib());
  return 0;
}

[[noreturn]] void usage(const char *prog) {
  std::fprintf(stderr,
               "usage: %s [--count N] [--seed S] [--max-bytes B] [--runs R] [--only PART[,PART...]]\n"
               "          [--dir D] [--limit SECONDS] [--huge-mb M] [--keep]\n"
               "parts: mixed, small, proxy, rss, rerun, tls\n",
               prog);
  std::exit(2);
}

Args parse_args(int argc, char **argv) {
  Args a;
  a.mixed.count = 10000;
  for (int i = 1; i < argc; i++) {
    std::string k = argv[i];
    if (k == "--keep") {
      a.keep = true;
      continue;
    }
    if (i + 1 >= argc) usage(argv[0]);
    std::string v = argv[++i];
    if (k == "--count") {
      a.mixed.count = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--seed") {
      a.mixed.seed = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--max-bytes") {
      a.mixed.max_bytes = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--runs") {
      a.runs = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--dir") {
      a.dir = v;
    } else if (k == "--limit") {
      a.limit_s = std::strtod(v.c_str(), nullptr);
    } else if (k == "--huge-mb") {
      a.huge_mb = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--only") {
      for (std::size_t at = 0; at <= v.size();) {
        std::size_t comma = std::min(v.find(',', at), v.size());
        std::string part = v.substr(at, comma - at);
        if (std::find(std::begin(kParts), std::end(kParts), part) == std::end(kParts)) usage(argv[0]);
        a.parts.insert(part);
        at = comma + 1;
      }
    } else {
      usage(argv[0]);
    }
  }
  if (a.parts.empty()) a.parts.insert(std::begin(kParts), std::end(kParts));
  if (a.mixed.count < 10 || a.runs < 1 || a.limit_s <= 0 || a.huge_mb < 1) usage(argv[0]);
  ej::bench::check_options(a.mixed);
  return a;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && !std::strcmp(argv[1], "--child")) return child_main(argv[2], argv[3], argv[4]);
  Args a = parse_args(argc, argv);
  if (!ej::test::Dovecot::available()) {
    std::fprintf(stderr, "bench_export: Dovecot is not installed (run scripts/setup)\n");
    return 1;
  }
  try {
    std::string root;
    if (a.dir.empty()) {
      char tmpl[] = "/tmp/ej-bench-export-XXXXXX";
      if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a directory under /tmp");
      root = tmpl;
    } else {
      fs::create_directories(a.dir);
      root = a.dir;
    }
    auto t0 = Clock::now();
    // With the TLS part the server also listens for IMAPS, with a
    // certificate from a CA made for this run.
    ej::test::DovecotOptions options;
    std::string ca_file;
    if (a.parts.count("tls")) {
      std::string certs_dir = root + "/certs";
      fs::create_directories(certs_dir);
      // Dovecot's unprivileged processes read the certificate from here.
      chmod(root.c_str(), 0755);
      chmod(certs_dir.c_str(), 0755);
      ej::test::TestCerts certs = ej::test::make_test_certs(certs_dir);
      options.tls_cert = certs.server_cert;
      options.tls_key = certs.server_key;
      ca_file = certs.ca;
    }
    ej::test::Dovecot d(options);
    Bench b(a, d, root, ca_file);
    b.seed();
    for (std::size_t r = 1; r <= a.runs; r++) b.run(r);
    b.table().print();
    std::printf("%zu runs, %.0f s in all; export directories under %s%s\n", a.runs, seconds_since(t0), root.c_str(),
                a.keep ? " (kept)" : " (removed)");
    if (!a.keep && a.dir.empty()) fs::remove_all(root);
    else if (!a.keep) fs::remove_all(root + "/rerun");
    return b.failed() ? 1 : 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_export: %s\n", e.what());
    return 1;
  }
}
