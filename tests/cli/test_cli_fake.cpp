// The ej program where exact bytes or failures matter, against the scripted
// fake server or no server at all: the lines it sends (the folder name
// encoded, the password as read from its file or typed at the prompt),
// the terminal's settings around the prompt, usage errors, help and
// version, verify on hand-made archives, and a server that goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fake_imap.h"
#include "run_ej.h"
#include "test_certs.h"
#include "test_files.h"

using ej::test::EjResult;
using ej::test::EnvList;
using ej::test::FakeCommand;
using ej::test::FakeImap;
using ej::test::FakeReply;
using ej::test::run_ej;
using ej::test::spit;

namespace {

class CliFake : public ::testing::Test {
 protected:
  // HOME and XDG_CONFIG_HOME lie in a temporary directory, so the configuration of whoever runs
  // the tests cannot change a result. The argument replaces the default rather than adding to it:
  // env({}) holds no EJ_PASSWORD, which the tests with a typed password rely on.
  EnvList env(const EnvList &extra = {{"EJ_PASSWORD", "secret"}}) const {
    EnvList e = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path() + "/config"}};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // The options for a plain connection to srv. A test that adds a conflicting option through ej(),
  // such as --starttls, gets the usage error, because --no-tls is in here.
  std::vector<std::string> conn() const {
    return {"--host", "127.0.0.1", "--port", std::to_string(srv.port()), "--no-tls", "--user", "alice"};
  }
  // The connection options go after the test's own arguments, so the command stays the first word.
  EjResult ej(std::vector<std::string> args, const EnvList &extra = {{"EJ_PASSWORD", "secret"}}) const {
    auto c = conn();
    args.insert(args.end(), c.begin(), c.end());
    return run_ej(args, env(extra));
  }
  // Received lines whose verb is verb.
  std::vector<std::string> sent(const std::string &verb) const {
    std::vector<std::string> out;
    // The tag and the space after it are cut off, so tests need not know how the program numbers
    // its commands: with the tag "A1", the line "A1 LOGOUT" gives "LOGOUT".
    for (const auto &c : srv.commands())
      if (c.verb == verb) out.push_back(c.line.substr(c.tag.size() + 1));
    return out;
  }
  FakeImap srv;
  ej::test::TempDir home{"ej-cli-home"};
  ej::test::TempDir work{"ej-cli"};
};

}  // namespace

// IMAP's modified UTF-7 writes the UTF-16 form of a character in base64 between & and -. For
// U+00FC the bits 00000000 11111100 split into 0, 15 and 48, which are A, P and w, hence &APw-. A
// name already in that form is sent unchanged, a bare & becomes &-, and quotes get a backslash for
// the quoted string.
TEST_F(CliFake, TypedFolderNamesAreSentInTheServerForm) {
  struct Row {
    std::string typed, sent;
  } rows[] = {
      {"Entw\xc3\xbcrfe", "EXAMINE \"Entw&APw-rfe\""},
      {"Entw&APw-rfe", "EXAMINE \"Entw&APw-rfe\""},
      {"R&D", "EXAMINE \"R&-D\""},
      {"Projekte/\xc3\x84nderungen", "EXAMINE \"Projekte/&AMQ-nderungen\""},
      {"say \"hi\"", "EXAMINE \"say \\\"hi\\\"\""},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.typed);
    // A server for each row, so commands() holds that row's traffic alone.
    FakeImap server;
    // Both ways of opening a folder are refused, so the run ends with the error checked below
    // whichever one the program tries.
    server.on("EXAMINE", "$TAG NO no such folder\r\n");
    server.on("SELECT", "$TAG NO no such folder\r\n");
    auto args = std::vector<std::string>{"probe", r.typed, "--host", "127.0.0.1", "--port",
                                         std::to_string(server.port()), "--no-tls", "--user", "alice"};
    EjResult res = run_ej(args, env());
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(res.err.rfind("ej: cannot open mailbox ", 0), 0u) << res.err;
    std::vector<std::string> examine;
    for (const auto &c : server.commands())
      if (c.verb == "EXAMINE") examine.push_back(c.line.substr(c.tag.size() + 1));
    // Exactly one EXAMINE: the program must not try a second spelling of the name after the
    // refusal.
    ASSERT_EQ(examine.size(), 1u);
    EXPECT_EQ(examine[0], r.sent);
  }
}

// Looks at both directions: the secret must arrive at the server byte for byte, and must not turn
// up in what the program prints as errors.
TEST_F(CliFake, TheSecretReachesTheServerExactlyAndNoWhereElse) {
  // A password with quotes, a backslash and non-ASCII, read from a file with
  // a CRLF line end and a second line that is not part of it.
  std::string pw = work.path() + "/pw";
  spit(pw, "p\"a\\ss w\xc3\xb6rd\r\nsecond line\n");
  // The mode is set explicitly so that it does not depend on the umask of the test run.
  chmod(pw.c_str(), 0600);
  // One empty folder is enough for the listing to succeed; the answers below only have to let the
  // program get through to its LOGOUT.
  srv.on("LIST", "* LIST () \"/\" INBOX\r\n$TAG OK done\r\n");
  srv.on("EXAMINE", "* 0 EXISTS\r\n$TAG OK done\r\n");
  srv.on("STATUS", "$TAG OK done\r\n");
  srv.on("UID", "$TAG OK done\r\n");
  // The empty list leaves EJ_PASSWORD out, so the file is the one source of the password.
  EjResult r = ej({"folders", "--json", "--password-file", pw}, {});
  EXPECT_EQ(r.code, 0) << r.err;
  auto login = sent("LOGIN");
  ASSERT_EQ(login.size(), 1u);
  // On the wire the password reads "p\"a\\ss wörd" with its quotes: the file's one quote and one
  // backslash each gain a backslash, the ö stays as its two UTF-8 bytes, and neither the CR nor
  // the second line is sent.
  EXPECT_EQ(login[0], "LOGIN \"alice\" \"p\\\"a\\\\ss w\xc3\xb6rd\"");
  EXPECT_EQ(r.out.rfind("[{\"name\":\"INBOX\"", 0), 0u) << r.out;
  // Searches for the end of the password only, which has nothing to escape, so it would be found
  // in either its raw or its quoted form.
  EXPECT_EQ(r.err.find("w\xc3\xb6rd"), std::string::npos);
  EXPECT_EQ(sent("LOGOUT").size(), 1u);

  // An OAuth token from the environment goes out as XOAUTH2, not LOGIN.
  FakeImap oauth;
  oauth.on("CAPABILITY", "* CAPABILITY IMAP4rev1 AUTH=XOAUTH2\r\n$TAG OK done\r\n");
  // The refusal gives the program an error to report, which is where the token could slip into its
  // output.
  oauth.on("AUTHENTICATE", "$TAG NO [AUTHENTICATIONFAILED] no\r\n");
  EjResult t = run_ej({"folders", "--host", "127.0.0.1", "--port", std::to_string(oauth.port()), "--no-tls", "--user",
                       "alice"},
                      env({{"EJ_OAUTH_TOKEN", "tok-123"}}));
  EXPECT_EQ(t.code, 1);
  EXPECT_EQ(t.err.find("tok-123"), std::string::npos) << t.err;
  bool xoauth = false;
  for (const auto &c : oauth.commands()) xoauth = xoauth || c.line.find("AUTHENTICATE XOAUTH2") != std::string::npos;
  EXPECT_TRUE(xoauth);
  // A refused token must not make the program fall back to LOGIN either.
  for (const auto &c : oauth.commands()) EXPECT_NE(c.verb, "LOGIN");
}

// Exit code 2 means the command line was wrong, as opposed to 1 for a run that failed. The whole
// of standard error is compared, so a reworded message has to be changed here as well.
TEST_F(CliFake, UsageErrorsExitTwoWithAHint) {
  struct Row {
    std::vector<std::string> args;
    // The second line points at the general help while no known command was read, and at the
    // command's own help after that.
    std::string err;
  } rows[] = {
      {{}, "ej: no command given\nTry 'ej --help'.\n"},
      {{"frobnicate"}, "ej: unknown command 'frobnicate'\nTry 'ej --help'.\n"},
      {{"search"}, "ej: search takes FOLDER (missing arguments)\nTry 'ej search --help'.\n"},
      {{"folders", "extra"}, "ej: folders takes no arguments (too many arguments)\nTry 'ej folders --help'.\n"},
      {{"search", "INBOX", "--frm", "x"}, "ej: unknown option --frm\nTry 'ej search --help'.\n"},
      {{"search", "INBOX", "--from"}, "ej: --from needs a value\nTry 'ej search --help'.\n"},
      {{"search", "INBOX", "--since", "2024-13-01"},
       "ej: --since needs a date as YYYY-MM-DD, not '2024-13-01'\nTry 'ej search --help'.\n"},
      {{"search", "INBOX", "--min-bytes", "12k"},
       "ej: --min-bytes needs a whole number from 0 to 9007199254740992, not '12k'\nTry 'ej search --help'.\n"},
      {{"search", "INBOX", "--filter", "[1]"},
       "ej: --filter needs a JSON object, such as '{\"from\":\"alice\"}'\nTry 'ej search --help'.\n"},
      {{"search", "INBOX", "--filter", "{\"frm\":\"a\"}"},
       "ej: --filter: unknown key \"frm\"\nTry 'ej search --help'.\n"},
      {{"search", "INBOX", "--uid-min", "9", "--uid-max", "3"},
       "ej: --uid-min is above --uid-max\nTry 'ej search --help'.\n"},
      {{"fetch", "INBOX", "-1"},
       "ej: INDEX needs a whole number from 0 to 199999, not '-1'\nTry 'ej fetch --help'.\n"},
      {{"export", "INBOX"}, "ej: export needs --dir DIR\nTry 'ej export --help'.\n"},
      {{"export-all", "--dir", "/tmp/x", "--mbox"}, "ej: --mbox is not an option of export-all\nTry 'ej export-all --help'.\n"},
      {{"verify", "/tmp", "--host", "h"}, "ej: --host is not an option of verify\nTry 'ej verify --help'.\n"},
      {{"folders", "--no-tls=1"}, "ej: --no-tls takes no value\nTry 'ej folders --help'.\n"},
      {{"folders", "--port", "70000"},
       "ej: --port needs a whole number from 1 to 65535, not '70000'\nTry 'ej folders --help'.\n"},
      {{"folders", "--password-file", "a", "--token-file", "b"},
       "ej: give either --password-file or --token-file, not both\nTry 'ej folders --help'.\n"},
      {{"folders", "--user", "alice"},
       "ej: no server given: use --host HOST or \"host\" in the configuration file\nTry 'ej folders --help'.\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    // The environment holds a password, so a row cannot fail merely for lack of one.
    EjResult res = run_ej(r.args, env());
    EXPECT_EQ(res.code, 2);
    EXPECT_EQ(res.err, r.err);
    EXPECT_EQ(res.out, "");
  }
  // A secret as a flag value is refused before anything else, and the
  // value is not echoed.
  for (const char *flag : {"--password", "--token", "--pass"}) {
    // Host and user are given, so the refused flag is what stops the run.
    EjResult res = run_ej({"folders", "--host", "127.0.0.1", "--user", "a", flag, "hunter2"}, env());
    EXPECT_EQ(res.code, 2);
    // Only the start is compared; the rest of the message is free to change.
    EXPECT_EQ(res.err.rfind(std::string("ej: ") + flag + " is refused: a secret on the command line", 0), 0u)
        << res.err;
    EXPECT_EQ(res.err.find("hunter2"), std::string::npos);
  }
  EXPECT_EQ(srv.connections(), 0);
}

TEST_F(CliFake, HelpAndVersion) {
  EjResult v = run_ej({"--version"}, env());
  EXPECT_EQ(v.code, 0);
  // The version is spelled out, so raising it means changing this line too.
  EXPECT_EQ(v.out, "ej 0.1.0\n");
  EjResult g = run_ej({"--help"}, env());
  EXPECT_EQ(g.code, 0);
  EXPECT_EQ(g.out.rfind("Usage: ej COMMAND", 0), 0u);
  for (const char *cmd : {"folders", "probe", "search", "fetch", "export", "export-all", "verify", "stats"}) {
    SCOPED_TRACE(cmd);
    EjResult h = run_ej({cmd, "--help"}, env());
    EXPECT_EQ(h.code, 0) << h.err;
    // The space after the command matters: without it the text of export-all would also pass for
    // export.
    EXPECT_EQ(h.out.rfind(std::string("Usage: ej ") + cmd + " ", 0), 0u) << h.out;
    // Both ways of asking for help must print the same text.
    EXPECT_EQ(run_ej({"help", cmd}, env()).out, h.out);
  }
  // The help has to say that INDEX counts from 0, since IMAP's own message numbers start at 1.
  EXPECT_NE(run_ej({"fetch", "--help"}, env()).out.find("0-based"), std::string::npos);
}

// Exit code 3 stands for missing or corrupt files, while unlisted files alone leave it at 0. The
// verifier judges the directory by itself, so srv must see no connection.
TEST_F(CliFake, VerifyOfHandMadeArchivesNeedsNoServer) {
  // Only stray files: named, and the exit stays 0.
  std::string stray = work.path() + "/stray";
  std::filesystem::create_directories(stray);
  // An empty manifest is valid and lists nothing, so the total is 0 and the UID shown for the
  // stray file can only come from its name.
  spit(stray + "/manifest.jsonl", "");
  spit(stray + "/uid-5.eml", "five");
  EjResult s = run_ej({"verify", stray}, env());
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out, stray +
                       ": 0 files, 0 intact, 0 missing, 0 corrupt, 1 unlisted\nunlisted  uid 5  uid-5.eml\n"
                       "every listed file is intact; 1 .eml file is not in the manifest\n");

  // More problems than the report lists: the rest are counted on a line.
  std::string lost = work.path() + "/lost";
  std::filesystem::create_directories(lost);
  std::string m;
  // 6000 lines exceed the 4096 problem entries the verifier keeps. No file exists, so each line is
  // counted as missing before any digest is compared, and the "0" given as the digest plays no
  // part.
  for (int uid = 1; uid <= 6000; uid++)
    m += "{\"uid\":" + std::to_string(uid) + ",\"file\":\"uid-" + std::to_string(uid) + ".eml\",\"sha256\":\"0\"}\n";
  spit(lost + "/manifest.jsonl", m);
  EjResult j = run_ej({"verify", lost, "--json"}, env());
  EXPECT_EQ(j.code, 3);
  // One brace opens each entry and one opens the report itself, hence the minus 1. With 4096
  // entries there are 4097 braces, and the text form must then say that 1904 more are not shown.
  long long listed = std::count(j.out.begin(), j.out.end(), '{') - 1;
  ASSERT_LT(listed, 6000);
  EjResult h = run_ej({"verify", lost}, env());
  EXPECT_EQ(h.code, 3);
  EXPECT_EQ(h.out.rfind(lost + ": 6000 files, 0 intact, 6000 missing, 0 corrupt\nmissing  uid 1  uid-1.eml\n", 0), 0u);
  // Built from the count in the JSON run, so the two output forms have to agree on how many
  // entries were listed.
  std::string tail = "\n(" + std::to_string(6000 - listed) + " more not shown; the counts above are complete)\n";
  EXPECT_EQ(h.out.substr(h.out.size() - tail.size()), tail);

  // A listed file that is a link is corrupt, with the reason shown.
  std::string linked = work.path() + "/linked";
  std::filesystem::create_directories(linked);
  spit(linked + "/manifest.jsonl", "{\"uid\":1,\"file\":\"uid-1.eml\",\"sha256\":\"0\"}\n");
  // The verifier gives a reason for a file it refuses to open but none for a plain digest
  // mismatch. The reason in the output therefore shows that the link was refused, not followed and
  // hashed.
  std::filesystem::create_symlink("/etc/hostname", linked + "/uid-1.eml");
  EjResult l = run_ej({"verify", linked}, env());
  EXPECT_EQ(l.code, 3);
  EXPECT_EQ(l.out, linked + ": 1 files, 0 intact, 0 missing, 1 corrupt\ncorrupt  uid 1  uid-1.eml (a symbolic link)\n");
  EXPECT_EQ(srv.connections(), 0);
}

TEST_F(CliFake, FoldersPrintsEveryRowOfALongListing) {
  // 600 folders: a row for each, in the server's order, as a table and as
  // JSON.
  std::string list;
  // The names carry their number so that both the order and the completeness of the rows can be
  // checked.
  for (int i = 0; i < 600; i++) list += "* LIST () \"/\" Folder" + std::to_string(i) + "\r\n";
  srv.on("LIST", list + "$TAG OK done\r\n");
  srv.on("EXAMINE", "* 2 EXISTS\r\n$TAG OK done\r\n");
  // The same two messages answer for each folder, which gives the lowest UID 4 and the highest 9
  // in the JSON row checked at the end.
  srv.on("FETCH", "* 1 FETCH (UID 4)\r\n* 2 FETCH (UID 9)\r\n$TAG OK done\r\n");
  EjResult t = ej({"folders"});
  ASSERT_EQ(t.code, 0) << t.err;
  std::vector<std::string> rows;
  // Splits at line feeds; text after the last one would not count as a row.
  for (std::size_t at = 0, nl; (nl = t.out.find('\n', at)) != std::string::npos; at = nl + 1)
    rows.push_back(t.out.substr(at, nl - at));
  // One heading and 600 folders. This has to be an ASSERT, because the loop below indexes up to
  // row 600.
  ASSERT_EQ(rows.size(), 601u) << t.out.substr(0, 400);
  EXPECT_EQ(rows[0].rfind("FOLDER", 0), 0u);
  for (int i = 0; i < 600; i++) {
    // The space after the number keeps Folder1 from matching the row of Folder10.
    std::string name = "Folder" + std::to_string(i) + " ";
    ASSERT_EQ(rows[static_cast<std::size_t>(i) + 1].rfind(name, 0), 0u) << rows[static_cast<std::size_t>(i) + 1];
  }
  EjResult j = ej({"folders", "--json"});
  ASSERT_EQ(j.code, 0) << j.err;
  // One brace for each folder also means that the rows hold no nested objects.
  EXPECT_EQ(std::count(j.out.begin(), j.out.end(), '{'), 600);
  EXPECT_NE(j.out.find("{\"name\":\"Folder599\",\"count\":2,\"uid_min\":4,\"uid_max\":9,"), std::string::npos);
}

TEST_F(CliFake, AServerThatRefusesOrGoesAway) {
  // The server's own words after NO must reach the user behind the program's general message.
  srv.on("LOGIN", "$TAG NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
  EjResult r = ej({"folders"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ej: IMAP authentication failed (bad credentials or provider rejected mechanism)"
                   ": the server said: [AUTHENTICATIONFAILED] Authentication failed.\n");

  FakeImap gone;
  gone.set_greeting("", true);
  EjResult g = run_ej({"folders", "--host", "127.0.0.1", "--port", std::to_string(gone.port()), "--no-tls", "--user",
                       "alice"},
                      env());
  EXPECT_EQ(g.code, 1);
  // No waiting time is named here, unlike the silent server in
  // ConnectionErrorsNameTheCauseAndWhatToChange, where the message says for how long nothing was
  // received.
  EXPECT_EQ(g.err, "ej: no greeting from server\n");
}

namespace {

// The program on a terminal of its own (a pseudo-terminal whose slave side
// the test also holds, to read its settings).
struct OnTerminal {
  // The test types and reads on the master side. It keeps the slave side open too, so the settings
  // can still be read after the program has ended.
  int master = -1, slave = -1;
  // Set back to -1 once the child has been waited for, so the destructor does not signal a process
  // number that may have been given to another process.
  pid_t pid = -1;
  // Grows over all calls of wait_for, so a text that arrived with an earlier read is still found.
  std::string seen;

  // All strings and pointer arrays are built before the fork, which leaves the child nothing to do
  // but execve. The pointers lead into argv_text and env_text, so those two must not change once
  // argv and envp are filled.
  OnTerminal(const std::vector<std::string> &args, const EnvList &env) {
    std::vector<std::string> argv_text = {EJ_BINARY}, env_text = {"PATH=/usr/bin:/bin"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char *v = std::getenv(keep)) env_text.push_back(std::string(keep) + "=" + v);
    for (const auto &[k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char *> argv, envp;
    for (auto &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // forkpty makes the new terminal the child's controlling terminal and its standard input,
    // output and error. A Ctrl-C written to the master can therefore reach the program as SIGINT.
    pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execve(EJ_BINARY, argv.data(), envp.data());
      // Reached only when execve fails. _exit skips the exit handlers and the buffered output that
      // the child copied from the test process.
      _exit(127);
    }
    // O_NOCTTY keeps this terminal from becoming the controlling terminal of the test process.
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~OnTerminal() {
    // Still true when a failed ASSERT left the test before exit_code ran; the program is then
    // killed and reaped here.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  // Polls in passes of at most 50 ms, 20 to the second, so the default of 20 seconds allows 400
  // passes. A pass that finds data ends sooner, so the limit counts passes and is not an exact
  // time.
  bool wait_for(const std::string &text, int seconds = 20) {
    for (int i = 0; i < seconds * 20 && seen.find(text) == std::string::npos; i++) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
      }
    }
    return seen.find(text) != std::string::npos;
  }
  // The settings belong to the terminal and not to a descriptor, so what the program changes on
  // its side shows up here.
  bool echo_on() const {
    termios t{};
    tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits without a time limit, so call it only when the program is bound to end. Death by a
  // signal is given as 128 plus the signal's number, as a shell does.
  int exit_code() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    wait_for("\x01", 0);  // collect what is left
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

}  // namespace

TEST_F(CliFake, ThePromptHidesTheTypingAndRestoresTheTerminal) {
  // Typed at the prompt: not echoed, sent as typed, echo back on after.
  {
    // No password in the environment and no password file: the program has to ask.
    OnTerminal t({"folders", "--json", "--host", "127.0.0.1", "--port", std::to_string(srv.port()), "--no-tls",
                  "--user", "alice"},
                 env({}));
    ASSERT_TRUE(t.wait_for("Password for alice@127.0.0.1: ")) << t.seen;
    // Looked at as soon as the prompt is seen, so the program has to turn the echo off before it
    // prints the prompt; the other way round, the first keys could be shown.
    EXPECT_FALSE(t.echo_on());
    std::string typed = "typed-Secret\n";
    ASSERT_EQ(write(t.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_EQ(t.exit_code(), 1);  // the fake server has no LIST
    EXPECT_TRUE(t.echo_on());
    EXPECT_EQ(t.seen.find("typed-Secret"), std::string::npos) << t.seen;
    auto login = sent("LOGIN");
    ASSERT_EQ(login.size(), 1u);
    // The line feed that ended the typing is not part of the password.
    EXPECT_EQ(login[0], "LOGIN \"alice\" \"typed-Secret\"");
  }
  // Ctrl-C at the prompt: exit 130 with the terminal's echo back.
  {
    OnTerminal t({"folders", "--host", "127.0.0.1", "--port", std::to_string(srv.port()), "--no-tls", "--user",
                  "alice"},
                 env({}));
    ASSERT_TRUE(t.wait_for("Password for alice@127.0.0.1: ")) << t.seen;
    EXPECT_FALSE(t.echo_on());
    // Four letters and the byte 0x03, which is Ctrl-C, make 5 bytes. The expected 130 is 128 plus
    // SIGINT's number 2, and exit_code gives it both for a program killed by the signal and for
    // one that exits with 130 itself.
    ASSERT_EQ(write(t.master, "half\x03", 5), 5);
    EXPECT_EQ(t.exit_code(), 130);
    EXPECT_TRUE(t.echo_on());
    // Both blocks use the same srv, so a count that stays at 1 shows that the half-typed password
    // was not sent.
    EXPECT_EQ(sent("LOGIN").size(), 1u);  // only the first run's
  }
}

TEST_F(CliFake, TheSecretLeavesTheEnvironmentOnceRead) {
  // The server never answers the login, so the program is still running
  // while its environment is read.
  srv.on("LOGIN", [](const FakeCommand &) { return FakeReply::silent(); });
  auto c = conn();
  std::vector<std::string> args = {"folders", "--timeout", "5"};
  args.insert(args.end(), c.begin(), c.end());
  // EjChild instead of run_ej, which would return only after the program has ended.
  ej::test::EjChild child(args, env({{"EJ_PASSWORD", "pw-in-the-environment"}}));
  // Waits until the program has sent two lines and so is well into its login; looking at the
  // environment earlier could find the password not yet read and wiped.
  ASSERT_TRUE(srv.wait_lines(2, std::chrono::seconds(10)));
  std::string environ_text = ej::test::slurp("/proc/" + std::to_string(child.pid()) + "/environ");
  // The kernel shows the block the process started with: the variable's
  // name stays there, its text is wiped.
  EXPECT_EQ(environ_text.find("pw-in-the-environment"), std::string::npos);
  // Proves that the environment really was read: an empty text would pass the check above as well.
  EXPECT_NE(environ_text.find("HOME="), std::string::npos);
  // Nothing more is needed from the program, so it is killed rather than left to run into its
  // timeout; finish then reaps it.
  child.signal(SIGKILL);
  child.finish();
}

TEST_F(CliFake, ServerTextInAnErrorCannotDriveTheTerminal) {
  // A greeting the program reports as unexpected, with ESC, BEL and the
  // UTF-8 form of CSI in it.
  srv.set_greeting("HELLO \x1b]0;owned\x07 \x1b[2J \xc2\x9b" "31m end\r\n");
  EjResult r = ej({"folders"});
  EXPECT_EQ(r.code, 1);
  // Each control character turns into a single question mark, also the one that takes two bytes in
  // UTF-8, while the printable rest of a sequence, such as ]0;owned, stays readable.
  EXPECT_EQ(r.err, "ej: unexpected greeting: HELLO ?]0;owned? ?[2J ?31m end\n");
}

TEST_F(CliFake, ConnectionErrorsNameTheCauseAndWhatToChange) {
  if (!ej::test::openssl_available()) GTEST_SKIP() << "needs openssl";
  ej::test::TestCerts certs = ej::test::make_test_certs(work.path());
  const std::string kCaps = "* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN\r\n$TAG OK done\r\n";
  int closed_port = 0;
  {
    FakeImap gone;
    // The server is gone at the end of this block and its port is free again, so a connection to
    // that number is refused.
    closed_port = gone.port();
  }
  struct Row {
    const char *what;
    // Runs on the row's new server before the program starts.
    std::function<void(FakeImap &)> setup;
    std::vector<std::string> flags;  // after host, port and user
    std::string folder_cmd;          // "" for folders, else probe of this folder
    std::string error, hint;         // hint "" when none is printed
    bool logs_in = false;            // the password is sent (in clear, as asked)
  } rows[] = {
      {"certificate from an unknown authority",
       [&](FakeImap &s) { s.set_tls(certs.server_cert, certs.server_key, true); }, {"--tls"}, "",
       "TLS handshake failed: the certificate is issued by an unknown authority",
       "if you trust this server, give the certificate of its authority with --ca-file FILE"},
      {"certificate for another name",
       [&](FakeImap &s) { s.set_tls(certs.other_cert, certs.other_key, true); }, {"--ca-file", certs.ca}, "",
       "TLS handshake failed: the certificate is for another name: it names other.invalid",
       "connect with --host set to a name the certificate holds"},
      {"TLS to a plain port", [](FakeImap &) {}, {"--tls"}, "",
       "TLS handshake failed: the server answered in plain text, not TLS: * OK fake IMAP ready",
       "this port speaks plain IMAP: use --starttls (port 143), or TLS on port 993, or --no-tls"},
      {"plain to a silent TLS port", [&](FakeImap &s) { s.set_tls(certs.server_cert, certs.server_key, true); },
       {"--no-tls", "--timeout", "1"}, "", "no greeting from server: nothing received for 1 s",
       "the port may expect TLS: leave out --no-tls (TLS on port 993)"},
      {"a TLS record where the greeting should be",
       [](FakeImap &s) { s.set_greeting(std::string("\x16\x03\x01\x00\x02\x02\x28", 7)); }, {"--no-tls"}, "",
       "unexpected greeting: the server speaks TLS on this port, not plain IMAP",
       "the port may expect TLS: leave out --no-tls (TLS on port 993)"},
      {"binary bytes where the greeting should be",
       [](FakeImap &s) { s.set_greeting(std::string("\x00\x01\x02garbage", 10)); }, {"--no-tls"}, "",
       "unexpected greeting: binary data, not an IMAP greeting", ""},
      {"nothing listens", [](FakeImap &) {}, {"--no-tls", "--port", std::to_string(closed_port)}, "",
       "connect to 127.0.0.1:" + std::to_string(closed_port) + " failed: Connection refused",
       "check --host and --port (993 for TLS, 143 for plain IMAP or --starttls)"},
      {"the server's words after NO",
       [](FakeImap &s) { s.on("LOGIN", "$TAG NO [AUTHENTICATIONFAILED] Login failed\x1b[2J\r\n"); }, {"--no-tls"},
       "",
       "IMAP authentication failed (bad credentials or provider rejected mechanism): the server said: "
       "[AUTHENTICATIONFAILED] Login failed?[2J",
       "", true},
      {"a folder that is not there",
       [](FakeImap &s) {
         s.on("EXAMINE", "$TAG NO [NONEXISTENT] Mailbox does not exist\r\n");
         s.on("SELECT", "$TAG NO [NONEXISTENT] Mailbox does not exist\r\n");
       },
       {"--no-tls"}, "Nowhere", "cannot open mailbox Nowhere: [NONEXISTENT] Mailbox does not exist",
       "`ej folders` lists every folder", true},
      {"no password in clear", [](FakeImap &s) {
         // With LOGINDISABLED the server forbids a login in clear, so the program must give up
         // before it sends the password; the check on the received lines below covers this.
         s.on("CAPABILITY", "* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n$TAG OK done\r\n");
       },
       {"--no-tls"}, "", "IMAP authentication failed: the server takes no password without TLS (LOGINDISABLED)",
       "leave out --no-tls: use --starttls (port 143) or TLS (port 993)"},
      {"STARTTLS not offered", [](FakeImap &) {}, {"--starttls"}, "",
       "STARTTLS failed: the server does not offer STARTTLS", "use TLS on port 993 (--port 993 without --starttls)"},
      {"STARTTLS answered with more", [&](FakeImap &s) {
         s.set_tls(certs.server_cert, certs.server_key, false);
         s.on("CAPABILITY", kCaps);
         // The second line follows the OK in the same plain-text answer. Accepting it would mix
         // unprotected data into the session that TLS is to protect, so the run has to stop before
         // the handshake.
         s.on("STARTTLS", "$TAG OK go\r\n* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n");
       },
       {"--starttls", "--ca-file", certs.ca}, "",
       "STARTTLS failed: the server sent data after its answer, before the TLS handshake", ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    FakeImap server;
    row.setup(server);
    std::vector<std::string> args;
    if (row.folder_cmd.empty()) {
      args = {"folders"};
    } else {
      args = {"probe", row.folder_cmd};
    }
    for (const std::string &a : {std::string("--host"), std::string("127.0.0.1"), std::string("--port"),
                                 std::to_string(server.port()), std::string("--user"), std::string("alice")})
      args.push_back(a);
    // The row's flags come last so that they can override the ones before: the row where nothing
    // listens passes a second --port, and its expected error names that port.
    args.insert(args.end(), row.flags.begin(), row.flags.end());
    EjResult r = run_ej(args, env());
    EXPECT_EQ(r.code, 1);
    // The whole of standard error is compared, so a row with an empty hint also checks that no
    // hint line is printed.
    EXPECT_EQ(r.err, "ej: " + row.error + "\n" + (row.hint.empty() ? "" : "hint: " + row.hint + "\n"));
    EXPECT_EQ(r.out, "");
    if (!row.logs_in) {
      // "secret" is the password that env() puts in the environment for each row.
      for (const auto &line : server.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
  }
}

TEST_F(CliFake, StarttlsWarningsAndTheTraceFile) {
  if (!ej::test::openssl_available()) GTEST_SKIP() << "needs openssl";
  ej::test::TestCerts certs = ej::test::make_test_certs(work.path());
  srv.on("CAPABILITY", "* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN\r\n$TAG OK done\r\n");
  srv.on("LIST", "* LIST () \"/\" INBOX\r\n$TAG OK done\r\n");
  srv.on("EXAMINE", "* 0 EXISTS\r\n$TAG OK done\r\n");
  srv.on("STATUS", "$TAG OK done\r\n");
  srv.on("UID", "$TAG OK done\r\n");
  // --no-tls to a server that offers STARTTLS: logged in, after a warning.
  EjResult plain = ej({"folders", "--json"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.err, "ej: warning: the server offers STARTTLS but TLS is off: the password goes in clear\n");
  // The warning does not stop the run: --no-tls was asked for, so the login still goes out.
  EXPECT_EQ(sent("LOGIN").size(), 1u);

  // --starttls upgrades; the trace shows the lines, the password masked.
  FakeImap tls;
  // With false the server greets in plain text and turns to TLS after STARTTLS; the rows tested
  // with --tls pass true.
  tls.set_tls(certs.server_cert, certs.server_key, false);
  tls.on("CAPABILITY", "* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN\r\n$TAG OK done\r\n");
  tls.on("STARTTLS", "$TAG OK go\r\n");
  tls.on("LIST", "* LIST () \"/\" INBOX\r\n$TAG OK done\r\n");
  tls.on("EXAMINE", "* 0 EXISTS\r\n$TAG OK done\r\n");
  tls.on("STATUS", "$TAG OK done\r\n");
  tls.on("UID", "$TAG OK done\r\n");
  std::string trace = work.path() + "/trace";
  EjResult up = run_ej({"folders", "--json", "--host", "127.0.0.1", "--port", std::to_string(tls.port()), "--user",
                        "alice", "--starttls", "--ca-file", certs.ca, "--trace", trace},
                       env());
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.err, "");
  struct stat st{};
  ASSERT_EQ(stat(trace.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner only,
  // since a trace holds the user's mail traffic.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = ej::test::slurp(trace);
  // Names the exact protocol version and cipher suite, so a TLS library on either side that
  // prefers another one changes this line.
  EXPECT_NE(text.find("-- TLS established (TLSv1.3, TLS1-3-CHACHA20-POLY1305-SHA256)\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" LOGIN ***\n"), std::string::npos) << text;
  EXPECT_NE(text.find("S: * LIST () \"/\" INBOX\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);

  // ej() adds --no-tls through conn(), which makes the pair that is refused.
  EjResult both = ej({"folders", "--starttls"});
  EXPECT_EQ(both.code, 2);
  EXPECT_EQ(both.err, "ej: give either --starttls or --no-tls, not both\nTry 'ej folders --help'.\n");
}

TEST_F(CliFake, AMissingFolderNamesTheClosestAndABadDirectoryFailsBeforeConnecting) {
  // The hierarchy separator is a dot, and the second name is the encoded form of INBOX.Entwürfe,
  // which the first row below has to find from its last part alone.
  srv.on("LIST", "* LIST () \".\" INBOX\r\n* LIST () \".\" \"INBOX.Entw&APw-rfe\"\r\n* LIST () \".\" Sent\r\n"
                 "$TAG OK done\r\n");
  // Refuses just the two mistyped names and opens anything else as an empty folder. The quotes
  // belong to the search: in "INBOX.Entw&APw-rfe" a dot stands before the E, so the full name is
  // not refused.
  auto open = [](const FakeCommand &c) {
    if (c.line.find("\"Entw&APw-rfe\"") != std::string::npos || c.line.find("\"Snet\"") != std::string::npos)
      return FakeReply::text(c.tag + " NO [NONEXISTENT] Mailbox does not exist\r\n");
    return FakeReply::text("* 0 EXISTS\r\n* OK [UIDVALIDITY 3] ok\r\n" + c.tag + " OK [READ-ONLY] done\r\n");
  };
  srv.on("EXAMINE", open);
  srv.on("SELECT", open);
  const struct {
    std::vector<std::string> args;
    std::string hint;
  } rows[] = {
      // The name typed without its place in the hierarchy.
      {{"search", "Entw\xc3\xbcrfe"}, "hint: `ej folders` lists every folder; did you mean INBOX.Entw\xc3\xbcrfe?\n"},
      // A typing error.
      {{"probe", "Snet"}, "hint: `ej folders` lists every folder; did you mean Sent?\n"},
  };
  for (const auto &r : rows) {
    EjResult res = ej(r.args);
    EXPECT_EQ(res.code, 1) << res.err;
    EXPECT_EQ(res.err.rfind("ej: cannot open mailbox ", 0), 0u) << res.err;
    // Searched for rather than compared, as the error line with the server's answer comes before
    // it.
    EXPECT_NE(res.err.find(r.hint), std::string::npos) << res.err;
  }
  // An export of a mistyped folder says the same and leaves no directory.
  std::string typo_dir = work.path() + "/typo-archive";
  EjResult typo = ej({"export", "Snet", "--dir", typo_dir});
  EXPECT_EQ(typo.code, 1) << typo.err;
  EXPECT_EQ(typo.err.rfind("ej: cannot open mailbox Snet: ", 0), 0u) << typo.err;
  EXPECT_NE(typo.err.find("did you mean Sent?"), std::string::npos) << typo.err;
  // The folder has to be opened before the directory is made, or a typing error would leave an
  // empty archive behind.
  EXPECT_FALSE(std::filesystem::exists(typo_dir));

  // An export directory that cannot be written fails before any connection.
  int before = srv.connections();
  std::string file = work.path() + "/a-file";
  // One regular file serves both rows: as the directory itself, and as the parent of one, where
  // the system's own error text is expected.
  spit(file, "x");
  const struct {
    std::string dir, error;
  } dirs[] = {
      {file, "ej: cannot use " + file + " as the export directory: it is not a directory\n"},
      {file + "/sub", "ej: cannot use " + file + "/sub as the export directory: Not a directory\n"},
  };
  for (const auto &d : dirs) {
    EjResult res = ej({"export", "INBOX", "--dir", d.dir});
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(res.err, d.error);
    // export-all must refuse the directory with the same words as export.
    res = ej({"export-all", "--dir", d.dir});
    EXPECT_EQ(res.err, d.error);
  }
  EXPECT_EQ(srv.connections(), before);
}
