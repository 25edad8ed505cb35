// The all.mbox record format: the separator's sender and date, the streaming
// encoder fed in every chunking, the splitter, and a file of awkward messages
// read back by Python's mailbox module, formail and mutt.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "export/mbox.h"
#include "test_files.h"

using namespace ej::exporter;
namespace fs = std::filesystem;

TEST(MboxSender, BareAddressOfTheFromHeader) {
  struct Row {
    const char *header, *sender;
  };
  const Row rows[] = {
      {"Alice <a@x.org>", "a@x.org"},
      {"a@x.org (Alice)", "a@x.org"},
      {"\"Doe, J\" <j@x>", "j@x"},
      {"a@x.org", "a@x.org"},
      {"  a@x.org \r\n", "a@x.org"},
      {"<a@x.org>", "a@x.org"},
      {"Alice < a@x.org >", "a@x.org"},
      {"Alice\r\n <a@x.org>", "a@x.org"},
      {"\"A <fake@evil>\" <real@x.org>", "real@x.org"},
      {"a@x.org (see <b@y.org>)", "a@x.org"},
      {"(nested (c) \\) x) a@x.org", "a@x.org"},
      {"A <a@x.org>, B <b@y.org>", "a@x.org"},
      {"a@x.org, b@y.org", "a@x.org"},
      {", a@x.org", "a@x.org"},
      {"=?utf-8?q?Zo=C3=AB?= <zoe@x.org>", "zoe@x.org"},
      {"\"j.d\"@x.org", "\"j.d\"@x.org"},
      {"user@[192.0.2.1]", "user@[192.0.2.1]"},
      {"Caf\xc3\xa9 <cafe@x.org>", "cafe@x.org"},
      // No single plain address.
      {"", "MAILER-DAEMON"},
      {"   ", "MAILER-DAEMON"},
      {"Alice", "MAILER-DAEMON"},
      {"root", "MAILER-DAEMON"},
      {"Team: a@x.org, b@y.org;", "MAILER-DAEMON"},
      {"Undisclosed recipients:;", "MAILER-DAEMON"},
      {"<>", "MAILER-DAEMON"},
      {"Alice <a@x.org", "MAILER-DAEMON"},
      {"(unclosed a@x.org", "MAILER-DAEMON"},
      {"\"unclosed a@x.org", "MAILER-DAEMON"},
      {"a b@x.org", "MAILER-DAEMON"},
      {"\"john doe\"@x.org", "MAILER-DAEMON"},
      {"<john doe@x.org>", "MAILER-DAEMON"},
      {"a@x.org\x01", "MAILER-DAEMON"},
      {"a\x7f@x.org", "MAILER-DAEMON"},
      {"caf\xc3\xa9@x.org", "MAILER-DAEMON"},
      {"@x.org", "MAILER-DAEMON"},
      {"a@", "MAILER-DAEMON"},
      {"<@route.example:a@x.org>", "MAILER-DAEMON"},
      {"Alice <a@x.org\nFrom b@y.org Mon Jan  1 10:00:00 2024>", "MAILER-DAEMON"},
  };
  for (const Row &r : rows) EXPECT_EQ(mbox_sender(r.header), r.sender) << "header: " << r.header;
}

TEST(MboxSeparator, SenderAndUtcDateInAsctimeForm) {
  struct Row {
    int64_t ts;
    const char *date;
  };
  const Row rows[] = {
      {1704103200, "Mon Jan  1 10:00:00 2024"},
      {1718013599, "Mon Jun 10 09:59:59 2024"},
      {1709164800, "Thu Feb 29 00:00:00 2024"},
      {951868799, "Tue Feb 29 23:59:59 2000"},
      {2147483648, "Tue Jan 19 03:14:08 2038"},
      {4102444799, "Thu Dec 31 23:59:59 2099"},
      {253402300799, "Fri Dec 31 23:59:59 9999"},
      // Unknown, and beyond the calendar: the epoch.
      {0, "Thu Jan  1 00:00:00 1970"},
      {-1, "Thu Jan  1 00:00:00 1970"},
      {INT64_MIN, "Thu Jan  1 00:00:00 1970"},
      {INT64_MAX, "Thu Jan  1 00:00:00 1970"},
  };
  for (const Row &r : rows)
    EXPECT_EQ(mbox_separator("Alice <a@x.org>", r.ts), std::string("From a@x.org ") + r.date + "\n") << r.ts;
  EXPECT_EQ(mbox_separator("Team: a@x.org;", 1704103200), "From MAILER-DAEMON Mon Jan  1 10:00:00 2024\n");
}

namespace {

// Every way of feeding input: whole, byte by byte with empty feeds between,
// and split in two at every position. Each must give the same record.
std::vector<std::string> encode_all_ways(const std::string &input) {
  std::vector<std::string> outs;
  MboxRecordEncoder enc;
  std::string out;
  enc.feed(input.data(), input.size(), out);
  enc.finish(out);
  outs.push_back(out);

  out.clear();
  for (char c : input) {
    enc.feed(&c, 1, out);
    enc.feed(nullptr, 0, out);
  }
  enc.finish(out);
  outs.push_back(out);

  for (std::size_t cut = 1; cut < input.size(); cut++) {
    out.clear();
    enc.feed(input.data(), cut, out);
    enc.feed(input.data() + cut, input.size() - cut, out);
    enc.finish(out);
    outs.push_back(out);
  }
  return outs;
}

}  // namespace

TEST(MboxEncoder, LineEndsQuotingAndTheRecordEndInAnyChunking) {
  struct Row {
    std::string input, record;
  };
  const Row rows[] = {
      {"", "\n"},
      {"a\r\n", "a\n\n"},
      {"a", "a\n\n"},
      {"a\r\nb", "a\nb\n\n"},
      {"a\r\n\r\n", "a\n\n\n"},
      {"From x\r\n", ">From x\n\n"},
      {"From ", ">From \n\n"},
      {"From", "From\n\n"},
      {">From x\r\n", ">>From x\n\n"},
      {">>From x\r\n", ">>>From x\n\n"},
      {"a\r\nFrom b\r\n>From c\r\n>>From d\r\nFrom ", "a\n>From b\n>>From c\n>>>From d\n>From \n\n"},
      {"\r\nFrom \r\n", "\n>From \n\n"},
      {"a\nFrom b\n", "a\n>From b\n\n"},
      // Near misses stay as they are.
      {"FROM x\r\nfrom y\r\n From z\r\nFromage\r\nFrom\tx\r\n", "FROM x\nfrom y\n From z\nFromage\nFrom\tx\n\n"},
      {"x From y\r\n>F>From\r\n> From\r\n>>>\r\n>>>From\r\n", "x From y\n>F>From\n> From\n>>>\n>>>From\n\n"},
      {">>>", ">>>\n\n"},
      {">>Fro", ">>Fro\n\n"},
      // A lone CR is a byte of the line, not a line end.
      {"a\rb\r\n", "a\rb\n\n"},
      {"a\rFrom b\r\n", "a\rFrom b\n\n"},
      {"\r", "\r\n\n"},
      {"\r\r\n", "\r\n\n"},
      {"From \r\r\n", ">From \r\n\n"},
      {"\rFrom x\r\n", "\rFrom x\n\n"},
      {"8-bit \xc3\xa9\xff\x80\x01\r\nFrom \xe9\r\n", "8-bit \xc3\xa9\xff\x80\x01\n>From \xe9\n\n"},
      {std::string(5000, '>') + "From x\r\n", std::string(5001, '>') + "From x\n\n"},
  };
  for (const Row &r : rows) {
    std::vector<std::string> outs = encode_all_ways(r.input);
    for (std::size_t i = 0; i < outs.size(); i++)
      ASSERT_EQ(outs[i], r.record) << "input: " << r.input << " (way " << i << ")";
  }
}

TEST(MboxEncoder, FinishLeavesNothingForTheNextRecord) {
  // What one record left waiting (a CR, a line's opening) must neither leak
  // into nor merge with the next one.
  MboxRecordEncoder enc;
  std::string out;
  for (const char *part : {"a\r", "\nFrom x", ">>Fr", "om y\r\n", "", "From "}) {
    enc.feed(part, std::strlen(part), out);
    enc.finish(out);
  }
  EXPECT_EQ(out, "a\r\n\n" "\n>From x\n\n" ">>Fr\n\n" "om y\n\n" "\n" ">From \n\n");
}

TEST(MboxSplit, ReadsForeignAndTornTexts) {
  struct Row {
    std::string text;
    bool crlf;
    std::vector<MboxRecord> records;
  };
  const Row rows[] = {
      {"", false, {}},
      {"no separator at all\n", false, {}},
      {"junk\nFrom a x\nbody\n\nFrom b y\nlast\n\n", false, {{"From a x", "body\n"}, {"From b y", "last\n"}}},
      // The last record without its empty line, or cut inside a line.
      {"From a x\nbody\n", false, {{"From a x", "body\n"}}},
      {"From a x\nbody", false, {{"From a x", "body"}}},
      {"From a x", false, {{"From a x", ""}}},
      {"From a x\n\nFrom b y\n\n", false, {{"From a x", ""}, {"From b y", ""}}},
      {"From a x\n>From b\n>>From c\n>Fro\n>\n> From\n\n", false, {{"From a x", "From b\n>From c\n>Fro\n>\n> From\n"}}},
      {"From a x\nl1\n\nl3\r\n\n", true, {{"From a x", "l1\r\n\r\nl3\r\r\n"}}},
      // Without the empty line a "From " line still starts a record.
      {"From a x\none\nFrom b y\ntwo\n\n", false, {{"From a x", "one\n"}, {"From b y", "two\n"}}},
  };
  for (const Row &r : rows) {
    std::vector<MboxRecord> got = mbox_split(r.text, r.crlf);
    ASSERT_EQ(got.size(), r.records.size()) << r.text;
    for (std::size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].separator, r.records[i].separator) << r.text;
      EXPECT_EQ(got[i].message, r.records[i].message) << r.text;
    }
  }
}

namespace {

// A message of the read-back file: the From header value its separator is
// made from, its INTERNALDATE and its bytes.
struct Sample {
  std::string from;
  int64_t ts;
  std::string bytes;
};

std::vector<Sample> awkward_messages() {
  std::vector<Sample> s;
  int64_t ts = 1704103200;
  auto add = [&](const std::string &from, const std::string &rest) {
    s.push_back({from, ts, (from.empty() ? "" : "From: " + from + "\r\n") + rest});
    ts += 86400 * 17 + 3671;
  };
  add("Alice <alice@example.org>", "Subject: plain\r\n\r\nHello.\r\n");
  add("bob@example.org (Bob)", "Subject: a From line\r\n\r\nHi\r\nFrom here on it is quoted\r\nbye\r\n");
  add("\"Doe, J\" <j@example.org>",
      "Subject: quoted before\r\n\r\n>From the archive\r\n>>From deeper\r\n>>>From deepest\r\n");
  add("carol@example.org",
      "Subject: a separator in the body\r\n\r\nforwarded:\r\n\r\nFrom someone@example.org Mon Jan  1 10:00:00 2024\r\n"
      "From: someone@example.org\r\nSubject: inner\r\n\r\ninner body\r\n");
  add("dave@example.org", "Subject: no final newline\r\n\r\nthe last line has no end");
  add("erin@example.org", "Subject: ends in From\r\n\r\nthe next line is the last\r\nFrom ");
  add("frank@example.org", "Subject: ends in a From line\r\n\r\nFrom \r\n");
  add("grace@example.org", "Subject: empty body\r\n\r\n");
  add("heidi@example.org", "Subject: headers only\r\n");
  add("ivan@example.org",
      "Subject: 8-bit Caf\xe9\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "Caf\xc3\xa9 \xff\xfe\x80 \x01\x1b end\r\n"
      "From \xc3\xa9t\xc3\xa9\r\n");
  add("judy@example.org", "Subject: lone CR\r\n\r\nline with a\rlone CR\r\n\rstarts with CR\r\nFrom \r\r\n");
  add("mallory@example.org", "Subject: blank lines at the end\r\n\r\nbody\r\n\r\n\r\n\r\n");
  add("Team: a@example.org, b@example.org;", "Subject: group sender\r\n\r\nFrom the team\r\n");
  add("", "Subject: no From header\r\n\r\nnobody sent this\r\n");
  add("niaj@example.org",
      "Subject: near misses\r\n\r\nFROM upper\r\nfrom lower\r\n From leading space\r\nFromage\r\nFrom\r\n>From\r\n"
      "> From\r\n>\r\nFrom\tTab\r\n");
  add("olivia@example.org", "Subject: a long quote run\r\n\r\n" + std::string(300, '>') + "From deep\r\n");
  add("peggy@example.org",
      "Subject: a long line\r\n\r\n" + std::string(200000, 'x') + "\r\nFrom after the long line\r\n");
  {
    std::string body;
    for (int i = 0; i < 2000; i++) body += (i % 2 ? "line " : "From ") + std::to_string(i) + "\r\n";
    add("rupert@example.org", "Subject: many lines\r\n\r\n" + body);
  }
  add("sybil@example.org", "Subject: blank line, then From\r\n\r\n\r\nFrom \r\n\r\nFrom x\r\n\r\n>From y\r\n");
  add("trent@example.org", "Subject: a Content-Length\r\nContent-Length: 5\r\n\r\nFrom a body longer than five\r\n");
  // A message that still carries a separator line of its own.
  s.push_back({"Victor <victor@example.org>", ts,
               "From victor@example.org Tue Feb  6 08:00:00 2024\r\nFrom: Victor <victor@example.org>\r\n"
               "Subject: its own separator\r\n\r\nhi\r\n"});
  ts += 86400;
  add("walter@example.org", "Subject: only empty lines\r\n\r\n\r\n\r\n\r\n");
  add("<null@example.org>", "Subject: angle only\r\n\r\nok\r\n");
  add("=?utf-8?q?Zo=C3=AB?= <zoe@example.org>", "Subject: =?utf-8?q?encoded?=\r\n folded\r\n\r\nbody\r\n");
  add("\"odd <fake@evil.example>\" <real@example.org>",
      "Subject: parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
      "Content-Type: text/plain\r\n\r\nFrom inside a part\r\n\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n"
      "From: inner@example.org\r\nSubject: inner\r\n\r\n>From inner\r\n--b--\r\n");
  add("yves@example.org (comment <fake@z.example>)",
      "Subject: base64\r\nContent-Transfer-Encoding: base64\r\n\r\nRnJvbSBoZXJl\r\n");
  add("zed@example.org", "Subject: ends in CR\r\n\r\nabc\r");
  add("amy@example.org", "Subject: CRLF at the end only\r\n\r\n\r\n");
  add("MAILER-DAEMON@example.org", "Subject: bounce\r\n\r\n--- From the original ---\r\nFrom: you\r\n>From: me\r\n");
  // Unknown INTERNALDATE.
  s.push_back({"last@example.org", -1, "From: last@example.org\r\nSubject: undated\r\n\r\nFrom the end\r\n"});
  return s;
}

// What any reader gives back for a message: the stored record cannot show
// that a message lacked a final line end, so it comes back with one.
std::string expected_back(const std::string &bytes) {
  return bytes.empty() || bytes.ends_with('\n') ? bytes : bytes + "\r\n";
}

// The all.mbox text of the samples, each message fed in chunks of its own
// sizes so that CRLFs and "From " lines fall across chunk ends.
std::string encode_file(const std::vector<Sample> &samples) {
  std::mt19937 rng(20240101);
  MboxRecordEncoder enc;
  std::string text;
  for (const Sample &m : samples) {
    text += mbox_separator(m.from, m.ts);
    std::uniform_int_distribution<std::size_t> size(1, rng() % 2 ? 7 : 5000);
    for (std::size_t at = 0; at < m.bytes.size();) {
      std::size_t n = std::min(size(rng), m.bytes.size() - at);
      enc.feed(m.bytes.data() + at, n, text);
      at += n;
    }
    enc.finish(text);
  }
  return text;
}

}  // namespace

TEST(MboxSplit, RoundTripGivesTheMessagesBack) {
  std::vector<Sample> samples = awkward_messages();
  samples.push_back({"a@x.org", 0, ""});  // a message of no bytes at all
  std::vector<MboxRecord> back = mbox_split(encode_file(samples), true);
  ASSERT_EQ(back.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); i++) {
    std::string sep = mbox_separator(samples[i].from, samples[i].ts);
    EXPECT_EQ(back[i].separator + "\n", sep) << i;
    EXPECT_EQ(back[i].message, expected_back(samples[i].bytes)) << i;
  }

  // LF messages without the CRLF turn.
  std::vector<Sample> lf = {{"a@x.org", 1, "Subject: lf\n\nFrom x\n>From y\n\n"}, {"b@x.org", 2, "tail"}};
  std::vector<MboxRecord> lf_back = mbox_split(encode_file(lf), false);
  ASSERT_EQ(lf_back.size(), 2u);
  EXPECT_EQ(lf_back[0].message, lf[0].bytes);
  EXPECT_EQ(lf_back[1].message, "tail\n");
}

// --- Read-back by real mail readers -----------------------------------------

namespace {

// The first executable called name on this process's PATH; empty if none.
std::string find_program(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(at, colon - at);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    at = colon + 1;
  }
  return "";
}

// The samples written as all.mbox in a fresh directory.
struct ReaderFile {
  ej::test::TempDir dir{"ej-mbox"};
  std::vector<Sample> samples = awkward_messages();
  std::string path = dir.path() + "/all.mbox";
  ReaderFile() { ej::test::spit(path, encode_file(samples)); }
};

// A reader's copy of one message: its separator line, then the message with
// LF line ends and the quoting still in place. Undoes both, the way a
// reader of mboxrd would, independently of mbox_split.
std::string undo_mboxrd(std::string_view lf_text) {
  std::string out;
  for (std::size_t at = 0; at < lf_text.size();) {
    std::size_t lf = lf_text.find('\n', at);
    std::size_t end = lf == std::string::npos ? lf_text.size() : lf;
    std::string_view line = lf_text.substr(at, end - at);
    std::size_t q = line.find_first_not_of('>');
    if (q != std::string::npos && q > 0 && line.substr(q).starts_with("From ")) line.remove_prefix(1);
    out += line;
    if (lf != std::string::npos) out += "\r\n";
    at = end + 1;
  }
  return out;
}

// Checks a reader's copies (separator line + message each) against the
// samples. A reader that ends_headers gives a message without a body (and
// without the empty line that would end its header) that empty line, which
// the record's own closing empty line looks like to it.
void expect_read_back(const char *reader, const ReaderFile &f, const std::vector<std::string> &copies,
                      bool ends_headers = false) {
  ASSERT_EQ(copies.size(), f.samples.size()) << reader << " sees another number of messages";
  for (std::size_t i = 0; i < copies.size(); i++) {
    const std::string &c = copies[i];
    std::size_t lf = c.find('\n');
    ASSERT_NE(lf, std::string::npos) << reader << " message " << i;
    EXPECT_EQ(c.substr(0, lf + 1), mbox_separator(f.samples[i].from, f.samples[i].ts)) << reader << " message " << i;
    std::string want = expected_back(f.samples[i].bytes);
    if (ends_headers && want.find("\r\n\r\n") == std::string::npos) want += "\r\n";
    EXPECT_EQ(undo_mboxrd(std::string_view(c).substr(lf + 1)), want) << reader << " message " << i;
  }
}

// The contents of the files of dir whose names start with prefix, by name.
std::vector<std::string> files_by_name(const std::string &dir, const std::string &prefix) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> texts;
  for (const auto &n : names) texts.push_back(ej::test::slurp(n));
  return texts;
}

std::string unhex(std::string_view hex) {
  std::string out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

}  // namespace

TEST(MboxReaders, PythonMailboxSeesEveryMessage) {
  std::string python = find_program("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  ReaderFile f;
  // Each message with its separator line, as hex, one a line.
  const char *script =
      "import mailbox, sys\n"
      "box = mailbox.mbox(sys.argv[1], create=False)\n"
      "for key in sorted(box.keys()):\n"
      "    print(box.get_bytes(key, from_=True).hex())\n";
  ej::test::ChildOptions opt;
  opt.inherit_env = true;  // a python3 of a version manager needs its variables
  ej::test::ChildResult r = ej::test::run_child({python, "-c", script, f.path}, opt);
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> copies;
  for (std::size_t at = 0; at < r.out.size();) {
    std::size_t lf = r.out.find('\n', at);
    if (lf == std::string::npos) lf = r.out.size();
    copies.push_back(unhex(std::string_view(r.out).substr(at, lf - at)));
    at = lf + 1;
  }
  expect_read_back("python mailbox", f, copies);
}

TEST(MboxReaders, FormailSplitsEveryMessage) {
  std::string formail = find_program("formail");
  if (formail.empty()) GTEST_SKIP() << "formail (procmail) is not installed";
  ReaderFile f;
  std::string out = f.dir.path() + "/formail";
  fs::create_directory(out);
  // formail runs the command once per message with the message on its input
  // and FILENO counting 000, 001, ...
  ej::test::ChildResult r = ej::test::run_child(
      {"/bin/sh", "-c", "exec \"$0\" -s /bin/sh -c 'cat > \"$0/msg.$FILENO\"' \"$1\" < \"$2\"", formail, out, f.path},
      {});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> copies = files_by_name(out, "msg.");
  // formail hands on the record whole, its closing empty line too.
  for (std::string &c : copies) {
    ASSERT_TRUE(c.ends_with("\n\n")) << c;
    c.pop_back();
  }
  expect_read_back("formail", f, copies);
}

namespace {

// Runs argv on a pseudo-terminal of its own (mutt needs one to start),
// keeping what it draws, until it exits; killed after timeout. code is its
// exit code, -1 when it had to be killed.
ej::test::ChildResult run_on_terminal(const std::vector<std::string> &argv_in, const std::vector<std::string> &env_in,
                                      std::chrono::seconds timeout) {
  ej::test::ChildResult r;
  std::vector<std::string> argv_text = argv_in, env_text = env_in;
  std::vector<char *> argv, envp;
  for (auto &a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return r;
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the child is gone
      r.out.append(buf, static_cast<std::size_t>(n));
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  close(master);
  if (!killed) r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace

TEST(MboxReaders, MuttOpensEveryMessage) {
  std::string mutt = find_program("mutt");
  if (mutt.empty()) GTEST_SKIP() << "mutt is not installed";
  ReaderFile f;
  const std::string &d = f.dir.path();
  fs::create_directory(d + "/mutt");
  // mutt opens the file read-only, tags every message and pipes each, raw
  // and with its separator line, to a script that numbers the copies. Its
  // folder must exist: otherwise it asks whether to create one, and the
  // question eats the keys pushed below.
  ej::test::spit(d + "/muttrc",
                 "set folder=\"" + d + "\"\nset mbox_type=mbox\nset sort=mailbox-order\nset wait_key=no\n"
                 "set pipe_split=yes\nset pipe_decode=no\nset pipe_sep=\"\"\nset mark_old=no\nset move=no\n");
  ej::test::spit(d + "/save",
                 "#!/bin/sh\nn=$(cat \"$0.n\" 2>/dev/null || echo 0)\necho $((n + 1)) > \"$0.n\"\n"
                 "cat > \"" + d + "/mutt/msg.$(printf %03d \"$n\")\"\n");
  chmod((d + "/save").c_str(), 0755);
  std::string keys = "push \"<tag-pattern>~A<enter><tag-prefix><pipe-message>" + d + "/save<enter><quit>\"";
  ej::test::ChildResult r = run_on_terminal({mutt, "-n", "-F", d + "/muttrc", "-R", "-f", f.path, "-e", keys},
                             {"PATH=/usr/bin:/bin", "HOME=" + d, "TERM=vt100"}, std::chrono::seconds(60));
  ASSERT_EQ(r.code, 0) << "mutt did not finish; its screen:\n" << r.out;
  expect_read_back("mutt", f, files_by_name(d + "/mutt", "msg."), true);
}


