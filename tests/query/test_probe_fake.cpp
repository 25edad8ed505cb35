// The folder probe against the fake server: the sampling walk's step
// arithmetic, the attachment share, the size estimate, items in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <ej.h>

#include "fake_imap.h"

using ej::test::FakeCommand;
using ej::test::FakeImap;
using ej::test::FakeReply;

namespace {

// Connects in the constructor and answers from its fields. The handlers read them when a command
// arrives, so a test fills them after construction and before it probes. They hold this, so the
// object must stay where it was built.
struct ProbeServer {
  FakeImap srv;
  int64_t exists = 0;
  std::string range;                 // "lo hi": the UIDs of the first and last message, "" for none
  int64_t size = 100;                // every sample's size
  bool size_first = false;           // RFC822.SIZE before UID
  std::vector<uint32_t> with_name;   // UIDs whose Content-Type has a name=
  // UIDs in the order they were asked for, which is how the tests see the walk.
  std::vector<uint32_t> fetched;

  ProbeServer() {
    srv.on("EXAMINE", [this](const FakeCommand &c) {
      return FakeReply::text("* " + std::to_string(exists) + " EXISTS\r\n" + c.tag + " OK done\r\n");
    });
    srv.on("UID", [this](const FakeCommand &c) {
      // Skips the tag and the five characters of " UID ".
      std::string args = c.line.substr(c.tag.size() + 5);

      unsigned uid = 0;
      if (std::sscanf(args.c_str(), "FETCH %u (RFC822.SIZE BODY.PEEK[HEADER.FIELDS (CONTENT-TYPE)])", &uid) == 1) {
        // Recorded before the empty-folder reply below, so a request that finds no message still
        // counts.
        fetched.push_back(uid);
        // A UID that matches no message is no error in IMAP: the command completes with OK and no
        // FETCH line.
        if (exists == 0) return FakeReply::text(c.tag + " OK nothing\r\n");
        bool named = std::find(with_name.begin(), with_name.end(), uid) != with_name.end();
        std::string hdr = named ? "Content-Type: application/pdf; name=\"a.pdf\"\r\n\r\n" : "Content-Type: text/plain\r\n\r\n";
        std::string u = "UID " + std::to_string(uid), s = "RFC822.SIZE " + std::to_string(size);
        std::string items = size_first ? s + " " + u : u + " " + s;
        return FakeReply::text("* 1 FETCH (" + items + " BODY[HEADER.FIELDS (CONTENT-TYPE)] {" +
                               std::to_string(hdr.size()) + "}\r\n" + hdr + ")\r\n" + c.tag + " OK done\r\n");
      }
      return FakeReply::text(c.tag + " BAD unknown\r\n");
    });
    srv.on("FETCH", [this](const FakeCommand &c) {
      // An empty range gets BAD, so a folder without messages has no first and last UID to offer.
      if (range.empty() || c.line != c.tag + " FETCH 1,* (UID)") return FakeReply::text(c.tag + " BAD no\r\n");
      std::string lo = range.substr(0, range.find(' ')), hi = range.substr(range.find(' ') + 1);
      return FakeReply::text("* 1 FETCH (UID " + lo + ")\r\n* " + std::to_string(exists) + " FETCH (UID " + hi + ")\r\n" +
                             c.tag + " OK done\r\n");
    });
    // An ASSERT macro returns from its function and cannot be used in a constructor, hence EXPECT.
    EXPECT_EQ(ej_connect(srv.config().c_str()), 0) << ej_last_error();
  }
  // This body runs before srv is destroyed, so the client disconnects while the server still
  // exists.
  ~ProbeServer() { ej_disconnect(); }
};

}  // namespace

// The step is the UID difference divided by 30, at least 1, and the walk stops after 30 samples.
// For 1 to 1000 that is 999 / 30 = 33, and the last sample is 1 + 29 * 33 = 958.
TEST(ProbeFake, StepArithmetic) {
  struct Row {
    int64_t exists;
    std::string range;
    std::vector<uint32_t> first_three;
    uint32_t last;
    std::size_t n;
  } rows[] = {
      {1000, "1 1000", {1, 34, 67}, 958, 30},  // step 33; UID 991 is not reached
      {41, "1 41", {1, 2, 3}, 30, 30},          // difference 40: step 1, first 30 UIDs
      {31, "1 31", {1, 2, 3}, 30, 30},          // difference 30: the last UID is not sampled
      {0, "", {1}, 1, 1},                       // empty folder: UID 1 once
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.range);
    ProbeServer p;
    p.exists = r.exists;
    p.range = r.range;
    std::string json = ej_probe_folder("INBOX");
    ASSERT_FALSE(json.empty()) << ej_last_error();
    // Fatal, because the lines below index into fetched.
    ASSERT_EQ(p.fetched.size(), r.n);
    for (std::size_t i = 0; i < r.first_three.size(); i++) EXPECT_EQ(p.fetched[i], r.first_three[i]);
    EXPECT_EQ(p.fetched.back(), r.last);
    if (r.exists == 0) {
      // sampled is 1 although no message came back: it counts the request, and the sizes and the
      // share stay 0.
      EXPECT_EQ(json,
                "{\"folder\":\"INBOX\",\"total_messages\":0,\"total_bytes\":0,\"estimated_bytes\":0,\"oldest\":\"\","
                "\"newest\":\"\",\"sampled\":1,\"attachment_pct\":0.0,\"uid_min\":0,\"uid_max\":0}");
    }
  }
}

TEST(ProbeFake, SharesAndEstimate) {
  {
    ProbeServer p;
    p.exists = 600;
    p.range = "1 30";
    p.size = 100000;
    p.with_name = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Thirty samples of 100,000 bytes give total_bytes 3,000,000; scaled by 600 messages over 30
    // samples, the estimate is 60,000,000. Ten named samples of 30 are 33.3 percent. The quotes in
    // the folder name have to come back escaped.
    EXPECT_EQ(std::string(ej_probe_folder("Say \"hi\"")),
              "{\"folder\":\"Say \\\"hi\\\"\",\"total_messages\":600,\"total_bytes\":3000000,\"estimated_bytes\":60000000,"
              "\"oldest\":\"\",\"newest\":\"\",\"sampled\":30,\"attachment_pct\":33.3,\"uid_min\":1,\"uid_max\":30}");
  }
  {
    ProbeServer p;
    p.exists = 3;
    p.range = "1 3";
    p.with_name = {1, 3};
    p.size_first = true;  // sizes are read wherever they stand
    std::string json = ej_probe_folder("INBOX");
    // The samples cover the whole folder, so the estimate equals the sum, 3 * 100. Two named
    // samples of three round to 66.7.
    EXPECT_NE(json.find("\"total_bytes\":300,\"estimated_bytes\":300"), std::string::npos) << json;
    EXPECT_NE(json.find("\"attachment_pct\":66.7"), std::string::npos) << json;
  }
}

TEST(ProbeFake, Failures) {
  // Runs before a ProbeServer exists, as its constructor would connect.
  EXPECT_STREQ(ej_probe_folder("INBOX"), "");
  EXPECT_STREQ(ej_last_error(), "not connected");
  ProbeServer p;
  EXPECT_STREQ(ej_probe_folder(nullptr), "");
  EXPECT_STREQ(ej_last_error(), "no folder");
  EXPECT_STREQ(ej_probe_folder(""), "");
  EXPECT_STREQ(ej_last_error(), "no folder");
  // Both commands that open a mailbox are refused, so the probe fails whichever it sends. The
  // server's own text, "no", ends up in the error.
  p.srv.on("EXAMINE", "$TAG NO no\r\n");
  p.srv.on("SELECT", "$TAG NO no\r\n");
  EXPECT_STREQ(ej_probe_folder("Nope"), "");
  EXPECT_STREQ(ej_last_error(), "cannot open mailbox Nope: no");
}

TEST(ProbeFake, ALostConnectionDuringTheSamplesIsAnError) {
  ProbeServer p;
  p.exists = 100;
  p.range = "1 100";
  // Replaces the handler set in the constructor; the other commands keep their answers.
  p.srv.on("UID", [&](const FakeCommand &c) {
    // The fourth sample never comes: the connection is cut.
    if (p.fetched.size() == 3) return FakeReply::then_close("");
    // Only the number of entries matters here, so a 0 stands for each answered sample.
    p.fetched.push_back(0);
    std::string hdr = "Content-Type: text/plain\r\n\r\n";
    return FakeReply::text("* 1 FETCH (UID 1 RFC822.SIZE 100 BODY[HEADER.FIELDS (CONTENT-TYPE)] {" +
                           std::to_string(hdr.size()) + "}\r\n" + hdr + ")\r\n" + c.tag + " OK done\r\n");
  });
  // The three samples already received are not turned into a partial result.
  EXPECT_STREQ(ej_probe_folder("INBOX"), "");
  EXPECT_STREQ(ej_last_error(), "connection closed by server");
}
