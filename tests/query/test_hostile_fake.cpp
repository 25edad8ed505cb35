// Hostile answers through the C interface: for each, the call fails with an
// error that names the bound, the connection is given up, the call ends
// within seconds, and the memory this process held at its peak stays far
// below what the server tried to make it hold.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <ej.h>

#include "fake_imap.h"

using ej::test::FakeCommand;
using ej::test::FakeImap;
using ej::test::FakeReply;

namespace {

// The peak resident size of this process since the last reset_peak(), in
// MiB; -1 where the kernel cannot reset it.
bool reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return f.good();
}

long peak_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

long current_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

// What a row may add at the peak: the server's answer is held once more by
// the fake server while it is sent, and the address sanitizer keeps freed
// blocks for a while; either way it is a small part of the gigabytes an
// unbounded reader would hold.
#ifdef __SANITIZE_ADDRESS__
constexpr long kPeakMiB = 512;
#else
constexpr long kPeakMiB = 256;
#endif

std::string repeat(const std::string &s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; i++) out += s;
  return out;
}

}  // namespace

TEST(Hostile, AnswersPastTheirBoundsFailFastWithinBoundedMemory) {
  // One message in INBOX; the call's command gets the hostile answer.
  struct Row {
    const char *what;
    // The command answered with it: "LIST", "SEARCH" (UID SEARCH), "HEADERS"
    // (the search's UID FETCH of header fields) or "BODY" (UID FETCH of a
    // message).
    std::string verb;
    std::function<std::string()> answer;
    std::function<int()> call;  // 0 on success
    const char *error;          // a part of the last error
  };
  auto folders = [] { return ej_folders_json()[0] ? 0 : -1; };
  auto search = [] { return ej_search("INBOX", nullptr); };
  auto fetch = [] { return ej_search("INBOX", nullptr) == 0 ? ej_fetch(0) : 1; };
  const Row rows[] = {
      {"three literals of 999,999,999 bytes in a folder name", "LIST",
       [] { return std::string("* LIST () \"/\" {999999999}\r\n") + std::string(100000, 'n'); }, folders,
       "server sent more than 64 MB of literal data in one response"},
      {"two gigabytes of 1,000-byte literals in one header record", "HEADERS",
       [] {
         // Sent until the client gives up (70 MB here; a gigabyte would be
         // the same to it).
         return "* 1 FETCH (UID 1 RFC822.SIZE 10 BODY[HEADER.FIELDS (FROM)]" +
                repeat(" {1000}\r\n" + std::string(1000, 'h'), 70000);
       },
       search, "server sent more than 64 MB of literal data in one response"},
      {"a million untagged lines and no completion", "SEARCH",
       [] { return repeat("* OK x\r\n", 1000001); }, search,
       "server sent more than 1000000 responses to one command"},
      {"an endless line", "SEARCH", [] { return "* SEARCH 1" + std::string(4 << 20, ' '); }, search,
       "server sent a line longer than 262143 bytes"},
      {"untagged lines past 16 MB for a message", "BODY",
       [] { return repeat("* " + std::string(200000, 'l') + "\r\n", 90); }, fetch,
       "server sent more than 16 MB of response lines to one command"},
  };
  bool peak_known = reset_peak();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::string hostile = row.answer();
    FakeImap srv;
    srv.on("EXAMINE", "* 1 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n$TAG OK [READ-ONLY] done\r\n");
    srv.on("LIST", [&](const FakeCommand &c) {
      if (row.verb == "LIST") return FakeReply::text(hostile);
      return FakeReply::text("* LIST () \"/\" INBOX\r\n" + c.tag + " OK\r\n");
    });
    srv.on("UID", [&](const FakeCommand &c) {
      std::string args = c.line.substr(c.tag.size() + 5);
      std::string kind = args.rfind("SEARCH", 0) == 0                    ? "SEARCH"
                         : args.find("BODY.PEEK[]") != std::string::npos ? "BODY"
                                                                          : "HEADERS";
      if (kind == row.verb) return FakeReply::text(hostile);
      if (kind == "SEARCH") return FakeReply::text("* SEARCH 1\r\n" + c.tag + " OK\r\n");
      if (kind == "BODY") return FakeReply::text("* 1 FETCH (UID 1 BODY[] {9}\r\nFrom: a\r\n)\r\n" + c.tag + " OK\r\n");
      return FakeReply::text("* 1 FETCH (UID 1 RFC822.SIZE 10 INTERNALDATE \"05-Jan-2024 10:00:00 +0000\" "
                             "BODY[HEADER.FIELDS (FROM)] {9}\r\nFrom: a\r\n)\r\n" +
                             c.tag + " OK\r\n");
    });
    srv.on("FETCH", "* 1 FETCH (UID 1)\r\n$TAG OK\r\n");
    ASSERT_EQ(ej_connect(srv.config("\"pass\":\"p\",\"timeout_s\":2").c_str()), 0) << ej_last_error();
    long before = current_mib();
    if (peak_known) reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(row.call(), 0);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(std::string(ej_last_error()).find(row.error), std::string::npos) << ej_last_error();
    EXPECT_EQ(ej_status(), 0) << "the connection is given up";
    EXPECT_LT(took, std::chrono::seconds(5));
    if (peak_known && before > 0) {
      long grew = peak_mib() - before;
      std::printf("%s: peak %ld MiB above the start\n", row.what, grew);
      EXPECT_LT(grew, kPeakMiB) << "MiB held at the peak";
    }
    ej_disconnect();
  }
}
