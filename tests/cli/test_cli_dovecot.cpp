// The ej program against a private Dovecot: folders (with a modified UTF-7
// name), search flags and decoded headers, fetch with saving, export then
// verify and stats, a Maildir, the password and configuration sources, a wrong
// password, Ctrl-C in the middle of an export and the rerun, export-all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <yyjson.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dovecot_fixture.h"
#include "run_ej.h"
#include "test_files.h"

using ej::test::Dovecot;
using ej::test::EjChild;
using ej::test::EjResult;
using ej::test::EnvList;
using ej::test::run_ej;
using ej::test::shared_dovecot;
using ej::test::slurp;
using ej::test::spit;
using ej::test::unique_name;
namespace fs = std::filesystem;

namespace {

// The body size is a minimum, not an exact length: whole 32-byte lines are added until it is
// reached. The default of 100 gives four lines, 128 bytes, and 5000 gives 157 lines, 5024 bytes. A
// test that compares sizes should leave room for that last line.
std::string plain(const std::string &from, const std::string &to, const std::string &subject, std::size_t body = 100) {
  std::string b;
  while (b.size() < body) b += "Some text of the message body.\r\n";
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\n\r\n" + b;
}

// The same text as plain and as HTML, so the message is multipart but has no part to save as a
// file. The search test needs it for --no-attachments, where this message is expected and the
// single-part ones are not.
std::string alternative(const std::string &from, const std::string &subject) {
  return "From: " + from + "\r\nTo: team@example.com\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\nLunch at noon?\r\n"
         "--b1\r\nContent-Type: text/html\r\n\r\n<p>Lunch at <b>noon</b>?</p>\r\n--b1--\r\n";
}

// One text part and one attached file. The attachment's base64 text is 24 characters and decodes
// to the 17 bytes of "hello attachment" and a newline; the fetch test checks both numbers, so a
// change to the encoded line has to be carried over there.
std::string with_attachment(const std::string &from, const std::string &to, const std::string &subject) {
  // The padding is at least 3000 bytes so that the message passes the search test's --min-bytes
  // 2500, which a message from plain() with its default body does not.
  std::string pad;
  while (pad.size() < 3000) pad += "Padding line so the message is larger.\r\n";
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m1\"\r\n\r\n"
         "--m1\r\nContent-Type: text/plain\r\n\r\nHere are the photos.\r\n" +
         pad +
         "--m1\r\nContent-Type: text/plain; name=\"hello.txt\"\r\n"
         "Content-Disposition: attachment; filename=\"hello.txt\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8gYXR0YWNobWVudAo=\r\n--m1--\r\n";
}

// The "uid" of every element of a JSON array.
std::vector<long long> uids_of(const std::string &json) {
  // The numbers come out in the order of the array, so a comparison with an expected list checks
  // the order of the answer as well as its content. An element without "uid" gives 0, and a root
  // that is not an array gives an empty list.
  std::vector<long long> out;
  yyjson_doc *d = yyjson_read(json.data(), json.size(), 0);
  // EXPECT and a return rather than ASSERT, because gtest's ASSERT macros need a function that
  // returns void. Text that is not JSON therefore fails the test here and then gives an empty list
  // to the caller.
  EXPECT_NE(d, nullptr) << json;
  if (!d) return out;
  yyjson_arr_iter it = yyjson_arr_iter_with(yyjson_doc_get_root(d));
  while (yyjson_val *v = yyjson_arr_iter_next(&it)) out.push_back(yyjson_get_sint(yyjson_obj_get(v, "uid")));
  // The values belong to the document, so it is freed after the last one has been read into out.
  yyjson_doc_free(d);
  return out;
}

// A number member of the last JSON line of text that has one.
long long last_number(const std::string &text, const std::string &key) {
  // Each line is parsed on its own and a later match replaces an earlier one, so after a stream of
  // progress events the number of the last event remains. Just the members of the line's root
  // object are looked at, and -1 means that no line had the key as a number.
  std::istringstream in(text);
  std::string line;
  long long found = -1;
  while (std::getline(in, line)) {
    yyjson_doc *d = yyjson_read(line.data(), line.size(), 0);
    // A blank line or ordinary text does not parse and is passed over, so mixed output can be
    // given as it is.
    if (!d) continue;
    yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(d), key.c_str());
    if (yyjson_is_num(v)) found = static_cast<long long>(yyjson_get_num(v));
    yyjson_doc_free(d);
  }
  return found;
}

// Counts newline characters, so a last line without its line end is not counted. For a manifest
// with one record per line this gives the number of completed records.
std::size_t lines_in(const std::string &path) {
  std::string t = slurp(path);
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
}

// gtest makes a new fixture object for each test, so home and work start fresh every time, while
// the Dovecot behind d is shared by the tests. Mail folders outlive a test, which is why each one
// takes its names from unique_name and why a listing may hold folders of other tests.
class CliDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before d is set: conn(), env() and ej() dereference d, so they can be used once SetUp
    // has got past this check.
    EJ_REQUIRE_DOVECOT();
    d = &shared_dovecot();
  }
  // The connection flags for the fixture's user.
  std::vector<std::string> conn() const {
    // The password is left out on purpose of the flags; it reaches the program through the
    // environment or through the source that a test is about.
    return {"--host", d->host(), "--port", std::to_string(d->port()), "--no-tls", "--user", d->user()};
  }
  // HOME and XDG_CONFIG_HOME in the test's own directory, the password in
  // EJ_PASSWORD unless with_password is false.
  EnvList env(bool with_password = true, const EnvList &extra = {}) const {
    // XDG_CONFIG_HOME points at home/config and not at home/.config, so the two default places for
    // a configuration file are distinct directories and a test can tell which one was read.
    EnvList e = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path() + "/config"}};
    if (with_password) e.emplace_back("EJ_PASSWORD", d->pass());
    // The extra entries are appended, not merged by key. A test that brings its own EJ_PASSWORD
    // passes with_password as false, or the list would hold the name twice.
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // The connection flags go after the given arguments, so the command word stays first. With
  // connect false no server is named, as fits commands such as verify and stats that work on a
  // directory. The environment holds the right password here, so tests of other password sources
  // call run_ej themselves.
  EjResult ej(std::vector<std::string> args, bool connect = true) const {
    if (connect) {
      auto c = conn();
      args.insert(args.end(), c.begin(), c.end());
    }
    return run_ej(args, env());
  }
  Dovecot *d = nullptr;
  ej::test::TempDir home{"ej-cli-home"};
  ej::test::TempDir work{"ej-cli"};
};

}  // namespace

// The two outputs are held to opposite rules: the table may show just the readable name, the JSON
// just the server's. Each run is checked for the form it should have and for the absence of the
// other.
TEST_F(CliDovecot, FoldersShowDecodedNamesAndJsonKeepsTheServerForm) {
  std::string server = unique_name("Entw&APw-rfe");  // "Entwürfe-N" for people
  // "&APw-" is modified UTF-7 for U+00FC, whose UTF-8 bytes are c3 bc. The part that unique_name
  // added is cut off after the 12 characters of the fixed name and put behind the readable form,
  // so both strings name the same folder.
  std::string readable = "Entw\xc3\xbcrfe" + server.substr(std::string("Entw&APw-rfe").size());
  d->create_folder(d->user(), server);
  d->append_many(d->user(), server, {plain("a@example.com", "b@example.com", "one"),
                                     plain("a@example.com", "b@example.com", "two")});

  EjResult human = ej({"folders"});
  ASSERT_EQ(human.code, 0) << human.err;
  EXPECT_NE(human.out.find("FOLDER"), std::string::npos) << human.out;
  std::string row;
  std::istringstream in(human.out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(readable, 0) == 0) row = l;
  // row stays empty if no line starts with the readable name, so this check fails for a missing
  // folder as well as for wrong numbers behind it.
  EXPECT_NE(row.find("  2  1-2"), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find(server), std::string::npos);

  EjResult json = ej({"folders", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"name\":\"" + server + "\",\"count\":2"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find(readable), std::string::npos);

  // Either form reaches the folder: the readable one is encoded on the way.
  for (const std::string &typed : {readable, server}) {
    // Both spellings must find the same two messages. The server form is already encoded, so
    // encoding it a second time would ask for a folder that does not exist.
    EjResult r = ej({"search", typed, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(uids_of(r.out).size(), 2u) << typed;
  }
  EjResult probe = ej({"probe", readable});
  ASSERT_EQ(probe.code, 0) << probe.err;
  EXPECT_NE(probe.out.find("folder          " + readable), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("messages        2"), std::string::npos) << probe.out;
}

// Four messages that differ in sender, recipient, subject, date, size and structure, and a table
// of flags with the UIDs each should select. The UIDs are taken from the server's answers to the
// appends rather than assumed.
TEST_F(CliDovecot, SearchFlagsSelectTheRightMessages) {
  std::string f = unique_name("Search");
  d->create_folder(d->user(), f);
  long long a = d->append(d->user(), f, plain("Alice <alice@example.com>", "bob@example.com", "Quarterly report"), "",
                          "10-Jan-2024 10:00:00 +0000");
  long long b = d->append(d->user(), f, alternative("bob@example.com", "Lunch"), "", "15-Feb-2024 10:00:00 +0000");
  long long c = d->append(d->user(), f, with_attachment("alice@example.com", "carol@example.com", "Photos"), "",
                          "01-Mar-2024 10:00:00 +0000");
  // Added last but dated first, so the order by UID and the order by date differ. Its date is one
  // hour before 2024 begins, which puts it just outside --since 2024-01-01, and its large body
  // makes it the second match for --min-bytes.
  long long e = d->append(d->user(), f, plain("dave@example.com", "bob@example.com", "Report draft", 5000), "",
                          "31-Dec-2023 23:00:00 +0000");
  // The first row, without flags, expects everything. The row that ends with --before 2024-03-01
  // leaves out the message dated 01-Mar-2024, so the end date is exclusive, while the --uid-min
  // and --uid-max row includes both its ends. Expected UIDs are listed in ascending order because
  // the vectors are compared element by element.
  struct Row {
    std::vector<std::string> flags;
    std::vector<long long> want;
  } rows[] = {
      {{}, {a, b, c, e}},
      {{"--from", "ALICE"}, {a, c}},
      {{"--to", "carol"}, {c}},
      {{"--subject", "report"}, {a, e}},
      {{"--since", "2024-01-01"}, {a, b, c}},
      {{"--before", "2024-02-01"}, {a, e}},
      {{"--since", "2024-01-01", "--before", "2024-03-01"}, {a, b}},
      {{"--min-bytes", "2500"}, {c, e}},
      {{"--has-attachments"}, {c}},
      {{"--no-attachments"}, {b}},
      {{"--uid-min", std::to_string(b), "--uid-max", std::to_string(c)}, {b, c}},
      {{"--filter", "{\"from\":\"alice\",\"subject\":\"photo\"}"}, {c}},
      // A flag overrides the same key of --filter.
      {{"--filter", "{\"from\":\"alice\"}", "--from", "dave"}, {e}},
      {{"--from", "nobody-sends-this"}, {}},
  };
  for (const auto &r : rows) {
    std::vector<std::string> args = {"search", f, "--json"};
    args.insert(args.end(), r.flags.begin(), r.flags.end());
    EjResult res = ej(args);
    // Adds the row's flags to each failure below, which would otherwise not tell which row it came
    // from.
    SCOPED_TRACE(::testing::PrintToString(r.flags));
    ASSERT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(uids_of(res.out), r.want) << res.out;
  }
  // The table and its count line must agree with the JSON rows: "alice" is the sender of two of
  // the four messages.
  EjResult human = ej({"search", f, "--from", "alice"});
  ASSERT_EQ(human.code, 0) << human.err;
  EXPECT_NE(human.out.find("Quarterly report"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("Photos"), std::string::npos);
  EXPECT_NE(human.out.find("2 messages in " + f), std::string::npos);
}

// Filters are compared with header text after decoding and without regard to case, also for
// letters outside ASCII. The messages write similar words in encoded words, in raw UTF-8 and in a
// spelling without the special letters.
TEST_F(CliDovecot, SearchMatchesAndShowsTheDecodedHeaders) {
  std::string f = unique_name("Decoded");
  d->create_folder(d->user(), f);
  // A sender in encoded words and a subject folded over two encoded words.
  long long a = d->append(d->user(), f,
                          plain("=?UTF-8?Q?J=C3=BCrgen?= <j@example.com>", "bob@example.com",
                                "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n =?ISO-8859-1?Q?_aus_K=F6ln?="));
  // Raw UTF-8 in upper case, without encoded words. It must match "grüße", which a comparison that
  // folds the case of ASCII letters alone would miss because of the Ü.
  long long b = d->append(d->user(), f, plain("anna@example.com", "bob@example.com", "GRÜßE"));
  // A near miss that must not match: "ue" and "ss" are other letters, not forms of ü and ß. Its
  // UID is not kept, since no row expects it.
  d->append(d->user(), f, plain("otto@example.com", "bob@example.com", "Gruesse"));
  // The second row spans two encoded words in different character sets, so they must be joined
  // before the comparison. The last row searches for the encoded spelling itself and expects
  // nothing, which shows that the raw header is not searched too.
  struct Row {
    std::vector<std::string> flags;
    std::vector<long long> want;
  } rows[] = {
      {{"--subject", "grüße"}, {a, b}},
      {{"--subject", "GRÜßE AUS köln"}, {a}},
      {{"--from", "jürgen"}, {a}},
      {{"--from", "=?UTF-8?Q?J"}, {}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.flags));
    std::vector<std::string> args = {"search", f, "--json"};
    args.insert(args.end(), r.flags.begin(), r.flags.end());
    EjResult res = ej(args);
    ASSERT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(uids_of(res.out), r.want) << res.out;
  }
  // The table shows the text as read; --json keeps the raw values and adds
  // the decoded ones after them.
  EjResult human = ej({"search", f, "--subject", "köln"});
  ASSERT_EQ(human.code, 0) << human.err;
  // White space between two adjacent encoded words is dropped in decoding, and "_" in Q encoding
  // stands for a space. The one space before "aus" therefore comes from the second word, not from
  // the fold between the two.
  EXPECT_NE(human.out.find("Jürgen <j@example.com>  Grüße aus Köln\n"), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find("=?"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("1 message in " + f), std::string::npos);
  EjResult json = ej({"search", f, "--json", "--from", "jürgen"});
  ASSERT_EQ(json.code, 0) << json.err;
  // The raw subject appears unfolded: the line break and the space after it have become one space,
  // while the encoded words stay as they were sent. The string is matched as one piece, so the
  // order of the members is checked too.
  EXPECT_NE(json.out.find("\"from\":\"=?UTF-8?Q?J=C3=BCrgen?= <j@example.com>\",\"to\":\"bob@example.com\","
                          "\"subject\":\"=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= =?ISO-8859-1?Q?_aus_K=F6ln?=\","
                          "\"from_decoded\":\"Jürgen <j@example.com>\",\"to_decoded\":\"bob@example.com\","
                          "\"subject_decoded\":\"Grüße aus Köln\"}"),
            std::string::npos)
      << json.out;
}

TEST_F(CliDovecot, FetchPrintsSavesAndExtractsAttachments) {
  std::string f = unique_name("Fetch");
  d->create_folder(d->user(), f);
  // Takes index 0, so that the message under test has index 1. The command counts from 0 and the
  // UID is another number, and a mix-up of the two would show.
  d->append(d->user(), f, plain("x@example.com", "y@example.com", "first"));
  uint32_t uid = d->append(d->user(), f, with_attachment("alice@example.com", "carol@example.com", "Photos"));
  // Neither att nor new exists yet, so the program has to create both levels for --attachments.
  std::string saved = work.path() + "/msg.eml", att = work.path() + "/att/new";

  EjResult r = ej({"fetch", f, "1", "--save", saved, "--attachments", att});
  ASSERT_EQ(r.code, 0) << r.err;
  // rfind with position 0 can match at the very start or not at all, so this is a starts-with
  // test; the tests below use the same form. The message must be the first thing on standard
  // output, with notes about attachments going to standard error.
  EXPECT_EQ(r.out.rfind("From: alice@example.com\r\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Subject: Photos\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("\r\n\r\nHere are the photos."), std::string::npos);
  // The saved file must equal the server's bytes, line ends and base64 text included; decoding
  // applies to the extracted attachment alone.
  EXPECT_EQ(slurp(saved), d->fetch_raw(d->user(), f, uid));
  EXPECT_EQ(slurp(att + "/hello.txt"), "hello attachment\n");
  // The size shown is the saved file's (17 bytes), not the base64 text's (24).
  EXPECT_NE(r.err.find("saved attachment " + att + "/hello.txt (text/plain; name=\"hello.txt\", 17 B)\n"),
            std::string::npos)
      << r.err;
  // Without --attachments the file is listed but not saved, and the size shown is still the
  // decoded one.
  EjResult listed = ej({"fetch", f, "1"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.err.find("attachment: hello.txt (text/plain; name=\"hello.txt\", 17 B)\n"), std::string::npos)
      << listed.err;

  // Saved again into the same directory: a new name, the first file kept.
  EjResult j = ej({"fetch", f, "1", "--json", "--attachments", att});
  ASSERT_EQ(j.code, 0) << j.err;
  EXPECT_NE(j.out.find("\"uid\":" + std::to_string(uid) + ","), std::string::npos) << j.out;
  EXPECT_EQ(slurp(att + "/hello.txt"), "hello attachment\n");
  // The JSON gives both sizes, 24 as sent and 17 decoded, and the path that was really written. As
  // hello.txt exists from the first run, the new file is "hello (2).txt".
  EXPECT_NE(j.out.find("\"attachments\":[{\"name\":\"hello.txt\",\"ctype\":\"text/plain; name=\\\"hello.txt\\\"\","
                      "\"size\":24,\"decoded_size\":17,\"saved\":\"" + att + "/hello (2).txt\"}]}"),
            std::string::npos)
      << j.out;

  // With two messages the valid numbers are 0 and 1, so 2 is the first one out of range.
  EjResult missing = ej({"fetch", f, "2"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("ej: no message 2 in " + f + ": it has 2 messages, numbered from 0"), std::string::npos)
      << missing.err;
  EjResult no_folder = ej({"fetch", f + "-gone", "0"});
  EXPECT_EQ(no_folder.code, 1);
  EXPECT_EQ(no_folder.err.rfind("ej: cannot open mailbox " + f + "-gone: ", 0), 0u) << no_folder.err;
  EXPECT_NE(no_folder.err.find("Mailbox doesn't exist: " + f + "-gone ("), std::string::npos) << no_folder.err;
}

// One archive is taken through its states in turn: exported, exported again, with stray files,
// with a shortened manifest, with damaged files. Every step counts on the directory being as the
// step before left it, so the strays are removed and the manifest is put back along the way.
TEST_F(CliDovecot, ExportThenVerifyStatsAndDamage) {
  std::string f = unique_name("Export");
  d->create_folder(d->user(), f);
  std::vector<std::string> msgs;
  for (int i = 0; i < 12; i++) msgs.push_back(plain("s@example.com", "r@example.com", "m" + std::to_string(i)));
  d->append_many(d->user(), f, msgs);
  // The 13th message has an old date on the server, so --by-month must make a directory 2020-01
  // for it and stats must report that day as the oldest.
  d->append(d->user(), f, plain("s@example.com", "r@example.com", "old one"), "", "05-Jan-2020 10:00:00 +0000");
  std::string out = work.path() + "/archive";

  EjResult r = ej({"export", f, "--dir", out, "--mbox", "--by-month"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("exported 13 messages"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(out + "/all.mbox"));
  EXPECT_TRUE(fs::is_directory(out + "/2020-01"));
  EXPECT_EQ(lines_in(out + "/manifest.jsonl"), 13u);

  // The rerun finds nothing new; --json gives a result object.
  EjResult again = ej({"export", f, "--dir", out, "--by-month", "--json"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("\"event\":\"result\",\"status\":2"), std::string::npos) << again.out;
  // "done" counts what this run exported, not what the archive holds, so a rerun with nothing new
  // gives 0 although 13 messages are there.
  EXPECT_EQ(last_number(again.out, "done"), 0);

  EjResult v = ej({"verify", out}, false);
  EXPECT_EQ(v.code, 0) << v.err;
  EXPECT_EQ(v.out, out + ": 13 files, 13 intact, 0 missing, 0 corrupt\n");
  EjResult s = ej({"stats", out, "--json"}, false);
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out.rfind("{\"messages\":13,", 0), 0u) << s.out;
  EXPECT_NE(s.out.find("\"oldest\":\"2020-01-05\""), std::string::npos) << s.out;
  EjResult sh = ej({"stats", out}, false);
  EXPECT_NE(sh.out.find("messages  13\n"), std::string::npos) << sh.out;

  // Files the manifest does not name are shown, and alone do not fail.
  spit(out + "/2020-01/notes.eml", "put here by hand");
  // The number in the name is what verify reports as the UID of this file; notes.eml has none in
  // its name and is shown with uid 0.
  spit(out + "/uid-999999.eml", "stray");
  // Three files are added but two are reported: a name that ends in .tmp is not counted as an
  // unlisted message.
  spit(out + "/uid-999998.eml.tmp", "half written");
  EjResult u = ej({"verify", out}, false);
  EXPECT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(u.out, out +
                       ": 13 files, 13 intact, 0 missing, 0 corrupt, 2 unlisted\n"
                       "unlisted  uid 0  2020-01/notes.eml\n"
                       "unlisted  uid 999999  uid-999999.eml\n"
                       "every listed file is intact; 2 .eml files are not in the manifest\n");
  EjResult uj = ej({"verify", out, "--json"}, false);
  EXPECT_EQ(uj.code, 0);
  EXPECT_EQ(uj.out.rfind("{\"ok\":13,\"missing\":0,\"corrupt\":0,\"total\":13,", 0), 0u) << uj.out;
  EXPECT_NE(uj.out.find(",{\"uid\":999999,\"file\":\"uid-999999.eml\",\"status\":\"unlisted\"}],\"unlisted\":2}\n"),
            std::string::npos)
      << uj.out;
  // Takes the strays away so that the next step counts from 13 listed files again. The loop's f
  // hides the folder name f inside this statement.
  for (const char *f : {"/2020-01/notes.eml", "/uid-999999.eml", "/uid-999998.eml.tmp"}) fs::remove(out + f);

  // A message lost from the manifest: the checkpoint still counts its UID
  // as done, so it is missing, and its file is unlisted.
  std::string manifest = slurp(out + "/manifest.jsonl");
  // Finds where the last record starts. The search begins at size - 2 to step over the final
  // newline: for "a\nb\n", four characters, it starts at index 2, finds the newline at 1 and gives
  // 2, the start of "b".
  std::size_t cut = manifest.rfind('\n', manifest.size() - 2) + 1;
  yyjson_doc *lost = yyjson_read(manifest.data() + cut, manifest.size() - cut, 0);
  ASSERT_NE(lost, nullptr);
  std::string lost_uid = std::to_string(yyjson_get_sint(yyjson_obj_get(yyjson_doc_get_root(lost), "uid")));
  // Copied into a std::string because the text belongs to the document that is freed on the next
  // line.
  std::string lost_file = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(lost), "file"));
  yyjson_doc_free(lost);
  // The manifest alone is shortened; resume.json and the message file stay. Verify can then see
  // the loss from two sides.
  spit(out + "/manifest.jsonl", manifest.substr(0, cut));
  EjResult l = ej({"verify", out}, false);
  EXPECT_EQ(l.code, 3);
  // The one lost record shows up twice: as missing, because the checkpoint counts its UID as done,
  // and as unlisted, because its file is still there. The total stays 13, made of 12 intact and 1
  // missing; the unlisted file is not part of it.
  EXPECT_EQ(l.out, out + ": 13 files, 12 intact, 1 missing, 0 corrupt, 1 unlisted\nmissing  uid " + lost_uid +
                       "  (done in resume.json, not in the manifest)\nunlisted  uid " + lost_uid + "  " + lost_file +
                       "\n");
  spit(out + "/manifest.jsonl", manifest);

  // One file changed and one gone: exit 3, both named.
  std::vector<fs::path> emls;
  for (auto &e : fs::recursive_directory_iterator(out))
    if (e.path().extension() == ".eml") emls.push_back(e.path());
  // A directory iterator gives no fixed order, so the paths are sorted to pick the same two files
  // each time. Which messages they hold does not matter, as the checks below use counts.
  std::sort(emls.begin(), emls.end());
  ASSERT_GE(emls.size(), 2u);
  spit(emls[0], slurp(emls[0]) + "tampered");
  fs::remove(emls[1]);
  // Exit code 3 means that the check ran and found damage. A directory without a manifest, further
  // down, gives 1, because there was nothing to check.
  EjResult bad = ej({"verify", out}, false);
  EXPECT_EQ(bad.code, 3);
  EXPECT_NE(bad.out.find("13 files, 11 intact, 1 missing, 1 corrupt"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("corrupt  uid "), std::string::npos);
  EXPECT_NE(bad.out.find("missing  uid "), std::string::npos);
  EjResult badj = ej({"verify", out, "--json"}, false);
  EXPECT_EQ(badj.code, 3);
  EXPECT_EQ(badj.out.rfind("{\"ok\":11,\"missing\":1,\"corrupt\":1,\"total\":13,", 0), 0u) << badj.out;

  EjResult none = ej({"verify", work.path() + "/nothing"}, false);
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "ej: no manifest.jsonl in " + work.path() + "/nothing\n");
}

// A Maildir keeps date and flags in the file names, so most checks here are on names. The same
// folder is exported alone and through export-all, and both must give the same ones.
TEST_F(CliDovecot, MaildirForOneFolderAndForEach) {
  std::string f = unique_name("Md");
  d->create_folder(d->user(), f);
  d->append(d->user(), f, plain("s@example.com", "r@example.com", "seen"), "\\Seen", "05-Jan-2020 10:00:00 +0000");
  d->append(d->user(), f, plain("s@example.com", "r@example.com", "flagged"), "\\Flagged \\Answered");
  // Sorted, because directory order is not fixed. The names begin with the message's time in
  // seconds, so the message dated 2020 comes before the one appended during the test, and cur[0]
  // and cur[1] can be told apart.
  auto names_in = [](const std::string &dir) {
    std::vector<std::string> out;
    for (auto &e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };

  std::string out = work.path() + "/md";
  EjResult r = ej({"export", f, "--dir", out, "--maildir", "--mbox"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto cur = names_in(out + "/cur");
  ASSERT_EQ(cur.size(), 2u);
  // 1578218400 is 5 January 2020, 10:00 UTC, the date given at the append, and not the time of the
  // export.
  EXPECT_EQ(cur[0].rfind("1578218400.U1V", 0), 0u) << cur[0];
  EXPECT_EQ(cur[0].substr(cur[0].size() - 7), ".ej:2,S") << cur[0];
  // \Flagged becomes F and \Answered becomes R (replied). Maildir wants the letters in ASCII
  // order, so FR is right whatever order the server lists the flags in.
  EXPECT_EQ(cur[1].substr(cur[1].size() - 8), ".ej:2,FR") << cur[1];
  EXPECT_TRUE(fs::exists(out + "/all.mbox"));
  EXPECT_EQ(ej({"verify", out}, false).out, out + ": 2 files, 2 intact, 0 missing, 0 corrupt\n");
  // Mail programs deliver into new/, so verify has to look there as well as in cur/, where the
  // exported messages are.
  spit(out + "/new/from-another-program", "Subject: x\r\n\r\n");
  EXPECT_EQ(ej({"verify", out}, false).out,
            out + ": 2 files, 2 intact, 0 missing, 0 corrupt, 1 unlisted\nunlisted  uid 0  new/from-another-program\n"
                  "every listed file is intact; 1 file is not in the manifest\n");
  fs::remove(out + "/new/from-another-program");

  std::string all = work.path() + "/md-all";
  r = ej({"export-all", "--dir", all, "--folder", f, "--maildir"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Equal names from two separate exports mean that nothing of the run itself, such as its time or
  // process number, may enter a name.
  EXPECT_EQ(names_in(all + "/" + f + "/cur"), cur);
  EXPECT_FALSE(fs::exists(all + "/" + f + "/all.mbox"));

  // Exit code 2 marks a usage error, as against 1 for a failure while working. The two layouts
  // exclude each other because a Maildir has fixed directories.
  r = ej({"export", f, "--dir", out, "--maildir", "--by-month"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--by-month does not apply to --maildir"), std::string::npos) << r.err;
}

// The proof compares the target folder with the archive, so it can also find what changed after
// the restore. The test first gets a clean proof, then alters one message on the server and
// expects exactly that one to be named.
TEST_F(CliDovecot, RestoreWithProofThenAChangedFlagFailsIt) {
  std::string f = unique_name("CliRestoreSrc");
  d->create_folder(d->user(), f);
  // A keyword beside the system flag and a date with a zone other than UTC: both have to survive
  // export and restore for the proof to call the message identical.
  d->append(d->user(), f, plain("s@example.com", "r@example.com", "one"), "\\Seen $Done", "05-Jan-2020 10:00:00 +0100");
  d->append(d->user(), f, plain("s@example.com", "r@example.com", "two"), "\\Flagged");
  std::string out = work.path() + "/archive";
  ASSERT_EQ(ej({"export", f, "--dir", out}).code, 0);

  std::string target = unique_name("CliRestored");
  // The target does not exist yet, and without --create that is an error rather than a folder made
  // unasked, which guards against a mistyped name.
  EjResult r = ej({"restore", out, "--folder", target});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("does not exist on the server"), std::string::npos) << r.err;
  r = ej({"restore", out, "--folder", target, "--create", "--verify"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "restored 2, skipped 0, damaged 0\nproof: restored 2, identical 2, differing 0\n");

  // Another client unflags a message: the proof alone names it, exit 1.
  uint32_t uid = d->uids(d->user(), target).back();
  {
    ej::test::ImapClient c = d->client(d->user());
    c.select(target);
    c.command("UID STORE " + std::to_string(uid) + " -FLAGS (\\Flagged)");
  }
  r = ej({"restore", out, "--folder", target, "--verify"});
  EXPECT_EQ(r.code, 1);
  // No message is uploaded a second time, yet the proof covers both that were restored earlier.
  // One of them still matches, which shows that a difference is charged to its own message.
  EXPECT_NE(r.out.find("proof: restored 2, identical 1, differing 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(target uid " + std::to_string(uid) + "): flags differ: archive [\"\\\\Flagged\"], folder []"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("the round-trip proof found differences: 1 differing"), std::string::npos) << r.err;
  // The flag still differs, but without --verify nothing is compared, so the run ends with 0. The
  // restore does not set the flag again either.
  EjResult j = ej({"restore", out, "--folder", target, "--json"});
  EXPECT_EQ(j.code, 0) << j.err;
  EXPECT_NE(j.out.find("{\"event\":\"result\",\"state\":2,"), std::string::npos) << j.out;
}

// The same command is run with each password source in turn. These runs use run_ej with
// env(false), because ej() would put the right password in the environment and hide a source that
// does not work.
TEST_F(CliDovecot, PasswordSourcesAndAWrongPassword) {
  std::string f = unique_name("Secrets");
  d->create_folder(d->user(), f);
  auto c = conn();
  std::vector<std::string> args = {"folders"};
  args.insert(args.end(), c.begin(), c.end());

  // From a file, with its line end dropped; from the environment.
  std::string pw = work.path() + "/pw";
  spit(pw, d->pass() + "\n");
  // Set explicitly, since the mode of a new file depends on the umask. Standard error must be
  // empty below, and a file that others can read would add a warning.
  chmod(pw.c_str(), 0600);
  auto with_file = args;
  with_file.insert(with_file.end(), {"--password-file", pw});
  EjResult r = run_ej(with_file, env(false));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(f), std::string::npos);
  r = run_ej(args, env(true));
  EXPECT_EQ(r.code, 0) << r.err;

  // A file others can read works, with a warning.
  chmod(pw.c_str(), 0644);
  r = run_ej(with_file, env(false));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("ej: warning: " + pw + " holds a secret and can be read by other users"), std::string::npos)
      << r.err;

  // No source and no terminal: a failure that says where a password comes from.
  r = run_ej(args, env(false));
  // The child has no terminal and reads /dev/null, so it cannot prompt. It must fail with advice
  // instead of waiting for input.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("ej: no password: set EJ_PASSWORD", 0), 0u) << r.err;

  // A wrong password: exit 1, the library's text, the secret nowhere.
  const std::string wrong = "Wrong-Secret-4711";
  r = run_ej(args, env(false, {{"EJ_PASSWORD", wrong}}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ej: IMAP authentication failed (bad credentials or provider rejected mechanism)"
                   ": the server said: [AUTHENTICATIONFAILED] Authentication failed.\n");
  EXPECT_EQ(r.out, "");
  spit(pw, wrong + "\n");
  r = run_ej(with_file, env(false));
  EXPECT_EQ(r.code, 1);
  // r is the run that read the wrong password from the file. Both the wrong and the right secret
  // are searched for in both outputs; the run before it needs no such search, as its whole output
  // was compared.
  for (const std::string &text : {r.out, r.err}) {
    EXPECT_EQ(text.find(wrong), std::string::npos) << text;
    EXPECT_EQ(text.find(d->pass()), std::string::npos) << text;
  }
}

TEST_F(CliDovecot, PasswordFromACommandGivenAsAFlagOrInTheConfigFile) {
  std::string f = unique_name("PwCmd");
  d->create_folder(d->user(), f);
  auto c = conn();
  std::vector<std::string> args = {"folders"};
  args.insert(args.end(), c.begin(), c.end());
  // The command is handed over as a single argument, spaces included; splitting it into words is
  // the program's work.
  auto with_cmd = [&](const std::string &cmd) {
    auto a = args;
    a.insert(a.end(), {"--password-command", cmd});
    return a;
  };

  // Split on spaces without a shell; the flag is over EJ_PASSWORD.
  EjResult r = run_ej(with_cmd("printf %s\\n " + d->pass()), env(false, {{"EJ_PASSWORD", "Wrong-Secret-4711"}}));
  // EJ_PASSWORD holds a wrong password in this run, so a successful login shows that the command's
  // output was used. The backslash and n reach printf unchanged because no shell is in between.
  // The fixture's password must hold no spaces or quotes, or it would be split as well.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(f), std::string::npos);
  // A shell only when asked for; the first line counts.
  r = run_ej(with_cmd("sh -c 'echo " + d->pass() + "; echo second line'"), env(false));
  EXPECT_EQ(r.code, 0) << r.err;

  // A command that fails or prints nothing: exit 1, none of its output shown.
  const std::string leaked = "Leaked-Secret-4711";
  r = run_ej(with_cmd("sh -c 'echo " + leaked + "; exit 2'"), env(false));
  EXPECT_EQ(r.code, 1);
  // The message names the first word of the command and not its arguments, as these hold the
  // secret here. What the command printed before it failed is neither used nor shown.
  EXPECT_EQ(r.err, "ej: the password command sh failed (exit status 2)\n");
  r = run_ej(with_cmd("true"), env(false));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ej: the password command true printed no password\n");
  // A program that cannot be started has its own message with the system's reason, apart from one
  // that ran and failed.
  r = run_ej(with_cmd("no-such-password-tool-4711"), env(false));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ej: cannot run the password command no-such-password-tool-4711: No such file or directory\n");
  // The command prints a wrong password: the library's text, not the password.
  r = run_ej(with_cmd("printf %s\\n " + leaked), env(false));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("ej: IMAP authentication failed (bad credentials or provider rejected mechanism)", 0), 0u)
      << r.err;
  EXPECT_EQ(r.err.find(leaked), std::string::npos);

  // With a password file, refused as a usage error.
  auto both = with_cmd("true");
  // This test never creates the file pw, so the refusal has to come from the combination of flags
  // and not from reading the file.
  both.insert(both.end(), {"--password-file", work.path() + "/pw"});
  r = run_ej(both, env(false));
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("give either --password-command or a secret file, not both"), std::string::npos) << r.err;

  // "pass_cmd" in the configuration file, below EJ_PASSWORD; with "pass"
  // too, refused.
  std::string cfg = work.path() + "/cmd.json";
  // The object is left open, without its closing brace, so that each case can add its own members
  // and close it.
  std::string base = "{\"host\":\"" + d->host() + "\",\"port\":" + std::to_string(d->port()) +
                     ",\"ssl\":0,\"user\":\"" + d->user() + "\"";
  // Each layer takes off some of the backslashes: the C++ literal's eight before the n are four in
  // the file, two after JSON parsing and one after the shell's double quotes, so printf gets %s\n.
  // The inner double quotes are escaped for JSON in the same way.
  spit(cfg, base + ",\"pass_cmd\":\"sh -c 'printf \\\"%s\\\\\\\\n\\\" " + d->pass() + "'\"}");
  r = run_ej({"folders", "--config", cfg}, env(false));
  EXPECT_EQ(r.code, 0) << r.err << slurp(cfg);
  EXPECT_EQ(r.err, "");
  // The command in the file would give the right password, so the failed login shows that
  // EJ_PASSWORD was taken before it.
  r = run_ej({"folders", "--config", cfg}, env(false, {{"EJ_PASSWORD", "Wrong-Secret-4711"}}));
  EXPECT_EQ(r.code, 1);
  spit(cfg, base + ",\"pass_cmd\":\"true\",\"pass\":\"x\"}");
  // Made private because standard error is compared as a whole below, and a file with a password
  // that others can read also causes a warning.
  chmod(cfg.c_str(), 0600);
  r = run_ej({"folders", "--config", cfg}, env(false));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ej: configuration file " + cfg + ": give either \"pass\" or \"pass_cmd\", not both\n");
}

TEST_F(CliDovecot, ConfigFileAndTheXdgDefaultWithFlagsOverIt) {
  std::string f = unique_name("Config");
  d->create_folder(d->user(), f);
  // The port is a parameter so that a file can be written with a wrong one. extra is inserted as
  // it stands before the closing brace, so it has to start with its own comma.
  auto config_text = [&](int port, const std::string &extra) {
    return "{\"host\":\"" + d->host() + "\",\"port\":" + std::to_string(port) + ",\"ssl\":0,\"user\":\"" + d->user() +
           "\"" + extra + "}";
  };
  // --config with the password in the file, private to its owner.
  std::string cfg = work.path() + "/cfg.json";
  // timeout_s is given so that a known optional key is read too; an unknown one would break the
  // check for empty standard error below.
  spit(cfg, config_text(d->port(), ",\"pass\":\"" + d->pass() + "\",\"timeout_s\":10"));
  chmod(cfg.c_str(), 0600);
  EjResult r = run_ej({"folders", "--config", cfg}, env(false));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(f), std::string::npos);
  chmod(cfg.c_str(), 0644);
  r = run_ej({"folders", "--config", cfg}, env(false));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("can be read by other users; run: chmod 600 " + cfg), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(d->pass()), std::string::npos);

  // The XDG default, read without --config; a wrong port in it is
  // overridden by --port, and a wrong user by --user (then failing).
  fs::create_directories(home.path() + "/config/ej");
  std::string xdg = home.path() + "/config/ej/config.json";
  // Port 1, where nothing is expected to listen. The refused connection on that port in the
  // message shows that the default file was read though no flag named it.
  spit(xdg, config_text(1, ""));
  r = run_ej({"folders"}, env(true));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ej: connect to " + d->host() +
                       ":1 failed: Connection refused\nhint: check --host and --port (993 for TLS, 143 for plain IMAP or "
                       "--starttls)\n");
  r = run_ej({"folders", "--port", std::to_string(d->port())}, env(true));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(f), std::string::npos);
  // The password is right and the user is not, so this fails if --user replaces the name in the
  // file and would succeed if it were ignored.
  r = run_ej({"folders", "--port", std::to_string(d->port()), "--user", "nobody"}, env(true));
  EXPECT_EQ(r.code, 1);
  // Without XDG_CONFIG_HOME the file under ~/.config is the default.
  fs::create_directories(home.path() + "/.config/ej");
  spit(home.path() + "/.config/ej/config.json", config_text(d->port(), ""));
  // The environment is written out to leave XDG_CONFIG_HOME unset. The file in home/config still
  // names port 1, so success here means that the one under ~/.config was read.
  r = run_ej({"folders"}, {{"HOME", home.path()}, {"EJ_PASSWORD", d->pass()}});
  EXPECT_EQ(r.code, 0) << r.err;

  // A broken file is a failure, an unknown key a warning.
  spit(cfg, "{\"host\":");
  r = run_ej({"folders", "--config", cfg}, env(true));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("ej: configuration file " + cfg + ": invalid JSON", 0), 0u) << r.err;
  spit(cfg, config_text(d->port(), ",\"colour\":\"blue\""));
  r = run_ej({"folders", "--config", cfg}, env(true));
  EXPECT_EQ(r.code, 0) << r.err;
  // The file has no password in it, so the unknown key is the one warning expected, whatever the
  // file's mode.
  EXPECT_EQ(r.err, "ej: warning: " + cfg + ": unknown key \"colour\" ignored\n");
  r = run_ej({"folders", "--config", work.path() + "/absent.json"}, env(true));
  EXPECT_EQ(r.code, 1);
}

// The point is that the counts agree at the moment of the stop: what the program reports, what the
// manifest lists and what the checkpoint holds. The rerun then has to export the exact rest, with
// no message twice and none left out.
TEST_F(CliDovecot, CtrlCStopsAnExportCleanlyAndTheRerunResumes) {
  std::string f = unique_name("Interrupt");
  d->create_folder(d->user(), f);
  std::vector<std::string> msgs;
  // Enough mail that the export is still going when the first progress
  // line with messages done arrives.
  constexpr int kMessages = 20000;
  // Each body comes to 2016 bytes, so the folder holds about 40 MB of text.
  for (int i = 0; i < kMessages; i++) msgs.push_back(plain("s@example.com", "r@example.com", "m" + std::to_string(i), 2000));
  d->append_many(d->user(), f, msgs);
  std::string out = work.path() + "/archive";
  std::vector<std::string> args = {"export", f, "--dir", out, "--json"};
  auto c = conn();
  args.insert(args.end(), c.begin(), c.end());

  EjResult first;
  {
    EjChild child(args, env());
    // Once some messages are on the disk, Ctrl-C.
    ASSERT_TRUE(child.wait_stdout([](const std::string &o) {
      // o is all the output so far, so the search from the end finds the newest progress event.
      // "done": with its quotes and colon is seven characters, which makes at + 7 the first digit,
      // and a count that starts with 0 is 0.
      std::size_t at = o.rfind("\"done\":");
      return at != std::string::npos && o[at + 7] != '0';
    }));
    child.signal(SIGINT);
    first = child.finish();
  }
  // 130 is 128 plus 2, the number of SIGINT, as shells report it. The result line checked next
  // shows that the program handled the signal and wrote its ending.
  EXPECT_EQ(first.code, 130) << first.err;
  EXPECT_NE(first.out.find("\"event\":\"result\",\"status\":3"), std::string::npos) << first.out;
  long long done = last_number(first.out, "done");
  EXPECT_GT(done, 0);
  // Fails if the export was finished before the signal took effect; the number of messages is what
  // keeps that from happening.
  EXPECT_LT(done, kMessages);
  // One manifest line for each message counted as done. A line more would be a message the report
  // leaves out, a line fewer one without a record.
  EXPECT_EQ(lines_in(out + "/manifest.jsonl"), static_cast<std::size_t>(done));
  EXPECT_NE(slurp(out + "/resume.json").find("\"done\":" + std::to_string(done)), std::string::npos);

  EjResult second = run_ej(args, env());
  ASSERT_EQ(second.code, 0) << second.err;
  // The second run counts its own work: had the first stopped at 1500, this must be 18500.
  EXPECT_EQ(last_number(second.out, "done"), kMessages - done);
  EjResult v = ej({"verify", out}, false);
  EXPECT_EQ(v.code, 0) << v.out;
  EXPECT_EQ(v.out, out + ": 20000 files, 20000 intact, 0 missing, 0 corrupt\n");
}

// The rows of a table printed by the program, each cut into its columns
// (runs of two or more spaces apart).
std::vector<std::vector<std::string>> table_rows(const std::string &text) {
  // Single spaces stay inside a column, so "total  3 folders  3" gives "total", "3 folders" and
  // "3". A blank line gives an empty row, which counts in the number of rows.
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cols;
    std::size_t at = 0;
    while (at < line.size()) {
      std::size_t gap = line.find("  ", at);
      if (gap == std::string::npos) gap = line.size();
      // False when the line starts with two or more spaces, so an indent does not make an empty
      // first column.
      if (gap > at) cols.push_back(line.substr(at, gap - at));
      // Goes on to the next text after the gap. There is none after the last column or after
      // trailing spaces, and the loop ends.
      at = line.find_first_not_of(' ', gap);
      if (at == std::string::npos) break;
    }
    rows.push_back(cols);
  }
  return rows;
}

// The member key of the "total" object of the last JSON line with one.
long long total_of(const std::string &text, const char *key) {
  // Like last_number but one level down, inside "total". yyjson_obj_get accepts a null object and
  // returns null, so a line without "total" is passed over without a separate check; -1 means that
  // none had the number.
  std::istringstream in(text);
  long long found = -1;
  for (std::string line; std::getline(in, line);) {
    yyjson_doc *d = yyjson_read(line.data(), line.size(), 0);
    if (!d) continue;
    yyjson_val *v = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(d), "total"), key);
    if (yyjson_is_num(v)) found = static_cast<long long>(yyjson_get_num(v));
    yyjson_doc_free(d);
  }
  return found;
}

// Three runs over one archive directory: a first export, a rerun after one new message, and a run
// over every folder. NEW and ARCHIVED are checked together throughout, because a rerun must tell
// what it added from what was there.
TEST_F(CliDovecot, ExportAllArchivesEveryFolderAndSaysWhatEachRunDid) {
  std::string a = unique_name("Batch");
  std::string b = unique_name("Entw&APw-rfe");
  std::string b_readable = "Entw\xc3\xbcrfe" + b.substr(std::string("Entw&APw-rfe").size());
  d->create_folder(d->user(), a);
  d->create_folder(d->user(), b);
  d->create_folder(d->user(), a + "-empty");
  d->append_many(d->user(), a, {plain("a@example.com", "b@example.com", "1"), plain("a@example.com", "b@example.com", "2")});
  d->append_many(d->user(), b, {plain("a@example.com", "b@example.com", "3")});
  std::string out = work.path() + "/all";
  std::vector<std::string> named = {"export-all", "--dir",    out,          "--folder",
                                    a,            "--folder", b_readable, "--folder", a + "-empty"};

  // The folders named, one of them in its readable form; its directory
  // takes the readable name.
  EjResult r = ej(named);
  ASSERT_EQ(r.code, 0) << r.err;
  auto rows = table_rows(r.out);
  // The heading, three folders, the total and the line with the archive's path.
  ASSERT_EQ(rows.size(), 6u) << r.out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"STATUS", "FOLDER", "NEW", "ARCHIVED", "SIZE"}));
  // The last column is the size, which depends on the stored bytes, so it is cut off before the
  // comparison. The empty folder below is compared whole, as its size is known to be 0 B.
  EXPECT_EQ(std::vector<std::string>(rows[1].begin(), rows[1].end() - 1), (std::vector<std::string>{"done", a, "2", "2"}));
  EXPECT_EQ(std::vector<std::string>(rows[2].begin(), rows[2].end() - 1),
            (std::vector<std::string>{"done", b_readable, "1", "1"}));
  EXPECT_EQ(rows[3], (std::vector<std::string>{"empty", a + "-empty", "0", "0", "0 B"}));
  EXPECT_EQ(std::vector<std::string>(rows[4].begin(), rows[4].end() - 1),
            (std::vector<std::string>{"total", "3 folders", "3", "3"}));
  EXPECT_EQ(r.out.substr(r.out.find("archive: ")), "archive: " + out + "\n");
  // Progress names each folder as it ends.
  EXPECT_NE(r.err.find("done  " + a + "  2 new ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("empty  " + a + "-empty\n"), std::string::npos) << r.err;
  EXPECT_EQ(lines_in(out + "/" + a + "/manifest.jsonl"), 2u);
  EXPECT_EQ(lines_in(out + "/" + b_readable + "/manifest.jsonl"), 1u);
  // The directory takes the readable name and not a second one in the server's form. An empty
  // folder appears in the table but gets no directory.
  EXPECT_FALSE(fs::exists(out + "/" + b));
  EXPECT_FALSE(fs::exists(out + "/" + a + "-empty"));
  EXPECT_EQ(ej({"verify", out + "/" + b_readable}, false).code, 0);

  // The rerun says that nothing was new, and what the archive holds.
  d->append_many(d->user(), a, {plain("a@example.com", "b@example.com", "4")});
  EjResult again = ej(named);
  ASSERT_EQ(again.code, 0) << again.err;
  rows = table_rows(again.out);
  ASSERT_EQ(rows.size(), 6u) << again.out;
  // One new message on top of the two from the first run. The other folder has 0 new and still 1
  // archived, and the totals add up to 1 and 4.
  EXPECT_EQ(std::vector<std::string>(rows[1].begin(), rows[1].end() - 1), (std::vector<std::string>{"done", a, "1", "3"}));
  EXPECT_EQ(std::vector<std::string>(rows[2].begin(), rows[2].end() - 1),
            (std::vector<std::string>{"done", b_readable, "0", "1"}));
  EXPECT_EQ(std::vector<std::string>(rows[4].begin(), rows[4].end() - 1),
            (std::vector<std::string>{"total", "3 folders", "1", "4"}));

  // Every folder, as JSON lines: the same numbers in the result.
  EjResult all = ej({"export-all", "--dir", out, "--json"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_NE(all.out.find("\"event\":\"result\",\"state\":2"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("\"" + b_readable + "\":\"done\""), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("{\"dir\":\"" + a + "\",\"status\":\"done\",\"messages\":3,\"new\":0,\"new_bytes\":0,"
                         "\"archived\":3,\"archived_bytes\":"),
            std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("{\"dir\":\"" + a + "-empty\",\"status\":\"empty\",\"messages\":0,\"new\":0"),
            std::string::npos)
      << all.out;
  // A lower bound, because without --folder the run takes in every folder of the shared user,
  // those of other tests included. The four messages of this test are the least there can be.
  EXPECT_GE(total_of(all.out, "archived"), 4);
  EXPECT_EQ(lines_in(out + "/" + a + "/manifest.jsonl"), 3u);
}

TEST_F(CliDovecot, ExportAllLeavesOutTheExcludedFolders) {
  std::string keep = unique_name("Keep"), parent = unique_name("Parent");
  std::string drafts = unique_name("Entw&APw-rfe");
  // The parent comes before its child, and each folder gets a message so that it is exported
  // rather than reported as empty.
  for (const std::string &f : {keep, parent, parent + "/Child", drafts}) {
    d->create_folder(d->user(), f);
    d->append_many(d->user(), f, {plain("a@example.com", "b@example.com", f)});
  }
  std::string out = work.path() + "/excl";
  std::vector<std::string> named = {"export-all", "--dir", out, "--folder", keep, "--folder", parent,
                                    "--folder", parent + "/Child", "--folder", drafts};
  // Runs the same export with the given patterns and returns the directories named in the result's
  // summary. All calls share one output directory; a folder archived by an earlier call is still
  // listed, so the answers depend on the patterns alone.
  auto run = [&](const std::vector<std::string> &patterns) {
    auto a = named;
    for (const auto &p : patterns) a.insert(a.end(), {"--exclude", p});
    a.push_back("--json");
    EjResult r = ej(a);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> dirs;
    // The last "summary" in the output is that of the result. If there is none, substr gets npos
    // and throws, which gtest reports as a failure of the test.
    std::string text = r.out.substr(r.out.rfind("\"summary\":["));
    for (std::size_t at = 0; (at = text.find("{\"dir\":\"", at)) != std::string::npos;) {
      // Steps over the eight characters of {"dir":" to the name, which ends at the next quote.
      at += 8;
      dirs.push_back(text.substr(at, text.find('"', at) - at));
    }
    return dirs;
  };
  std::string readable = "Entw\xc3\xbcrfe" + drafts.substr(std::string("Entw&APw-rfe").size());
  // '%' stops at the delimiter, '*' does not; a pattern matches either
  // form of a name.
  EXPECT_EQ(run({parent + "%"}), (std::vector<std::string>{keep, parent + "_Child", readable}));
  // With '%' the child stayed in, under its directory name with "_" for the "/"; '*' crosses the
  // delimiter and takes parent and child together. Both patterns match the parent itself, since a
  // wildcard may stand for nothing.
  EXPECT_EQ(run({parent + "*"}), (std::vector<std::string>{keep, readable}));
  EXPECT_EQ(run({"Entw\xc3\xbcrfe*", "%/Child"}), (std::vector<std::string>{keep, parent}));
  // The server's spelling excludes the folder just as the readable one did in the line before, and
  // a pattern without wildcards matches a whole name.
  EXPECT_EQ(run({"Entw&APw-rfe*", keep}), (std::vector<std::string>{parent, parent + "_Child"}));

  // Everything left out: a failure that says so.
  auto all = named;
  all.insert(all.end(), {"--exclude", "*"});
  EjResult r = ej(all);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ej: every folder is excluded\n");
}

TEST_F(CliDovecot, ExportAllWithDedupLinksSharedMessagesAndStatsShowTheSaving) {
  std::string all = unique_name("DedupAll"), label = unique_name("DedupLabel");
  // The same bytes go into both folders, which is what makes the second copy a candidate for a
  // link. The large body makes the saving easy to tell from zero.
  const std::string shared = plain("a@example.com", "b@example.com", "shared", 5000);
  d->create_folder(d->user(), all);
  d->create_folder(d->user(), label);
  d->append_many(d->user(), all, {shared, plain("a@example.com", "b@example.com", "all only")});
  d->append_many(d->user(), label, {shared});
  std::string out = work.path() + "/dedup";
  EjResult r = ej({"export-all", "--dir", out, "--folder", all, "--folder", label, "--dedup"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto rows = table_rows(r.out);
  ASSERT_GE(rows.size(), 4u) << r.out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"STATUS", "FOLDER", "NEW", "LINKED", "ARCHIVED", "SIZE"}));
  // A linked message counts as new and as archived too, since the folder's archive is complete
  // with it; LINKED says how many of the new ones were not stored again. The total is 3 new, 1 of
  // them linked.
  EXPECT_EQ(std::vector<std::string>(rows[2].begin(), rows[2].end() - 1),
            (std::vector<std::string>{"done", label, "1", "1", "1"}));
  EXPECT_EQ(std::vector<std::string>(rows[3].begin(), rows[3].end() - 1),
            (std::vector<std::string>{"total", "2 folders", "3", "1", "3"}));
  EXPECT_NE(r.err.find("done  " + label + "  1 new ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", 1 linked"), std::string::npos) << r.err;

  // The statistics of the batch directory say what the shared file saves.
  EjResult st = ej({"stats", out}, false);
  ASSERT_EQ(st.code, 0) << st.err;
  EXPECT_EQ(st.out.rfind("folders   2\nmessages  3\n", 0), 0u) << st.out;
  std::string size;
  // The search goes through all levels, so it does not depend on how the export arranges its
  // directories. The shared message was appended first to a new folder, which gives it UID 1.
  for (const auto &e : fs::recursive_directory_iterator(out + "/" + all))
    if (e.path().filename() == "uid-1.eml") size = std::to_string(e.file_size());
  ASSERT_FALSE(size.empty());
  // The export reported 1 link made, while the statistics count 2: both names of the one stored
  // file. The saving is the size of one copy, as the second name takes no space for the content.
  EXPECT_NE(st.out.find("linked    2\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("saved     "), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("(" + size + " bytes)"), std::string::npos) << st.out;
  EjResult js = ej({"stats", out, "--json"}, false);
  EXPECT_NE(js.out.find("\"saved_bytes\":" + size + "}"), std::string::npos) << js.out;
}

TEST_F(CliDovecot, ExportAllResumesAnArchiveNamedAfterTheServersForm) {
  std::string b = unique_name("Entw&APw-rfe");
  std::string b_readable = "Entw\xc3\xbcrfe" + b.substr(std::string("Entw&APw-rfe").size());
  d->create_folder(d->user(), b);
  d->append_many(d->user(), b, {plain("a@example.com", "b@example.com", "1"), plain("a@example.com", "b@example.com", "2")});
  std::string out = work.path() + "/old";
  // An earlier release's archive: the folder's export under the server's
  // form of its name.
  ASSERT_EQ(ej({"export", b, "--dir", out + "/" + b, "--by-month"}).code, 0);
  // Added after the first export, so that the next run has one message to fetch and two to
  // recognise as archived.
  d->append_many(d->user(), b, {plain("a@example.com", "b@example.com", "3")});

  EjResult r = ej({"export-all", "--dir", out, "--folder", b});
  ASSERT_EQ(r.code, 0) << r.err;
  auto rows = table_rows(r.out);
  ASSERT_GE(rows.size(), 2u) << r.out;
  // The table uses the readable name although the directory keeps the old one. 1 new and 3
  // archived show that the two earlier messages were found; a fresh archive would have said 3 and
  // 3.
  EXPECT_EQ(std::vector<std::string>(rows[1].begin(), rows[1].end() - 1),
            (std::vector<std::string>{"done", b_readable, "1", "3"}));
  EXPECT_FALSE(fs::exists(out + "/" + b_readable));
  EXPECT_EQ(lines_in(out + "/" + b + "/manifest.jsonl"), 3u);
  EXPECT_EQ(ej({"verify", out + "/" + b}, false).code, 0);
  // Stats names the folder readably, whatever its directory is called.
  EjResult st = ej({"stats", out + "/" + b}, false);
  EXPECT_EQ(st.out.rfind("folder    " + b_readable + "\nmessages  3\n", 0), 0u) << st.out;
}

// The signal comes while the first folder is in work, so the second must not have been started.
// The rerun has to finish the first and then do the second.
TEST_F(CliDovecot, CtrlCStopsExportAllAndTheRerunFinishes) {
  std::string a = unique_name("Stop"), b = unique_name("After");
  d->create_folder(d->user(), a);
  d->create_folder(d->user(), b);
  std::vector<std::string> msgs;
  // Enough that the first folder is still in work when Ctrl-C comes.
  constexpr int kMessages = 20000;
  for (int i = 0; i < kMessages; i++) msgs.push_back(plain("s@example.com", "r@example.com", "m" + std::to_string(i), 2000));
  d->append_many(d->user(), a, msgs);
  d->append_many(d->user(), b, {msgs[0], msgs[1], msgs[2]});
  std::string out = work.path() + "/all";
  std::vector<std::string> args = {"export-all", "--dir", out, "--folder", a, "--folder", b};
  auto c = conn();
  args.insert(args.end(), c.begin(), c.end());
  // The first run needs JSON for its progress events and the state of each folder, the second the
  // table. Apart from that they are the same command, as a resumed run should be.
  auto json_args = args;
  json_args.push_back("--json");

  EjResult first;
  {
    EjChild child(json_args, env());
    ASSERT_TRUE(child.wait_stdout([](const std::string &o) {
      std::size_t at = o.rfind("\"done\":");
      return at != std::string::npos && o[at + 7] != '0';
    }));
    child.signal(SIGINT);
    first = child.finish();
  }
  EXPECT_EQ(first.code, 130) << first.err;
  EXPECT_NE(first.out.find("\"event\":\"result\",\"state\":3"), std::string::npos) << first.out;
  // The two states differ: "paused" for the folder that was begun, "pending" for the one that was
  // not, which therefore has no directory yet.
  EXPECT_NE(first.out.find("\"" + a + "\":\"paused\",\"" + b + "\":\"pending\""), std::string::npos) << first.out;
  EXPECT_FALSE(fs::exists(out + "/" + b));

  EjResult second = run_ej(args, env());
  ASSERT_EQ(second.code, 0) << second.err;
  auto rows = table_rows(second.out);
  ASSERT_EQ(rows.size(), 5u) << second.out;
  ASSERT_EQ(rows[1].size(), 5u) << second.out;
  // Index 2, the NEW column, is left out because it depends on when the signal came. The two
  // checks below bound it instead: above 0 and below 20000, so that each run did a part of the
  // work.
  EXPECT_EQ(rows[1][0] + " " + rows[1][1] + " " + rows[1][3], "done " + a + " 20000") << second.out;
  // The rerun exported what the first run left, no more.
  EXPECT_GT(std::stoll(rows[1][2]), 0);
  EXPECT_LT(std::stoll(rows[1][2]), 20000);
  EXPECT_EQ(std::vector<std::string>(rows[2].begin(), rows[2].end() - 1), (std::vector<std::string>{"done", b, "3", "3"}));
  // The total of new messages varies in the same way and is taken from the row itself. 20003 is
  // fixed: 20000 from the first folder and 3 from the second.
  EXPECT_EQ(std::vector<std::string>(rows[3].begin(), rows[3].end() - 1),
            (std::vector<std::string>{"total", "2 folders", rows[3][2], "20003"}));
  EjResult v = ej({"verify", out + "/" + a}, false);
  EXPECT_EQ(v.out, out + "/" + a + ": 20000 files, 20000 intact, 0 missing, 0 corrupt\n");
  EXPECT_EQ(ej({"verify", out + "/" + b}, false).code, 0);
}

// Flags can change on the server after a message was archived. Two archives of the same folder,
// one from export and one from export-all, are made before the change, so that each command has it
// to discover for itself.
TEST_F(CliDovecot, RefreshFlagsRecordsWhatChangedAndStatsCountIt) {
  std::string f = unique_name("Refresh");
  d->create_folder(d->user(), f);
  uint32_t first = d->append(d->user(), f, plain("s@example.com", "r@example.com", "one"));
  d->append(d->user(), f, plain("s@example.com", "r@example.com", "two"), "\\Seen");
  std::string out = work.path() + "/archive", batch = work.path() + "/batch";
  ASSERT_EQ(ej({"export", f, "--dir", out}).code, 0);
  ASSERT_EQ(ej({"export-all", "--dir", batch, "--folder", f}).code, 0);
  {
    ej::test::ImapClient c = d->client(d->user());
    c.command("SELECT \"" + f + "\"");
    // Two flags are added to one message in one command. It counts as one changed message below,
    // not as two changes.
    c.command("UID STORE " + std::to_string(first) + " +FLAGS (\\Flagged $Todo)");
  }
  EjResult r = ej({"export", f, "--dir", out, "--refresh-flags"});
  ASSERT_EQ(r.code, 0) << r.err;
  // No message is fetched again: the refresh records flags for mail that is already archived.
  EXPECT_NE(r.out.find("exported 0 messages"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("recorded the changed flags of 1 archived message\n"), std::string::npos) << r.out;
  EjResult sh = ej({"stats", out}, false);
  EXPECT_NE(sh.out.find("flags     2 known, 1 update\n"), std::string::npos) << sh.out;
  // Without the option nothing is read again, and the end line says nothing.
  EjResult plain_run = ej({"export", f, "--dir", out, "--json"});
  // The member has to be there with the value 0; last_number would give -1 if it were absent.
  EXPECT_EQ(last_number(plain_run.out, "flags_updated"), 0) << plain_run.out;

  EjResult all = ej({"export-all", "--dir", batch, "--folder", f, "--refresh-flags"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_NE(all.out.find("archive: " + batch + "\nrecorded the changed flags of 1 archived message\n"),
            std::string::npos)
      << all.out;
  // A second refresh finds nothing, which shows that the one before stored the new flags and that
  // flags are compared with the latest record, not with those of the first export.
  EjResult none = ej({"export-all", "--dir", batch, "--folder", f, "--refresh-flags", "--json"});
  EXPECT_EQ(total_of(none.out, "flags_updated"), 0) << none.out;
}
