// The program's text helpers without a server: modified UTF-7 both ways
// (valid, invalid and round trips), the typed-name rule, JSON escaping of
// header bytes that are not UTF-8, how a password command is split and run,
// and usage lines that the parser accepts as written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "args.h"
#include "core/mutf7.h"
#include "output.h"
#include "secret.h"

using namespace ej::cli;
using namespace ej::core;

TEST(Mutf7, DecodesAndEncodesBothWays) {
  struct Row {
    const char *server, *utf8;
  } rows[] = {
      {"INBOX", "INBOX"},
      {"Entw&APw-rfe", "Entw\xc3\xbc" "rfe"},
      {"R&-D", "R&D"},
      {"&-&-", "&&"},
      {"&AOQA9gD8-", "\xc3\xa4\xc3\xb6\xc3\xbc"},                     // three in one shift
      {"~peter/mail/&U,BTFw-/&ZeVnLIqe-", "~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {"&2D3eAA-", "\xf0\x9f\x98\x80"},                                 // a surrogate pair (U+1F600)
      {"a&AAk-b", "a\tb"},                                             // a control character is shifted
      {"Sent/&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", "Sent/\xd0\x9e\xd1\x82\xd0\xbf\xd1\x80\xd0\xb0\xd0\xb2\xd0\xbb\xd0\xb5\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.server);
    EXPECT_EQ(mutf7_decode(r.server), r.utf8);
    std::string enc;
    ASSERT_TRUE(mutf7_encode(r.utf8, &enc));
    EXPECT_EQ(enc, r.server);
    EXPECT_TRUE(mutf7_valid(r.server));
    std::string typed;
    ASSERT_TRUE(folder_for_server(r.utf8, &typed));
    EXPECT_EQ(typed, r.server);
    ASSERT_TRUE(folder_for_server(r.server, &typed));  // the server form passes unchanged
    EXPECT_EQ(typed, r.server);
  }
}

TEST(Mutf7, InvalidShiftsAreShownAsTheyAre) {
  const char *rows[] = {
      "a&",            // no closing "-"
      "a&AOQ",         // no closing "-"
      "&A-",           // six bits: not a whole UTF-16 unit
      "&AOR-",         // left-over bits that are not zero
      "&2D0-",         // a lone high surrogate
      "&3gA-",         // a lone low surrogate
      "&AGE-",         // printable ASCII ("a") must not be shifted
      "&AAA-",         // NUL
      "&A*Q-",         // not modified base64
      "&AOQ=-",        // padding is not used
  };
  for (const char *r : rows) {
    SCOPED_TRACE(r);
    EXPECT_EQ(mutf7_decode(r), r);
    EXPECT_FALSE(mutf7_valid(r));
  }
  // The valid parts around an invalid shift are still decoded.
  EXPECT_EQ(mutf7_decode("&AOQ-&A-&APw-"), "\xc3\xa4&A-\xc3\xbc");
  // A typed name that is not valid modified UTF-7 is encoded whole.
  std::string out;
  ASSERT_TRUE(folder_for_server("R&D-x", &out));
  EXPECT_EQ(out, "R&-D-x");
  ASSERT_TRUE(folder_for_server("a&", &out));
  EXPECT_EQ(out, "a&-");
  EXPECT_FALSE(folder_for_server("bad\xff", &out));
  EXPECT_FALSE(folder_for_server("\xed\xa0\x80", &out));  // an encoded surrogate is not UTF-8
  EXPECT_FALSE(mutf7_encode("\xc0\xaf", &out));           // overlong
  EXPECT_FALSE(mutf7_encode(std::string_view("a\0b", 3), &out));  // a NUL, whose shift would not decode
}

TEST(OutputText, JsonEscapingAndWidths) {
  std::string j;
  json_append_str(&j, "a\"b\\c\n\x01\xc3\xbc\xff");
  EXPECT_EQ(j, "\"a\\\"b\\\\c\\n\\u0001\xc3\xbc\\ufffd\"");
  EXPECT_EQ(terminal_safe("a\x1b[31mb\x7f"), "a?[31mb?");
  EXPECT_EQ(display_width("Entw\xc3\xbcrfe"), 8u);
  EXPECT_EQ(cut_to_width("Entw\xc3\xbcrfe", 5), "Entw\xe2\x80\xa6");
  EXPECT_EQ(cut_to_width("Entw\xc3\xbcrfe", 8), "Entw\xc3\xbcrfe");
  EXPECT_EQ(format_table({{"A", "1"}, {"\xc3\xbc" "bb", "22"}}, {1}), "A     1\n\xc3\xbc" "bb  22\n");
  EXPECT_EQ(human_bytes(512), "512 B");
  EXPECT_EQ(human_bytes(1536), "1.5 KiB");
  EXPECT_EQ(human_duration(3725), "1:02:05");
  EXPECT_EQ(human_duration(65), "1:05");
}

TEST(PasswordCommand, SplitOnSpacesWithoutAShellUnlessOneIsAsked) {
  using Argv = std::vector<std::string>;
  struct Row {
    const char *cmd;
    Argv argv;
  } rows[] = {
      {"pass show mail/work", {"pass", "show", "mail/work"}},
      {"  secret-tool\tlookup  host imap ", {"secret-tool", "lookup", "host", "imap"}},
      // Quotes and shell characters are plain text without a shell.
      {"echo 'a b' | x", {"echo", "'a", "b'", "|", "x"}},
      {"sh -c 'pass show mail | head -1'", {"sh", "-c", "pass show mail | head -1"}},
      {"/bin/bash -c \"gpg -d f.gpg\"", {"/bin/bash", "-c", "gpg -d f.gpg"}},
      {"sh -c echo   x  ", {"sh", "-c", "echo   x"}},
      {"sh -x -c 'a b'", {"sh", "-x", "-c", "'a", "b'"}},
      {"   ", {}},
  };
  for (const auto &r : rows) EXPECT_EQ(command_argv(r.cmd), r.argv) << r.cmd;
}

TEST(PasswordCommand, TakesTheFirstLineAndFailsWithoutShowingTheOutput) {
  struct Row {
    const char *cmd;
    bool ok;
    const char *secret_or_error;
  } rows[] = {
      {"printf %s\\n S3cret", true, "S3cret"},
      {"sh -c 'printf \"first line\\r\\nsecond\\n\"'", true, "first line"},
      {"printf S3cret", true, "S3cret"},  // no line end
      {"sh -c 'echo Leaked-7; exit 3'", false, "the password command sh failed (exit status 3)"},
      {"sh -c 'echo Leaked-7; kill -9 $$'", false, "the password command sh was ended by signal 9"},
      {"true", false, "the password command true printed no password"},
      {"sh -c 'echo; echo Leaked-7'", false, "the password command sh printed no password"},
      {"/nonexistent/pw-tool x", false, "cannot run the password command /nonexistent/pw-tool: No such file or directory"},
      {"", false, "the password command is empty"},
  };
  for (const auto &r : rows) {
    Secret s;
    std::string error;
    bool ok = run_secret_command(r.cmd, &s, &error);
    EXPECT_EQ(ok, r.ok) << r.cmd << ": " << error;
    if (r.ok) {
      EXPECT_EQ(s.view(), r.secret_or_error) << r.cmd;
    } else {
      EXPECT_EQ(error, r.secret_or_error) << r.cmd;
      EXPECT_TRUE(s.empty());
    }
  }
  // More output than a secret holds: the command still ends, and a first
  // line that does not fit is refused.
  Secret s;
  std::string error;
  EXPECT_FALSE(run_secret_command("head -c 100000 /dev/zero", &s, &error));
  EXPECT_EQ(error, "the password command head printed a line too long for a password or token");
  EXPECT_TRUE(run_secret_command("sh -c 'echo ok; head -c 100000 /dev/zero'", &s, &error)) << error;
  EXPECT_EQ(s.view(), "ok");
}

namespace {

// The words of a usage line with sample values for its placeholders and
// without its optional parts: "ej fetch FOLDER INDEX [OPTIONS]" gives
// {"fetch", "INBOX", "0"}.
std::vector<std::string> as_typed(const std::string &usage) {
  std::vector<std::string> out;
  std::size_t at = usage.find("ej ") + 3;
  int depth = 0;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (word == "FOLDER" || word == "NAME") word = "INBOX";
    else if (word == "INDEX") word = "0";
    else if (word == "DIR") word = "/tmp/ej-archive";
    out.push_back(word);
    word.clear();
  };
  for (; at < usage.size() && usage[at] != '\n'; at++) {
    char c = usage[at];
    if (c == '[') depth++;
    else if (c == ']') depth--;
    else if (c == ' ') flush();
    else if (depth == 0) word += c;
  }
  flush();
  return out;
}

}  // namespace

TEST(Usage, EveryUsageLineParsesAsWrittenAndNoPositionalFilter) {
  const Command commands[] = {Command::kFolders, Command::kProbe,     Command::kSearch, Command::kFetch,
                              Command::kExport,  Command::kExportAll, Command::kVerify, Command::kStats};
  for (Command c : commands) {
    std::string help = help_text(c);
    ASSERT_EQ(help.rfind("Usage: ej ", 0), 0u) << help;
    std::vector<std::string> words = as_typed(help);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words[0], command_name(c));
    std::vector<char *> argv = {const_cast<char *>("ej")};
    for (auto &w : words) argv.push_back(w.data());
    SCOPED_TRACE(help.substr(0, help.find('\n')));
    Options o;
    EXPECT_NO_THROW(o = parse_args(static_cast<int>(argv.size()), argv.data()));
    EXPECT_EQ(o.command, c);
    // The overview names the command with the same required arguments.
    std::string line = help.substr(10, help.find('\n') - 10);
    std::string required = line.substr(0, line.find(" ["));
    EXPECT_NE(help_text(Command::kNone).find("  " + required + " "), std::string::npos) << required;
  }
  // A filter is a set of flags: an extra word is refused.
  const char *extra[] = {"ej", "search", "INBOX", "from:alice"};
  EXPECT_THROW(parse_args(4, const_cast<char **>(extra)), UsageError);
}
