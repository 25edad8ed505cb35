// Restore benchmark: seeds a private Dovecot account with small mail of
// mixed flags and dates, exports it with the library, then times restoring
// the archive into another account's new folder with the library (pipelined
// APPENDs, MULTIAPPEND and LITERAL+ as the server offers) against a
// reference in this file that appends one message at a time with a
// synchronising literal and waits for each completion; directly, and
// through the loopback proxy with a one-way delay. Every figure is the min
// and max over R runs; the speed-up is taken within a run.
//
// Usage: bench_restore [--count N] [--proxy-count M] [--delay-ms D] [--runs R]
//   --count N        messages restored directly (default 10000)
//   --proxy-count M  messages restored through the proxy (default 1000:
//                    the reference waits two round trips a message)
//   --delay-ms D     the proxy's one-way delay (default 10)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <yyjson.h>

#include <ej.h>

#include "dovecot_fixture.h"
#include "imap_client.h"
#include "tcp_proxy.h"
#include "test_files.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const char *const kFlags[] = {"", "\\Seen", "\\Seen \\Flagged", "\\Answered $Label1", "\\Seen Work"};
const char *const kDates[] = {"01-Feb-2020 10:20:30 +0100", "15-Jul-2019 23:59:59 -0700", "29-Feb-2016 00:00:01 +0000"};

std::string message(int i) {
  std::string body;
  std::size_t want = 1024 + static_cast<std::size_t>((i * 7919) % 3072);
  while (body.size() < want) body += "Line " + std::to_string(body.size()) + " of benchmark message " + std::to_string(i) + "\r\n";
  return "From: sender" + std::to_string(i % 97) + "@example.com\r\nTo: bench@example.com\r\nMessage-ID: <bench" +
         std::to_string(i) + "@example.com>\r\nSubject: Benchmark " + std::to_string(i) + "\r\n\r\n" + body;
}

// The archive's messages as the reference reads them: file, flags, date.
struct Entry {
  std::string file, flags, date;
};

std::vector<Entry> read_manifest(const std::string &dir) {
  std::vector<Entry> out;
  std::istringstream in(ej::test::slurp(dir + "/manifest.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    yyjson_doc *d = yyjson_read(line.data(), line.size(), 0);
    if (!d) continue;
    yyjson_val *r = yyjson_doc_get_root(d);
    Entry e;
    e.file = yyjson_get_str(yyjson_obj_get(r, "file"));
    e.date = yyjson_get_str(yyjson_obj_get(r, "date"));
    yyjson_arr_iter it = yyjson_arr_iter_with(yyjson_obj_get(r, "flags"));
    while (yyjson_val *f = yyjson_arr_iter_next(&it)) {
      std::string name = yyjson_get_str(f);
      if (name == "\\Recent") continue;
      e.flags += (e.flags.empty() ? "" : " ") + name;
    }
    out.push_back(std::move(e));
    yyjson_doc_free(d);
  }
  return out;
}

std::string config(const std::string &host, int port, const std::string &user, const std::string &pass) {
  return "{\"host\":\"" + host + "\",\"port\":" + std::to_string(port) + ",\"ssl\":0,\"user\":\"" + user +
         "\",\"pass\":\"" + pass + "\",\"timeout_s\":600}";
}

// The library's restore of the first n archive messages' directory into a
// new folder; its seconds.
double library_restore(const std::string &cfg, const std::string &dir, const std::string &folder) {
  if (ej_connect(cfg.c_str()) != 0) throw std::runtime_error(ej_last_error());
  std::string rc = "{\"dir\":\"" + dir + "\",\"folder\":\"" + folder + "\",\"create\":true}";
  auto t0 = Clock::now();
  if (ej_restore_start(rc.c_str()) != 0) throw std::runtime_error(ej_last_error());
  while (ej_restore_status() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double s = seconds_since(t0);
  if (ej_restore_status() != 2) throw std::runtime_error(std::string("restore failed: ") + ej_last_error());
  ej_disconnect();
  return s;
}

// The reference: one APPEND at a time, synchronising literal, each
// completion awaited; the files read as the library reads them.
double reference_restore(int port, const std::string &user, const std::string &pass, const std::string &dir,
                         const std::vector<Entry> &entries, const std::string &folder) {
  ej::test::ImapClient c(port, "127.0.0.1", std::chrono::milliseconds(600000));
  c.allow_literal_plus(false);
  c.login(user, pass);
  c.create_folder(folder);
  auto t0 = Clock::now();
  for (const Entry &e : entries) c.append(folder, ej::test::slurp(dir + "/" + e.file), e.flags, e.date);
  double s = seconds_since(t0);
  c.logout();
  return s;
}

struct Figures {
  std::vector<double> lib, ref, ratio;
};

void print_row(const char *label, const std::vector<double> &v, const char *unit) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::printf("%-50s %10.3f %10.3f  %s\n", label, *lo, *hi, unit);
}

void report(const std::string &what, std::size_t n, const Figures &f) {
  std::vector<double> lib_rate, ref_rate;
  for (double s : f.lib) lib_rate.push_back(static_cast<double>(n) / s);
  for (double s : f.ref) ref_rate.push_back(static_cast<double>(n) / s);
  print_row((what + ": library, seconds").c_str(), f.lib, "s");
  print_row((what + ": reference, seconds").c_str(), f.ref, "s");
  print_row((what + ": library, messages/s").c_str(), lib_rate, "msg/s");
  print_row((what + ": reference, messages/s").c_str(), ref_rate, "msg/s");
  print_row((what + ": speed-up").c_str(), f.ratio, "x");
}

}  // namespace

int main(int argc, char **argv) {
  std::size_t count = 10000, proxy_count = 1000;
  int delay_ms = 10, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long v = std::strtol(argv[i + 1], nullptr, 10);
    if (a == "--count") count = static_cast<std::size_t>(v);
    else if (a == "--proxy-count") proxy_count = static_cast<std::size_t>(v);
    else if (a == "--delay-ms") delay_ms = static_cast<int>(v);
    else if (a == "--runs") runs = static_cast<int>(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  try {
    ej::test::DovecotOptions o;
    o.users = {{"alice", "alice-secret"}, {"bob", "bob-secret"}};
    ej::test::Dovecot d(o);
    ej::test::TempDir tmp("ej-bench-restore");
    // Two archives: the whole corpus, and its first proxy_count messages.
    std::string dirs[2] = {tmp.path() + "/all", tmp.path() + "/few"};
    std::size_t sizes[2] = {count, std::min(proxy_count, count)};
    for (int a = 0; a < 2; a++) {
      std::string folder = "Source" + std::to_string(a);
      d.create_folder("alice", folder);
      ej::test::ImapClient c = d.client("alice");
      std::vector<std::string> bodies;
      for (std::size_t i = 0; i < sizes[a]; i++) bodies.push_back(message(static_cast<int>(i)));
      std::vector<ej::test::ImapClient::AppendItem> items;
      for (std::size_t i = 0; i < sizes[a]; i++)
        items.push_back({bodies[i], kFlags[i % std::size(kFlags)], kDates[i % std::size(kDates)]});
      auto t0 = Clock::now();
      c.append_many(folder, items);
      std::printf("seeded %zu messages in %.2f s\n", sizes[a], seconds_since(t0));
      c.logout();
      if (ej_connect(d.plain_config(0).c_str()) != 0 || ej_search(folder.c_str(), nullptr) != 0)
        throw std::runtime_error(ej_last_error());
      std::string ec = "{\"dir\":\"" + dirs[a] + "\"}";
      if (ej_export_start(ec.c_str()) != 0) throw std::runtime_error(ej_last_error());
      while (ej_export_status() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (ej_export_status() != 2) throw std::runtime_error(ej_last_error());
      ej_disconnect();
    }
    std::printf("restore benchmark: %zu messages directly, %zu through the proxy (%d ms each way), %d runs\n",
                count, sizes[1], delay_ms, runs);

    Figures direct, proxied;
    ej::test::TcpProxyOptions po;
    po.delay = std::chrono::milliseconds(delay_ms);
    ej::test::TcpProxy proxy("127.0.0.1", d.port(), po);
    std::vector<Entry> all = read_manifest(dirs[0]), few = read_manifest(dirs[1]);
    for (int r = 0; r < runs; r++) {
      std::string tag = std::to_string(r);
      double lib = library_restore(config(d.host(), d.port(), "bob", "bob-secret"), dirs[0], "Lib" + tag);
      double ref = reference_restore(d.port(), "bob", "bob-secret", dirs[0], all, "Ref" + tag);
      direct.lib.push_back(lib);
      direct.ref.push_back(ref);
      direct.ratio.push_back(ref / lib);
      // The checkpoint of a finished restore would make the next run a
      // resumption; each run restores into a folder of its own.
      double plib = library_restore(config(proxy.host(), proxy.port(), "bob", "bob-secret"), dirs[1], "PLib" + tag);
      double pref = reference_restore(proxy.port(), "bob", "bob-secret", dirs[1], few, "PRef" + tag);
      proxied.lib.push_back(plib);
      proxied.ref.push_back(pref);
      proxied.ratio.push_back(pref / plib);
      std::printf("run %d: direct %.2f s vs %.2f s, proxy %.2f s vs %.2f s\n", r + 1, lib, ref, plib, pref);
      std::fflush(stdout);
    }
    std::printf("\n%-50s %10s %10s  %s\n", "figure", "min", "max", "unit");
    report("direct, " + std::to_string(count) + " messages", count, direct);
    report("proxy " + std::to_string(delay_ms) + " ms, " + std::to_string(sizes[1]) + " messages", sizes[1], proxied);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_restore: %s\n", e.what());
    return 1;
  }
  return 0;
}
