// The demo mail server: a private Dovecot with an IMAPS listener (its
// certificate from a throwaway CA), seeded with generated sample mail in a
// few folders, serving until it is told to stop. It writes the library's
// connection config for it, so a host can connect with ej_connect at once.
//
// Usage: demo_server [--config-out PATH] [--messages N] [--dir PATH]
//   --dir PATH        the state directory for the CA, the certificates and
//                     (by default) the config; created when missing, and
//                     must be empty when it exists; it is made mode 0755
//                     for Dovecot. Default: a new /tmp/ej-demo-*.
//                     Dovecot's configuration and mail live in the fixture's
//                     own /tmp/ej-dovecot-* directory.
//   --config-out PATH where to write the config JSON (mode 0600). Default:
//                     config.json in the state directory.
//   --messages N      the total number of messages (default 360).
// Prints "ready <config path>" on stdout once seeded and serving, then runs
// until SIGINT, SIGTERM or SIGHUP, or, when standard input is a pipe or a
// socket, until it reaches EOF (so a parent that holds the pipe takes the
// server along when it ends). Then it stops Dovecot and removes every file it
// wrote: the config, the state directory's contents (and the directory if it
// made it).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus.h"
#include "dovecot_fixture.h"
#include "test_certs.h"

namespace fs = std::filesystem;

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// A folder of the demo account: its share of the messages (per 360) and the
// window of internal dates they are spread over.
struct FolderPlan {
  const char *name;  // as the server stores it: modified UTF-7
  std::size_t share;
  const char *first_day;  // "YYYY-MM-DD", UTC
  int days;
};

constexpr std::size_t kDefaultMessages = 360;
constexpr FolderPlan kFolders[] = {
    {"INBOX", 120, "2025-01-01", 365},
    {"Archive/2024", 80, "2024-01-01", 366},
    {"Archive/2025", 60, "2025-01-01", 365},
    {"Projects/Reports", 40, "2024-03-01", 640},
    {"Sent", 50, "2024-01-01", 731},
    {"Entw&APw-rfe", 10, "2025-11-01", 61},  // "Entwürfe" (drafts)
    {"Empty", 0, "2025-01-01", 1},
};

std::int64_t unix_day(const char *ymd) {
  std::tm tm{};
  if (!strptime(ymd, "%Y-%m-%d", &tm)) throw std::logic_error(std::string("bad date ") + ymd);
  return static_cast<std::int64_t>(timegm(&tm));
}

// Each folder's count for a total of n: its share scaled down, the rounding
// remainder going to INBOX, so the counts add up to n exactly.
std::vector<std::size_t> folder_counts(std::size_t n) {
  std::vector<std::size_t> counts;
  std::size_t sum = 0;
  for (const FolderPlan &f : kFolders) {
    counts.push_back(f.share * n / kDefaultMessages);
    sum += counts.back();
  }
  counts[0] += n - sum;
  return counts;
}

// The corpus generator spreads count messages over ~1095 days; asking for
// enough of them that the first `want` fill just `days` days puts their
// dates inside the folder's window.
ej::bench::CorpusOptions corpus_for(const FolderPlan &f, std::size_t want, std::uint64_t seed) {
  ej::bench::CorpusOptions o;
  o.seed = seed;
  o.first_date = unix_day(f.first_day);
  o.count = std::max<std::size_t>(want, (want * 1095 + f.days - 1) / f.days);
  return o;
}

std::string random_password() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    throw std::runtime_error("getrandom failed");
  std::string hex;
  for (unsigned char b : bytes) {
    static const char kHex[] = "0123456789abcdef";
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

std::string json_quote(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) throw std::invalid_argument("control character in " + s);
    out += c;
  }
  return out + "\"";
}

// Written with mode 0600 from the start: it holds the password.
void write_private(const std::string &path, const std::string &text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) throw std::runtime_error("cannot write " + path);
}

// Removes, on the way out (after the server has stopped), what was written:
// the config, the state directory's contents, and the directory if it was
// made here.
struct Cleanup {
  std::string dir;
  bool made_dir = false;
  std::string config;
  ~Cleanup() {
    std::error_code ec;
    if (!config.empty()) fs::remove(config, ec);
    if (dir.empty()) return;
    if (made_dir) {
      fs::remove_all(dir, ec);
    } else {
      for (const auto &e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
    }
  }
};

// Appends messages [0, n) of corpus o to folder with their generated internal
// dates, a third of them unread.
void seed_folder(const ej::test::Dovecot &server, const std::string &folder, const ej::bench::CorpusOptions &o,
                 std::size_t n) {
  ej::test::ImapClient client = server.client(server.user());
  std::vector<ej::bench::CorpusMessage> messages;
  messages.reserve(n);
  for (std::size_t i = 0; i < n; i++) messages.push_back(ej::bench::make_message(o, i));
  std::vector<ej::test::ImapClient::AppendItem> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; i++)
    items.push_back({messages[i].raw, i % 3 ? "\\Seen" : "", messages[i].internal_date});
  client.append_many(folder, items);
  client.logout();
}

// Blocks until a stop signal, or EOF on standard input.
void serve_until_stopped() {
  sigset_t stops, old;
  sigemptyset(&stops);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
  sigprocmask(SIG_BLOCK, &stops, &old);
  // Only a pipe or a socket: there EOF means the process at the other end
  // is done. /dev/null would end the wait at once, and a background read
  // of a terminal would stop this process instead.
  struct stat in{};
  bool watch = ::fstat(0, &in) == 0 && (S_ISFIFO(in.st_mode) || S_ISSOCK(in.st_mode));
  while (!g_stop) {
    pollfd p{0, POLLIN, 0};
    // The signals are unblocked only while waiting, so none slips in
    // between the check of g_stop and the wait.
    int r = ::ppoll(&p, watch ? 1 : 0, nullptr, &old);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p.revents & POLLNVAL) {
      watch = false;
    } else if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[512];
      if (::read(0, buf, sizeof buf) <= 0) break;
    }
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

int usage(const char *prog) {
  std::fprintf(stderr, "usage: %s [--config-out PATH] [--messages N] [--dir PATH]\n", prog);
  return 2;
}

int run(int argc, char **argv) {
  std::string dir, config;
  std::size_t total = kDefaultMessages;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage(argv[0]);
    std::string v = argv[++i];
    if (a == "--dir") dir = v;
    else if (a == "--config-out") config = v;
    else if (a == "--messages") {
      char *end = nullptr;
      total = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || *end || total > 1000000) return usage(argv[0]);
    } else {
      return usage(argv[0]);
    }
  }
  if (!ej::test::Dovecot::available() || !ej::test::openssl_available()) {
    std::fprintf(stderr, "demo_server: needs Dovecot and the openssl tool (run scripts/setup)\n");
    return 1;
  }

  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);

  // Declared before the server so it runs after the server has stopped.
  Cleanup cleanup;
  if (dir.empty()) {
    char tmpl[] = "/tmp/ej-demo-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    cleanup.made_dir = true;
  } else {
    dir = fs::absolute(dir).lexically_normal().string();
    if (!fs::exists(dir)) {
      fs::create_directory(dir);
      cleanup.made_dir = true;
    } else if (!fs::is_directory(dir) || !fs::is_empty(dir)) {
      throw std::runtime_error(dir + " exists and is not an empty directory");
    }
  }
  cleanup.dir = dir;
  // Dovecot's unprivileged processes read the certificate from here.
  ::chmod(dir.c_str(), 0755);
  config = config.empty() ? dir + "/config.json" : fs::absolute(config).lexically_normal().string();

  ej::test::TestCerts certs = ej::test::make_test_certs(dir);
  ej::test::DovecotOptions options;
  options.users = {ej::test::DovecotUser{"demo", random_password()}};
  options.tls_cert = certs.server_cert;
  options.tls_key = certs.server_key;
  ej::test::Dovecot server(options);
  if (g_stop) return 1;

  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::size_t> counts = folder_counts(total);
  std::string summary;
  for (std::size_t f = 0; f < std::size(kFolders) && !g_stop; f++) {
    const FolderPlan &plan = kFolders[f];
    if (std::strcmp(plan.name, "INBOX") != 0) server.create_folder(server.user(), plan.name);
    seed_folder(server, plan.name, corpus_for(plan, counts[f], f + 1), counts[f]);
    summary += std::string(f ? ", " : "") + plan.name + " " + std::to_string(counts[f]);
  }
  if (g_stop) return 1;
  cleanup.config = config;
  write_private(config, "{\"host\":" + json_quote(server.host()) + ",\"port\":" +
                            std::to_string(server.imaps_port()) + ",\"ssl\":1,\"user\":" +
                            json_quote(server.user()) + ",\"pass\":" + json_quote(server.pass()) +
                            ",\"ca_file\":" + json_quote(certs.ca) + ",\"timeout_s\":30}\n");
  std::fprintf(stderr, "demo_server: IMAPS on %s:%d (plain IMAP on %d), user %s; %zu messages (%s) in %.1f s\n",
               server.host().c_str(), server.imaps_port(), server.port(), server.user().c_str(), total,
               summary.c_str(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  std::printf("ready %s\n", config.c_str());
  std::fflush(stdout);

  serve_until_stopped();
  std::fprintf(stderr, "demo_server: stopping\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "demo_server: %s\n", e.what());
    return 1;
  }
}
