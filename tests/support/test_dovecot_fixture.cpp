// Self-tests of the Dovecot fixture and its seeding client against a real
// private Dovecot: start-up and logins, folder names, exact bytes, flags and
// UIDs of appended messages, expunge gaps, side-by-side instances, shutdown.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dovecot_fixture.h"
#include "imap_client.h"
#include "test_certs.h"
#include "test_files.h"

using ej::test::Dovecot;
using ej::test::DovecotOptions;
using ej::test::DovecotVersion;
using ej::test::ImapClient;
using ej::test::ImapResult;
using ej::test::shared_dovecot;
using ej::test::unique_name;

namespace {

testing::AssertionResult Contains(const std::string &text, const std::string &part) {
  if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "\"" << part << "\" not in:\n" << text;
}

// The text of the std::runtime_error f throws, "" when it throws none.
template <class F>
std::string failure_of(F &&f) {
  try {
    f();
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  return "";
}

// A quoted string or an atom, as LIST returns mailbox names.
std::string unquote(const std::string &s) {
  if (s.empty() || s[0] != '"') return s;
  std::string out;
  for (std::size_t i = 1; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// The names LIST "" pattern returns, sorted; each must use "/" as separator.
std::vector<std::string> list_names(ImapClient &c, const std::string &pattern) {
  ImapResult r = c.command("LIST \"\" " + ImapClient::quote(pattern));
  std::vector<std::string> names;
  for (const auto &resp : r.untagged) {
    if (resp.text.rfind("* LIST ", 0) != 0) continue;
    if (const std::string *lit = resp.literal_after("\"/\" ")) {
      names.push_back(*lit);
      continue;
    }
    std::size_t at = resp.text.find(") \"/\" ");
    EXPECT_NE(at, std::string::npos) << resp.text;
    if (at != std::string::npos) names.push_back(unquote(resp.text.substr(at + 6)));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string big_message(std::size_t size) {
  std::string m = "Subject: big\r\nMessage-ID: <big@ej.test>\r\n\r\n";
  const std::string line = std::string(76, 'x') + "\r\n";
  while (m.size() + line.size() <= size) m += line;
  return m;
}

// Whether the process is gone: no such PID, or only a zombie left for
// whoever inherited it.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) < 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t paren = text.rfind(')');
  return paren == std::string::npos || (paren + 2 < text.size() && text[paren + 2] == 'Z');
}

// A socket bound to 127.0.0.1:port (0: an ephemeral port), listening or
// not; -1 when the bind fails.
int loopback_socket(int port, bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || (listening && ::listen(fd, 1) < 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST(DovecotFixture, GreetsAndChecksPasswords) {
  EJ_REQUIRE_DOVECOT();
  Dovecot &d = shared_dovecot();
  EXPECT_EQ(d.host(), "127.0.0.1");
  EXPECT_TRUE(Contains(d.log(), "starting up for imap"));

  ImapClient c(d.port());
  EXPECT_EQ(c.greeting().rfind("* OK", 0), 0u) << c.greeting();
  EXPECT_TRUE(c.has_capability("literal+")) << c.greeting();

  // Refusals are fast and leave no penalty behind: the right password on
  // the same connection, after three wrong ones, logs in at once.
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ImapResult bad = c.try_login(d.user(), d.pass() + "x");
    EXPECT_EQ(bad.status, "NO");
    EXPECT_TRUE(Contains(bad.tagged, "[AUTHENTICATIONFAILED]"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
  auto t0 = std::chrono::steady_clock::now();
  c.login(d.user(), d.pass());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  // Capabilities after login come from the code of LOGIN's OK.
  EXPECT_TRUE(c.has_capability("UIDPLUS"));
  c.logout();

  ImapClient other(d.port());
  std::string err = failure_of([&] { other.login(d.user(), "wrong"); });
  EXPECT_TRUE(Contains(err, "LOGIN as alice failed: t1 NO [AUTHENTICATIONFAILED]"));
  EXPECT_TRUE(Contains(failure_of([&] { other.command("SELECT INBOX"); }), "t2 BAD"));
}

TEST(DovecotFixture, WritesAConfigurationItsVersionReadsWithoutWarnings) {
  const struct {
    const char *text;
    int major, minor;
  } cases[] = {
      {"2.3.19.1 (9b53102964)\n", 2, 3}, {"2.4.1-4 (7d8c0e5759)\n", 2, 4}, {"2.4.0", 2, 4}, {"10.12", 10, 12},
      {"", 0, 0},     {"v2.4", 0, 0}, {"2", 0, 0}, {"2.", 0, 0}, {"2.x", 0, 0}, {".4", 0, 0},
  };
  for (const auto &c : cases) {
    DovecotVersion v = ej::test::parse_dovecot_version(c.text);
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
  }
  EXPECT_TRUE((DovecotVersion{2, 4}.at_least(2, 4)));
  EXPECT_TRUE((DovecotVersion{3, 0}.at_least(2, 4)));
  EXPECT_FALSE((DovecotVersion{2, 3}.at_least(2, 4)));

  EJ_REQUIRE_DOVECOT();
  Dovecot &d = shared_dovecot();
  const DovecotVersion v = Dovecot::version();
  ASSERT_GE(v.major, 2);
  // 2.4 refuses a file whose first setting is not its version.
  std::string conf = ej::test::slurp(d.dir() + "/dovecot.conf");
  std::size_t at = 0;
  while (at < conf.size() && (conf[at] == '#' || conf[at] == '\n')) at = conf.find('\n', at) + 1;
  std::string first = conf.substr(at, conf.find('\n', at) - at);
  EXPECT_EQ(first.rfind("dovecot_config_version = ", 0) == 0, v.at_least(2, 4)) << first;
  // An obsolete or renamed setting is only a warning at start-up.
  std::string logs = d.log() + ej::test::slurp(d.dir() + "/dovecot.stderr");
  EXPECT_FALSE(Contains(logs, "Warning")) << logs;
  EXPECT_FALSE(Contains(logs, "obsolete")) << logs;
}

TEST(DovecotFixture, CapabilitiesCutAreAdvertisedNeitherBeforeNorAfterLogin) {
  EJ_REQUIRE_DOVECOT();
  DovecotOptions opts;
  opts.without_capabilities = {"LITERAL+", "multiappend"};
  Dovecot d(opts);
  ImapClient c(d.port());
  c.command("CAPABILITY");
  EXPECT_FALSE(c.has_capability("LITERAL+"));
  EXPECT_TRUE(c.has_capability("AUTH=PLAIN"));
  c.login(d.user(), d.pass());
  c.command("CAPABILITY");
  for (const char *gone : {"LITERAL+", "LITERAL-", "MULTIAPPEND"}) EXPECT_FALSE(c.has_capability(gone)) << gone;
  EXPECT_TRUE(c.has_capability("UIDPLUS"));
  EXPECT_TRUE(c.has_capability("IMAP4rev1"));
  // Appends still work, each literal waiting for the continuation.
  c.create_folder("Cut");
  std::uint32_t uid = c.append("Cut", "Subject: cut\r\n\r\nbody\r\n");
  c.select("Cut");
  EXPECT_EQ(c.fetch_raw(uid), "Subject: cut\r\n\r\nbody\r\n");
  c.logout();
}

TEST(DovecotFixture, ThePlainPortOffersStarttlsOnlyWithACertificate) {
  EJ_REQUIRE_DOVECOT();
  if (!ej::test::openssl_available()) GTEST_SKIP() << "needs the openssl tool";
  ImapClient bare(shared_dovecot().port());
  bare.command("CAPABILITY");
  EXPECT_FALSE(bare.has_capability("STARTTLS"));
  EXPECT_EQ(shared_dovecot().imaps_port(), 0);

  ej::test::TempDir tmp("ej-certs");
  // Dovecot's unprivileged processes read the certificate from here.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ej::test::TestCerts certs = ej::test::make_test_certs(tmp.path());
  DovecotOptions opts;
  opts.tls_cert = certs.server_cert;
  opts.tls_key = certs.server_key;
  Dovecot d(opts);
  EXPECT_NE(d.imaps_port(), 0);
  EXPECT_NE(d.imaps_port(), d.port());

  // Logins without TLS stay allowed on the plain port.
  ImapClient plain(d.port());
  plain.command("CAPABILITY");
  EXPECT_TRUE(plain.has_capability("STARTTLS"));
  plain.login(d.user(), d.pass());
  plain.logout();
  ImapClient upgrade(d.port());
  EXPECT_TRUE(upgrade.run("STARTTLS").ok());
}

TEST(DovecotFixture, ClientErrorsNameTheCause) {
  EJ_REQUIRE_DOVECOT();
  Dovecot &d = shared_dovecot();
  // A bound socket that does not listen holds a port nobody answers on.
  int holder = loopback_socket(0, false);
  ASSERT_GE(holder, 0);
  EXPECT_TRUE(Contains(failure_of([&] { ImapClient c(port_of(holder)); }), "connect failed: Connection refused"));
  ::close(holder);

  // The server closing the connection, and a server that stays silent.
  ImapClient c = d.client(d.user());
  c.send_raw("t9 LOGOUT\r\n");
  EXPECT_TRUE(Contains(c.read_response().text, "* BYE"));
  EXPECT_TRUE(Contains(c.read_response().text, "t9 OK"));
  EXPECT_TRUE(Contains(failure_of([&] { c.read_response(); }),
                       "the server closed the connection; last line from the server: t9 OK"));

  ImapClient slow(d.port(), d.host(), std::chrono::milliseconds(300));
  slow.login(d.user(), d.pass());
  slow.send_raw("t9 IDLE\r\n");
  EXPECT_TRUE(slow.read_response().continuation());
  EXPECT_TRUE(Contains(failure_of([&] { slow.read_response(); }), "no answer within 300 ms; last line from the server: +"));
}

TEST(DovecotFixture, CreatesHierarchiesAndOddNames) {
  EJ_REQUIRE_DOVECOT();
  Dovecot &d = shared_dovecot();
  const std::string base = unique_name("names");
  const std::vector<std::string> created = {
      base + "/Child/Grandchild",  // Dovecot creates the levels in between
      base + "/quo\"te",
      base + "/back\\slash",
      base + "/dot.ted and spaced",
      base + "/brace {5}",
  };
  for (const auto &name : created) d.create_folder(d.user(), name);

  ImapClient c = d.client(d.user());
  std::vector<std::string> want = created;
  want.push_back(base);
  want.push_back(base + "/Child");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list_names(c, base + "/*"), std::vector<std::string>(want.begin() + 1, want.end()));
  EXPECT_EQ(list_names(c, base), std::vector<std::string>{base});

  // The odd names work as mailboxes, not just as LIST entries.
  for (const auto &name : created) {
    SCOPED_TRACE(name);
    std::uint32_t uid = c.append(name, "Subject: in " + name + "\r\n\r\nx\r\n");
    EXPECT_EQ(c.select(name).exists, 1u);
    EXPECT_EQ(c.fetch_raw(uid), "Subject: in " + name + "\r\n\r\nx\r\n");
  }
  EXPECT_TRUE(Contains(failure_of([&] { c.create_folder(created[1]); }), "NO [ALREADYEXISTS]"));

  c.command("UNSELECT");
  // Dovecot 2.4 removes the levels it created in between along with their
  // last child; 2.3 keeps them until they are deleted.
  for (auto it = want.rbegin(); it != want.rend(); ++it) {
    if (std::find(created.begin(), created.end(), *it) != created.end()) {
      d.delete_folder(d.user(), *it);
      continue;
    }
    ImapResult r = c.run("DELETE " + ImapClient::quote(*it));
    EXPECT_TRUE(r.ok() || Contains(r.tagged, "NO [NONEXISTENT]")) << r.tagged;
  }
  EXPECT_TRUE(list_names(c, base + "*").empty());
  EXPECT_TRUE(Contains(failure_of([&] { c.select(created[0]); }), "NO"));
}

TEST(DovecotFixture, AppendedBytesComeBackExactly) {
  EJ_REQUIRE_DOVECOT();
  Dovecot &d = shared_dovecot();
  struct Case {
    const char *name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"plain", "From: a@ej.test\r\nSubject: plain\r\n\r\nHello\r\n"},
      {"8-bit", "Subject: 8bit\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Transfer-Encoding: 8bit\r\n\r\nGr\xc3\xbc\xc3\x9f \xe2\x82\xac, "
                "Latin-1 \xe9\xff\x80\x81, high \xfe\r\n"},
      {"protocol-like body", "Subject: tricky\r\n\r\n* 1 FETCH (BODY[] {3}\r\nt9 OK done\r\n)\r\n{7}\r\n"},
      {"no final line end", "Subject: open\r\n\r\nno line end"},
      {"long line", "Subject: long\r\n\r\n" + std::string(20000, 'L') + "\r\n"},
      {"2 MB", big_message(2 * 1024 * 1024)},
  };
  const std::string folder = unique_name("bytes");
  d.create_folder(d.user(), folder);
  std::uint32_t last = 0;
  for (bool literal_plus : {true, false}) {
    ImapClient c = d.client(d.user());
    c.allow_literal_plus(literal_plus);
    for (const auto &tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (literal_plus ? ", LITERAL+" : ", synchronising literal"));
      std::uint32_t uid = c.append(folder, tc.message);
      EXPECT_GT(uid, last);
      last = uid;
      EXPECT_EQ(d.fetch_raw(d.user(), folder, uid), tc.message);
    }
  }
  EXPECT_EQ(d.uids(d.user(), folder).size(), 2 * cases.size());
}

TEST(DovecotFixture, AppendKeepsFlagsAndInternalDate) {
  EJ_REQUIRE_DOVECOT();
  Dovecot &d = shared_dovecot();
  const std::string folder = unique_name("flags");
  d.create_folder(d.user(), folder);
  std::uint32_t uid = d.append(d.user(), folder, "Subject: f\r\n\r\nx\r\n", "\\Seen \\Flagged $Label1",
                               "01-Feb-2020 10:20:30 +0100");
  std::uint32_t bare = d.append(d.user(), folder, "Subject: g\r\n\r\ny\r\n");
  EXPECT_EQ(bare, uid + 1);

  ImapClient c = d.client(d.user());
  c.select(folder);
  ImapResult r = c.command("UID FETCH " + std::to_string(uid) + " (FLAGS INTERNALDATE)");
  ASSERT_EQ(r.untagged.size(), 1u);
  const std::string &text = r.untagged[0].text;
  // Maildir keeps the instant, not the zone, and the server runs in UTC.
  for (const char *part : {"\\Seen", "\\Flagged", "$Label1", "INTERNALDATE \"01-Feb-2020 09:20:30 +0000\""})
    EXPECT_TRUE(Contains(text, part));

  r = c.command("UID FETCH " + std::to_string(bare) + " FLAGS");
  ASSERT_EQ(r.untagged.size(), 1u);
  EXPECT_FALSE(Contains(r.untagged[0].text, "\\Seen"));
  EXPECT_FALSE(Contains(r.untagged[0].text, "\\Flagged"));
}

TEST(DovecotFixture, AppendManyPipelinesAndReportsFailures) {
  EJ_REQUIRE_DOVECOT();
  Dovecot &d = shared_dovecot();
  const std::string folder = unique_name("many");
  d.create_folder(d.user(), folder);
  // More messages than the pipelining window, of mixed sizes.
  std::vector<std::string> messages;
  for (int i = 0; i < 300; ++i)
    messages.push_back("Subject: m" + std::to_string(i) + "\r\n\r\n" + std::string(static_cast<std::size_t>(i * 97 % 5000), 'b') + "\r\n");
  messages[150] = big_message(300 * 1024);

  ImapClient c = d.client(d.user());
  std::uint32_t first = c.select(folder).uidnext;
  c.command("UNSELECT");
  std::vector<std::uint32_t> uids = c.append_many(folder, messages);
  ASSERT_EQ(uids.size(), messages.size());
  for (std::size_t i = 0; i < uids.size(); ++i) ASSERT_EQ(uids[i], first + i) << "message " << i;
  EXPECT_EQ(c.select(folder).exists, messages.size());
  for (std::size_t i : {std::size_t{0}, std::size_t{150}, std::size_t{299}})
    EXPECT_EQ(c.fetch_raw(uids[i]), messages[i]) << "message " << i;

  // Into a missing folder: the error quotes the server, and the connection
  // stays in step, answered up to the last APPEND sent.
  std::string err = failure_of([&] { c.append_many(folder + "-missing", messages); });
  EXPECT_TRUE(Contains(err, "NO [TRYCREATE]"));
  EXPECT_EQ(c.select(folder).exists, messages.size());

  // Without LITERAL+ the same call appends one message at a time.
  c.allow_literal_plus(false);
  std::vector<std::string> few(messages.begin(), messages.begin() + 5);
  std::vector<std::uint32_t> more = c.append_many(folder, few);
  EXPECT_EQ(more, (std::vector<std::uint32_t>{uids.back() + 1, uids.back() + 2, uids.back() + 3,
                                              uids.back() + 4, uids.back() + 5}));
}

TEST(DovecotFixture, ExpungeLeavesUidGaps) {
  EJ_REQUIRE_DOVECOT();
  Dovecot &d = shared_dovecot();
  const std::string folder = unique_name("gaps");
  d.create_folder(d.user(), folder);
  std::vector<std::uint32_t> uids;
  for (int i = 0; i < 5; ++i) uids.push_back(d.append(d.user(), folder, "Subject: " + std::to_string(i) + "\r\n\r\n.\r\n"));
  // Already \Deleted: expunge_uids must leave it alone.
  std::uint32_t flagged = d.append(d.user(), folder, "Subject: deleted\r\n\r\n.\r\n", "\\Deleted");

  d.expunge_uids(d.user(), folder, {uids[1], uids[3]});
  EXPECT_EQ(d.uids(d.user(), folder), (std::vector<std::uint32_t>{uids[0], uids[2], uids[4], flagged}));
  EXPECT_GT(d.append(d.user(), folder, "Subject: next\r\n\r\n.\r\n"), flagged);

  EXPECT_TRUE(Contains(failure_of([&] { d.fetch_raw(d.user(), folder, uids[1]); }), "no such message"));
  // Expunging a UID that is not there is a bug in the test, and nothing is
  // expunged.
  EXPECT_TRUE(Contains(failure_of([&] { d.expunge_uids(d.user(), folder, {uids[0], uids[3]}); }),
                       "cannot expunge UIDs " + std::to_string(uids[3])));
  EXPECT_EQ(d.uids(d.user(), folder).size(), 5u);
}

TEST(DovecotFixture, InstancesRunSideBySide) {
  EJ_REQUIRE_DOVECOT();
  Dovecot &a = shared_dovecot();
  DovecotOptions opts;
  opts.users = {{"bob", "p\"w\\d with space"}, {"Carol.Mixed", "carol-secret"}};
  Dovecot b(opts);
  EXPECT_NE(a.port(), b.port());
  EXPECT_NE(a.dir(), b.dir());

  // The password needs escaping; the mixed-case name must not be folded.
  std::uint32_t uid = b.append("bob", "INBOX", "Subject: for bob\r\n\r\nhi\r\n");
  EXPECT_EQ(b.uids("bob", "INBOX"), std::vector<std::uint32_t>{uid});
  EXPECT_TRUE(b.uids("Carol.Mixed", "INBOX").empty());
  // Mail belongs to the mail user: dovecot when we are root, else us.
  struct stat st {};
  ASSERT_EQ(::stat((b.dir() + "/mail/bob/Maildir/cur").c_str(), &st), 0);
  const passwd *mail_user = ::getpwnam("dovecot");
  ASSERT_TRUE(::geteuid() != 0 || mail_user != nullptr);
  EXPECT_EQ(st.st_uid, ::geteuid() == 0 ? mail_user->pw_uid : ::geteuid());
  EXPECT_EQ(b.user(1), "Carol.Mixed");
  EXPECT_EQ(b.pass(0), "p\"w\\d with space");

  // Each server knows only its own users.
  ImapClient c(b.port());
  EXPECT_EQ(c.try_login(a.user(), a.pass()).status, "NO");
  EXPECT_THROW(b.client("alice"), std::invalid_argument);
  a.client(a.user()).logout();
}

// Gives path and everything under it to Dovecot's mail user.
void give_to_mail_user(const std::string &path) {
  const ej::test::MailOwner owner = Dovecot::mail_owner();
  ASSERT_EQ(::chown(path.c_str(), owner.uid, owner.gid), 0) << path;
  for (const auto &e : std::filesystem::recursive_directory_iterator(path))
    ASSERT_EQ(::chown(e.path().c_str(), owner.uid, owner.gid), 0) << e.path();
}

TEST(DovecotFixture, ServesAMaildirWrittenBeforehand) {
  EJ_REQUIRE_DOVECOT();
  ej::test::TempDir tmp("ej-fixture-maildir");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string root = tmp.path() + "/Maildir", cur = root + "/Old/cur";
  for (const char *sub : {"/Old/cur", "/Old/new", "/Old/tmp"}) std::filesystem::create_directories(root + sub);
  // As Dovecot stores mail: LF ends on disk, the size on disk (S) and with
  // CRLF (W) in the name, the internal date as the file's time, flags after
  // ":2,".
  struct Message {
    std::string name, text;
    std::time_t time;
  } messages[] = {
      {"1577836800.M1P7.bench,S=21,W=23:2,", "Subject: one\n\nfirst\n", 1577836800},
      {"1577836900.M2P7.bench,S=22,W=24:2,S", "Subject: two\n\nsecond\n", 1577836900},
  };
  for (const Message &m : messages) {
    ej::test::spit(cur + "/" + m.name, m.text);
    timespec times[2] = {{m.time, 0}, {m.time, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (cur + "/" + m.name).c_str(), times, 0), 0);
  }
  give_to_mail_user(root);
  {
    DovecotOptions opts;
    opts.users = {{"alice", "alice-secret", root}};
    opts.mail_process_mb = 1024;
    Dovecot d(opts);
    ASSERT_EQ(d.uids("alice", "Old"), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(d.fetch_raw("alice", "Old", 2), "Subject: two\r\n\r\nsecond\r\n");
    ImapClient c = d.client("alice");
    c.select("Old");
    ImapResult r = c.command("UID FETCH 1:2 (FLAGS INTERNALDATE RFC822.SIZE)");
    ASSERT_EQ(r.untagged.size(), 2u);
    EXPECT_TRUE(Contains(r.untagged[0].text, "INTERNALDATE \"01-Jan-2020 00:00:00 +0000\""));
    EXPECT_TRUE(Contains(r.untagged[0].text, "RFC822.SIZE 23"));
    EXPECT_TRUE(Contains(r.untagged[1].text, "FLAGS (\\Seen)"));
    c.logout();
    // New mail lands in the given directory too.
    EXPECT_EQ(d.append("alice", "Old", "Subject: three\r\n\r\nthird\r\n"), 3u);
    std::string logs = d.log() + ej::test::slurp(d.dir() + "/dovecot.stderr");
    EXPECT_FALSE(Contains(logs, "Warning")) << logs;
  }
  // The server is gone; the mail and its index stay where they were.
  EXPECT_TRUE(std::filesystem::exists(cur + "/" + messages[0].name));
  EXPECT_TRUE(std::filesystem::exists(root + "/Old/dovecot-uidlist"));
  std::size_t files = 0;
  for (const char *sub : {"/Old/cur", "/Old/new"})
    for (const auto &e : std::filesystem::directory_iterator(root + sub)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 3u);
}

TEST(DovecotFixture, RefusesAMaildirItCannotServe) {
  EJ_REQUIRE_DOVECOT();
  ej::test::TempDir tmp("ej-fixture-maildir");
  const std::string file = tmp.path() + "/plain-file", owned_by_root = tmp.path() + "/root-owned";
  ej::test::spit(file, "x");
  std::filesystem::create_directory(owned_by_root);
  struct Row {
    std::string maildir, error;
  } rows[] = {
      {"relative/Maildir", "is not an absolute path"},
      {tmp.path() + "/missing", "cannot be used: No such file or directory"},
      {file, "is not a directory"},
  };
  std::vector<Row> all(std::begin(rows), std::end(rows));
  if (::geteuid() == 0) all.push_back({owned_by_root, "does not belong to the mail user"});
  for (const Row &row : all) {
    DovecotOptions opts;
    opts.users = {{"alice", "alice-secret", row.maildir}};
    std::string error;
    try {
      Dovecot d(opts);
    } catch (const std::invalid_argument &e) {
      error = e.what();
    }
    EXPECT_TRUE(Contains(error, row.error)) << row.maildir;
  }
}

TEST(DovecotFixture, DestructorEndsTheProcessAndLeavesNothing) {
  EJ_REQUIRE_DOVECOT();
  // A socket the test opened (without CLOEXEC) before the server started.
  int listener = loopback_socket(0, true);
  ASSERT_GE(::fcntl(listener, F_SETFD, 0), 0);
  const int listener_port = port_of(listener);
  pid_t pid;
  std::string dir;
  int port;
  {
    Dovecot d;
    pid = d.pid();
    dir = d.dir();
    port = d.port();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
    // Closing it frees its port: the server did not inherit a copy.
    ::close(listener);
    int again = loopback_socket(listener_port, false);
    EXPECT_GE(again, 0) << "port " << listener_port << " still held after close";
    if (again >= 0) ::close(again);
    ImapClient open = d.client(d.user());  // still connected at destruction
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(Contains(failure_of([&] { ImapClient c(port); }), "Connection refused"));
}

TEST(DovecotFixture, ServerDiesWithACrashedTestBinary) {
  EJ_REQUIRE_DOVECOT();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Start a server and vanish without running any destructor, as a
    // crash would.
    ::close(fds[0]);
    std::string report;
    try {
      Dovecot d;
      report = std::to_string(d.pid()) + " " + d.dir();
      ssize_t ignored = ::write(fds[1], report.data(), report.size());
      (void)ignored;
      ::_exit(0);
    } catch (const std::exception &e) {
      report = std::string("error ") + e.what();
    }
    ssize_t ignored = ::write(fds[1], report.data(), report.size());
    (void)ignored;
    ::_exit(1);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(report.rfind("error", 0), std::string::npos) << report;

  pid_t pid = std::stoi(report);
  std::string dir = report.substr(report.find(' ') + 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(process_gone(pid)) << "dovecot " << pid << " outlived its parent";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
