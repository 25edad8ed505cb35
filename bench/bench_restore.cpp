// Restore benchmark: seeds a private Dovecot account with small mail of
// mixed flags and dates, exports it with the library, then times restoring
// the archive into another account's new folder with the library (pipelined
// APPENDs, MULTIAPPEND and LITERAL+ as the server offers) against a
// reference in this file that appends one message at a time with a
// synchronising literal and waits for each completion; directly, through
// the loopback proxy with a one-way delay, and into a second Dovecot that
// offers neither LITERAL+ (nor LITERAL-) nor MULTIAPPEND, where the library
// too must wait for a continuation before each message; and the library
// alone into the scripted fake server offering neither, whose kernel ACKs
// the way a plain server's does (each literal's ACK delayed while the rest
// of its command waits: Nagle's algorithm meets delayed ACK), once with the
// server's own small replies held the same way and once with TCP_NODELAY
// on its side too. Every figure is the min and max over R runs; the
// speed-up is taken within a run.
//
// Usage: bench_restore [--count N] [--proxy-count M] [--sync-count K]
//                      [--delay-ms D] [--runs R] [--only PART[,PART...]]
//   --count N        messages restored directly (default 10000)
//   --proxy-count M  messages restored through the proxy (default 1000:
//                    the reference waits two round trips a message)
//   --sync-count K   messages restored without LITERAL+, into Dovecot and
//                    into the scripted server (default 1000)
//   --delay-ms D     the proxy's one-way delay (default 10)
//   --only PART      direct, proxy, sync (Dovecot) or fake (the scripted
//                    server; default all four)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <yyjson.h>

#include <ej.h>

#include "dovecot_fixture.h"
#include "fake_imap.h"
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
// folder (a new one with create); its seconds.
double library_restore(const std::string &cfg, const std::string &dir, const std::string &folder,
                       bool create = true) {
  if (ej_connect(cfg.c_str()) != 0) throw std::runtime_error(ej_last_error());
  std::string rc = "{\"dir\":\"" + dir + "\",\"folder\":\"" + folder + "\"" + (create ? ",\"create\":true}" : "}");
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

// The scripted target: folder "Box" exists and is empty, only synchronising
// literals and one message a command are offered. A literal's bytes arrive
// as lines (the messages end in CRLF) and are counted off; the empty line
// after them ends the command, which is answered with its APPENDUID.
class FakeTarget {
 public:
  explicit FakeTarget(bool no_delay) {
    srv_.set_no_delay(no_delay);
    srv_.on("CAPABILITY", "* CAPABILITY IMAP4rev1 UIDPLUS\r\n$TAG OK done\r\n");
    srv_.on("LIST", "* LIST () \"/\" \"Box\"\r\n$TAG OK done\r\n");
    srv_.on("STATUS", [this](const ej::test::FakeCommand &c) {
      std::lock_guard<std::mutex> g(mu_);
      return ej::test::FakeReply::text("* STATUS \"Box\" (MESSAGES " + std::to_string(next_uid_ - 1) + " UIDNEXT " +
                                       std::to_string(next_uid_) + " UIDVALIDITY 9)\r\n" + c.tag + " OK done\r\n");
    });
    srv_.on("APPEND", [this](const ej::test::FakeCommand &c) {
      std::lock_guard<std::mutex> g(mu_);
      tag_ = c.tag;
      std::size_t open = c.line.rfind('{');
      left_ = open == std::string::npos ? 0 : std::strtoll(c.line.c_str() + open + 1, nullptr, 10);
      return ej::test::FakeReply::text("+ go\r\n");
    });
    srv_.on("*", [this](const ej::test::FakeCommand &c) {
      std::lock_guard<std::mutex> g(mu_);
      if (left_ > 0) {
        left_ -= static_cast<long long>(c.line.size()) + 2;
        return ej::test::FakeReply::silent();
      }
      if (!c.line.empty() || tag_.empty()) return ej::test::FakeReply::silent();
      std::string reply = tag_ + " OK [APPENDUID 9 " + std::to_string(next_uid_++) + "] done\r\n";
      tag_.clear();
      return ej::test::FakeReply::text(reply);
    });
  }
  std::string config() const { return srv_.config("\"pass\":\"secret\",\"timeout_s\":600"); }

 private:
  std::mutex mu_;
  std::string tag_;
  long long left_ = 0;
  std::uint32_t next_uid_ = 1;
  ej::test::FakeImap srv_;
};

// Seeds folder of alice with the first n benchmark messages and exports
// it with the library into dir.
void make_archive(const ej::test::Dovecot &d, const std::string &folder, std::size_t n, const std::string &dir) {
  d.create_folder("alice", folder);
  ej::test::ImapClient c = d.client("alice");
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < n; i++) bodies.push_back(message(static_cast<int>(i)));
  std::vector<ej::test::ImapClient::AppendItem> items;
  for (std::size_t i = 0; i < n; i++)
    items.push_back({bodies[i], kFlags[i % std::size(kFlags)], kDates[i % std::size(kDates)]});
  auto t0 = Clock::now();
  c.append_many(folder, items);
  std::printf("seeded %zu messages in %.2f s\n", n, seconds_since(t0));
  c.logout();
  if (ej_connect(d.plain_config(0).c_str()) != 0 || ej_search(folder.c_str(), nullptr) != 0)
    throw std::runtime_error(ej_last_error());
  std::string ec = "{\"dir\":\"" + dir + "\"}";
  if (ej_export_start(ec.c_str()) != 0) throw std::runtime_error(ej_last_error());
  while (ej_export_status() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (ej_export_status() != 2) throw std::runtime_error(ej_last_error());
  ej_disconnect();
}

constexpr const char *kParts[] = {"direct", "proxy", "sync", "fake"};

}  // namespace

int main(int argc, char **argv) {
  std::size_t count = 10000, proxy_count = 1000, sync_count = 1000;
  int delay_ms = 10, runs = 3;
  std::set<std::string> parts;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    std::string value = argv[i + 1];
    long v = std::strtol(value.c_str(), nullptr, 10);
    if (a == "--count") count = static_cast<std::size_t>(v);
    else if (a == "--proxy-count") proxy_count = static_cast<std::size_t>(v);
    else if (a == "--sync-count") sync_count = static_cast<std::size_t>(v);
    else if (a == "--delay-ms") delay_ms = static_cast<int>(v);
    else if (a == "--runs") runs = static_cast<int>(v);
    else if (a == "--only") {
      for (std::size_t at = 0; at <= value.size();) {
        std::size_t comma = std::min(value.find(',', at), value.size());
        std::string part = value.substr(at, comma - at);
        if (std::find(std::begin(kParts), std::end(kParts), part) == std::end(kParts)) {
          std::fprintf(stderr, "unknown part %s (direct, proxy, sync, fake)\n", part.c_str());
          return 2;
        }
        parts.insert(part);
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (parts.empty()) parts.insert(std::begin(kParts), std::end(kParts));
  auto wants = [&](const char *part) { return parts.count(part) != 0; };
  try {
    ej::test::DovecotOptions o;
    o.users = {{"alice", "alice-secret"}, {"bob", "bob-secret"}};
    ej::test::Dovecot d(o);
    // The same accounts on a server whose every literal is synchronising
    // and every APPEND carries one message.
    ej::test::DovecotOptions so = o;
    so.without_capabilities = {"LITERAL+", "LITERAL-", "MULTIAPPEND"};
    std::unique_ptr<ej::test::Dovecot> sync_server;
    if (wants("sync")) sync_server = std::make_unique<ej::test::Dovecot>(so);
    ej::test::TempDir tmp("ej-bench-restore");
    // One archive per size: the whole corpus, its first proxy_count
    // messages, and its first sync_count.
    std::string all_dir = tmp.path() + "/all", few_dir = tmp.path() + "/few", sync_dir = tmp.path() + "/sync";
    proxy_count = std::min(proxy_count, count);
    sync_count = std::min(sync_count, count);
    if (wants("direct")) make_archive(d, "SourceAll", count, all_dir);
    if (wants("proxy")) make_archive(d, "SourceFew", proxy_count, few_dir);
    if (wants("sync") || wants("fake")) make_archive(d, "SourceSync", sync_count, sync_dir);
    std::printf("restore benchmark: %zu messages directly, %zu through the proxy (%d ms each way), %zu without "
                "LITERAL+ or MULTIAPPEND, %d runs\n",
                wants("direct") ? count : 0, wants("proxy") ? proxy_count : 0, delay_ms,
                wants("sync") ? sync_count : 0, runs);

    Figures direct, proxied, synced;
    std::vector<double> fake_rates[2];
    ej::test::TcpProxyOptions po;
    po.delay = std::chrono::milliseconds(delay_ms);
    ej::test::TcpProxy proxy("127.0.0.1", d.port(), po);
    std::vector<Entry> all, few, sync_entries;
    if (wants("direct")) all = read_manifest(all_dir);
    if (wants("proxy")) few = read_manifest(few_dir);
    if (wants("sync")) sync_entries = read_manifest(sync_dir);
    auto measure = [](Figures &f, double lib, double ref) {
      f.lib.push_back(lib);
      f.ref.push_back(ref);
      f.ratio.push_back(ref / lib);
    };
    for (int r = 0; r < runs; r++) {
      // The checkpoint of a finished restore would make the next run a
      // resumption; each run restores into a folder of its own.
      std::string tag = std::to_string(r);
      std::printf("run %d:", r + 1);
      if (wants("direct")) {
        double lib = library_restore(config(d.host(), d.port(), "bob", "bob-secret"), all_dir, "Lib" + tag);
        double ref = reference_restore(d.port(), "bob", "bob-secret", all_dir, all, "Ref" + tag);
        measure(direct, lib, ref);
        std::printf(" direct %.2f s vs %.2f s;", lib, ref);
      }
      if (wants("proxy")) {
        double lib = library_restore(config(proxy.host(), proxy.port(), "bob", "bob-secret"), few_dir, "PLib" + tag);
        double ref = reference_restore(proxy.port(), "bob", "bob-secret", few_dir, few, "PRef" + tag);
        measure(proxied, lib, ref);
        std::printf(" proxy %.2f s vs %.2f s;", lib, ref);
      }
      if (wants("sync")) {
        const ej::test::Dovecot &s = *sync_server;
        double lib = library_restore(config(s.host(), s.port(), "bob", "bob-secret"), sync_dir, "SLib" + tag);
        double ref = reference_restore(s.port(), "bob", "bob-secret", sync_dir, sync_entries, "SRef" + tag);
        measure(synced, lib, ref);
        std::printf(" without LITERAL+ %.2f s vs %.2f s;", lib, ref);
      }
      for (bool no_delay : {false, true}) {
        if (!wants("fake")) break;
        // A new server each time: its folder starts empty, as the archive's
        // checkpoint of the last restore would not match it.
        ej::test::TempDir again("ej-bench-restore-fake");
        std::filesystem::copy(sync_dir, again.path(), std::filesystem::copy_options::recursive);
        std::filesystem::remove(again.path() + "/restore.json");
        FakeTarget t(no_delay);
        double lib = library_restore(t.config(), again.path(), "Box", false);
        fake_rates[no_delay].push_back(static_cast<double>(sync_count) / lib);
        std::printf(" scripted server%s %.2f s;", no_delay ? " with TCP_NODELAY" : "", lib);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
    std::printf("\n%-50s %10s %10s  %s\n", "figure", "min", "max", "unit");
    if (wants("direct")) report("direct, " + std::to_string(count) + " messages", count, direct);
    if (wants("proxy"))
      report("proxy " + std::to_string(delay_ms) + " ms, " + std::to_string(proxy_count) + " messages", proxy_count,
             proxied);
    if (wants("sync")) report("no LITERAL+, " + std::to_string(sync_count) + " messages", sync_count, synced);
    if (wants("fake")) {
      std::string what = "scripted, no LITERAL+, " + std::to_string(sync_count) + " messages";
      print_row((what + ": library, messages/s").c_str(), fake_rates[0], "msg/s");
      print_row((what + ", server NODELAY: library, messages/s").c_str(), fake_rates[1], "msg/s");
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_restore: %s\n", e.what());
    return 1;
  }
  return 0;
}
