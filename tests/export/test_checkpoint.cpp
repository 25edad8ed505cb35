// The resume checkpoint and the export file helpers, without a server: the
// exact text of resume.json, reading it back with every rule for odd texts,
// and the helpers that the writer builds on.
#include <gtest/gtest.h>
#include <fcntl.h>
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

// Checks the text formats an export keeps on disk, and the helpers under them, by comparing exact
// strings and parsed fields. Checkpoints go out through checkpoint_text and back through
// checkpoint_parse; manifest lines are written, parsed one at a time, then folded from a file. A
// fold takes two passes: fold_manifest scans a descriptor into FoldedLine entries, and
// ManifestLines reads the same descriptor again to give each message with its updates merged. The
// file must therefore stay open and unchanged between the passes, which the last test breaks on
// purpose.
TEST(Checkpoint, ExactTextAndReadBack) {
  Checkpoint c;
  c.folder = "INBOX";
  c.last_uid = 12;
  c.completed = {5, 9, 12};
  // The done and total counts are arguments, not fields of the checkpoint. Fields still at their
  // defaults write no key, so the text ends with the list.
  EXPECT_EQ(checkpoint_text(c, 3, 3), R"({"folder":"INBOX","last_uid":12,"done":3,"total":3,"completed":[5,9,12]})");
  // UIDVALIDITY, then the mbox length, after the list.
  c.uidvalidity = 1700000001;
  // Zero is a real length, an mbox with nothing in it yet, and is written out. The value for "no
  // length known" is -1, as the table in the next test shows.
  c.mbox_bytes = 0;
  c.manifest_bytes = 4096;
  // This is 2^53 + 1. A parser that went through a double would give back 9007199254740992, so the
  // number has to be read as an integer.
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
  // The same object is parsed into a second time, so the new folder has to replace the one left
  // from the first parse.
  ASSERT_TRUE(checkpoint_parse(checkpoint_text(c, 0, 0), &back));
  EXPECT_EQ(back.folder, c.folder);
}

// An object with a "completed" key is read even when other values are odd; text that is no JSON
// object, or an object without keys, is refused. A value of the wrong type falls back to its
// default instead of failing the parse.
TEST(Checkpoint, OddTexts) {
  struct Row {
    const char *what;
    std::string text;
    bool read;
    uint32_t last;
    std::vector<uint32_t> uids;
    int64_t mbox;
    // The default lets the rows that say nothing of a mod-sequence expect 0, which stands for
    // none.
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
    // A fresh checkpoint for each row, so the refused texts also show that the defaults survive:
    // last_uid 0, no UIDs, mbox_bytes -1.
    Checkpoint c;
    EXPECT_EQ(checkpoint_parse(r.text, &c), r.read);
    EXPECT_EQ(c.last_uid, r.last);
    // The list comes back sorted and without repeats, whatever the text held. In the "odd
    // elements" row, "x" and null both become 0 and collapse into one, and 4294967297 is 2^32 + 1,
    // which wraps to 1 in 32 bits; with the 4 that gives 0, 1, 4.
    EXPECT_EQ(c.completed, r.uids);
    EXPECT_EQ(c.mbox_bytes, r.mbox);
    EXPECT_EQ(c.highestmodseq, r.modseq);
  }
}

// The list has no cap: a UID dropped here would make a resumed run take an archived message for a
// missing one.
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
  EXPECT_TRUE(path_join(out, sizeof out, "/abcdefgh", "12345"));  // 15 characters fit
  // Nine characters, the slash and six more make 16, which leaves no room for the terminating NUL
  // in a buffer of 16.
  EXPECT_FALSE(path_join(out, sizeof out, "/abcdefgh", "123456"));
  // A failed join empties the buffer, so a caller that misses the result cannot go on with a
  // truncated path that names another file.
  EXPECT_STREQ(out, "");

  // 64 hex digits and the NUL.
  char hex[65];
  ej::core::sha256_hex("abc", 3, hex);
  EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ej::core::sha256_hex("", 0, hex);
  EXPECT_STREQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  ej::test::TempDir tmp("ej-files");
  const std::string &dir = tmp.path();
  EXPECT_EQ(mkdirs((dir + "/x/y/2024-01").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(dir + "/x/y/2024-01"));
  // The parents that mkdirs makes on the way are private to the owner too, not just the last
  // directory. The mask limits the comparison to the permission bits.
  EXPECT_EQ(fs::status(dir + "/x").permissions() & fs::perms::all, fs::perms::owner_all);
  spit(dir + "/file", "x");
  // The error number is the return value itself; the caller need not look at errno.
  EXPECT_EQ(mkdirs((dir + "/file/sub").c_str()), ENOTDIR);
}

TEST(JsonEscape, Table) {
  struct Row {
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

TEST(ManifestLines, BothKindsReadAndFlagsCompareAsSets) {
  using ej::exporter::ManifestLine;
  ej::exporter::MessageInfo m;
  m.uid = 7;
  m.date = "01-Feb-2020 10:20:30 +0000";
  m.ts = 1580552430;
  m.from = "a@b";
  m.subject = "s";
  std::string old_line = ej::exporter::manifest_line("INBOX", m, "uid-7.eml", std::string(64, 'a').c_str(), 10);
  EXPECT_EQ(old_line.find("flags"), std::string::npos) << "unknown flags write no key";
  // Known flags are a separate state from the list itself: a message known to have no flags
  // differs from one whose flags were never learned.
  m.flags_known = true;
  m.flags = {"\\Seen", "$Work \"q\""};
  std::string line = ej::exporter::manifest_line("INBOX", m, "uid-7.eml", std::string(64, 'a').c_str(), 10);
  EXPECT_NE(line.find(",\"ts\":1580552430,\"flags\":[\"\\\\Seen\",\"$Work \\\"q\\\"\"]}\n"), std::string::npos) << line;
  for (bool with_flags : {false, true}) {
    const std::string &l = with_flags ? line : old_line;
    // The parser takes the line without its LF, which the writer adds.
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
  // What decides the kind: a message line needs a file and a sha256, and a flags update needs a
  // list made of strings. An unknown "update" value is never taken for a message, even with a file
  // and a digest beside it. Flags of the wrong type do not spoil a message line.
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

  // Order and letter case do not count, and \Recent is left out of the comparison, so its presence
  // on one side is no difference.
  EXPECT_TRUE(ej::exporter::same_flags({"\\Seen", "$A"}, {"$a", "\\SEEN", "\\Recent"}));
  EXPECT_FALSE(ej::exporter::same_flags({"\\Seen"}, {"\\Seen", "\\Flagged"}));
}

namespace {

// Writes the line by hand, LF included, so the fold is tested apart from manifest_line. The file
// name goes in unescaped and must not need escaping; the digest is just "s" and the UID, since a
// fold does not check it.
std::string msg_line(uint32_t uid, const std::string &file, bool flags = false, int64_t size = 5) {
  return "{\"uid\":" + std::to_string(uid) + ",\"folder\":\"INBOX\",\"file\":\"" + file + "\",\"sha256\":\"s" +
         std::to_string(uid) + "\",\"size\":" + std::to_string(size) + (flags ? ",\"flags\":[\"\\\\Draft\"]" : "") +
         "}\n";
}

// What a fold of text gives, each folded line read back: "uid file flags"
// (flags "?" when unknown).
std::vector<std::string> folded(const std::string &text, FoldKeep keep) {
  ej::test::TempDir tmp("ej-fold");
  std::string path = tmp.path() + "/m";
  spit(path, text);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  FoldedLines lines;
  ManifestRead r = fold_manifest(fd, keep, &lines);
  EXPECT_TRUE(r.ok()) << r.text();
  // The end is the whole text even when the last line has no LF.
  EXPECT_EQ(r.end, text.size());
  ManifestLines again(fd, r.end);
  std::vector<std::string> out;
  for (const FoldedLine &f : lines) {
    ManifestLine m;
    EXPECT_EQ(again.message(f, &m), 0);
    EXPECT_EQ(m.flags_known, f.flags_known);
    std::string flags = m.flags_known ? "" : "?";
    for (const std::string &x : m.flags) flags += (flags.empty() ? "" : ",") + x;
    // raw_uid holds the number as written, so a UID past 32 bits such as 4294967296 still shows as
    // itself.
    out.push_back(std::to_string(m.raw_uid) + " " + m.file + " " + flags);
  }
  ::close(fd);
  return out;
}

}  // namespace

// An update belongs to the nearest earlier message line with its UID. kEveryLine keeps the file's
// order and its repeats; kLastPerUid gives one line per UID in ascending order, and a repeated
// line discards the updates of the one it replaces.
TEST(ManifestFold, UpdatesGoToTheLastLineBeforeThemEachKeepAsItSays) {
  // This update names no file, so a rename before it stands. Its "at" is lower than that of the
  // rename, yet it wins when it comes later: position in the file decides, not the time.
  const std::string flagged = "{\"uid\":3,\"folder\":\"INBOX\",\"update\":\"flags\",\"flags\":[\"\\\\Flagged\"],\"at\":1}\n";
  const std::string renamed =
      "{\"uid\":3,\"folder\":\"INBOX\",\"update\":\"flags\",\"file\":\"cur/3:2,S\",\"flags\":[\"\\\\Seen\"],\"at\":2}\n";
  struct Row {
    const char *what;
    std::string text;
    std::vector<std::string> every, last;
  } rows[] = {
      {"no updates, an earlier archive's line without flags", msg_line(2, "b") + msg_line(1, "a", true),
       {"2 b ?", "1 a \\Draft"}, {"1 a \\Draft", "2 b ?"}},
      {"the flags of the last update, the file of the last one that named one",
       msg_line(3, "c") + renamed + flagged + "not json\n" + msg_line(4, "d"),
       {"3 cur/3:2,S \\Flagged", "4 d ?"}, {"3 cur/3:2,S \\Flagged", "4 d ?"}},
      {"an update before its message line, or about no line, changes nothing",
       flagged + msg_line(3, "c") + "{\"uid\":9,\"folder\":\"INBOX\",\"update\":\"flags\",\"flags\":[],\"at\":1}\n",
       {"3 c ?"}, {"3 c ?"}},
      {"a repeated line: every line counts, or the last replaces the first with its updates",
       msg_line(3, "c") + renamed + msg_line(3, "c2") + flagged,
       {"3 cur/3:2,S \\Seen", "3 c2 \\Flagged"}, {"3 c2 \\Flagged"}},
      {"lines without a valid UID are counted but never updated, or passed over",
       "{\"uid\":0,\"file\":\"z\",\"sha256\":\"x\"}\n{\"uid\":4294967296,\"file\":\"big\",\"sha256\":\"x\"}\n" +
           msg_line(4294967295u, "max"),
       {"0 z ?", "4294967296 big ?", "4294967295 max ?"}, {"4294967295 max ?"}},
      {"a last line without its LF", msg_line(5, "e") + msg_line(6, "f").substr(0, msg_line(6, "f").size() - 1),
       {"5 e ?", "6 f ?"}, {"5 e ?", "6 f ?"}},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(folded(r.text, FoldKeep::kEveryLine), r.every) << r.what;
    EXPECT_EQ(folded(r.text, FoldKeep::kLastPerUid), r.last) << r.what;
  }
  // Many UIDs out of order, lines past one window of the reader: the table
  // grows, the sort puts them in order, and each line reads back whole.
  std::string many;
  std::string wide(70000, 'w');
  // 7919 shares no factor with 5000, so the product modulo 5000 takes each value once and UIDs 1
  // to 5000 appear once each, out of order: i = 0 gives 1, i = 1 gives 2920. Five of the lines
  // carry the wide name.
  for (uint32_t i = 0; i < 5000; i++) many += msg_line((i * 7919) % 5000 + 1, i % 1000 ? "f" : wide);
  std::vector<std::string> got = folded(many, FoldKeep::kLastPerUid);
  ASSERT_EQ(got.size(), 5000u);
  for (uint32_t i = 0; i < 5000; i++) EXPECT_EQ(got[i].substr(0, got[i].find(' ')), std::to_string(i + 1));
}

TEST(ManifestFold, ALongLineOrAChangedFileIsAnError) {
  ej::test::TempDir tmp("ej-fold");
  std::string path = tmp.path() + "/m";
  std::string text = msg_line(1, "a") + msg_line(2, std::string(kMaxManifestLine, 'x')) + msg_line(3, "c");
  spit(path, text);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FoldedLines lines;
  ManifestRead r = fold_manifest(fd, FoldKeep::kEveryLine, &lines);
  EXPECT_EQ(r.too_long, 2u);
  EXPECT_EQ(r.text(), "line 2 is longer than 16 MiB");
  ASSERT_EQ(lines.size(), 1u);

  // Cut, or rewritten in place, after the fold: what is read again is
  // not the fold's line, and says so.
  text = msg_line(1, "a") + msg_line(2, "b") + "{\"uid\":2,\"folder\":\"INBOX\",\"update\":\"flags\",\"flags\":[],\"at\":1}\n";
  ASSERT_EQ(ftruncate(fd, 0), 0);
  ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  // pwrite does not move the file offset, so it is put back to the start, where it was for the
  // first fold.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  r = fold_manifest(fd, FoldKeep::kLastPerUid, &lines);
  ASSERT_TRUE(r.ok());
  // Two entries, not three: the fold replaces what the vector held from the one before.
  ASSERT_EQ(lines.size(), 2u);
  // UID 7 is as wide as UID 1, so the lines still begin where the fold found them and only the
  // content gives the change away. The first entry now reads another UID; the second has its
  // message line intact, but its update line is no longer a flags update.
  std::string other = msg_line(7, "a") + msg_line(2, "b") + "{\"uid\":2,\"folder\":\"INBOX\",\"update\":\"other\"}\n";
  ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
  ManifestLines again(fd, r.end);
  ManifestLine m;
  EXPECT_EQ(again.message(lines[0], &m), kManifestChanged);
  EXPECT_EQ(again.message(lines[1], &m), kManifestChanged);
  // Only the first line is left, so the second entry now lies past the end of the file; that is
  // reported as a change as well.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(msg_line(1, "a").size())), 0);
  ManifestLines cut(fd, r.end);
  EXPECT_EQ(cut.message(lines[1], &m), kManifestChanged);
  EXPECT_EQ(ManifestRead{kManifestChanged}.text(), "it changed while it was read");
  ::close(fd);
}
