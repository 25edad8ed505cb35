// Response reader: records, line ends, literal detection and the line limit,
// fed through a socket pair so the reader runs over the real transport.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/conn.h"
#include "core/reader.h"

using namespace ej::core;

namespace {

// What one successful reader_read_record call yields. The line has lost its line end and, for each
// literal, the "{n}" mark and the data; the data of several literals is joined in pay, so "abc"
// and "de" arrive as "abcde".
struct Record {
  std::string line;
  std::string pay;  // empty when the record carried no literal data
};

// Writes input into one end of a socket pair (then closes it) and reads every
// record from the other end; *last_rc and *overflow tell how reading ended.
// A reader that gives up early leaves the writer a closed socket.
std::vector<Record> read_all(const std::string &input, int *last_rc = nullptr, Overflow *overflow = nullptr,
                             std::size_t literal_limit = kMaxAnswerLiterals) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Writing needs its own thread: a socket buffer holds far less than the 80 MB inputs, so a send
  // on the reading thread would block with nobody to drain it.
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < input.size()) {
      // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
      // peer into an error return; otherwise SIGPIPE would end the test process when the reader
      // stops early.
      ssize_t n = send(sv[1], input.data() + off, input.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // The close is the end of stream that ends the reading loop for input within the bounds.
    close(sv[1]);
  });
  auto conn = std::make_unique<EjConn>();
  conn->fd = sv[0];
  EjReader *r = &conn->reader;
  r->literal_limit = literal_limit;
  auto line = std::make_unique<char[]>(kLineCap);
  std::vector<Record> out;
  int rc;
  // End of stream and a broken bound both come back as -1; r->overflow tells them apart.
  while ((rc = reader_read_record(r, line.get(), kLineCap)) == 0) {
    Record rec{line.get(), ""};
    if (r->pay_len) {
      rec.pay.assign(reinterpret_cast<char *>(r->pay), r->pay_len);
      // Reads one byte past the data, so the buffer must hold at least pay_len + 1 bytes.
      EXPECT_EQ(r->pay[r->pay_len], 0) << "literal data must be NUL-terminated";
    }
    out.push_back(rec);
  }
  if (last_rc) *last_rc = rc;
  if (overflow) *overflow = r->overflow;
  // Must come before the join: if the reader gave up early, the writer may be blocked in send on a
  // full buffer, and the shutdown makes that send fail so the thread can end.
  shutdown(sv[0], SHUT_RDWR);
  writer.join();
  reader_reset(r);
  close(sv[0]);
  return out;
}

struct Case {
  const char *name;
  std::string input;
  std::vector<Record> want;
};

}  // namespace

TEST(Reader, RecordsAndLiterals) {
  // The less obvious rows: after a CR the next byte still joins the line before it ends, so
  // "ab\rcd" gives "abc" and "d". Digits are read as a number and written back if no literal
  // follows, so "{007x" gives "{7x". A length has at most nine digits, and its "}" must be
  // followed by CR LF to count as a literal.
  const std::vector<Case> cases = {
      {"crlf and bare lf end lines", "a\r\nb\nc\r\n", {{"a", ""}, {"b", ""}, {"c", ""}}},
      {"cr then another byte keeps that byte", "ab\rcd\r\n", {{"abc", ""}, {"d", ""}}},
      {"a last line without its end is no record", "x\r\ny", {{"x", ""}}},
      {"a line cut after its cr is whole", "x\r", {{"x", ""}}},
      {"fetch literal then paren", "* 1 FETCH (BODY[] {5}\r\nhello)\r\n", {{"* 1 FETCH (BODY[] )", "hello"}}},
      {"two literals in one record",
       "* 1 FETCH (BODY[HEADER] {3}\r\nabc BODY[TEXT] {2}\r\nde)\r\n",
       {{"* 1 FETCH (BODY[HEADER]  BODY[TEXT] )", "abcde"}}},
      {"literal bytes may hold line ends and braces", "* L {8}\r\n\r\n{3}\r\n\n)\r\n", {{"* L )", "\r\n{3}\r\n\n"}}},
      {"empty literal", "* X {0}\r\n rest\r\n", {{"* X  rest", ""}}},
      {"ten digits are text", "a {1234567890}\r\nb\r\n", {{"a {1234567890}", ""}, {"b", ""}}},
      {"leading zeros are lost", "{007x\r\n", {{"{7x", ""}}},
      {"brace then space is text", "{5} \r\n", {{"{5} ", ""}}},
      {"brace then bare lf is text", "a{5}\nb\r\n", {{"a{5}", ""}, {"b", ""}}},
      {"brace at end of stream", "a\r\n{5}", {{"a", ""}}},
      {"cr ending the digits stays in the line", "{3\r\nz\r\n", {{"{3\r", ""}, {"z", ""}}},
      {"brace without digits", "{}x\r\n", {{"{}x", ""}}},
      {"brace ends the digits", "{{5}\r\n", {{"{{5}", ""}}},
  };
  for (const auto &c : cases) {
    int rc = 0;
    auto got = read_all(c.input, &rc);
    EXPECT_EQ(rc, -1) << c.name;
    // ASSERT, because the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].line, c.want[i].line) << c.name << " record " << i;
      EXPECT_EQ(got[i].pay, c.want[i].pay) << c.name << " record " << i;
    }
  }
}

TEST(Reader, LiteralCutByEndOfStreamIsNoRecord) {
  int rc = 0;
  // Ten bytes are announced and three arrive; the partial record is dropped, not returned short.
  auto got = read_all("* 1 FETCH (BODY[] {10}\r\nabc", &rc);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(rc, -1);
}

TEST(Reader, ALineOrLiteralsPastTheirBoundAreAnError) {
  // Up to the bound a line is read whole; one character more fails the
  // record (never cut and carried on), as do literals past their total.
  std::string fits(kLineCap - 1, 'x');
  // The line buffer holds kLineCap bytes including the final NUL, so kLineCap - 1 characters is
  // the longest line that fits; the CR LF does not count. "next" shows that reading goes on
  // normally afterwards.
  auto got = read_all(fits + "\r\nnext\r\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].line, fits);

  // An answer's literals may bring 64 MB per record, a message's 1 GiB.
  std::string big(80000000, 'z');
  got = read_all("* 1 FETCH (BODY[] {80000000}\r\n" + big + ")\r\n", nullptr, nullptr, kMaxRecordLiterals);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pay.size(), big.size());
  std::string small_literals;
  // 70000 literals of 1000 bytes make 70,000,000 bytes, past 64 MB, though each is tiny: the bound
  // is on the record's sum.
  for (int i = 0; i < 70000; i++) small_literals += " {1000}\r\n" + std::string(1000, 's');
  struct Row {
    const char *what;
    std::string input;
    // The 80,000,000-byte literal that passed above under kMaxRecordLiterals fails under
    // kMaxAnswerLiterals. In the last row 80,000,000 + 999,999,999 exceeds 1 GiB (1,073,741,824);
    // the second literal's data is never sent, so the announced length alone must trigger the
    // error.
    std::size_t limit;
    Overflow overflow;
  } rows[] = {
      {"line one past the bound", std::string(kLineCap, 'x') + "\r\nnext\r\n", kMaxAnswerLiterals, Overflow::kLine},
      {"endless line", std::string(3 * kLineCap, 'y'), kMaxAnswerLiterals, Overflow::kLine},
      {"an answer's literal past 64 MB", "* LIST () \"/\" {80000000}\r\n" + big + "\r\n", kMaxAnswerLiterals,
       Overflow::kLiterals},
      {"many small literals past 64 MB in one record", "* 1 FETCH (X" + small_literals + ")\r\n", kMaxAnswerLiterals,
       Overflow::kLiterals},
      {"a message's literals past 1 GiB in one record",
       "* 1 FETCH (BODY[1] {80000000}\r\n" + big + " BODY[2] {999999999}\r\n", kMaxRecordLiterals,
       Overflow::kLiterals},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    int rc = 0;
    Overflow seen = Overflow::kNone;
    got = read_all(row.input, &rc, &seen, row.limit);
    // Nothing is returned, not even the "next" line after an overlong one: the reader does not
    // skip ahead to a later record.
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(seen, row.overflow);
  }
}

TEST(Reader, LargeLiteralAcrossManyChunks) {
  std::string body;
  // The pattern repeats after 251 bytes, a prime, so data shifted by a power-of-two block size
  // would not match. It also contains NUL, CR, LF and braces, which must pass through as plain
  // data.
  for (int i = 0; i < 3 * 1024 * 1024; i++) body.push_back(static_cast<char>(i * 131 % 251));
  std::string input = "* 7 FETCH (UID 9 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\nEJ0001 OK\r\n";
  auto got = read_all(input);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].line, "* 7 FETCH (UID 9 BODY[] )");
  EXPECT_TRUE(got[0].pay == body);
  // The following record comes out intact only if the literal ended at exactly the announced byte.
  EXPECT_EQ(got[1].line, "EJ0001 OK");
  EXPECT_EQ(got[1].pay, "");
}
