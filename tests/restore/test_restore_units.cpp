// The restore's parts without a server: the checkpoint's text and its
// durable replacement, the flags and dates an APPEND may carry, APPENDUID
// codes, Message-IDs, the manifest fold, and the proof's pairing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <ej.h>

#include "core/dates.h"
#include "export/layout.h"
#include "export/manifest.h"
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
  // The text is compared byte for byte, so key order, the escaped quotes in the user name and the
  // closing newline are all fixed here. While in_flight is false its key is left out, and the
  // parse below reads a missing key back as false.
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
  // An entry is found by host, port, user and folder together: the same account and folder on port
  // 143 is another target.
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
  // Of the six values given for restored, the string, the 0 and 4294967296 (one past the largest
  // 32-bit UID) are dropped, and 5,3,3 comes out sorted without the repeat as 3,5. The first entry
  // is kept though it has no port or uidvalidity; the second lacks user and folder and goes.
  ASSERT_EQ(back.targets.size(), 1u);
  EXPECT_EQ(back.targets[0].restored, (std::vector<uint32_t>{3, 5}));
  // When the loop starts, back still holds the target parsed above, so the first bad text also
  // shows that a failed parse empties its output and leaves no old targets behind.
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
  // The values are matched to the fields by position, so a field added in the middle of
  // TargetEntry would shift them; the 9 must land in uidnext, which is read back below. in_flight
  // is not given and keeps its default.
  s.targets.push_back(TargetEntry{"h", 143, "u", "f", 3, 9, {1, 2}, {}});
  // Under this umask a file created with mode 0666 would end as 0644, so the 0600 checked below
  // has to come from state_save itself.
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
  // The rows show that system flags match in any case and go out in their standard spelling, while
  // \Recent, unknown backslash names and \* are dropped. Keywords keep the spelling seen first, so
  // $label1 after $Label1 is a duplicate. A keyword must be a plain ASCII atom of at most 255
  // characters.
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
  // The first three rows are one moment in three zones: 10:20:30 +0100, 09:20:30 +0000 and
  // 02:20:30 -0700 all give 1580548830. A day of one digit needs its leading space, so " 1-Feb"
  // passes and "1-Feb" does not. 29 February needs a leap year, hour 24 and zone minute 60 are out
  // of range, and a trailing space is refused.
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
  // A reversed range such as 9:8 is read upwards, as 8 and 9. The range 1:4000000000 shows why the
  // caller passes a limit: a server's reply must not make the parser build a list of billions of
  // UIDs. A code without its closing bracket or with a validity that is no number counts as not
  // found.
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
    // The parser was given a limit of 3, so the table may list the full set: 5:7,9 names four UIDs
    // and the expected result is cut to 5, 6 and 7.
    if (want.size() > 3) want.resize(3);
    EXPECT_EQ(uids, want) << c.line;
  }
}

TEST(RestoreSource, MessageIdOfTheHeaderOnly) {
  EXPECT_EQ(message_id_of("Subject: x\r\nMessage-ID: <a@b>\r\n\r\nMessage-ID: <body@x>\r\n"), "<a@b>");
  // The value may start on a folded continuation line; its leading white space is not part of the
  // ID.
  EXPECT_EQ(message_id_of("message-id:\r\n  <folded@b>\r\nX: y\r\n\r\n"), "<folded@b>");
  // Bare LF line ends must close the header too, or the ID in the body would be taken for the
  // message's own.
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
  // Six lines make two messages: the flags update for uid 9 has no message to fold into and adds
  // none, and the line that is not JSON is passed over without failing the open. The messages come
  // in UID order, though uid 3 stands first in the manifest.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].uid, 2u);
  // A line without a flags key means the flags are unknown, which differs from an empty list: the
  // proof does not compare unknown flags.
  EXPECT_FALSE(out[0].flags_known);
  EXPECT_EQ(out[1].uid, 3u);
  // The update's file and flags replace the earlier ones, while the date, which the update does
  // not carry, stays as first written.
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
// The same moment as kDate in another zone, so a comparison of the date texts would wrongly see a
// difference; kLater is one second on and must count as one.
constexpr const char *kSameInstant = "01-Feb-2020 09:20:30 +0000";
constexpr const char *kLater = "01-Feb-2020 10:20:31 +0100";

}  // namespace

TEST(RestoreProof, PairsByDigestEqualOnesFirst) {
  // Two copies of one message with different flags, restored in the other
  // order: both pair as identical.
  std::vector<ArchivedMessage> archive = {msg(1, "d1", {"\\Seen"}, kDate), msg(2, "d1", {}, kDate),
                                          msg(3, "d3", {"$x", "\\Recent"}, kDate), msg(4, "d4", {}, "", false)};
  // Uid 1 must pass over uid 10, whose flags differ, and take uid 11, which leaves uid 10 for uid
  // 2; taking the first copy each time would make both pairs differ. Uid 3 agrees because flag
  // case and \Recent do not count. Uid 4 has neither known flags nor a date, so nothing in uid 13
  // can contradict it.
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
  // Uid 1 differs in flags and date, which is one differing message but two entries in the list.
  // Restored counts differing pairs as well, hence 2 + 1 = 3. Two archived copies of d3 meet one
  // in the target, so uid 4 is missing. A UID of 0 in the text marks the side that has no message.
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

namespace {

// The pairing as one pass over lists held whole makes it: the reference
// the proof's reading by digest must agree with.
ProofResult compare_in_memory(const std::vector<ArchivedMessage> &archive, const std::vector<ArchivedMessage> &target) {
  // The check is one-sided: unknown flags or an unreadable date in the archive agree with whatever
  // the target has. An unreadable target date gives -1 and so never equals a valid archived one.
  auto agree = [](const ArchivedMessage &a, const ArchivedMessage &t) {
    bool flags = !a.flags_known || ej::exporter::same_flags(a.flags, t.flags);
    int64_t ia = ej::core::imap_date_time_instant(a.date);
    return std::pair(flags, ia < 0 || ia == ej::core::imap_date_time_instant(t.date));
  };
  auto text = [](const std::vector<std::string> &f) {
    std::string out;
    ej::exporter::append_flags_json(out, f);
    return out;
  };
  ProofResult p;
  // The limit cuts the list alone; the counters are raised outside this helper and stay exact.
  auto note = [&](ProofDifference d) {
    if (p.differences.size() < kMaxDifferences) p.differences.push_back(std::move(d));
  };
  std::map<std::string, std::vector<const ArchivedMessage *>> by_digest;
  for (const ArchivedMessage &t : target) by_digest[t.sha256].push_back(&t);
  std::vector<char> paired(archive.size(), 0);
  // Identical pairs are taken for the whole archive before any differing pair is made. In a single
  // pass, an early message that differs could use up the target copy that a later message equals.
  for (std::size_t i = 0; i < archive.size(); i++) {
    auto &cands = by_digest[archive[i].sha256];
    for (auto c = cands.begin(); c != cands.end(); ++c) {
      if (agree(archive[i], **c) == std::pair(true, true)) {
        paired[i] = 1;
        p.restored++;
        p.identical++;
        // The erase invalidates c, so the loop must be left at once.
        cands.erase(c);
        break;
      }
    }
  }
  for (std::size_t i = 0; i < archive.size(); i++) {
    if (paired[i]) continue;
    const ArchivedMessage &a = archive[i];
    auto &cands = by_digest[a.sha256];
    // Looking up an unknown digest adds an empty list to the map, which is harmless: it reads as
    // missing here and yields no extras below.
    if (cands.empty()) {
      p.missing++;
      note({a.uid, 0, "missing", "", ""});
      continue;
    }
    const ArchivedMessage &t = *cands.front();
    cands.erase(cands.begin());
    p.restored++;
    p.differing++;
    auto [flags, date] = agree(a, t);
    if (!flags) note({a.uid, t.uid, "flags", text(a.flags), text(t.flags)});
    if (!date) note({a.uid, t.uid, "date", a.date, t.date});
  }
  std::vector<uint32_t> extra;
  for (auto &[digest, left] : by_digest)
    for (const ArchivedMessage *t : left) extra.push_back(t->uid);
  // The map is walked in digest order, so the leftovers are sorted to list extras by target UID.
  std::sort(extra.begin(), extra.end());
  for (uint32_t u : extra) {
    p.extra++;
    note({0, u, "extra", "", ""});
  }
  return p;
}

}  // namespace

TEST(RestoreProof, ReadingByDigestPairsAsTheWholeListsWould) {
  // Random sides over few digests, so that digests repeat, flags and
  // dates differ, messages go missing or come extra, and (with the larger
  // sides) the differences pass the listed limit.
  const char *dates[] = {kDate, kSameInstant, kLater, ""};
  const std::vector<std::string> flag_sets[] = {{}, {"\\Seen"}, {"\\seen", "\\Recent"}, {"$X"}};
  // A fixed seed repeats the same rounds on each run with the same C library, so a round named in
  // a failure can be run again.
  std::srand(11);
  for (int round = 0; round < 60; round++) {
    std::size_t n = round < 50 ? 1 + std::rand() % 30 : 1500 + std::rand() % 1000;
    int digests = 1 + std::rand() % (round < 50 ? 8 : 2000);
    auto side = [&](std::size_t count, uint32_t first_uid, bool shuffled) {
      std::vector<ArchivedMessage> v;
      for (std::size_t i = 0; i < count; i++) {
        std::string sha = "d" + std::to_string(std::rand() % digests);
        v.push_back(msg(first_uid + static_cast<uint32_t>(i), sha.c_str(), flag_sets[std::rand() % 4],
                        dates[std::rand() % 4], std::rand() % 5 != 0));
      }
      if (shuffled) std::shuffle(v.begin(), v.end(), std::default_random_engine(static_cast<unsigned>(round)));
      return v;
    };
    std::vector<ArchivedMessage> archive = side(n, 1, false);
    // Fewer is capped at n because the sizes are unsigned: with n = 1 and more = 0 the target may
    // shrink to 0 messages but cannot wrap round to a huge count.
    std::size_t more = static_cast<std::size_t>(std::rand() % 5), fewer = std::min<std::size_t>(n, std::rand() % 5);
    std::vector<ArchivedMessage> target = side(n + more - fewer, 1000, round % 2 == 1);
    ProofResult want = compare_in_memory(archive, target);
    ProofResult got = compare(archive, target);
    // Comparing the JSON checks the order and content of the listed differences along with the
    // counts.
    ASSERT_EQ(proof_json(got), proof_json(want)) << "round " << round;
    ASSERT_EQ(got.differences.size(), want.differences.size());
  }
}

TEST(RestoreSource, AManifestThatCannotBeReadWholeIsNoArchive) {
  ej::test::TempDir tmp("ej-source");
  const std::string line = "{\"uid\":1,\"folder\":\"INBOX\",\"file\":\"uid-1.eml\",\"sha256\":\"aa\",\"size\":1}\n";
  ej::test::spit(tmp.path() + "/manifest.jsonl", line + "{\"uid\":2,\"subject\":\"" + std::string(16 << 20, 's') + "\"}\n");
  ArchiveSource src;
  EXPECT_EQ(src.open(tmp.path()), -1);
  EXPECT_EQ(std::string(ej_last_error()),
            "cannot read manifest.jsonl in " + tmp.path() + ": line 2 is longer than 16 MiB");
}
