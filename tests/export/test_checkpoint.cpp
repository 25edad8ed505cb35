// The resume checkpoint and the export file helpers, without a server: the
// exact text of resume.json, reading it back with every rule for odd texts,
// and the helpers that the writer builds on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "test_files.h"
#include "core/jsonout.h"
#include "core/digest.h"
#include "export/checkpoint.h"
#include "export/files.h"
#include "export/layout.h"
#include "export/manifest.h"

using namespace ej::exporter;
namespace fs = std::filesystem;

using ej::test::slurp;
using ej::test::spit;

// Pins the exact byte layout of resume.json, first with only the basic fields set and then with
// the optional ones. The second text is then parsed back, so a change to key order or number
// format shows up here.
TEST(Checkpoint, ExactTextAndReadBack) {
  Checkpoint c;
  c.folder = "INBOX";
  c.last_uid = 12;
  c.completed = {5, 9, 12};
  // With the optional fields left at their defaults, their keys are absent and the object ends
  // after the completed list.
  EXPECT_EQ(checkpoint_text(c, 3, 3), R"({"folder":"INBOX","last_uid":12,"done":3,"total":3,"completed":[5,9,12]})");
  // UIDVALIDITY, then the mbox length, after the list.
  c.uidvalidity = 1700000001;
  // Zero is a real length and must be written. An unset length is -1, as the odd texts below show,
  // and writes no key.
  c.mbox_bytes = 0;
  c.manifest_bytes = 4096;
  // This is 2^53 + 1. A reader that went through a double would return 9007199254740992, so the
  // check below proves the value stays an integer both ways.
  c.highestmodseq = 9007199254740993;  // past a double's exact integers
  std::string text = checkpoint_text(c, 3, 3);
  EXPECT_EQ(text, R"({"folder":"INBOX","last_uid":12,"done":3,"total":3,"completed":[5,9,12],)"
                  R"("uidvalidity":1700000001,"mbox_bytes":0,"manifest_bytes":4096,"highestmodseq":9007199254740993})");
  Checkpoint back;
  ASSERT_TRUE(checkpoint_parse(text, &back));
  EXPECT_TRUE(back.has_folder);
  EXPECT_EQ(back.folder, "INBOX");
  EXPECT_EQ(back.last_uid, 12u);
  EXPECT_EQ(back.uidvalidity, 1700000001u);
  EXPECT_EQ(back.mbox_bytes, 0);
  EXPECT_EQ(back.manifest_bytes, 4096);
  EXPECT_EQ(back.highestmodseq, 9007199254740993u);
  EXPECT_EQ(back.completed, (std::vector<uint32_t>{5, 9, 12}));

  // A folder name with quotes and backslashes comes back unchanged.
  c.folder = "Say \"hi\" \\ now";
  // back still holds the first result, so the parse has to replace the old folder. The counts of 0
  // disagree with the three completed UIDs, and the text is still accepted.
  ASSERT_TRUE(checkpoint_parse(checkpoint_text(c, 0, 0), &back));
  EXPECT_EQ(back.folder, c.folder);
}

// Each row gives a text, whether the parse accepts it, and the fields expected afterwards. A
// refused text leaves the defaults: last UID 0, no UIDs, mbox length -1 and mod-sequence 0. In an
// accepted text, a bad value costs only its own field.
TEST(Checkpoint, OddTexts) {
  struct Row {
    const char *what;
    std::string text;
    bool read;
    uint32_t last;
    // Expected sorted and without repeats, whatever the order in the text. In the odd elements
    // row, "x" and null both become 0 and 4294967297 (2^32 + 1) wraps to 1, so
    // [4,"x",null,4294967297] gives {0, 1, 4}.
    std::vector<uint32_t> uids;
    int64_t mbox;
    uint64_t modseq = 0;
  } rows[] = {
      {"no folder key", R"({"last_uid":9,"completed":[1,2]})", true, 9, {1, 2}, -1},
      {"empty text", "", false, 0, {}, -1},
      {"not JSON", "{\"last_uid\":", false, 0, {}, -1},
      {"empty object", "{}", false, 0, {}, -1},
      {"array root", "[1,2]", false, 0, {}, -1},
      {"last_uid as a string", R"({"last_uid":"12","completed":[3]})", true, 0, {3}, -1},
      {"odd elements", R"({"last_uid":7.9,"completed":[4,"x",null,4294967297]})", true, 7, {0, 1, 4}, -1},
      {"completed not an array", R"({"last_uid":3,"completed":"1,2"})", true, 3, {}, -1},
      {"unsorted list, repeats", R"({"completed":[9,3,5,3]})", true, 0, {3, 5, 9}, -1},
      {"mbox length", R"({"completed":[],"mbox_bytes":1234})", true, 0, {}, 1234},
      {"negative or odd mbox length", R"({"mbox_bytes":-5,"completed":[]})", true, 0, {}, -1},
      {"mod-sequence", R"({"completed":[],"highestmodseq":18446744073709551615})", true, 0, {}, -1,
       18446744073709551615u},
      {"mod-sequence not a count", R"({"completed":[],"highestmodseq":-3})", true, 0, {}, -1, 0},
      {"mod-sequence as a string", R"({"completed":[],"highestmodseq":"7"})", true, 0, {}, -1, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh object for each row, so values from an earlier row cannot hide a field that the
    // parse left unset.
    Checkpoint c;
    EXPECT_EQ(checkpoint_parse(r.text, &c), r.read);
    EXPECT_EQ(c.last_uid, r.last);
    EXPECT_EQ(c.completed, r.uids);
    EXPECT_EQ(c.mbox_bytes, r.mbox);
    EXPECT_EQ(c.highestmodseq, r.modseq);
  }
}

// The list must not be capped or shortened on the way out or back in. A UID lost here would no
// longer count as completed on a resume.
TEST(Checkpoint, KeepsEveryCompletedUid) {
  Checkpoint c;
  c.folder = "INBOX";
  for (uint32_t uid = 1; uid <= 250000; uid++) c.completed.push_back(uid);
  c.last_uid = 250000;
  Checkpoint back;
  ASSERT_TRUE(checkpoint_parse(checkpoint_text(c, 0, 0), &back));
  EXPECT_EQ(back.completed.size(), 250000u);
  EXPECT_EQ(back.completed.back(), 250000u);
}

TEST(ExportFiles, Helpers) {
  char out[16];
  EXPECT_TRUE(path_join(out, sizeof out, "/a/b", "c.eml"));
  EXPECT_STREQ(out, "/a/b/c.eml");
  // 9 characters, the slash and 5 more make 15, and the terminating NUL fills the 16-byte buffer
  // exactly.
  EXPECT_TRUE(path_join(out, sizeof out, "/abcdefgh", "12345"));  // 15 characters fit
  EXPECT_FALSE(path_join(out, sizeof out, "/abcdefgh", "123456"));
  // On overflow the buffer is emptied. It held a path from the call before, so neither that path
  // nor a truncated one can be used by mistake.
  EXPECT_STREQ(out, "");

  // 64 hex digits and the terminating NUL.
  char hex[65];
  ej::core::sha256_hex("abc", 3, hex);
  EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ej::core::sha256_hex("", 0, hex);
  EXPECT_STREQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  ej::test::TempDir tmp("ej-files");
  const std::string &dir = tmp.path();
  EXPECT_EQ(mkdirs((dir + "/x/y/2024-01").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(dir + "/x/y/2024-01"));
  // A parent made along the way is open to its owner only, as the archive holds private mail.
  EXPECT_EQ(fs::status(dir + "/x").permissions() & fs::perms::all, fs::perms::owner_all);
  spit(dir + "/file", "x");
  // The error comes back as the errno value itself, not as -1. A regular file in the middle of the
  // path is not replaced.
  EXPECT_EQ(mkdirs((dir + "/file/sub").c_str()), ENOTDIR);
}

TEST(JsonEscape, Table) {
  struct Row {
    // Held as std::string because the last row has a NUL inside, which a C string would end at.
    std::string in, out;
  } rows[] = {
      {"plain", "plain"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"\n\r\t\b\f\x01\x1f", "\\n\\r\\t\\b\\f\\u0001\\u001f"},
      {"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x93\xa7", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x93\xa7"},
      {"Latin-1 \xfc", "Latin-1 \\u00fc"},
      {"cut \xe2\x82", "cut \\u00e2\\u0082"},
      {"overlong \xc0\xaf", "overlong \\u00c0\\u00af"},
      {"surrogate \xed\xa0\x80", "surrogate \\u00ed\\u00a0\\u0080"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
  };
  for (const auto &r : rows) {
    std::string got;
    ej::core::json_escape(got, r.in);
    EXPECT_EQ(got, r.out) << r.in;
  }
}

// Covers writing and reading both kinds of manifest line, the message line and the later flags
// update, and then the comparison of flag lists.
TEST(ManifestLines, BothKindsReadAndFlagsCompareAsSets) {
  using ej::exporter::ManifestLine;
  ej::exporter::MessageInfo m;
  m.uid = 7;
  m.date = "01-Feb-2020 10:20:30 +0000";
  // The same moment as the date above, in Unix seconds.
  m.ts = 1580552430;
  m.from = "a@b";
  m.subject = "s";
  std::string old_line = ej::exporter::manifest_line("INBOX", m, "uid-7.eml", std::string(64, 'a').c_str(), 10);
  EXPECT_EQ(old_line.find("flags"), std::string::npos) << "unknown flags write no key";
  // From here the flags are written. Known flags are marked separately from the list itself, so a
  // message with no flags can be told from one whose flags were not recorded.
  m.flags_known = true;
  m.flags = {"\\Seen", "$Work \"q\""};
  std::string line = ej::exporter::manifest_line("INBOX", m, "uid-7.eml", std::string(64, 'a').c_str(), 10);
  EXPECT_NE(line.find(",\"ts\":1580552430,\"flags\":[\"\\\\Seen\",\"$Work \\\"q\\\"\"]}\n"), std::string::npos) << line;
  for (bool with_flags : {false, true}) {
    const std::string &l = with_flags ? line : old_line;
    // The writer ends each line with a newline, and the parser is given the line without it.
    ManifestLine r = ej::exporter::parse_manifest_line(l.substr(0, l.size() - 1));
    EXPECT_EQ(r.kind, ManifestLine::kMessage);
    EXPECT_EQ(r.uid, 7u);
    EXPECT_EQ(r.file, "uid-7.eml");
    EXPECT_EQ(r.size, 10);
    EXPECT_EQ(r.ts, 1580552430);
    EXPECT_EQ(r.flags_known, with_flags);
  }
  EXPECT_EQ(ej::exporter::parse_manifest_line(line.substr(0, line.size() - 1)).flags, m.flags);

  std::string up = ej::exporter::flags_update_line("INBOX", 7, {"\\Answered"}, 99, "cur/x:2,R");
  EXPECT_EQ(up, "{\"uid\":7,\"folder\":\"INBOX\",\"update\":\"flags\",\"file\":\"cur/x:2,R\",\"flags\":[\"\\\\Answered\"],\"at\":99}\n");
  ManifestLine u = ej::exporter::parse_manifest_line(up.substr(0, up.size() - 1));
  EXPECT_EQ(u.kind, ManifestLine::kFlagsUpdate);
  EXPECT_EQ(u.file, "cur/x:2,R");
  EXPECT_EQ(u.at, 99);
  // A file without a sha256 is not enough for a message line, and an update of an unknown type is
  // kOther even when file and sha256 are present. A flags value that is not a list does not stop a
  // message line from being read as one.
  struct Row {
    const char *text;
    ManifestLine::Kind kind;
  } rows[] = {
      {"not json", ManifestLine::kOther},
      {"{\"uid\":1,\"file\":\"f\"}", ManifestLine::kOther},
      {"{\"uid\":1,\"update\":\"flags\"}", ManifestLine::kOther},
      {"{\"uid\":1,\"update\":\"flags\",\"flags\":[1]}", ManifestLine::kOther},
      {"{\"uid\":1,\"update\":\"other\",\"flags\":[],\"file\":\"f\",\"sha256\":\"x\"}", ManifestLine::kOther},
      {"{\"uid\":1,\"file\":\"f\",\"sha256\":\"x\",\"flags\":\"\\\\Seen\"}", ManifestLine::kMessage},
  };
  for (const Row &r : rows) EXPECT_EQ(ej::exporter::parse_manifest_line(r.text).kind, r.kind) << r.text;

  // Order and letter case do not count, and \Recent is ignored: it is session state set by the
  // server, so it would otherwise report changes that nobody made.
  EXPECT_TRUE(ej::exporter::same_flags({"\\Seen", "$A"}, {"$a", "\\SEEN", "\\Recent"}));
  EXPECT_FALSE(ej::exporter::same_flags({"\\Seen"}, {"\\Seen", "\\Flagged"}));
}
