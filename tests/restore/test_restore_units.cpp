// The restore's parts without a server: the checkpoint's text and its
// durable replacement, the flags and dates an APPEND may carry, APPENDUID
// codes, Message-IDs, the manifest fold, and the proof's pairing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <ej.h>

#include "core/dates.h"
#include "restore/append.h"
#include "restore/proof.h"
#include "restore/source.h"
#include "restore/state.h"
#include "test_files.h"

using namespace ej::restore;

TEST(RestoreState, TextReadsBackAndBadTextsReadAsNoTargets) {
  RestoreState s;
  TargetEntry a;
  a.host = "imap.example.com";
  a.port = 993;
  a.user = "bob \"b\"";
  a.folder = "Archiv/2020";
  a.uidvalidity = 17;
  a.uidnext = 40;
  a.restored = {1, 2, 9};
  a.skipped = {4};
  s.targets.push_back(a);
  std::string text = state_text(s);
  EXPECT_EQ(text,
            "{\"targets\":[{\"host\":\"imap.example.com\",\"port\":993,\"user\":\"bob \\\"b\\\"\",\"folder\":"
            "\"Archiv/2020\",\"uidvalidity\":17,\"uidnext\":40,\"restored\":[1,2,9],\"skipped\":[4]}]}\n");
  RestoreState back;
  ASSERT_TRUE(state_parse(text, &back));
  ASSERT_EQ(back.targets.size(), 1u);
  EXPECT_EQ(back.targets[0].user, a.user);
  EXPECT_EQ(back.targets[0].restored, a.restored);
  EXPECT_EQ(back.targets[0].skipped, a.skipped);
  ASSERT_NE(state_find(back, "imap.example.com", 993, a.user, "Archiv/2020"), nullptr);
  EXPECT_EQ(state_find(back, "imap.example.com", 143, a.user, "Archiv/2020"), nullptr);
  EXPECT_FALSE(back.targets[0].in_flight);
  s.targets[0].in_flight = true;
  text = state_text(s);
  EXPECT_NE(text.find(",\"skipped\":[4],\"in_flight\":true}"), std::string::npos) << text;
  ASSERT_TRUE(state_parse(text, &back));
  EXPECT_TRUE(back.targets[0].in_flight);

  // Unsorted and bad UIDs are cleaned; entries without a key are dropped.
  ASSERT_TRUE(state_parse("{\"targets\":[{\"host\":\"h\",\"user\":\"u\",\"folder\":\"f\",\"restored\":[5,3,\"x\",3,0,"
                          "4294967296]},{\"host\":\"h\"}]}",
                          &back));
  ASSERT_EQ(back.targets.size(), 1u);
  EXPECT_EQ(back.targets[0].restored, (std::vector<uint32_t>{3, 5}));
  for (const char *bad : {"", "[]", "{\"targets\":3}", "{\"targets\":[", "nonsense"}) {
    EXPECT_FALSE(state_parse(bad, &back)) << bad;
    EXPECT_TRUE(back.targets.empty());
  }
}

TEST(RestoreState, SaveReplacesTheFilePrivatelyAndLoadReadsIt) {
  ej::test::TempDir tmp("ej-state");
  int fd = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // A temporary file left by a killed run is replaced.
  ej::test::spit(tmp.path() + "/restore.json.tmp", "torn");
  RestoreState s;
  s.targets.push_back(TargetEntry{"h", 143, "u", "f", 3, 9, {1, 2}, {}});
  umask(022);
  ASSERT_EQ(state_save(fd, tmp.path(), s), 0);
  struct stat st{};
  ASSERT_EQ(stat((tmp.path() + "/restore.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(access((tmp.path() + "/restore.json.tmp").c_str(), F_OK), 0);
  RestoreState back = state_load(fd);
  ASSERT_EQ(back.targets.size(), 1u);
  EXPECT_EQ(back.targets[0].uidnext, 9u);
  // A link in the checkpoint's place is not read.
  unlink((tmp.path() + "/restore.json").c_str());
  ASSERT_EQ(symlink("/etc/passwd", (tmp.path() + "/restore.json").c_str()), 0);
  EXPECT_TRUE(state_load(fd).targets.empty());
  close(fd);
}

TEST(RestoreAppend, FlagsSentAreSystemFlagsAndAtomKeywords) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const Case cases[] = {
      {{"\\Seen", "\\Recent", "\\answered", "\\FLAGGED"}, {"\\Seen", "\\Answered", "\\Flagged"}},
      {{"\\Deleted", "\\Draft", "\\Unknown", "\\*"}, {"\\Deleted", "\\Draft"}},
      {{"$Label1", "Work", "$label1", "work"}, {"$Label1", "Work"}},
      {{"bad word", "par(en", "quo\"te", "br]ack", "star*", "pct%", "", "\x7f", "\xc3\xa9t\xc3\xa9"}, {}},
      {{std::string(255, 'k'), std::string(256, 'l')}, {std::string(255, 'k')}},
  };
  for (const Case &c : cases) EXPECT_EQ(flags_to_send(c.in), c.out) << (c.in.empty() ? "" : c.in[0]);
}

TEST(RestoreAppend, DateTimesAndTheirInstants) {
  struct Case {
    const char *text;
    int64_t instant;  // -1: not a date-time an APPEND may carry
  };
  const Case cases[] = {
      {"01-Feb-2020 10:20:30 +0100", 1580548830},
      {"01-Feb-2020 09:20:30 +0000", 1580548830},
      {" 1-Feb-2020 02:20:30 -0700", 1580548830},
      {"29-Feb-2016 00:00:00 +0000", 1456704000},
      {"29-Feb-2015 00:00:00 +0000", -1},
      {"01-feb-2020 10:20:30 +0100", 1580548830},
      {"1-Feb-2020 10:20:30 +0100", -1},
      {"01-Feb-2020 10:20:30", -1},
      {"01-Foo-2020 10:20:30 +0100", -1},
      {"01-Feb-2020 24:00:00 +0100", -1},
      {"01-Feb-2020 10:20:30 +0160", -1},
      {"01-Feb-2020 10:20:30 +0100 ", -1},
      {"", -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ej::core::imap_date_time_instant(c.text), c.instant) << c.text;
    EXPECT_EQ(valid_date_time(c.text), c.instant >= 0) << c.text;
  }
}

TEST(RestoreAppend, AppendUidCodes) {
  struct Case {
    const char *line;
    bool found;
    uint32_t validity;
    std::vector<uint32_t> uids;
  };
  const Case cases[] = {
      {"EJ0001 OK [APPENDUID 38505 3955] APPEND completed", true, 38505, {3955}},
      {"EJ0001 OK [appenduid 7 5:7,9] done", true, 7, {5, 6, 7, 9}},
      {"EJ0001 OK [APPENDUID 7 9:8] done", true, 7, {8, 9}},
      {"EJ0001 OK [APPENDUID 7 1:4000000000] done", true, 7, {1, 2, 3}},
      {"EJ0001 OK APPEND completed", false, 0, {}},
      {"EJ0001 OK [APPENDUID x 5] done", false, 0, {}},
      {"EJ0001 OK [APPENDUID 7 5", false, 0, {}},
  };
  for (const Case &c : cases) {
    uint32_t v = 0;
    std::vector<uint32_t> uids;
    EXPECT_EQ(parse_appenduid(c.line, &v, &uids, 3), c.found) << c.line;
    if (!c.found) continue;
    EXPECT_EQ(v, c.validity) << c.line;
    std::vector<uint32_t> want = c.uids;
    if (want.size() > 3) want.resize(3);
    EXPECT_EQ(uids, want) << c.line;
  }
}

TEST(RestoreSource, MessageIdOfTheHeaderOnly) {
  EXPECT_EQ(message_id_of("Subject: x\r\nMessage-ID: <a@b>\r\n\r\nMessage-ID: <body@x>\r\n"), "<a@b>");
  EXPECT_EQ(message_id_of("message-id:\r\n  <folded@b>\r\nX: y\r\n\r\n"), "<folded@b>");
  EXPECT_EQ(message_id_of("Subject: x\n\nMessage-ID: <body@x>\n"), "");
  EXPECT_EQ(message_id_of("X-Message-ID: <no@b>\r\n\r\n"), "");
}

TEST(RestoreSource, FlagsUpdatesAndRenamesFoldIntoTheirMessage) {
  ej::test::TempDir tmp("ej-fold");
  std::string m = tmp.path() + "/manifest.jsonl";
  ej::test::spit(m,
                 "{\"uid\":3,\"folder\":\"INBOX\",\"file\":\"uid-3.eml\",\"sha256\":\"aa\",\"size\":5,\"from\":\"\","
                 "\"subject\":\"\",\"date\":\"01-Feb-2020 10:20:30 +0100\",\"ts\":1,\"flags\":[\"\\\\Seen\"]}\n"
                 "{\"uid\":2,\"folder\":\"INBOX\",\"file\":\"uid-2.eml\",\"sha256\":\"bb\",\"size\":6}\n"
                 "{\"uid\":9,\"folder\":\"INBOX\",\"update\":\"flags\",\"flags\":[]}\n"
                 "{\"uid\":3,\"folder\":\"INBOX\",\"update\":\"flags\",\"file\":\"cur/3:2,F\",\"flags\":[\"\\\\Flagged\"],"
                 "\"at\":5}\n"
                 "not json\n");
  ArchiveSource src;
  ASSERT_EQ(src.open(tmp.path()), 0) << ej_last_error();
  std::vector<ArchivedMessage> out(src.size());
  for (std::size_t i = 0; i < src.size(); i++) ASSERT_EQ(src.load(i, &out[i]), 0) << ej_last_error();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].uid, 2u);
  EXPECT_FALSE(out[0].flags_known);
  EXPECT_EQ(out[1].uid, 3u);
  EXPECT_EQ(out[1].file, "cur/3:2,F");
  EXPECT_EQ(out[1].flags, std::vector<std::string>{"\\Flagged"});
  EXPECT_EQ(out[1].date, "01-Feb-2020 10:20:30 +0100");
}

namespace {

ArchivedMessage msg(uint32_t uid, const char *sha, std::vector<std::string> flags, const char *date,
                    bool flags_known = true) {
  ArchivedMessage m;
  m.uid = uid;
  m.sha256 = sha;
  m.flags = std::move(flags);
  m.flags_known = flags_known;
  m.date = date;
  return m;
}

ProofResult compare(std::vector<ArchivedMessage> archive, std::vector<ArchivedMessage> target) {
  MessageList a(std::move(archive)), t(std::move(target));
  ProofResult p;
  EXPECT_EQ(compare_messages(a, t, &p), 0);
  return p;
}

constexpr const char *kDate = "01-Feb-2020 10:20:30 +0100";
constexpr const char *kSameInstant = "01-Feb-2020 09:20:30 +0000";
constexpr const char *kLater = "01-Feb-2020 10:20:31 +0100";

}  // namespace

TEST(RestoreProof, PairsByDigestEqualOnesFirst) {
  // Two copies of one message with different flags, restored in the other
  // order: both pair as identical.
  std::vector<ArchivedMessage> archive = {msg(1, "d1", {"\\Seen"}, kDate), msg(2, "d1", {}, kDate),
                                          msg(3, "d3", {"$x", "\\Recent"}, kDate), msg(4, "d4", {}, "", false)};
  std::vector<ArchivedMessage> target = {msg(10, "d1", {}, kSameInstant), msg(11, "d1", {"\\seen"}, kDate),
                                         msg(12, "d3", {"$X"}, kSameInstant), msg(13, "d4", {"\\Seen"}, kLater)};
  ProofResult p = compare(archive, target);
  EXPECT_EQ(p.restored, 4);
  EXPECT_EQ(p.identical, 4);
  EXPECT_EQ(p.differing + p.missing + p.extra, 0);
  EXPECT_TRUE(p.differences.empty());
}

TEST(RestoreProof, DifferencesMissingAndExtra) {
  std::vector<ArchivedMessage> archive = {msg(1, "d1", {"\\Seen"}, kDate), msg(2, "d2", {}, kDate),
                                          msg(3, "d3", {}, kDate), msg(4, "d3", {}, kDate)};
  std::vector<ArchivedMessage> target = {msg(20, "d1", {}, kLater), msg(21, "d2", {}, kSameInstant),
                                         msg(22, "d3", {}, kDate), msg(23, "d9", {}, kDate)};
  ProofResult p = compare(archive, target);
  EXPECT_EQ(p.restored, 3);
  EXPECT_EQ(p.identical, 2);
  EXPECT_EQ(p.differing, 1);
  EXPECT_EQ(p.missing, 1);
  EXPECT_EQ(p.extra, 1);
  EXPECT_EQ(proof_json(p),
            "{\"restored\":3,\"identical\":2,\"differing\":1,\"missing\":1,\"extra\":1,\"differences\":["
            "{\"uid\":1,\"target_uid\":20,\"what\":\"flags\",\"archive\":[\"\\\\Seen\"],\"target\":[]},"
            "{\"uid\":1,\"target_uid\":20,\"what\":\"date\",\"archive\":\"01-Feb-2020 10:20:30 +0100\","
            "\"target\":\"01-Feb-2020 10:20:31 +0100\"},"
            "{\"uid\":4,\"target_uid\":0,\"what\":\"missing\"},{\"uid\":0,\"target_uid\":23,\"what\":\"extra\"}]}");
}
