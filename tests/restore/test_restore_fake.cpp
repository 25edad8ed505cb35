// Exact APPEND transcripts against the fake server: synchronising literals
// and one message a command without LITERAL+ and MULTIAPPEND (the literal
// waits for the continuation request, and a refusal sends none), several
// messages a command with non-synchronising literals when offered, LITERAL-
// only for small literals; and the checkpoint that APPENDUID advances.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <mutex>
#include <string>
#include <vector>

#include <ej.h>

#include "core/digest.h"
#include "export/layout.h"
#include "fake_imap.h"
#include "restore/state.h"
#include "restore_wait.h"
#include "test_files.h"

using ej::test::FakeCommand;
using ej::test::FakeImap;
using ej::test::FakeReply;
using ej::test::slurp;
using ej::test::wait_restore_end;

namespace {

struct Stored {
  std::string bytes;
  std::vector<std::string> flags;
  std::string date;
};

// An archive directory with these messages as uid-1.eml, uid-2.eml, ...
void write_archive(const std::string &dir, const std::vector<Stored> &msgs) {
  std::string manifest;
  for (std::size_t i = 0; i < msgs.size(); i++) {
    auto uid = static_cast<uint32_t>(i + 1);
    std::string rel = "uid-" + std::to_string(uid) + ".eml";
    ej::test::spit(dir + "/" + rel, msgs[i].bytes);
    char sha[65];
    ej::core::sha256_hex(msgs[i].bytes.data(), msgs[i].bytes.size(), sha);
    ej::exporter::MessageInfo m;
    m.uid = uid;
    m.date = msgs[i].date;
    m.flags_known = true;
    m.flags = msgs[i].flags;
    manifest += ej::exporter::manifest_line("INBOX", m, rel, sha, msgs[i].bytes.size());
  }
  ej::test::spit(dir + "/manifest.jsonl", manifest);
}

// The target server: folder "Box" exists and is empty; APPEND commands are
// answered when their last literal has come (the empty line that ends
// them), with APPENDUID from 5 on; a synchronising literal gets "+ go", or
// every APPEND is refused when refuse is set.
struct Target {
  explicit Target(const std::string &caps, bool refuse = false) {
    srv.on("CAPABILITY", "* CAPABILITY " + caps + "\r\n$TAG OK done\r\n");
    srv.on("LIST", "* LIST () \"/\" \"Box\"\r\n$TAG OK done\r\n");
    srv.on("STATUS", "* STATUS \"Box\" (MESSAGES 0 UIDNEXT 5 UIDVALIDITY 9)\r\n$TAG OK done\r\n");
    srv.on("APPEND", [this, refuse](const FakeCommand &c) {
      std::lock_guard<std::mutex> g(mu);
      tag = c.tag;
      count = 0;
      if (refuse) return FakeReply::text(c.tag + " NO [TOOBIG] too big\r\n");
      return more(c.line);
    });
    srv.on("*", [this](const FakeCommand &c) {
      std::lock_guard<std::mutex> g(mu);
      if (c.line.empty()) {
        std::string first = std::to_string(next_uid);
        next_uid += count + 1;
        std::string set = count ? first + ":" + std::to_string(next_uid - 1) : first;
        return FakeReply::text(tag + " OK [APPENDUID 9 " + set + "] done\r\n");
      }
      if (c.line[0] == ' ') {
        count++;
        return more(c.line);
      }
      return FakeReply::silent();
    });
  }
  // A line that ends in a synchronising literal's size is asked to go on.
  static FakeReply more(const std::string &line) {
    bool sync = !line.empty() && line.back() == '}' && line.find("+}") == std::string::npos;
    return sync ? FakeReply::text("+ go\r\n") : FakeReply::silent();
  }
  // The lines from the restore's LIST to before LOGOUT.
  std::vector<std::string> session() const {
    std::vector<std::string> out;
    bool on = false;
    for (const FakeCommand &c : srv.commands()) {
      if (c.verb == "LIST") on = true;
      if (c.verb == "LOGOUT") break;
      if (on) out.push_back(c.line);
    }
    // Tags vary; each is replaced by "T".
    for (std::string &l : out)
      if (l.rfind("EJ", 0) == 0 && l.size() > 6) l = "T" + l.substr(6);
    return out;
  }

  std::mutex mu;
  std::string tag;
  int count = 0;          // messages after the first in the command in work
  uint32_t next_uid = 5;
  FakeImap srv;
};

constexpr const char *kDate = "01-Feb-2020 10:20:30 +0100";

int restore(Target &t, const std::string &dir) {
  EXPECT_EQ(ej_connect(t.srv.config().c_str()), 0) << ej_last_error();
  std::string cfg = "{\"dir\":\"" + dir + "\",\"folder\":\"Box\"}";
  EXPECT_EQ(ej_restore_start(cfg.c_str()), 0) << ej_last_error();
  int st = wait_restore_end(30);
  ej_disconnect();
  return st;
}

}  // namespace

TEST(RestoreFake, SynchronisingLiteralsOneMessageACommand) {
  ej::test::TempDir tmp("ej-restore-fake");
  write_archive(tmp.path(), {{"Subject: one\r\nX: a\r\n", {"\\Seen", "\\Recent", "bad word"}, kDate},
                             {"Subject: two\r\n", {}, "garbage"}});
  Target t("IMAP4rev1 UIDPLUS");
  ASSERT_EQ(restore(t, tmp.path()), 2) << ej_last_error();
  EXPECT_EQ(t.session(), (std::vector<std::string>{
                             "T LIST \"\" \"Box\"",
                             "T STATUS \"Box\" (MESSAGES UIDNEXT UIDVALIDITY)",
                             "T APPEND \"Box\" (\\Seen) \"01-Feb-2020 10:20:30 +0100\" {20}",
                             "Subject: one",
                             "X: a",
                             "",
                             "T APPEND \"Box\" {14}",
                             "Subject: two",
                             "",
                             "T STATUS \"Box\" (MESSAGES UIDNEXT UIDVALIDITY)",
                         }));
  ej::restore::RestoreState s;
  ASSERT_TRUE(ej::restore::state_parse(slurp(tmp.path() + "/restore.json"), &s));
  ASSERT_EQ(s.targets.size(), 1u);
  EXPECT_EQ(s.targets[0].restored, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(s.targets[0].uidvalidity, 9u);
  // Past the UIDs the server gave.
  EXPECT_EQ(s.targets[0].uidnext, 7u);
}

TEST(RestoreFake, RefusedAppendSendsNoLiteral) {
  ej::test::TempDir tmp("ej-restore-fake");
  write_archive(tmp.path(), {{"Subject: one\r\n", {}, kDate}, {"Subject: two\r\n", {}, kDate}});
  Target t("IMAP4rev1", true);
  ASSERT_EQ(restore(t, tmp.path()), 4);
  EXPECT_STREQ(ej_last_error(), "the server refused to append 2 messages to Box; the first is uid 1: [TOOBIG] too big");
  for (const std::string &l : t.session()) EXPECT_EQ(l.find("Subject"), std::string::npos) << l;
  ej::restore::RestoreState s;
  ASSERT_TRUE(ej::restore::state_parse(slurp(tmp.path() + "/restore.json"), &s));
  EXPECT_TRUE(s.targets.at(0).restored.empty());
}

TEST(RestoreFake, MultiappendWithNonSynchronisingLiterals) {
  std::string big;
  while (big.size() < 5000) big += "A line of a message larger than LITERAL- takes\r\n";
  struct Case {
    const char *caps;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"IMAP4rev1 LITERAL+ MULTIAPPEND UIDPLUS",
       {"T APPEND \"Box\" (\\Seen) \"01-Feb-2020 10:20:30 +0100\" {20+}", "Subject: one", "X: a",
        " \"01-Feb-2020 10:20:30 +0100\" {" + std::to_string(big.size()) + "+}",
        " (\\Flagged $Work) {16+}", "Subject: three", ""}},
      // LITERAL-: the large literal waits for the continuation request.
      {"IMAP4rev1 LITERAL- MULTIAPPEND UIDPLUS",
       {"T APPEND \"Box\" (\\Seen) \"01-Feb-2020 10:20:30 +0100\" {20+}", "Subject: one", "X: a",
        " \"01-Feb-2020 10:20:30 +0100\" {" + std::to_string(big.size()) + "}",
        " (\\Flagged $Work) {16+}", "Subject: three", ""}},
  };
  for (const Case &c : cases) {
    ej::test::TempDir tmp("ej-restore-fake");
    write_archive(tmp.path(), {{"Subject: one\r\nX: a\r\n", {"\\Seen"}, kDate},
                               {big, {}, kDate},
                               {"Subject: three\r\n", {"\\flagged", "$Work"}, ""}});
    Target t(c.caps);
    ASSERT_EQ(restore(t, tmp.path()), 2) << ej_last_error();
    // The big message's lines are left out of the comparison.
    std::vector<std::string> got;
    for (const std::string &l : t.session())
      if (l.rfind("A line", 0) != 0 && l.find("STATUS") == std::string::npos && l.find("LIST") == std::string::npos)
        got.push_back(l);
    EXPECT_EQ(got, c.want) << c.caps;
    ej::restore::RestoreState s;
    ASSERT_TRUE(ej::restore::state_parse(slurp(tmp.path() + "/restore.json"), &s));
    EXPECT_EQ(s.targets.at(0).restored, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(s.targets.at(0).uidnext, 8u) << c.caps;
  }
}

// A server that will not take one message refuses the MULTIAPPEND command
// that carries it as a whole: the command's messages go again one a
// command, the others are appended, and the one refused is counted and
// named. A refusal that speaks of the folder stops the sending at once.
TEST(RestoreFake, ARefusedBatchGoesAgainOneMessageACommand) {
  struct Case {
    const char *code;
    int state;
    long long restored;
    const char *error;
  } cases[] = {
      {"[LIMIT]", 4, 3, "the server refused to append 1 message to Box; the first is uid 2: [LIMIT] not this one"},
      {"[OVERQUOTA]", 4, 0, "the server refused to append uid 1 to Box: [OVERQUOTA] not this one"},
  };
  for (const Case &k : cases) {
    ej::test::TempDir tmp("ej-restore-fake");
    write_archive(tmp.path(), {{"Subject: one\r\n", {}, kDate},
                               {"Subject: REFUSE-ME\r\n", {}, kDate},
                               {"Subject: three\r\n", {}, kDate},
                               {"Subject: four\r\n", {}, kDate}});
    Target t("IMAP4rev1 LITERAL+ MULTIAPPEND UIDPLUS");
    std::string code = k.code;
    // Every command is answered once its last literal has come: NO when it
    // carried the refused message, else OK with its UIDs.
    bool bad = false;
    t.srv.on("APPEND", [&](const FakeCommand &c) {
      std::lock_guard<std::mutex> g(t.mu);
      t.tag = c.tag;
      t.count = 0;
      bad = false;
      return FakeReply::silent();
    });
    t.srv.on("*", [&](const FakeCommand &c) {
      std::lock_guard<std::mutex> g(t.mu);
      if (c.line.find("REFUSE-ME") != std::string::npos) bad = true;
      if (c.line.empty()) {
        if (bad) return FakeReply::text(t.tag + " NO " + code + " not this one\r\n");
        std::string first = std::to_string(t.next_uid);
        t.next_uid += t.count + 1;
        std::string set = t.count ? first + ":" + std::to_string(t.next_uid - 1) : first;
        return FakeReply::text(t.tag + " OK [APPENDUID 9 " + set + "] done\r\n");
      }
      if (c.line[0] == ' ') t.count++;
      return FakeReply::silent();
    });
    EXPECT_EQ(restore(t, tmp.path()), k.state) << k.code;
    EXPECT_STREQ(ej_last_error(), k.error);
    ej::restore::RestoreState s;
    ASSERT_TRUE(ej::restore::state_parse(slurp(tmp.path() + "/restore.json"), &s));
    std::vector<uint32_t> want = k.restored ? std::vector<uint32_t>{1, 3, 4} : std::vector<uint32_t>{};
    EXPECT_EQ(s.targets.at(0).restored, want) << k.code;
    EXPECT_FALSE(s.targets.at(0).in_flight);
    // The first command carried all four; with [LIMIT], four more, alone.
    int appends = 0;
    for (const std::string &l : t.session()) appends += l.rfind("T APPEND", 0) == 0;
    EXPECT_EQ(appends, k.restored ? 5 : 1) << k.code;
  }
}
