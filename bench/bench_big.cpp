// Big-folder benchmark of the ej program: folders of up to a million small
// messages written straight into Maildirs that a private Dovecot serves, then
// `ej export` and `ej export-all` run as child processes and measured from
// outside (wall time, peak resident size, commands sent from the trace, bytes
// received through a counting proxy, messages on disk), next to references
// run in the same runs: the one-command streaming fetch (bench/stream_fetch.h)
// and a client that only logs in, opens the folder and logs out.
// Every figure is the min and max over R runs; ratios are taken within a run.
//
// Usage: bench_big [--runs R] [--only PART[,PART...]] [--dir D] [--keep]
//                  [--small N] [--medium N] [--large N] [--huge N]
//                  [--folders N] [--new N] [--delays MS[,MS...]]
//                  [--writer-mb M] [--limit SECONDS] [--threads T] [--serve]
//   parts: scale   export of medium, large and huge folders: time, peak
//                  memory, time per message, messages exported
//          rerun   a rerun with nothing new at medium and large against the
//                  login-open-logout client, and one with --new messages
//                  added to the large folder
//          proxy   the medium export through the delaying proxy
//          small   the small and medium exports against the streaming fetch
//          all     export-all of --folders folders holding medium messages
//                  in all, against one folder of the same messages (each
//                  run once untimed first, so that both are read from the
//                  server's page cache)
//          disk    the medium export while another process writes and
//                  fsyncs --writer-mb MB
//   sizes default to 1000, 10000, 100000 and 1000000 messages of 1-3 KB.
//   --serve prepares the folders of the parts asked for, prints how to reach
//   them, and serves them until standard input ends (no runs): for looking
//   into one export by hand (strace, perf) against the same folders.
//   --dir D puts everything generated under D instead of a new /tmp
//   directory; it is all removed at the end unless --keep keeps the Maildirs
//   (and Dovecot's index of them) for the next run with the same --dir.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_table.h"
#include "corpus.h"
#include "dovecot_fixture.h"
#include "imap_client.h"
#include "maildir_seed.h"
#include "measured_run.h"
#include "run_counts.h"
#include "stream_fetch.h"
#include "tcp_proxy.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using ej::bench::count_label;
using ej::bench::count_on_disk;
using ej::bench::count_trace;
using ej::bench::OnDisk;
using ej::bench::TraceCounts;
using ej::bench::RunFigures;
using ej::bench::Table;

constexpr std::size_t kSmallMinBytes = 1024, kSmallMaxBytes = 3072;
constexpr const char *kParts[] = {"scale", "rerun", "proxy", "small", "all", "disk"};
constexpr const char *kUser = "alice", *kMultiUser = "multi";
constexpr const char *kPass = "bench-secret";
// What the time per message may grow from the large folder to the huge one.
constexpr double kScaleTarget = 1.2;
// Reruns timed per run (the median is kept), against as many of the
// login-open-logout client.
constexpr int kRerunTrials = 5;
// The login-open-logout client's commands: LOGIN, EXAMINE, LOGOUT.
constexpr int kOpenOnlyCommands = 3;
constexpr std::size_t kWriterChunk = std::size_t{1} << 20;
// What Dovecot's mail processes may take: its index of a folder of a million
// messages does not fit its default of 256 MB.
constexpr unsigned kMailProcessMb = 4096;
// How long the disk writer runs before the measured export starts.
constexpr std::chrono::milliseconds kWriterHeadStart{200};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Args {
  std::size_t small = 1000, medium = 10000, large = 100000, huge = 1000000;
  std::size_t folders = 20, fresh = 100, writer_mb = 2048;
  std::vector<int> delays = {10, 50};
  std::size_t runs = 3;
  std::set<std::string> parts;
  std::string dir;
  bool keep = false, serve = false;
  unsigned limit_s = 3600;
  unsigned threads = 8;
};

ej::bench::CorpusOptions small_mail(std::size_t count) {
  ej::bench::CorpusOptions o;
  o.count = count;
  o.min_bytes = kSmallMinBytes;
  o.max_bytes = kSmallMaxBytes;
  return o;
}

std::string folder_of(std::size_t n) { return "Small" + count_label(n); }

// The number after key in text (the last occurrence), or -1.
long long number_after(const std::string &text, const std::string &key) {
  std::size_t at = text.rfind(key);
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + key.size(), nullptr, 10);
}

class Bench {
 public:
  Bench(const Args &a, std::string root, std::string self) : a_(a), root_(std::move(root)), self_(std::move(self)) {}

  void prepare();
  void run(std::size_t run);
  // Prints how to reach the folders and waits for the end of standard input.
  void serve();
  const Table &table() const { return t_; }
  bool failed() const { return failed_; }

 private:
  bool wants(const char *part) const { return a_.parts.count(part) != 0; }
  std::string out_dir(const std::string &what, std::size_t run) const {
    return root_ + "/out/" + what + "-run" + std::to_string(run);
  }
  // Removes an export directory and lets the disk settle, so one
  // measurement's writeback does not land in the next one's time.
  void drop(const std::string &dir) const {
    fs::remove_all(dir);
    sync();
  }
  std::vector<std::string> conn(const std::string &user, int port = 0) const;
  // ej (the program) with args; trace names a trace file or is empty.
  RunFigures run_ej(std::vector<std::string> args, const std::string &user, const std::string &trace = "",
                    int port = 0);
  RunFigures ej_export(std::size_t n, const std::string &dir, const std::string &trace = "", int port = 0) {
    return run_ej({"export", folder_of(n), "--dir", dir, "--json"}, kUser, trace, port);
  }
  // The streaming reference as a child of its own.
  RunFigures ref_stream(const std::string &folder, const std::string &dir, bool fsync_each, int port = 0,
                        const std::string &uids = "1:*");
  RunFigures ref_open_only(const std::string &folder);
  // Starts the disk writer in the background.
  std::unique_ptr<ej::bench::MeasuredRun> start_writer(const std::string &label);
  // Records a failed run under label (once), and says whether f is usable.
  bool check(const std::string &label, const RunFigures &f);
  // Records the messages an export put into dir against want, with a note
  // when a run missed some; the number of message files.
  long long record_exported(const std::string &label, const std::string &dir, long long want);

  void generate();
  void open_folders(ej::test::Dovecot &d);
  void part_scale(std::size_t run);
  void part_rerun(std::size_t run);
  void part_new_mail(std::size_t run);
  void part_proxy(std::size_t run);
  void part_small(std::size_t run);
  void part_all(std::size_t run);
  void part_disk(std::size_t run);
  // A complete export of folder n for reruns: the scale part's, or a new
  // one made now (not timed).
  std::optional<std::string> archive_of(std::size_t n);

  const Args &a_;
  std::string root_, self_;
  std::unique_ptr<ej::test::Dovecot> d_;
  Table t_;
  std::set<std::string> given_up_, incomplete_;
  std::map<std::size_t, std::string> archives_;
  bool failed_ = false;
  std::string home_;
  std::size_t next_fresh_ = 0;  // corpus index of the next added message
};

std::vector<std::string> Bench::conn(const std::string &user, int port) const {
  return {"--host", d_->host(), "--port", std::to_string(port ? port : d_->port()), "--no-tls", "--user", user};
}

RunFigures Bench::run_ej(std::vector<std::string> args, const std::string &user, const std::string &trace, int port) {
  std::vector<std::string> argv = {EJ_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const std::string &c : conn(user, port)) argv.push_back(c);
  if (!trace.empty()) {
    argv.push_back("--trace");
    argv.push_back(trace);
  }
  auto env = ej::bench::environment_with(
      {{"HOME", home_}, {"XDG_CONFIG_HOME", home_ + "/config"}, {"EJ_PASSWORD", kPass}});
  ej::bench::MeasuredRun r(EJ_BENCH_MEASURE, argv, env, root_ + "/out/ej.out", a_.limit_s);
  return r.finish();
}

RunFigures Bench::ref_stream(const std::string &folder, const std::string &dir, bool fsync_each, int port,
                             const std::string &uids) {
  fs::create_directories(dir);
  std::vector<std::string> argv = {self_,  "--child", "stream", d_->host(), std::to_string(port ? port : d_->port()),
                                   kUser,  kPass,     folder,   dir,        fsync_each ? "1" : "0",
                                   uids};
  ej::bench::MeasuredRun r(EJ_BENCH_MEASURE, argv, ej::bench::environment_with({}), root_ + "/out/ref.out",
                           a_.limit_s);
  return r.finish();
}

RunFigures Bench::ref_open_only(const std::string &folder) {
  std::vector<std::string> argv = {self_, "--child", "open", d_->host(), std::to_string(d_->port()),
                                   kUser, kPass,     folder};
  ej::bench::MeasuredRun r(EJ_BENCH_MEASURE, argv, ej::bench::environment_with({}), root_ + "/out/open.out",
                           a_.limit_s);
  return r.finish();
}

std::unique_ptr<ej::bench::MeasuredRun> Bench::start_writer(const std::string &label) {
  std::string file = root_ + "/out/writer-" + label + ".bin";
  std::vector<std::string> argv = {self_, "--child", "write", file, std::to_string(a_.writer_mb)};
  sync();
  auto w = std::make_unique<ej::bench::MeasuredRun>(EJ_BENCH_MEASURE, argv, ej::bench::environment_with({}),
                                                   root_ + "/out/writer-" + label + ".out", a_.limit_s);
  std::this_thread::sleep_for(kWriterHeadStart);
  return w;
}

bool Bench::check(const std::string &label, const RunFigures &f) {
  if (f.ok()) return true;
  std::fprintf(stderr, "bench_big: %s: exit %d\n%s%s", label.c_str(), f.exit, f.err.c_str(),
               f.out.size() > 2000 ? f.out.substr(f.out.size() - 2000).c_str() : f.out.c_str());
  t_.note(label, "s", f.exit >= 128 ? "killed (limit)" : "failed (exit " + std::to_string(f.exit) + ")");
  given_up_.insert(label);
  failed_ = failed_ || f.exit < 128;
  return false;
}

long long Bench::record_exported(const std::string &label, const std::string &dir, long long want) {
  OnDisk got = count_on_disk(dir);
  t_.add(label, "messages", static_cast<double>(got.files));
  if (got.files != want || got.manifest_lines != want) incomplete_.insert(label);
  std::string note = "of " + std::to_string(want);
  if (incomplete_.count(label)) {
    note += " (NOT all";
    if (got.manifest_lines != got.files) note += "; manifest lines " + std::to_string(got.manifest_lines);
    note += ")";
  } else {
    note += " (all)";
  }
  t_.note(label, "messages", note);
  std::fprintf(stderr, "    %lld files, %lld manifest lines, of %lld\n", got.files, got.manifest_lines, want);
  return got.files;
}

void Bench::generate() {
  const auto owner = ej::test::Dovecot::mail_owner();
  std::set<std::size_t> sizes;
  if (wants("scale")) sizes.insert({a_.medium, a_.large, a_.huge});
  if (wants("rerun")) sizes.insert({a_.medium, a_.large});
  if (wants("proxy") || wants("all") || wants("disk")) sizes.insert(a_.medium);
  if (wants("small")) sizes.insert({a_.small, a_.medium});
  std::vector<ej::bench::MaildirFolder> folders;
  for (std::size_t n : sizes) folders.push_back({root_ + "/mail/" + kUser, folder_of(n), small_mail(n), 0, n});
  if (wants("all")) {
    // The medium folder's messages, spread over the folders in turn.
    std::size_t per = a_.medium / a_.folders;
    for (std::size_t k = 0; k < a_.folders; k++) {
      char name[32];
      std::snprintf(name, sizeof name, "Part%02zu", k + 1);
      std::size_t to = k + 1 == a_.folders ? a_.medium : (k + 1) * per;
      folders.push_back({root_ + "/mail/" + kMultiUser, name, small_mail(a_.medium), k * per, to});
    }
  }
  for (const char *user : {kUser, kMultiUser})
    ej::bench::make_owned_dir(root_ + "/mail/" + user, owner.uid, owner.gid);
  for (auto &f : folders) {
    f.uid = owner.uid;
    f.gid = owner.gid;
    if (ej::bench::maildir_folder_ready(f)) continue;
    auto t0 = Clock::now();
    ej::bench::write_maildir_folder(f, a_.threads);
    std::fprintf(stderr, "wrote %zu messages into %s/%s in %.1f s\n", f.to - f.from, f.root.c_str(), f.folder.c_str(),
                 seconds_since(t0));
  }
}

void Bench::open_folders(ej::test::Dovecot &d) {
  // The first open builds Dovecot's index of the folder, which no
  // measurement should pay for; a folder still holding messages a stopped
  // run added gets them expunged.
  for (const char *user : {kUser, kMultiUser}) {
    ej::test::ImapClient c = d.client(user);
    ej::test::ImapResult list = c.command("LIST \"\" \"*\"");
    for (const auto &r : list.untagged) {
      std::size_t q = r.text.rfind(" \"/\" ");
      if (q == std::string::npos) continue;
      std::string name = r.text.substr(q + 5);
      if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
      if (name == "INBOX") continue;
      auto t0 = Clock::now();
      ej::test::MailboxStatus st = c.select(name);
      double s = seconds_since(t0);
      std::fprintf(stderr, "opened %s/%s (%u messages) in %.1f s\n", user, name.c_str(), st.exists, s);
      if (name.rfind("Small", 0) == 0) t_.add("opened before timing (the index built if new): " + name, "s", s);
      std::size_t want = 0;
      for (std::size_t n : {a_.small, a_.medium, a_.large, a_.huge})
        if (name == folder_of(n)) want = n;
      if (want && st.exists > want) {
        std::vector<std::uint32_t> uids = c.uid_search("ALL");
        c.expunge_uids(std::vector<std::uint32_t>(uids.begin() + static_cast<std::ptrdiff_t>(want), uids.end()));
        std::fprintf(stderr, "  expunged %zu messages a stopped run added\n", uids.size() - want);
      } else if (want && st.exists < want) {
        throw std::runtime_error(name + " holds " + std::to_string(st.exists) + " messages, not " +
                                 std::to_string(want) + "; remove " + root_ + "/mail to write it again");
      }
      // UIDs follow the corpus: the first message is the corpus's first.
      if (want) {
        std::string raw = c.fetch_raw(c.uid_search("1")[0]);
        if (raw != ej::bench::make_message(small_mail(want), 0).raw)
          throw std::runtime_error(name + ": the first message is not the corpus's first");
      }
    }
    c.logout();
  }
}

void Bench::prepare() {
  home_ = root_ + "/home";
  fs::create_directories(home_ + "/config");
  fs::create_directories(root_ + "/out");
  // Dovecot's mail user must reach the Maildirs.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  generate();
  ej::test::DovecotOptions o;
  o.users = {{kUser, kPass, root_ + "/mail/" + kUser}, {kMultiUser, kPass, root_ + "/mail/" + kMultiUser}};
  o.mail_process_mb = kMailProcessMb;
  d_ = std::make_unique<ej::test::Dovecot>(o);
  open_folders(*d_);
  next_fresh_ = a_.large;
}

std::optional<std::string> Bench::archive_of(std::size_t n) {
  auto it = archives_.find(n);
  if (it != archives_.end()) return it->second;
  std::string dir = root_ + "/out/archive-" + count_label(n);
  drop(dir);
  std::fprintf(stderr, "  first export of %s for the reruns\n", folder_of(n).c_str());
  RunFigures f = ej_export(n, dir);
  if (!check("export of " + folder_of(n) + " for the reruns", f)) return std::nullopt;
  archives_[n] = dir;
  return dir;
}

void Bench::part_scale(std::size_t run) {
  sync();
  double per_msg[3] = {0, 0, 0};
  const std::size_t sizes[3] = {a_.medium, a_.large, a_.huge};
  for (int k = 0; k < 3; k++) {
    std::size_t n = sizes[k];
    std::string tag = "scale " + count_label(n) + ": ";
    if (given_up_.count(tag + "ej export")) continue;
    std::string dir = out_dir("scale-" + count_label(n), run);
    RunFigures f = ej_export(n, dir);
    std::fprintf(stderr, "  %-60s %8.2f s %8.1f MiB\n", (tag + "ej export").c_str(), f.wall_s, f.peak_mib);
    if (check(tag + "ej export", f)) {
      t_.add(tag + "ej export", "s", f.wall_s);
      t_.add(tag + "ej export, peak RSS", "MiB", f.peak_mib);
      // Per message exported: an export that stops early is not faster.
      long long got = record_exported(tag + "ej export, messages on disk", dir, static_cast<long long>(n));
      if (got > 0) {
        per_msg[k] = f.wall_s / static_cast<double>(got);
        t_.add(tag + "ej export, time per message exported", "us", per_msg[k] * 1e6);
      }
    }
    // The medium and large exports serve the reruns when they are whole.
    if (k < 2 && wants("rerun") && f.ok() && !incomplete_.count(tag + "ej export, messages on disk")) {
      if (archives_.count(n)) drop(archives_[n]);
      archives_[n] = dir;
    } else {
      drop(dir);
    }
  }
  if (per_msg[1] > 0 && per_msg[2] > 0) {
    std::string label = "scale: ej time per message, " + count_label(a_.huge) + " / " + count_label(a_.large);
    t_.add(label, "x", per_msg[2] / per_msg[1]);
    char b[64];
    std::snprintf(b, sizeof b, "target <= %.1f", kScaleTarget);
    t_.note(label, "x", b);
  }
  // How much of any growth is the server's and the file system's (a
  // directory of a million files) rather than the export's.
  double ref_per_msg[2] = {0, 0};
  for (int k = 1; k < 3; k++) {
    std::string label = "scale " + count_label(sizes[k]) + ": reference, no fsync";
    std::string dir = out_dir("scale-ref-" + count_label(sizes[k]), run);
    RunFigures f = ref_stream(folder_of(sizes[k]), dir, false);
    drop(dir);
    std::fprintf(stderr, "  %-60s %8.2f s\n", label.c_str(), f.wall_s);
    if (!check(label, f)) continue;
    t_.add(label, "s", f.wall_s);
    ref_per_msg[k - 1] = f.wall_s / static_cast<double>(sizes[k]);
  }
  if (ref_per_msg[0] > 0 && ref_per_msg[1] > 0)
    t_.add("scale: reference time per message, " + count_label(a_.huge) + " / " + count_label(a_.large), "x",
           ref_per_msg[1] / ref_per_msg[0]);
}

// The run of median wall time among runs (all of them succeeded).
RunFigures median_run(std::vector<RunFigures> runs) {
  std::sort(runs.begin(), runs.end(), [](const RunFigures &a, const RunFigures &b) { return a.wall_s < b.wall_s; });
  return runs[runs.size() / 2];
}

void Bench::part_rerun(std::size_t run) {
  (void)run;
  sync();
  double ej_s[2] = {0, 0}, ej_cmds[2] = {0, 0}, ref_s[2] = {0, 0};
  const std::size_t sizes[2] = {a_.medium, a_.large};
  for (int k = 0; k < 2; k++) {
    std::size_t n = sizes[k];
    std::string tag = "rerun " + count_label(n) + ", nothing new: ";
    std::optional<std::string> dir = archive_of(n);
    if (!dir) continue;
    // A rerun takes some milliseconds, as long as a scheduling hiccup: each
    // run times kRerunTrials reruns and as many of the reference, taken in
    // turn, and keeps the median of each. Timed without a trace (writing it
    // costs time of its own); then once more with one, to count what was
    // sent.
    std::vector<RunFigures> ejs, refs;
    bool ok = true;
    for (int t = 0; t < kRerunTrials && ok; t++) {
      ejs.push_back(ej_export(n, *dir));
      refs.push_back(ref_open_only(folder_of(n)));
      ok = check(tag + "ej export", ejs.back()) && check(tag + "login, open, logout", refs.back());
    }
    if (!ok) continue;
    RunFigures f = median_run(ejs), ref = median_run(refs);
    std::fprintf(stderr, "  %-60s %8.3f s\n", (tag + "ej export").c_str(), f.wall_s);
    std::string trace = root_ + "/out/rerun.trace";
    RunFigures traced = ej_export(n, *dir, trace);
    if (!check(tag + "ej export (traced)", traced)) continue;
    TraceCounts c = count_trace(trace);
    ej_s[k] = f.wall_s;
    ej_cmds[k] = static_cast<double>(c.commands);
    t_.add(tag + "ej export", "s", f.wall_s);
    t_.add(tag + "ej export, peak RSS", "MiB", f.peak_mib);
    t_.add(tag + "ej commands sent", "commands", ej_cmds[k]);
    long long done = number_after(f.out, "\"done\":");
    if (done != 0) t_.note(tag + "ej export", "s", "exported " + std::to_string(done) + " again");

    std::fprintf(stderr, "  %-60s %8.3f s\n", (tag + "login, open, logout").c_str(), ref.wall_s);
    ref_s[k] = ref.wall_s;
    t_.add(tag + "login, open, logout", "s", ref.wall_s);
    t_.add(tag + "login, open, logout commands", "commands", static_cast<double>(number_after(ref.out, "commands ")));
    t_.add(tag + "ej / login-open-logout time", "x", ej_s[k] / ref_s[k]);
  }
  std::string by = count_label(a_.large) + " / " + count_label(a_.medium);
  if (ej_s[0] > 0 && ej_s[1] > 0) {
    t_.add("rerun, nothing new: ej time, " + by, "x", ej_s[1] / ej_s[0]);
    t_.add("rerun, nothing new: ej commands, " + by, "x", ej_cmds[1] / ej_cmds[0]);
  }
  if (ref_s[0] > 0 && ref_s[1] > 0) t_.add("rerun, nothing new: login-open-logout time, " + by, "x", ref_s[1] / ref_s[0]);
}

void Bench::part_new_mail(std::size_t run) {
  (void)run;
  std::string tag = "rerun " + count_label(a_.large) + ", " + std::to_string(a_.fresh) + " new: ";
  if (given_up_.count(tag + "ej export")) return;
  std::optional<std::string> dir = archive_of(a_.large);
  if (!dir) return;
  // Messages the folder's corpus continues with, so nothing is a copy.
  const std::string folder = folder_of(a_.large);
  std::vector<std::string> fresh;
  double fresh_bytes = 0;
  for (std::size_t i = 0; i < a_.fresh; i++) {
    fresh.push_back(ej::bench::make_message(small_mail(a_.large), next_fresh_++).raw);
    fresh_bytes += static_cast<double>(fresh.back().size());
  }
  std::vector<std::uint32_t> uids = d_->append_many(kUser, folder, fresh);
  ej::test::TcpProxy proxy(d_->host(), d_->port());
  std::string trace = root_ + "/out/new.trace";
  RunFigures f = ej_export(a_.large, *dir, trace, proxy.port());
  ej::test::ProxyCounts got = proxy.totals();
  std::fprintf(stderr, "  %-60s %8.2f s\n", (tag + "ej export").c_str(), f.wall_s);
  if (check(tag + "ej export", f)) {
    TraceCounts c = count_trace(trace);
    t_.add(tag + "ej export", "s", f.wall_s);
    t_.add(tag + "ej commands sent", "commands", static_cast<double>(c.commands));
    t_.add(tag + "ej bytes received", "bytes", static_cast<double>(got.to_client_bytes));
    t_.add(tag + "ej literal bytes received (trace)", "bytes", static_cast<double>(c.literal_bytes));
    t_.add(tag + "the new messages' own size", "bytes", fresh_bytes);
    t_.add(tag + "ej bytes received / new messages' size", "x", static_cast<double>(got.to_client_bytes) / fresh_bytes);
    record_exported(tag + "ej export, messages on disk", *dir, static_cast<long long>(a_.large + a_.fresh));
  }
  // The streaming fetch of exactly the new UIDs, through a proxy of its own.
  ej::test::TcpProxy ref_proxy(d_->host(), d_->port());
  std::string ref_dir = root_ + "/out/new-ref";
  RunFigures ref = ref_stream(folder, ref_dir, false, ref_proxy.port(), std::to_string(uids.front()) + ":*");
  drop(ref_dir);
  if (check(tag + "reference fetch of the new UIDs", ref)) {
    ej::test::ProxyCounts r = ref_proxy.totals();
    t_.add(tag + "reference commands sent", "commands", static_cast<double>(r.client_lines));
    t_.add(tag + "reference bytes received", "bytes", static_cast<double>(r.to_client_bytes));
  }
  // Back to the folder as it was; the archive now holds messages the
  // folder does not, so later reruns start from a new one.
  d_->expunge_uids(kUser, folder, uids);
  drop(*dir);
  archives_.erase(a_.large);
}

void Bench::part_proxy(std::size_t run) {
  sync();
  std::string tag = "proxy " + count_label(a_.medium) + ": ";
  std::string dir = out_dir("proxy-direct", run);
  RunFigures direct = ej_export(a_.medium, dir);
  drop(dir);
  RunFigures ref_direct = ref_stream(folder_of(a_.medium), dir, false);
  drop(dir);
  bool direct_ok = check(tag + "ej export, direct", direct), ref_ok = check(tag + "reference, direct", ref_direct);
  if (direct_ok) t_.add(tag + "ej export, direct", "s", direct.wall_s);
  if (ref_ok) t_.add(tag + "reference, direct", "s", ref_direct.wall_s);
  for (int ms : a_.delays) {
    std::string each = std::to_string(ms) + " ms each way";
    ej::test::TcpProxy proxy(d_->host(), d_->port(), ej::test::TcpProxyOptions{std::chrono::milliseconds(ms)});
    dir = out_dir("proxy-" + std::to_string(ms), run);
    RunFigures f = ej_export(a_.medium, dir, "", proxy.port());
    std::fprintf(stderr, "  %-60s %8.2f s\n", (tag + "ej export, " + each).c_str(), f.wall_s);
    drop(dir);
    RunFigures ref = ref_stream(folder_of(a_.medium), dir, false, proxy.port());
    std::fprintf(stderr, "  %-60s %8.2f s\n", (tag + "reference, " + each).c_str(), ref.wall_s);
    drop(dir);
    bool ok = check(tag + "ej export, " + each, f);
    bool rok = check(tag + "reference, " + each, ref);
    if (ok) t_.add(tag + "ej export, " + each, "s", f.wall_s);
    if (rok) t_.add(tag + "reference, " + each, "s", ref.wall_s);
    if (ok && direct_ok) t_.add(tag + "ej " + each + " / ej direct", "x", f.wall_s / direct.wall_s);
    if (ok && rok) t_.add(tag + "ej / reference, " + each, "x", f.wall_s / ref.wall_s);
    if (rok && ref_ok) t_.add(tag + "reference " + each + " / direct", "x", ref.wall_s / ref_direct.wall_s);
  }
}

void Bench::part_small(std::size_t run) {
  sync();
  for (std::size_t n : {a_.small, a_.medium}) {
    std::string tag = "small " + count_label(n) + ": ";
    std::string dir = out_dir("small-" + count_label(n), run);
    RunFigures f = ej_export(n, dir);
    std::fprintf(stderr, "  %-60s %8.2f s\n", (tag + "ej export").c_str(), f.wall_s);
    drop(dir);
    RunFigures ref = ref_stream(folder_of(n), dir, false);
    std::fprintf(stderr, "  %-60s %8.2f s\n", (tag + "reference, no fsync").c_str(), ref.wall_s);
    drop(dir);
    bool ok = check(tag + "ej export", f), rok = check(tag + "reference, no fsync", ref);
    if (ok) t_.add(tag + "ej export", "s", f.wall_s);
    if (rok) t_.add(tag + "reference, no fsync", "s", ref.wall_s);
    if (ok && rok) t_.add(tag + "ej / reference no fsync", "x", f.wall_s / ref.wall_s);
  }
}

void Bench::part_all(std::size_t run) {
  sync();
  std::string tag = "export-all, " + std::to_string(a_.folders) + " folders of " + count_label(a_.medium) + " in all: ";
  std::string one = "one folder of " + count_label(a_.medium) + ": ";
  std::string all_dir = out_dir("all", run), one_dir = out_dir("all-one", run);
  // Both sides once untimed first, into directories dropped at once: the
  // one folder's messages are in the page cache from the parts before this
  // one, the twenty folders' are not (the scale part's million evicts them),
  // and the server's reading from the disk is not what is compared.
  const std::string all_warm = all_dir + "-warm", one_warm = one_dir + "-warm";
  run_ej({"export-all", "--dir", all_warm, "--json"}, kMultiUser);
  ej_export(a_.medium, one_warm);
  drop(all_warm);
  drop(one_warm);
  sync();
  RunFigures all = run_ej({"export-all", "--dir", all_dir, "--json"}, kMultiUser);
  std::fprintf(stderr, "  %-60s %8.2f s\n", (tag + "ej export-all").c_str(), all.wall_s);
  RunFigures single = ej_export(a_.medium, one_dir);
  std::fprintf(stderr, "  %-60s %8.2f s\n", (one + "ej export").c_str(), single.wall_s);
  bool ok = check(tag + "ej export-all", all), sok = check(one + "ej export", single);
  if (ok) {
    t_.add(tag + "ej export-all", "s", all.wall_s);
    t_.add(tag + "ej export-all, peak RSS", "MiB", all.peak_mib);
    record_exported(tag + "messages on disk", all_dir, static_cast<long long>(a_.medium));
  }
  if (sok) t_.add(one + "ej export", "s", single.wall_s);
  if (ok && sok) t_.add(tag + "export-all / one folder", "x", all.wall_s / single.wall_s);
  if (ok && sok) {
    std::string trace = root_ + "/out/all.trace";
    // Medians of kRerunTrials each, taken in turn (as in the rerun part).
    std::vector<RunFigures> alls, ones;
    for (int t = 0; t < kRerunTrials; t++) {
      alls.push_back(run_ej({"export-all", "--dir", all_dir, "--json"}, kMultiUser));
      ones.push_back(ej_export(a_.medium, one_dir));
    }
    auto failed = [](const std::vector<RunFigures> &v) {
      for (const RunFigures &r : v)
        if (!r.ok()) return r;
      return v.front();
    };
    bool all_ok = std::all_of(alls.begin(), alls.end(), [](const RunFigures &r) { return r.ok(); });
    bool one_ok = std::all_of(ones.begin(), ones.end(), [](const RunFigures &r) { return r.ok(); });
    RunFigures all_again = all_ok ? median_run(alls) : failed(alls);
    RunFigures one_again = one_ok ? median_run(ones) : failed(ones);
    RunFigures all_traced = run_ej({"export-all", "--dir", all_dir, "--json"}, kMultiUser, trace);
    long long all_cmds = count_trace(trace).commands;
    RunFigures one_traced = ej_export(a_.medium, one_dir, trace);
    long long one_cmds = count_trace(trace).commands;
    std::fprintf(stderr, "  %-60s %8.2f s\n", (tag + "rerun, nothing new").c_str(), all_again.wall_s);
    if (check(tag + "rerun, nothing new", all_again) && check(tag + "rerun (traced)", all_traced) &&
        check(one + "rerun, nothing new", one_again) && check(one + "rerun (traced)", one_traced)) {
      t_.add(tag + "rerun, nothing new", "s", all_again.wall_s);
      t_.add(tag + "rerun, commands sent", "commands", static_cast<double>(all_cmds));
      t_.add(one + "rerun, nothing new", "s", one_again.wall_s);
      t_.add(one + "rerun, commands sent", "commands", static_cast<double>(one_cmds));
      t_.add(tag + "rerun time, export-all / one folder", "x", all_again.wall_s / one_again.wall_s);
      t_.add(tag + "rerun commands, export-all / one folder", "x",
             static_cast<double>(all_cmds) / static_cast<double>(one_cmds));
    }
  }
  drop(all_dir);
  drop(one_dir);
}

void Bench::part_disk(std::size_t run) {
  std::string tag = "disk " + count_label(a_.medium) + ": ";
  std::string load = "while " + std::to_string(a_.writer_mb) + " MB are written and fsynced";
  std::string dir = out_dir("disk", run);
  const std::string folder = folder_of(a_.medium);
  sync();
  RunFigures quiet = ej_export(a_.medium, dir);
  drop(dir);
  RunFigures ref_quiet = ref_stream(folder, dir, true);
  drop(dir);
  auto writer = start_writer("ej");
  RunFigures loaded = ej_export(a_.medium, dir);
  RunFigures w1 = writer->finish();
  drop(dir);
  fs::remove(root_ + "/out/writer-ej.bin");
  writer = start_writer("ref");
  RunFigures ref_loaded = ref_stream(folder, dir, true);
  RunFigures w2 = writer->finish();
  drop(dir);
  fs::remove(root_ + "/out/writer-ref.bin");
  std::fprintf(stderr, "  %-60s %8.2f s (writer %.1f s)\n", (tag + "ej export, " + load).c_str(), loaded.wall_s,
               w1.wall_s);
  std::fprintf(stderr, "  %-60s %8.2f s (writer %.1f s)\n", (tag + "reference, fsync per file, " + load).c_str(),
               ref_loaded.wall_s, w2.wall_s);
  bool q = check(tag + "ej export, quiet disk", quiet), rq = check(tag + "reference fsync, quiet disk", ref_quiet);
  bool l = check(tag + "ej export, " + load, loaded), rl = check(tag + "reference fsync, " + load, ref_loaded);
  check(tag + "the writer", w1);
  check(tag + "the writer", w2);
  if (q) t_.add(tag + "ej export, quiet disk", "s", quiet.wall_s);
  if (rq) t_.add(tag + "reference, fsync per file, quiet disk", "s", ref_quiet.wall_s);
  if (l) t_.add(tag + "ej export, " + load, "s", loaded.wall_s);
  if (rl) t_.add(tag + "reference, fsync per file, " + load, "s", ref_loaded.wall_s);
  if (w1.ok()) t_.add(tag + "the writer's own time, beside ej", "s", w1.wall_s);
  if (w2.ok()) t_.add(tag + "the writer's own time, beside the reference", "s", w2.wall_s);
  if (l && rl) t_.add(tag + "ej / reference fsync, " + load, "x", loaded.wall_s / ref_loaded.wall_s);
  if (l && q) t_.add(tag + "ej loaded / quiet", "x", loaded.wall_s / quiet.wall_s);
  if (rl && rq) t_.add(tag + "reference loaded / quiet", "x", ref_loaded.wall_s / ref_quiet.wall_s);
}

void Bench::serve() {
  std::string args;
  for (const std::string &c : conn(kUser)) args += " " + c;
  std::printf("serving: ej COMMAND%s (EJ_PASSWORD=%s; user %s holds the export-all folders)\n"
              "until standard input ends\n",
              args.c_str(), kPass, kMultiUser);
  std::fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
}

void Bench::run(std::size_t run) {
  std::fprintf(stderr, "run %zu of %zu\n", run, a_.runs);
  if (wants("scale")) part_scale(run);
  if (wants("rerun")) {
    part_rerun(run);
    part_new_mail(run);
  }
  if (wants("proxy")) part_proxy(run);
  if (wants("small")) part_small(run);
  if (wants("all")) part_all(run);
  if (wants("disk")) part_disk(run);
}

// The children the benchmark measures besides ej; each prints what it did.
int child_main(int argc, char **argv) {
  std::string mode = argv[2];
  try {
    if (mode == "stream" && argc == 11) {
      ej::bench::StreamFetchOptions o;
      o.host = argv[3];
      o.port = std::atoi(argv[4]);
      o.user = argv[5];
      o.pass = argv[6];
      o.folder = argv[7];
      o.dir = argv[8];
      o.fsync_each = std::strcmp(argv[9], "1") == 0;
      o.uids = argv[10];
      ej::bench::StreamFetchResult r = ej::bench::stream_fetch(o);
      std::printf("messages %zu bytes %llu\n", r.messages, static_cast<unsigned long long>(r.bytes));
      return 0;
    }
    if (mode == "open" && argc == 8) {
      ej::test::ImapClient c(std::atoi(argv[4]), argv[3]);
      c.login(argv[5], argv[6]);
      c.command("EXAMINE " + ej::test::ImapClient::quote(argv[7]));
      c.logout();
      std::printf("commands %d\n", kOpenOnlyCommands);
      return 0;
    }
    if (mode == "write" && argc == 5) {
      int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error(std::string("open: ") + std::strerror(errno));
      std::vector<char> chunk(kWriterChunk, 'w');
      std::size_t chunks = std::strtoull(argv[4], nullptr, 10);
      for (std::size_t i = 0; i < chunks; i++) {
        for (std::size_t off = 0; off < chunk.size();) {
          ssize_t n = write(fd, chunk.data() + off, chunk.size() - off);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
          off += static_cast<std::size_t>(n);
        }
        if (fsync(fd) != 0) throw std::runtime_error(std::string("fsync: ") + std::strerror(errno));
      }
      close(fd);
      std::printf("wrote %zu MB\n", chunks);
      return 0;
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_big child %s: %s\n", mode.c_str(), e.what());
    return 1;
  }
  std::fprintf(stderr, "bench_big: bad child arguments\n");
  return 2;
}

[[noreturn]] void usage(const char *prog) {
  std::fprintf(stderr,
               "usage: %s [--runs R] [--only PART[,PART...]] [--dir D] [--keep]\n"
               "          [--small N] [--medium N] [--large N] [--huge N] [--folders N] [--new N]\n"
               "          [--delays MS[,MS...]] [--writer-mb M] [--limit SECONDS] [--threads T] [--serve]\n"
               "parts: scale, rerun, proxy, small, all, disk\n",
               prog);
  std::exit(2);
}

std::vector<std::string> split_commas(const std::string &v) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= v.size();) {
    std::size_t comma = std::min(v.find(',', at), v.size());
    out.push_back(v.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

Args parse_args(int argc, char **argv) {
  Args a;
  for (int i = 1; i < argc; i++) {
    std::string k = argv[i];
    if (k == "--keep" || k == "--serve") {
      (k == "--keep" ? a.keep : a.serve) = true;
      continue;
    }
    if (i + 1 >= argc) usage(argv[0]);
    std::string v = argv[++i];
    std::size_t n = std::strtoull(v.c_str(), nullptr, 10);
    if (k == "--runs") a.runs = n;
    else if (k == "--small") a.small = n;
    else if (k == "--medium") a.medium = n;
    else if (k == "--large") a.large = n;
    else if (k == "--huge") a.huge = n;
    else if (k == "--folders") a.folders = n;
    else if (k == "--new") a.fresh = n;
    else if (k == "--writer-mb") a.writer_mb = n;
    else if (k == "--limit") a.limit_s = static_cast<unsigned>(n);
    else if (k == "--threads") a.threads = static_cast<unsigned>(n);
    else if (k == "--dir") a.dir = v;
    else if (k == "--delays") {
      a.delays.clear();
      for (const std::string &ms : split_commas(v)) a.delays.push_back(std::atoi(ms.c_str()));
    } else if (k == "--only") {
      for (const std::string &part : split_commas(v)) {
        if (std::find(std::begin(kParts), std::end(kParts), part) == std::end(kParts)) usage(argv[0]);
        a.parts.insert(part);
      }
    } else {
      usage(argv[0]);
    }
  }
  if (a.parts.empty()) a.parts.insert(std::begin(kParts), std::end(kParts));
  std::set<std::size_t> distinct = {a.small, a.medium, a.large, a.huge};
  if (a.runs < 1 || a.small < 1 || distinct.size() != 4 || a.folders < 1 || a.medium < a.folders || a.fresh < 1 ||
      a.writer_mb < 1 || a.limit_s < 1)
    usage(argv[0]);
  return a;
}

// The path of this program, for children that run it again.
std::string self_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot read /proc/self/exe: " + ec.message());
  return p.string();
}

// Removes what this program generated under root: all of it, or with
// --keep only the export directories, so the Maildirs and Dovecot's index of
// them serve the next run.
void remove_generated(const std::string &root, const Args &a) {
  std::error_code ec;
  fs::remove_all(root + "/out", ec);
  if (a.keep) return;
  for (const char *sub : {"/mail", "/home"}) fs::remove_all(root + sub, ec);
  if (a.dir.empty()) fs::remove_all(root, ec);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && !std::strcmp(argv[1], "--child")) return child_main(argc, argv);
  Args a = parse_args(argc, argv);
  if (!ej::test::Dovecot::available()) {
    std::fprintf(stderr, "bench_big: Dovecot is not installed (run scripts/setup)\n");
    return 1;
  }
  std::string root;
  try {
    if (a.dir.empty()) {
      char tmpl[] = "/tmp/ej-bench-big-XXXXXX";
      if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a directory under /tmp");
      root = tmpl;
    } else {
      fs::create_directories(a.dir);
      root = fs::absolute(a.dir).string();
    }
    auto t0 = Clock::now();
    int rc = 0;
    {
      Bench b(a, root, self_path());
      b.prepare();
      std::fprintf(stderr, "ready in %.0f s\n", seconds_since(t0));
      if (a.serve) {
        b.serve();
        remove_generated(root, a);
        return 0;
      }
      for (std::size_t r = 1; r <= a.runs; r++) b.run(r);
      b.table().print();
      rc = b.failed() ? 1 : 0;
    }
    std::printf("%zu runs, %.0f s in all, under %s%s\n", a.runs, seconds_since(t0), root.c_str(),
                a.keep ? " (kept: the Maildirs serve the next run with --dir)" : " (removed)");
    remove_generated(root, a);
    return rc;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_big: %s\n", e.what());
    if (!root.empty()) remove_generated(root, a);
    return 1;
  }
}
