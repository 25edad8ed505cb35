// Command engine against the scripted fake server: exact command lines,
// result classification, collected lines and literals, tags, failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "core/command.h"
#include "core/error.h"
#include "core/transport.h"
#include "fake_imap.h"

using namespace ej::core;
using ej::test::FakeCommand;
using ej::test::FakeImap;
using ej::test::FakeReply;

namespace {

// A connection of its own to a fake server, with its greeting read.
struct Session {
  // Held by reference, so the fake server must outlive the session. The tests declare the server
  // first, and C++ destroys locals in reverse order.
  FakeImap &srv;
  std::unique_ptr<EjConn> conn = std::make_unique<EjConn>();
  CmdPtr cmd;

  // The connect result is checked with EXPECT, which doesn't stop the constructor, so a refused
  // connection also shows up as a failed greeting read. The record is built from a raw pointer to
  // the connection and mustn't be used after it.
  explicit Session(FakeImap &s) : srv(s) {
    conn->fd = ej_socket_connect("127.0.0.1", srv.port(), 30);
    EXPECT_GE(conn->fd, 0) << s_last_error;
    conn->active = 1;
    cmd = cmd_new(conn.get());
    EXPECT_EQ(conn_read_greeting(conn.get()), 0);
  }
  // The record is released while the connection it was built on still exists. The descriptor is
  // closed here by hand, unless the connect failed and left it negative.
  ~Session() {
    cmd.reset();
    if (conn->fd >= 0) close(conn->fd);
  }
  // Calls back() on the list of received lines, so at least one command must have reached the
  // server before.
  std::string last_line() const { return srv.lines().back(); }
};

}  // namespace

// The status word is compared without regard to case, and a status that is neither NO nor BAD
// counts as success: "OKAY", "BAX", "BYE" and even an empty status give 0.
TEST(Command, TaggedStatusDecidesTheResult) {
  struct Row {
    const char *status_line;
    int result;
  } rows[] = {
      {"OK done", 0},        {"NO refused", 1},     {"BAD syntax", 2},
      {"no lower-case", 1},  {"ok lower-case", 0},  {"bad lower-case", 2},
      {"Ok mixed", 0},       {"OKAY prefix", 0},    {"BAX other", 0},
      {"BYE unknown", 0},    {"", 0},
  };
  FakeImap srv;
  Session s(srv);
  for (const auto &row : rows) {
    std::string status = row.status_line;
    // The fake server puts the command's own tag in place of $TAG. The OTHER1 line carries an OK
    // under a foreign tag, so an engine that stopped at just any tagged line would end too early
    // and leave the real completion unread.
    srv.on("TEST", "* 1 untagged\r\nOTHER1 OK not ours\r\n$TAG " + status + "\r\n");
    SCOPED_TRACE(status);
    EXPECT_EQ(cmd_exec(s.cmd.get(), "TEST %d", 1), row.result);
    EXPECT_EQ(s.last_line(), std::string(s.cmd->tag) + " TEST 1");
    // Untagged lines and lines of other tags are kept; the tagged line only
    // after a NO, as the last entry.
    ASSERT_EQ(s.cmd->n, row.result == 1 ? 3 : 2);
    EXPECT_STREQ(s.cmd->lines[0], "* 1 untagged");
    EXPECT_STREQ(s.cmd->lines[1], "OTHER1 OK not ours");
    if (row.result == 1) {
      EXPECT_EQ(std::string(s.cmd->lines[2]), std::string(s.cmd->tag) + " " + status);
    }
  }
}

// Of 1100 untagged lines the first 1023 are kept and the last 77 are read and dropped. The tagged
// NO would normally be appended too, but the list is full, so it shows only in the result 1.
TEST(Command, KeepsAtMost1023LinesAndStillReadsTheCompletion) {
  FakeImap srv;
  std::string reply;
  for (int i = 0; i < 1100; i++) reply += "* " + std::to_string(i + 1) + " EXISTS\r\n";
  srv.on("SPAM", reply + "$TAG NO finally\r\n");
  Session s(srv);
  EXPECT_EQ(cmd_exec2(s.cmd.get(), "SPAM"), 1);
  ASSERT_EQ(s.cmd->n, 1023);
  EXPECT_STREQ(s.cmd->lines[0], "* 1 EXISTS");
  EXPECT_STREQ(s.cmd->lines[1022], "* 1023 EXISTS");
  // The next command starts with a fresh line list on the same record.
  EXPECT_EQ(cmd_exec2(s.cmd.get(), "NOOP"), 0);
  EXPECT_EQ(s.cmd->n, 0);
}

// Record 3 has no literal and record 4 an empty one, and neither replaces "second" from record 2.
// The literal's bytes and its {6} marker are cut out of the stored line, which leaves "BODY[] )".
TEST(Command, LiteralOfTheLastRecordThatCarriedOne) {
  FakeImap srv;
  srv.on("UID",
         "* 1 FETCH (UID 5 BODY[] {5}\r\nfirst)\r\n"
         "* 2 FETCH (UID 6 BODY[] {6}\r\nsecond)\r\n"
         "* 3 FETCH (UID 7 FLAGS ())\r\n"
         "* 4 FETCH (UID 8 BODY[] {0}\r\n)\r\n"
         "$TAG OK done\r\n");
  srv.on("PLAIN", "* OK nothing\r\n$TAG OK\r\n");
  Session s(srv);
  EXPECT_EQ(cmd_exec(s.cmd.get(), "UID FETCH %u (BODY.PEEK[])", 5u), 0);
  ASSERT_NE(s.cmd->lit, nullptr);
  EXPECT_EQ(std::string(s.cmd->lit, s.cmd->lit_len), "second");
  // A terminator follows the counted bytes, outside lit_len.
  EXPECT_EQ(s.cmd->lit[s.cmd->lit_len], '\0');
  ASSERT_EQ(s.cmd->n, 4);
  EXPECT_STREQ(s.cmd->lines[1], "* 2 FETCH (UID 6 BODY[] )");
  EXPECT_STREQ(s.cmd->lines[3], "* 4 FETCH (UID 8 BODY[] )");
  EXPECT_EQ(cmd_exec2(s.cmd.get(), "PLAIN"), 0);
  // A new command drops the literal of the one before, so a caller must take what it needs first.
  EXPECT_EQ(s.cmd->lit, nullptr);
  EXPECT_EQ(s.cmd->lit_len, 0u);
}

TEST(Command, TagsRunFromEJ0001AndWrapAfterEJ9999) {
  FakeImap srv;
  Session s(srv);
  // The counter is global and is advanced before use: 9998 gives EJ9999, then EJ0000, then EJ0001.
  // Since it runs on across sessions, other tests compare with the record's tag instead of a fixed
  // one.
  s_tag_n = 9998;
  for (int i = 0; i < 3; i++) EXPECT_EQ(cmd_exec2(s.cmd.get(), "NOOP"), 0);
  auto lines = srv.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "EJ9999 NOOP");
  EXPECT_EQ(lines[1], "EJ0000 NOOP");
  EXPECT_EQ(lines[2], "EJ0001 NOOP");
  EXPECT_STREQ(s_tag, "EJ0001");
}

TEST(Command, LongCommandTextIsSentWhole) {
  FakeImap srv;
  Session s(srv);
  // Long enough to expose a formatting buffer of fixed size that cuts the text.
  std::string arg(10000, 'k');
  EXPECT_EQ(cmd_exec(s.cmd.get(), "NOOP %s", arg.c_str()), 0);
  EXPECT_EQ(s.last_line(), std::string(s.cmd->tag) + " NOOP " + arg);
}

TEST(Command, FailuresAndTheirTexts) {
  FakeImap srv;
  // The last argument makes the server hang up after this reply, before any tagged line.
  srv.on("HANGUP", "* 1 partial\r\n", true);
  Session s(srv);

  // The server closes in the middle of a response: lines so far stay.
  EXPECT_EQ(cmd_exec2(s.cmd.get(), "HANGUP"), -1);
  EXPECT_STREQ(s_last_error, "connection closed by server");
  ASSERT_EQ(s.cmd->n, 1);
  EXPECT_STREQ(s.cmd->lines[0], "* 1 partial");
  // A response cut short cannot be resynchronised: the connection is dead
  // and the next command is not sent.
  EXPECT_EQ(s.conn->dead.load(), 1);
  EXPECT_EQ(cmd_exec2(s.cmd.get(), "NOOP"), -1);
  EXPECT_STREQ(s_last_error, "connection lost");

  // On a dead connection nothing is sent.
  FakeImap srv2;
  Session s2(srv2);
  // The flag is set by hand on a healthy socket, so the refusal comes from the flag and not from a
  // failed write. Once it is cleared, the same connection works again.
  s2.conn->dead = 1;
  EXPECT_EQ(cmd_exec2(s2.cmd.get(), "NOOP"), -1);
  EXPECT_STREQ(s_last_error, "connection lost");
  s2.conn->dead = 0;
  EXPECT_EQ(cmd_exec2(s2.cmd.get(), "NOOP"), 0);
  auto lines = srv2.lines();
  // One line, not two: the refused NOOP never reached the server.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(s2.cmd->tag) + " NOOP");
}

// A reset gives the same error text and the same dead flag as an orderly close.
TEST(Command, ResetByPeerMakesTheConnectionDead) {
  FakeImap srv;
  srv.on("RESET", [](const FakeCommand &) { return FakeReply::then_reset(""); });
  Session s(srv);
  EXPECT_EQ(cmd_exec2(s.cmd.get(), "RESET"), -1);
  EXPECT_STREQ(s_last_error, "connection closed by server");
  EXPECT_EQ(s.conn->dead.load(), 1);
  EXPECT_EQ(cmd_exec2(s.cmd.get(), "NOOP"), -1);
  EXPECT_STREQ(s_last_error, "connection lost");
}

TEST(Command, ContinuationRequestsAreAnsweredOnlyWhenAsked) {
  FakeImap srv;
  std::string auth_tag;
  // The client's answer to a continuation carries no tag, so the tag is saved here for the handler
  // of the empty line, which needs it to complete the command.
  srv.on("AUTHENTICATE", [&](const FakeCommand &c) {
    auth_tag = c.tag;
    return FakeReply::text("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n");
  });
  srv.on("", [&](const FakeCommand &) { return FakeReply::text(auth_tag + " NO [AUTHENTICATIONFAILED] bad token\r\n"); });
  Session s(srv);
  CmdOptions opt;
  // With this option the engine answers a "+" line with an empty line, which lets the server
  // finish with its tagged NO.
  opt.cancel_continuations = true;
  EXPECT_EQ(cmd_run(s.cmd.get(), "AUTHENTICATE XOAUTH2 dGVzdA==", opt), 1);
  auto lines = srv.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "");
  // The continuation line is kept like an untagged one, followed by the tagged NO.
  ASSERT_EQ(s.cmd->n, 2);
  EXPECT_STREQ(s.cmd->lines[0], "+ eyJzdGF0dXMiOiI0MDEifQ==");
}

// The surrounding quotes are left to the caller: "plain" comes back unchanged. Control and
// non-ASCII bytes pass through as they are.
TEST(Command, ImapQuoteEscapesQuoteAndBackslashOnly) {
  EXPECT_EQ(imap_quote("plain"), "plain");
  EXPECT_EQ(imap_quote("a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(imap_quote(std::string("x\x01y\xffz", 5)), std::string("x\x01y\xffz", 5));
}

TEST(Command, CommandsOfTwoThreadsNeverInterleave) {
  // Each thread runs its own command record over the one connection; every
  // command must get its own untagged line and its own completion.
  FakeImap srv;
  srv.on("ECHO", [](const FakeCommand &c) {
    std::string arg = c.line.substr(c.line.find("ECHO ") + 5);
    return FakeReply::text("* ECHO " + arg + "\r\n* ECHO " + arg + " again\r\n" + c.tag + " OK echoed\r\n");
  });
  Session s(srv);
  constexpr int kPerThread = 300;
  // Thread id and index make each argument unique, such as "1-0" and "2-0", so a reply delivered
  // to the wrong thread is noticed. Each thread counts into its own integer, read after the join,
  // so no lock is needed.
  auto run = [&](int id, int *bad) {
    CmdPtr cmd = cmd_new(s.conn.get());
    for (int i = 0; i < kPerThread; i++) {
      std::string arg = std::to_string(id) + "-" + std::to_string(i);
      int rc = cmd_exec(cmd.get(), "ECHO %s", arg.c_str());
      if (rc != 0 || cmd->n != 2 || std::string(cmd->lines[0]) != "* ECHO " + arg) ++*bad;
    }
  };
  int bad1 = 0, bad2 = 0;
  std::thread t1(run, 1, &bad1), t2(run, 2, &bad2);
  t1.join();
  t2.join();
  EXPECT_EQ(bad1, 0);
  EXPECT_EQ(bad2, 0);
  EXPECT_EQ(srv.lines().size(), 2u * kPerThread);
}

TEST(Command, AServerThatNeverStopsTalkingIsStopped) {
  // Endless untagged lines, or lines that add up past what one command may
  // hold: the command fails at its bound and the connection is given up.
  struct Row {
    const char *what;
    std::string reply;
    const char *text;
  } rows[] = {
      {"a million responses and no completion", [] {
         std::string r;
         r.reserve(9u * (kMaxRecordsPerCommand + 1));
         // The loop includes the limit itself, so one record more than allowed is sent. Records
         // count towards the limit even when they are past the 1023 that are kept.
         for (int i = 0; i <= kMaxRecordsPerCommand; i++) r += "* OK x\r\n";
         return r;
       }(),
       "server sent more than 1000000 responses to one command"},
      {"lines past 16 MB", [] {
         std::string r;
         // 90 lines of 200,002 bytes make about 18 MB, while their number stays far below the
         // record limit, so it is the sum of bytes that stops the command. The completion at the
         // end must not turn this into a success.
         for (int i = 0; i < 90; i++) r += "* " + std::string(200000, 'l') + "\r\n";
         return r + "$TAG OK done\r\n";
       }(),
       "server sent more than 16 MB of response lines to one command"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh server and session for each row, because the row before leaves its connection dead.
    FakeImap srv;
    srv.on("CHATTER", row.reply);
    Session s(srv);
    EXPECT_EQ(cmd_exec2(s.cmd.get(), "CHATTER"), -1);
    EXPECT_STREQ(s_last_error, row.text);
    // Unread lines may still be on their way, and a later command would take them for its own
    // response.
    EXPECT_EQ(s.conn->dead.load(), 1);
  }
}
