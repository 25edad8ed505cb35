// Folder listing and search against the scripted fake server, where the
// exact layout of the answers matters: UIDs far from 1, FETCH items in
// other orders, ESEARCH, literal folder names, long listings, failures,
// numbers out of range.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <ej.h>

#include "core/error.h"
#include "export/batch.h"
#include "fake_imap.h"
#include "fake_mailbox.h"
#include "query/folders.h"
#include "query/search.h"
#include "test_files.h"

using ej::test::FakeCommand;
using ej::test::FakeImap;
using ej::test::FakeMailbox;
using ej::test::Order;
using ej::test::FakeReply;

namespace {

// Relies on each result having a numeric uid; std::stoul would throw on an empty field.
std::vector<uint32_t> result_uids() {
  std::vector<uint32_t> out;
  for (int i = 0; i < ej_search_count(); i++) out.push_back(std::stoul(ej_search_field(i, "uid")));
  return out;
}

// The ej calls take no handle and share one connection, so it has to be closed after each test,
// also when an assertion ended the test early.
class QueryFake : public ::testing::Test {
 protected:
  void TearDown() override { ej_disconnect(); }
};

}  // namespace

TEST_F(QueryFake, FindsEveryMessageWhateverItsUids) {
  // The same mailbox is served in all three item orders, and the results must not differ.
  for (Order order : {Order::kUidSizeDate, Order::kUidDateSize, Order::kSizeFirst}) {
    FakeMailbox mb;
    mb.order = order;
    // Ten messages from 5000 to 5009, with 9000 added after them, make eleven. A client that took
    // the count for a UID range and asked for 1 to 11 would find none.
    for (uint32_t u = 5000; u < 5010; u++) mb.add(u, "a" + std::to_string(u) + "@x", "s" + std::to_string(u));
    mb.add(9000, "gap@x", "after a gap");
    mb.connect();
    ASSERT_EQ(ej_search("INBOX", nullptr), 0) << ej_last_error();
    auto uids = result_uids();
    ASSERT_EQ(uids.size(), 11u);
    EXPECT_EQ(uids.front(), 5000u);
    EXPECT_EQ(uids.back(), 9000u);
    EXPECT_STREQ(ej_search_field(10, "from"), "gap@x");
    EXPECT_STREQ(ej_search_field(10, "subject"), "after a gap");
    EXPECT_STREQ(ej_search_field(10, "bytes"), "10000");
    EXPECT_STREQ(ej_search_field(10, "date"), "05-Mar-2024 10:00:00 +0000");
    // A text/plain message is neither marked as having attachments nor as having none: -1 stands
    // for undecided.
    EXPECT_STREQ(ej_search_field(10, "has_attachments"), "-1");
    // An index past either end, a null name and an unknown name each give an empty string, so a
    // caller can use the answer without testing for null.
    EXPECT_STREQ(ej_search_field(11, "uid"), "");
    EXPECT_STREQ(ej_search_field(-1, "uid"), "");
    EXPECT_STREQ(ej_search_field(0, nullptr), "");
    EXPECT_STREQ(ej_search_field(0, "size"), "");
    EXPECT_STREQ(ej_last_error(), "");
    // A UID range narrows the search; a range above the highest UID finds
    // nothing, although "lo:*" makes the server name its highest UID.
    ASSERT_EQ(ej_search("INBOX", R"({"uid_min":5005,"uid_max":5007})"), 0);
    EXPECT_EQ(result_uids(), (std::vector<uint32_t>{5005, 5006, 5007}));
    ASSERT_EQ(ej_search("INBOX", R"({"uid_min":9001})"), 0);
    EXPECT_EQ(ej_search_count(), 0);
    // Closes the connection while this round's server is still alive; the next round starts a new
    // one.
    ej_disconnect();
  }
}

TEST_F(QueryFake, FiltersOverFetchedHeaders) {
  FakeMailbox mb;
  // The first three dates sit on the edges of January: the first second, which "since" includes,
  // the last second, and the first second of February, which "before" leaves out.
  mb.add(1, "Alice <alice@example.com>", "Hello", "multipart/mixed; boundary=b", "01-Jan-2024 00:00:00 +0000");
  mb.add(2, "bob@example.com", "Re: Hello", "multipart/alternative; boundary=c", "31-Jan-2024 23:59:59 +0000");
  mb.add(3, "carol@example.com", "Other", "text/plain", "01-Feb-2024 00:00:00 +0000");
  // A date that can't be read does not exclude a message: this one passes the since and before
  // filter.
  mb.add(4, "dave@example.com", "No date", "text/plain", "garbage");
  mb.connect();
  // Sizes are 1001 to 1004, so min_bytes 1003 keeps UIDs 3 and 4 and shows that the bound is
  // inclusive. "[1]" is valid JSON but no object, and counts as no filter.
  struct Row {
    const char *filter;
    std::vector<uint32_t> uids;
  } rows[] = {
      {R"({"since":"2024-01-01","before":"2024-02-01"})", {1, 2, 4}},
      {R"({"from":"ALICE"})", {1}},
      {R"({"subject":"hello"})", {1, 2}},
      {R"({"has_attachments":1})", {1}},
      {R"({"has_attachments":0})", {2}},
      {R"({"min_bytes":1003})", {3, 4}},
      {R"({"to":"bob@"})", {1, 2, 3, 4}},
      {"[1]", {1, 2, 3, 4}},
  };
  for (const auto &r : rows) {
    ASSERT_EQ(ej_search("INBOX", r.filter), 0) << r.filter;
    EXPECT_EQ(result_uids(), r.uids) << r.filter;
  }
}

TEST_F(QueryFake, TextFiltersMatchTheDecodedHeaders) {
  FakeMailbox mb;
  // Longer than a result keeps, with the cut inside a character: ü spans
  // bytes 1,022 and 1,023 of the subject, € bytes 510 to 512 of the sender.
  const std::string long_subject = std::string(1022, 'x') + "ü needle";
  // The euro sign takes three bytes after the 510 letters, and "@x" follows it, so the sender too
  // runs past what a result keeps.
  const std::string long_from = std::string(510, 'x') + "€@x";
  // This block has no Content-Type line; a header that was not sent must not upset the others.
  mb.add_header(1, "From: =?UTF-8?Q?J=C3=BCrgen?= <j@x>\r\nTo: bob@example.com\r\n"
                   "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= aus Berlin\r\n\r\n");
  mb.add_header(2, "From: anna@x\r\nSubject: =?ISO-8859-1?B?R1Lc30U=?=\r\n\r\n");  // GRÜßE
  mb.add_header(3, "From: eleni@x\r\nSubject: =?iso-8859-7?q?=CA=C1=CB=C7=CC=B8=D1=C1?=\r\n\r\n");  // ΚΑΛΗΜΈΡΑ
  mb.add_header(4, "From: ivan@x\r\nSubject: =?KOI8-R?B?8PLp9+X0IMnaIO3P08vX2Q==?=\r\n\r\n");  // ПРИВЕТ из Москвы
  mb.add_header(5, "From: jan@x\r\nSubject: Zjazd =?ISO-8859-2?Q?=A3=D3D=AC?=\r\n\r\n");  // ŁÓDŹ
  // White space between two adjacent encoded words is dropped when they are decoded, fold
  // included. The space before the month comes from the underscore that opens the second word,
  // since Q encoding writes a space as "_".
  mb.add_header(6, "From: office@x\r\nSubject: =?UTF-8?Q?Quartalsbericht_f=C3=BCr?=\r\n"
                   " =?UTF-8?Q?_M=C3=A4rz?=\r\n\r\n");
  // RFC 2047 does not allow an encoded word inside a quoted string, but mail contains them, so it
  // is decoded here all the same. The comma is itself encoded as =2C, and the quotes stay in the
  // decoded text.
  mb.add_header(7, "From: \"=?UTF-8?Q?M=C3=BCller=2C_Hans?=\" <h@x>\r\nSubject: s\r\n\r\n");
  // Unfolding removes the line end and keeps the tab. The filter for this message is written with
  // a space instead, so matching has to treat the two alike, while the field still returns the
  // tab.
  mb.add_header(8, "From: a@x\r\nTo: a@x,\r\n\t=?UTF-8?B?w4lsaXNl?= <e@x>\r\nSubject: s\r\n\r\n");
  mb.add_header(9, "From: b@x\r\nSubject: Café crème\r\n\r\n");  // 8-bit UTF-8
  mb.add_header(10, "From: " + long_from + "\r\nSubject: " + long_subject + "\r\n\r\n");
  mb.connect();
  // The rows compare text without regard to case beyond ASCII, in Greek, Cyrillic and accented
  // Latin letters. Accents do count: "Jurgen" finds nothing. A filter may also run from a decoded
  // word into the plain text after it, as in the one with <J@X>.
  struct Row {
    const char *filter;
    std::vector<uint32_t> uids;
  } rows[] = {
      {"{\"subject\":\"grüße\"}", {1, 2}},  // Q in UTF-8, B in Latin-1
      {"{\"subject\":\"GRÜSSE\"}", {}},     // ß is not "SS"
      {"{\"from\":\"jürgen\"}", {1}},
      {"{\"from\":\"JÜRGEN <J@X>\"}", {1}},
      {"{\"from\":\"C3=BC\"}", {}},  // the encoded form does not count
      {"{\"from\":\"Jurgen\"}", {}},
      {"{\"subject\":\"καλημέρα\"}", {3}},
      {"{\"subject\":\"привет из\"}", {4}},
      {"{\"subject\":\"łódź\"}", {5}},
      {"{\"subject\":\"FÜR MÄRZ\"}", {6}},      // across the fold, two words
      {"{\"from\":\"müller, hans\"}", {7}},     // inside a quoted string
      {"{\"to\":\"a@x, élise\"}", {8}},         // a To folded with a tab
      {"{\"subject\":\"CAFÉ CRÈME\"}", {9}},
      {"{\"subject\":\"Ü needle\"}", {10}},     // beyond the part a result keeps
      {"{\"subject\":\"grüße\",\"from\":\"ANNA\"}", {2}},
      {"{\"subject\":\"\"}", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const auto &r : rows) {
    ASSERT_EQ(ej_search("INBOX", r.filter), 0) << r.filter << ": " << ej_last_error();
    EXPECT_EQ(result_uids(), r.uids) << r.filter;
  }
  // The raw fields stay as sent, whole across their folds; the decoded
  // ones are the text as read.
  ASSERT_EQ(ej_search("INBOX", nullptr), 0);
  ASSERT_EQ(ej_search_count(), 10);
  // i is the index in the results, which here is the UID minus one.
  struct Field {
    int i;
    const char *name, *value;
  } fields[] = {
      {0, "from", "=?UTF-8?Q?J=C3=BCrgen?= <j@x>"},
      {0, "from_decoded", "Jürgen <j@x>"},
      {0, "to_decoded", "bob@example.com"},
      {0, "subject_decoded", "Grüße aus Berlin"},
      {1, "subject_decoded", "GRÜßE"},
      {3, "subject_decoded", "ПРИВЕТ из Москвы"},
      {5, "subject", "=?UTF-8?Q?Quartalsbericht_f=C3=BCr?= =?UTF-8?Q?_M=C3=A4rz?="},
      {5, "subject_decoded", "Quartalsbericht für März"},
      {6, "from_decoded", "\"Müller, Hans\" <h@x>"},
      {7, "to", "a@x,\t=?UTF-8?B?w4lsaXNl?= <e@x>"},
      {7, "to_decoded", "a@x,\tÉlise <e@x>"},
      {8, "subject", "Café crème"},
      {8, "to", ""},
      {8, "to_decoded", ""},
  };
  for (const auto &f : fields) EXPECT_STREQ(ej_search_field(f.i, f.name), f.value) << f.i << " " << f.name;
  // A value past the capacity is cut before the character it would split.
  for (const char *name : {"subject", "subject_decoded"}) EXPECT_EQ(ej_search_field(9, name), std::string(1022, 'x'));
  // The euro sign would need bytes 510 to 512, so the value ends at 510 letters; a cut by bytes
  // alone could leave half a character and invalid UTF-8.
  for (const char *name : {"from", "from_decoded"}) EXPECT_EQ(ej_search_field(9, name), std::string(510, 'x'));
}

TEST_F(QueryFake, RefusedEnumerationFallsBackToTheWalk) {
  FakeMailbox mb;
  mb.refuse_search = true;
  // The walk's commands are pipelined too: no answer comes before eight
  // of them have arrived.
  mb.hold_fetches = 8;
  for (uint32_t u = 1; u <= 3; u++) mb.add(u, "x@y", "s");
  mb.connect("\"pass\":\"p\",\"timeout_s\":5");
  ASSERT_EQ(ej_search("INBOX", ""), 0) << ej_last_error();
  EXPECT_EQ(result_uids(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(mb.fetch_commands, 104);  // UIDs 1 to 3 + 3 + 100, one per command
}

// Each phase gets its own mailbox and connection, since the failure leaves the connection
// unusable.
TEST_F(QueryFake, ALostOrStalledConnectionFailsTheSearch) {
  // A cut or a stall in any phase is an error: never a short result, never
  // "no messages".
  struct Row {
    const char *phase;
    const char *verb;   // the command the server cuts or stalls on
    bool stall;
    const char *text;
  } rows[] = {
      {"open cut", "EXAMINE", false, "cannot open mailbox INBOX: connection closed by server"},
      {"open stall", "EXAMINE", true, "cannot open mailbox INBOX: server stalled: nothing received for 1 s"},
      {"enumerate cut", "SEARCH", false, "connection closed by server"},
      {"enumerate stall", "SEARCH", true, "server stalled: nothing received for 1 s"},
      {"metadata cut halfway", "FETCH", false, "connection closed by server"},
      {"metadata stall", "FETCH", true, "server stalled: nothing received for 1 s"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.phase);
    FakeMailbox mb;
    for (uint32_t u = 1; u <= 10; u++) mb.add(u, "x@y", "s");
    std::string verb = row.verb;
    bool stall = row.stall;
    if (verb == "EXAMINE") {
      // A second handler for the same command takes the place of the one the mailbox set up in its
      // constructor.
      mb.srv.on("EXAMINE", [stall](const FakeCommand &) {
        return stall ? FakeReply::silent() : FakeReply::then_close("");
      });
    } else if (stall) {
      mb.stall_on = verb;
    } else if (verb == "SEARCH") {
      mb.cut_on = verb;
    } else {
      // Four of the ten records arrive whole before the close. They must be thrown away, which the
      // count of 0 below checks.
      mb.fail_after_records = 4;
    }
    // A timeout of one second keeps the stalled rows short, and it is also the number the error
    // text reports.
    ASSERT_EQ(ej_connect(mb.srv.config("\"pass\":\"p\",\"timeout_s\":1").c_str()), 0) << ej_last_error();
    EXPECT_EQ(ej_search("INBOX", nullptr), -1);
    EXPECT_STREQ(ej_last_error(), row.text);
    EXPECT_EQ(ej_search_count(), 0);
    // Later calls name the lost connection.
    EXPECT_EQ(ej_search("INBOX", nullptr), -1);
    EXPECT_STREQ(ej_last_error(), "connection lost");
    ej_disconnect();
  }
}

TEST_F(QueryFake, AServerThatListsNothingForAUidRangeIsAskedForAll) {
  FakeMailbox mb;
  for (uint32_t u = 1; u <= 5; u++) mb.add(u, "x@y", "s");
  // The OK with an empty list looks just like a folder without messages, so the client has to
  // avoid the UID criterion when no range was asked for.
  mb.uid_criterion_lists_nothing = true;
  mb.connect();
  ASSERT_EQ(ej_search("INBOX", nullptr), 0) << ej_last_error();
  EXPECT_EQ(result_uids(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  std::vector<std::string> searches;
  // The tag is cut off because it differs from command to command; the rest can then be compared
  // as a whole.
  for (const auto &c : mb.srv.commands())
    if (c.line.find(" UID SEARCH ") != std::string::npos) searches.push_back(c.line.substr(c.tag.size() + 1));
  // One entry means that ALL was the first form tried and that no second search followed it.
  EXPECT_EQ(searches, (std::vector<std::string>{"UID SEARCH ALL"}));
  // A UID range asked for is sent as one.
  ASSERT_EQ(ej_search("INBOX", "{\"uid_min\":2}"), 0);
  // UIDs 2 to 5 exist, yet the empty list is accepted, because with a filter "nothing found" is a
  // plausible answer.
  EXPECT_EQ(ej_search_count(), 0);
  ej_disconnect();

  // Nothing listed by any form, for a folder it calls non-empty and no
  // filter: an error, never an empty folder. With a filter, no results.
  FakeMailbox none;
  for (uint32_t u = 1; u <= 3; u++) none.add(u, "x@y", "s");
  // EXAMINE still reports 3 messages, and that contradiction with the empty list is what the
  // client can detect.
  none.lists_nothing = true;
  none.connect();
  EXPECT_EQ(ej_search("INBOX", nullptr), -1);
  EXPECT_STREQ(ej_last_error(), "the server reports 3 messages in INBOX but lists none");
  EXPECT_EQ(ej_search_count(), 0);
  // The folder and its answers are unchanged; the filter alone turns the error into an empty
  // result.
  EXPECT_EQ(ej_search("INBOX", "{\"from\":\"nobody\"}"), 0);
  EXPECT_EQ(ej_search_count(), 0);
}

TEST_F(QueryFake, ACutDuringTheListingIsAnErrorNotEmptyFolders) {
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stall" : "cut");
    FakeImap srv;
    srv.on("LIST", "* LIST () \"/\" INBOX\r\n* LIST () \"/\" Sent\r\n$TAG OK done\r\n");
    srv.on("EXAMINE", [stall](const FakeCommand &) {
      return stall ? FakeReply::silent() : FakeReply::then_close("");
    });
    ASSERT_EQ(ej_connect(srv.config("\"pass\":\"p\",\"timeout_s\":1").c_str()), 0);
    EXPECT_STREQ(ej_folders_json(), "");
    std::string err = ej_last_error();
    if (stall) {
      EXPECT_EQ(err, "server stalled: nothing received for 1 s");
    } else {
      // The opens are pipelined: the close meets either the read of the
      // first answer or the send of a later command, whichever comes first.
      EXPECT_TRUE(err == "connection closed by server" || err.rfind("connection lost: send failed: ", 0) == 0)
          << err;
    }
    ej_disconnect();
  }
}

TEST_F(QueryFake, TheCapabilitiesOfTheLoginAnswerCount) {
  // Many servers offer more once logged in, and say so in the login's OK.
  FakeImap srv;
  // The first capability list has no ESEARCH. The login's OK names it in lower case, so the name
  // must also be compared without regard to case.
  srv.on("CAPABILITY", "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n$TAG OK done\r\n");
  srv.on("LOGIN", "$TAG OK [CAPABILITY IMAP4rev1 esearch] logged in\r\n");
  srv.on("LIST", "* LIST () \"/\" INBOX\r\n$TAG OK done\r\n");
  srv.on("EXAMINE", "* 3 EXISTS\r\n$TAG OK done\r\n");
  // With three messages the range is still 5 to 9, so the numbers can't have come from the count.
  srv.on("UID", "* ESEARCH (TAG \"$TAG\") UID MIN 5 MAX 9\r\n$TAG OK done\r\n");
  ASSERT_EQ(ej_connect(srv.config().c_str()), 0);
  EXPECT_NE(std::string(ej_folders_json()).find("\"uid_min\":5,\"uid_max\":9"), std::string::npos);
  bool asked = false;
  // The JSON alone would not show which command was used, so the command log is searched for the
  // ESEARCH form.
  for (const auto &l : srv.lines()) asked = asked || l.find("UID SEARCH RETURN (MIN MAX) ALL") != std::string::npos;
  EXPECT_TRUE(asked);
}

TEST_F(QueryFake, AFetchCutShortNamesTheLostConnection) {
  FakeMailbox mb;
  for (uint32_t u = 1; u <= 3; u++) mb.add(u, "x@y", "s");
  mb.connect();
  ASSERT_EQ(ej_search("INBOX", nullptr), 0);
  // Set after the search has succeeded, so the same connection breaks on the next UID FETCH.
  mb.cut_on = "FETCH";
  // The argument is an index in the results, while the error names the UID of that message, here
  // 1.
  EXPECT_EQ(ej_fetch(0), -1);
  EXPECT_STREQ(ej_last_error(), "fetch uid 1 failed: connection closed by server");
}

TEST_F(QueryFake, SearchFailuresLeaveThePreviousResults) {
  FakeMailbox mb;
  mb.add(7, "x@y", "s");
  // Opening falls back from EXAMINE to SELECT, and the words of this second refusal are the ones
  // reported. That is why "Missing" gives "no such folder" and not the "nope" of EXAMINE.
  mb.srv.on("SELECT", "$TAG NO no such folder\r\n");
  mb.connect();
  ASSERT_EQ(ej_search("INBOX", nullptr), 0);
  ASSERT_EQ(ej_search_count(), 1);
  // A quoted IMAP string can't hold a CR or LF, so that folder name fails with no server words
  // after it. The Latin-1 literal is split before "e" because a hex escape takes all the hex
  // digits that follow. The last row ends in a UTF-8 lead byte with nothing after it.
  struct Row {
    const char *folder;
    const char *filter;
    const char *text;
  } rows[] = {{nullptr, nullptr, "no folder"},
              {"", nullptr, "no folder"},
              {"Bad\r\nName", nullptr, "cannot open mailbox Bad\r\nName"},
              // Latin-1 bytes where UTF-8 is due: refused, never read as no filter.
              {"INBOX", "{\"subject\":\"Gr\xFC\xDF" "e\"}", "filter \"subject\" is not valid UTF-8"},
              {"INBOX", "{\"from\":\"ok\",\"to\":\"\xC3\"}", "filter \"to\" is not valid UTF-8"}};
  for (const auto &r : rows) {
    EXPECT_EQ(ej_search(r.folder, r.filter), -1);
    EXPECT_STREQ(ej_last_error(), r.text);
    EXPECT_EQ(ej_search_count(), 1);
  }
  // Up to here EXAMINE accepted any folder; from now on it refuses.
  mb.srv.on("EXAMINE", "$TAG NO nope\r\n");
  EXPECT_EQ(ej_search("Missing", nullptr), -1);
  EXPECT_STREQ(ej_last_error(), "cannot open mailbox Missing: no such folder");
  EXPECT_EQ(ej_search_count(), 1);
  // The folder name is kept with the results, because their UIDs mean something only in the folder
  // they came from.
  EXPECT_STREQ(ej::query::s_search_folder, "INBOX");
  ej_disconnect();
  EXPECT_EQ(ej_search("INBOX", nullptr), -1);
  EXPECT_STREQ(ej_last_error(), "not connected");
}

TEST_F(QueryFake, ListingJson) {
  FakeImap srv;
  std::string list;
  list += "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n";
  list += "* LIST (\\HasNoChildren) \"/\" {9}\r\nOdd\"Name\\\r\n";
  list += "* LIST (\\HasChildren) \"/\" Empty\r\n";
  list += "* LIST (\\Noselect) \"/\" \"Gone\"\r\n";
  srv.on("LIST", list + "$TAG OK done\r\n");
  std::string selected;
  srv.on("EXAMINE", [&](const FakeCommand &c) {
    selected = c.line.substr(c.line.find(' ', c.tag.size() + 1) + 1);
    if (selected == "\"Gone\"") return FakeReply::text(c.tag + " NO gone\r\n");
    std::string n = selected == "\"Empty\"" ? "0" : "3";
    return FakeReply::text("* " + n + " EXISTS\r\n" + c.tag + " OK done\r\n");
  });
  srv.on("SELECT", "$TAG NO gone\r\n");
  // The server offers ESEARCH and answers it for INBOX, then refuses it for
  // the literal-named folder, whose range then comes from its first and
  // last message; ESEARCH is not asked again on this connection.
  srv.on("CAPABILITY", "* CAPABILITY IMAP4rev1 ESEARCH\r\n$TAG OK done\r\n");
  srv.on("UID", [&](const FakeCommand &c) {
    std::string args = c.line.substr(c.tag.size() + 5);
    if (args == "SEARCH RETURN (MIN MAX) ALL" && selected == "\"INBOX\"")
      return FakeReply::text("* ESEARCH (TAG \"" + c.tag + "\") UID MIN 4 MAX 12\r\n" + c.tag + " OK\r\n");
    return FakeReply::text(c.tag + " BAD no\r\n");
  });
  srv.on("FETCH", "* 1 FETCH (UID 20)\r\n* 3 FETCH (UID 25)\r\n$TAG OK done\r\n");
  ASSERT_EQ(ej_connect(srv.config().c_str()), 0);
  std::string json = ej_folders_json();
  EXPECT_EQ(json,
            "[{\"name\":\"INBOX\",\"count\":3,\"uid_min\":4,\"uid_max\":12,\"total_bytes\":0,\"oldest\":\"\",\"newest\":\"\"},"
            "{\"name\":\"Odd\\\"Name\\\\\",\"count\":3,\"uid_min\":20,\"uid_max\":25,\"total_bytes\":0,\"oldest\":\"\",\"newest\":\"\"},"
            "{\"name\":\"Empty\",\"count\":0,\"uid_min\":0,\"uid_max\":0,\"total_bytes\":0,\"oldest\":\"\",\"newest\":\"\"},"
            "{\"name\":\"Gone\",\"count\":0,\"uid_min\":0,\"uid_max\":0,\"total_bytes\":0,\"oldest\":\"\",\"newest\":\"\"}]");
  EXPECT_STREQ(ej_last_error(), "cannot open mailbox Gone: gone");
  // Each folder's open and range query go out back to back, the four
  // folders' together. The literal-named folder goes back with its
  // quote and backslash escaped; once it refused ESEARCH it is opened again
  // and asked with FETCH, and so is every folder sent after that, as the
  // one that would not open, tried again with SELECT.
  std::vector<std::string> sent = ej::test::untagged_lines(srv);
  ASSERT_GE(sent.size(), 3u);
  sent.erase(sent.begin(), sent.begin() + 3);  // CAPABILITY, LOGIN, LIST
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "EXAMINE \"INBOX\"",
                      "UID SEARCH RETURN (MIN MAX) ALL",
                      "EXAMINE \"Odd\\\"Name\\\\\"",
                      "UID SEARCH RETURN (MIN MAX) ALL",
                      "EXAMINE \"Empty\"",
                      "UID SEARCH RETURN (MIN MAX) ALL",
                      "EXAMINE \"Gone\"",
                      "UID SEARCH RETURN (MIN MAX) ALL",
                      "EXAMINE \"Odd\\\"Name\\\\\"",
                      "FETCH 1,* (UID)",
                      "SELECT \"Gone\"",
                      "FETCH 1,* (UID)",
                  }));
  // The last open failed: the server has no folder open.
  EXPECT_STREQ(ej::query::selected_folder(), "");
  // A failed LIST gives "", never the previous text.
  srv.on("LIST", "$TAG NO try later\r\n");
  EXPECT_STREQ(ej_folders_json(), "");
}

// 600 folders with long names: more than any earlier bound on entries, and
// a listing text far past 256 KB. Folder i holds i messages (none when
// empty is set), the first UID 3. The server holds its answers to the first 16 commands after the LIST
// until all 16 have arrived: only a listing that sends the folders'
// commands ahead of their answers gets past that.
struct LongListing {
  static std::string name(int i) { return "F" + std::string(500, 'n') + std::to_string(i); }
  std::size_t held_n = 0;
  std::string held;
  // Whether the first 16 answers wait for each other (which stalls a client
  // that waits for each answer before it asks more).
  bool hold = true;
  FakeImap srv;

  FakeReply hold_or_send(std::string answer) {
    if (!hold || held_n >= 16) return FakeReply::text(answer);
    held += answer;
    if (++held_n < 16) return FakeReply::silent();
    return FakeReply::text(held);
  }

  explicit LongListing(bool empty = false) {
    std::string list;
    for (int i = 0; i < 600; i++) list += "* LIST () \"/\" \"" + name(i) + "\"\r\n";
    srv.on("LIST", list + "$TAG OK done\r\n");
    srv.on("EXAMINE", [this, empty](const FakeCommand &c) {
      std::string n = c.line.substr(c.line.rfind('n') + 1, c.line.size() - c.line.rfind('n') - 2);
      return hold_or_send("* " + (empty ? "0" : n) + " EXISTS\r\n" + c.tag + " OK done\r\n");
    });
    srv.on("FETCH", [this](const FakeCommand &c) {
      return hold_or_send("* 1 FETCH (UID 3)\r\n" + c.tag + " OK done\r\n");
    });
  }
};

TEST_F(QueryFake, ListingKeepsEveryFolderWithItsCommandsPipelined) {
  LongListing l;
  ASSERT_EQ(ej_connect(l.srv.config("\"pass\":\"p\",\"timeout_s\":5").c_str()), 0);
  const char *json = ej_folders_json();
  ASSERT_STRNE(json, "") << ej_last_error();
  EXPECT_GT(std::strlen(json), 262144u);
  yyjson_doc *doc = yyjson_read(json, std::strlen(json), 0);
  ASSERT_NE(doc, nullptr) << "not valid JSON";
  yyjson_val *arr = yyjson_doc_get_root(doc);
  ASSERT_EQ(yyjson_arr_size(arr), 600u);
  for (int i = 0; i < 600; i++) {
    yyjson_val *f = yyjson_arr_get(arr, static_cast<std::size_t>(i));
    ASSERT_EQ(std::string(yyjson_get_str(yyjson_obj_get(f, "name"))), LongListing::name(i));
    ASSERT_EQ(yyjson_get_sint(yyjson_obj_get(f, "count")), i);
    // The empty folder's range query is answered, and means nothing.
    ASSERT_EQ(yyjson_get_sint(yyjson_obj_get(f, "uid_min")), i ? 3 : 0);
  }
  yyjson_doc_free(doc);
  EXPECT_EQ(ej::query::s_list.size(), 600u);
  // Each folder's open, then its range query, in the listing's order.
  std::vector<std::string> sent = ej::test::untagged_lines(l.srv);
  std::vector<std::string> want;
  for (int i = 0; i < 600; i++) {
    want.push_back("EXAMINE \"" + LongListing::name(i) + "\"");
    want.push_back("FETCH 1,* (UID)");
  }
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 3, sent.end()), want);
  // The last folder opened is the one left selected.
  EXPECT_EQ(ej::query::selected_folder(), LongListing::name(599));
}

TEST_F(QueryFake, ABatchOverALongListingTakesItsFolders) {
  // Empty folders, each opened and passed over, one after another.
  LongListing l(true);
  l.hold = false;
  ej::test::TempDir dir("ej-long-listing");
  ASSERT_EQ(ej_connect(l.srv.config("\"pass\":\"p\",\"timeout_s\":5").c_str()), 0);
  ASSERT_EQ(ej_export_all_folders(("{\"dir\":\"" + dir.path() + "\"}").c_str()), 0) << ej_last_error();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string status;
  for (;;) {
    status = ej_export_all_status_json();
    if (status.find("\"state\":1,") == std::string::npos || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  yyjson_doc *doc = yyjson_read(status.data(), status.size(), 0);
  ASSERT_NE(doc, nullptr) << status;
  yyjson_val *root = yyjson_doc_get_root(doc);
  EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(root, "state")), 2) << ej_last_error();
  // Every listed folder.
  std::size_t want = 600;
  EXPECT_EQ(yyjson_obj_size(yyjson_obj_get(root, "folders")), want);
  EXPECT_EQ(yyjson_obj_size(yyjson_obj_get(root, "summary")), want);
  yyjson_doc_free(doc);
  // The batch lists the folders and opens each once: nothing asks for
  // their counts or UID ranges first.
  std::size_t lists = 0, opens = 0, others = 0;
  for (const auto &c : l.srv.commands()) {
    std::string text = c.line.substr(c.tag.size() + 1);
    if (text.rfind("LIST ", 0) == 0)
      lists++;
    else if (text.rfind("EXAMINE ", 0) == 0)
      opens++;
    else if (text != "CAPABILITY" && text.rfind("LOGIN ", 0) != 0)
      others++;
  }
  EXPECT_EQ(lists, 1u);
  EXPECT_EQ(opens, 600u);
  EXPECT_EQ(others, 0u);
}

TEST_F(QueryFake, ListingTakesOnlyUidsThatFit) {
  // A refused ESEARCH goes on to the first and last message's UIDs. A UID is
  // 1 to 2^32 - 1: a number outside that counts as absent, never wrapped or
  // cut to another UID.
  struct Row {
    const char *what;
    std::string exists, esearch, fetch;
    const char *want;
  } rows[] = {
      {"a FETCH UID of 29 digits", "3", "", "* 1 FETCH (UID 1)\r\n* 3 FETCH (UID 99999999999999999999999999999)",
       "\"count\":3,\"uid_min\":1,\"uid_max\":1,"},
      {"ESEARCH past 2^32 goes on to FETCH", "3", "UID MIN 4 MAX 4294967296",
       "* 1 FETCH (UID 20)\r\n* 3 FETCH (UID 25)", "\"count\":3,\"uid_min\":20,\"uid_max\":25,"},
      {"signed and wrapping numbers", "3", "UID MIN 7 MAX 4294967296",
       "* 1 FETCH (UID +3)\r\n* 2 FETCH (UID 7)\r\n* 3 FETCH (UID 4294967295)\r\n* 3 FETCH (UID 18446744073709551617)",
       "\"count\":3,\"uid_min\":7,\"uid_max\":4294967295,"},
      {"the highest UID", "3", "UID MIN 1 MAX 4294967295", "", "\"count\":3,\"uid_min\":1,\"uid_max\":4294967295,"},
      {"no UID in range", "3", "", "* 1 FETCH (UID 0)\r\n* 3 FETCH (UID 4294967296)",
       "\"count\":3,\"uid_min\":0,\"uid_max\":0,"},
      {"an EXISTS count past INT64_MAX", "99999999999999999999", "UID MIN 1 MAX 2", "",
       "\"count\":0,\"uid_min\":0,\"uid_max\":0,"},
      {"a negative EXISTS count", "-3", "UID MIN 1 MAX 2", "", "\"count\":0,\"uid_min\":0,\"uid_max\":0,"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    FakeImap srv;
    srv.on("CAPABILITY", "* CAPABILITY IMAP4rev1 ESEARCH\r\n$TAG OK done\r\n");
    srv.on("LIST", "* LIST () \"/\" \"INBOX\"\r\n$TAG OK done\r\n");
    srv.on("EXAMINE", [&](const FakeCommand &c) {
      return FakeReply::text("* " + r.exists + " EXISTS\r\n" + c.tag + " OK done\r\n");
    });
    srv.on("UID", [&](const FakeCommand &c) {
      // Compares the whole command line, so any other form of the search is refused and would show
      // up as a wrong range.
      if (c.line != c.tag + " UID SEARCH RETURN (MIN MAX) ALL" || r.esearch.empty())
        return FakeReply::text(c.tag + " BAD no\r\n");
      return FakeReply::text("* ESEARCH (TAG \"" + c.tag + "\") " + r.esearch + "\r\n" + c.tag + " OK done\r\n");
    });
    srv.on("FETCH", [&](const FakeCommand &c) {
      // First and last message are asked for in one command by sequence number, so the client need
      // not know any UID.
      if (c.line != c.tag + " FETCH 1,* (UID)" || r.fetch.empty()) return FakeReply::text(c.tag + " BAD no\r\n");
      return FakeReply::text(r.fetch + "\r\n" + c.tag + " OK done\r\n");
    });
    ASSERT_EQ(ej_connect(srv.config().c_str()), 0);
    std::string json = ej_folders_json();
    EXPECT_NE(json.find(r.want), std::string::npos) << json;
    ej_disconnect();
  }
}

TEST_F(QueryFake, OpeningReadsCountAndUidValidityWithinBounds) {
  // 0 stands for a UIDVALIDITY that is absent or unusable. Leading zeros are allowed, so
  // 0000000042 is 42. 18446744073709551623 is 2^64 + 7 and must not wrap to 7, and INT64_MAX is
  // still a count while the next number is not. The last row lacks the closing bracket, so its 8
  // does not count.
  struct Row {
    std::string reply;
    int64_t count;
    uint32_t uidvalidity;
  } rows[] = {
      {"* 3 EXISTS\r\n* OK [UIDVALIDITY 4294967295] ok", 3, 4294967295u},
      // The first count in range is taken; 2^32 is no UIDVALIDITY.
      {"* 99999999999999999999 EXISTS\r\n* 5 EXISTS\r\n* OK [UIDVALIDITY 4294967296] ok", 5, 0},
      {"* -2 EXISTS\r\n* OK [UIDVALIDITY -1] ok", 0, 0},
      {"* 9223372036854775807 EXISTS\r\n* OK [UIDVALIDITY 0000000042] ok", INT64_MAX, 42},
      {"* 9223372036854775808 EXISTS\r\n* OK [UIDVALIDITY 18446744073709551623] ok", 0, 0},
      {"* 1 exists\r\n* ok [uidvalidity 7] ok", 1, 7},
      {"* 4 EXISTS\r\n* OK [UIDVALIDITY 8", 4, 0},
  };
  FakeImap srv;
  // The handler answers with whatever row this points to, so it must be set before imap_select
  // sends EXAMINE. It is still null while connecting.
  const Row *row = nullptr;
  srv.on("EXAMINE",
         [&](const FakeCommand &c) { return FakeReply::text(row->reply + "\r\n" + c.tag + " OK done\r\n"); });
  ASSERT_EQ(ej_connect(srv.config().c_str()), 0);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.reply);
    row = &r;
    ej::core::CmdPtr cmd = ej::query::query_cmd();
    ASSERT_TRUE(cmd);
    // Starts at -1 so that an expected 0 proves the count was written.
    int64_t count = -1;
    ej::query::SelectInfo info;
    // Opening succeeds even when the numbers are unusable; they are reported as 0 and do not fail
    // the call.
    ASSERT_EQ(ej::query::imap_select(cmd.get(), "INBOX", &count, &info), 0);
    EXPECT_EQ(count, r.count);
    EXPECT_EQ(info.count, r.count);
    EXPECT_EQ(info.uidvalidity, r.uidvalidity);
  }
}

TEST_F(QueryFake, SearchKeepsOnlyUidsThatFit) {
  // Read loosely, "-18446744073709551611" wraps to 5, 2^32 + 5 is cut to 5,
  // and "+6" and "7x" pass for 6 and 7: only 5 and 8 are UIDs here.
  FakeImap srv;
  srv.on("EXAMINE", "* 2 EXISTS\r\n$TAG OK done\r\n");
  std::string fetched;
  srv.on("UID", [&](const FakeCommand &c) {
    std::string args = c.line.substr(c.tag.size() + 5);
    if (args.rfind("SEARCH ", 0) == 0)
      return FakeReply::text("* SEARCH 5 18446744073709551621 -18446744073709551611 4294967301 +6 7x 0 8\r\n" + c.tag +
                             " OK done\r\n");
    // Keeps the command up to the space after the UID set, so the test can see exactly which UIDs
    // were asked for.
    fetched = args.substr(0, args.find(' ', 6));
    std::string out;
    // The server also sends records for 6 and 7, which were not requested. The final list shows
    // that such extra records are ignored as well.
    for (int u = 5; u <= 8; u++)
      out += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) +
             " RFC822.SIZE 10 INTERNALDATE \"05-Mar-2024 10:00:00 +0000\")\r\n";
    return FakeReply::text(out + c.tag + " OK done\r\n");
  });
  ASSERT_EQ(ej_connect(srv.config().c_str()), 0);
  ASSERT_EQ(ej_search("INBOX", nullptr), 0) << ej_last_error();
  EXPECT_EQ(fetched, "FETCH 5,8");
  EXPECT_EQ(result_uids(), (std::vector<uint32_t>{5, 8}));
}
