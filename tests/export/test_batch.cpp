// The batch export without a real server: folder directory names, the status
// text (labels, and a text that stays valid JSON whatever the folder names),
// the refusals of a bad call, and against the fake server a failure in the
// middle of a batch, folders that fail alone and long names kept whole.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <ej.h>

#include "core/text.h"
#include "export/batch.h"
#include "fake_imap.h"
#include "job_wait.h"
#include "test_files.h"

using ej::exporter::s_batch;
using ej::test::FakeCommand;
using ej::test::FakeImap;
using ej::test::FakeReply;
using ej::test::wait_batch_end;
namespace fs = std::filesystem;

namespace {

// cap counts the terminating NUL, as the buffer is a C string: the default of 128 leaves room for
// 127 bytes of name, and a cap of 4 turns "abcdef" into "abc".
std::string sanitized(const std::string &in, std::size_t cap = 128) {
  std::vector<char> out(cap);
  ej::exporter::sanitize_folder(out.data(), cap, in.c_str());
  return out.data();
}

// The batch status, parsed; fails the test when it is not JSON.
struct Status {
  // The -1 defaults are no value a test expects, so a status that could not be parsed is not taken
  // for an idle batch, whose state is 0.
  int state = -1, folder_idx = -1, done = -1;
  std::string current;
  std::vector<std::pair<std::string, std::string>> folders;  // in text order
};

// Asks the library for a new text at each call. A parse failure is recorded without stopping the
// test, so the caller goes on with the -1 defaults and an empty folder list.
Status status() {
  const char *text = ej_export_all_status_json();
  Status s;
  yyjson_doc *d = yyjson_read(text, std::strlen(text), 0);
  EXPECT_NE(d, nullptr) << text;
  if (!d) return s;
  yyjson_val *r = yyjson_doc_get_root(d);
  s.state = static_cast<int>(yyjson_get_int(yyjson_obj_get(r, "state")));
  s.folder_idx = static_cast<int>(yyjson_get_int(yyjson_obj_get(r, "folder_idx")));
  s.done = static_cast<int>(yyjson_get_int(yyjson_obj_get(r, "done_folders")));
  // The parsed strings belong to the yyjson document, so they are copied into s before the
  // document is freed below.
  s.current = yyjson_get_str(yyjson_obj_get(r, "current"));
  yyjson_val *k, *v;
  yyjson_obj_iter it = yyjson_obj_iter_with(yyjson_obj_get(r, "folders"));
  // yyjson's iterator hands out keys, and the value is looked up from its key. A vector takes the
  // pairs, so the order of the text and any repeated key stay visible to the tests.
  while ((k = yyjson_obj_iter_next(&it))) {
    v = yyjson_obj_iter_get_val(k);
    s.folders.emplace_back(yyjson_get_str(k), yyjson_get_str(v));
  }
  yyjson_doc_free(d);
  return s;
}

// Puts names into the batch record as a started batch would.
void set_folders(const std::vector<std::string> &names) {
  // s_batch is one global record shared by the tests. Only its folder list is replaced here:
  // state, folder_idx, done and dir keep what an earlier step put there, so a test that sets them
  // also puts them back.
  s_batch.folders.clear();
  for (const auto &n : names) {
    auto f = std::make_unique<ej::exporter::BatchFolder>();
    f->name = n;
    s_batch.folders.push_back(std::move(f));
  }
  // Runs after all names are in the record, because a folder's directory depends on the others:
  // "A_B" becomes "A_B_2" when "A/B" before it has already taken "A_B".
  ej::exporter::batch_dir_names(s_batch);
}

// The directory names the batch gave its folders.
std::vector<std::string> batch_dirs() {
  std::vector<std::string> dirs;
  for (const auto &f : s_batch.folders) dirs.push_back(f->dir);
  return dirs;
}

}  // namespace

// A slash, a quote and a backslash each become one underscore, so the length stays the same. Dots
// are replaced when the whole name is "." or "..", which a file system reads as a directory of its
// own; "..." and the dot in "./x" stay. The encoded "Entw&APw-rfe" passes unchanged, since
// decoding belongs to batch_dir_names and not to this step.
TEST(BatchNames, SanitizedFolderNames) {
  const std::string long_name(200, 'x');
  const struct {
    std::string in, out;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"Parent/Child", "Parent_Child"},
      {"Say \"hi\"", "Say _hi_"},
      {"back\\slash", "back_slash"},
      {".", "_"},
      {"..", "__"},
      {"...", "..."},
      {"./x", "._x"},
      {"Entw&APw-rfe", "Entw&APw-rfe"},
      {long_name, std::string(127, 'x')},
  };
  for (const auto &c : cases) EXPECT_EQ(sanitized(c.in), c.out) << c.in;
  EXPECT_EQ(sanitized("abcdef", 4), "abc");
}

TEST(BatchNames, FoldersThatSanitizeAlikeGetTheirOwnDirectories) {
  const std::string long_a(127, 'a');
  // The first three names all sanitize to "A_B" and get no suffix, "_2" and "_3" in list order.
  // The fourth is really called "A_B_2", but that name is taken by then, so it becomes "A_B_2_2".
  // The last two both become 126 letters and an underscore, 127 bytes in all; the second is cut to
  // 125 letters to make room for its "_2" within the same 127.
  set_folders({"A/B", "A_B", "A\"B", "A_B_2", "INBOX", long_a.substr(0, 126) + "/", long_a.substr(0, 126) + "\\"});
  std::vector<std::string> dirs = batch_dirs();
  EXPECT_EQ(dirs, (std::vector<std::string>{"A_B", "A_B_2", "A_B_3", "A_B_2_2", "INBOX", long_a.substr(0, 126) + "_",
                                            long_a.substr(0, 125) + "_2"}));
  // Leaves no folders in the shared record for the tests that run after this one.
  s_batch.folders.clear();
}

TEST(BatchNames, DirectoriesTakeTheReadableNameButKeepAnOlderArchivesOne) {
  ej::test::TempDir top("ej-batch-names");
  // batch_dir_names looks under s_batch.dir for directories that already exist, so the path must
  // be set before set_folders. The directory is still empty here, and the first round shows the
  // names chosen without any older archive.
  ej::core::copy_cut(s_batch.dir, top.path());
  // "Entw&APw-rfe" is "Entwürfe"; "&-" is a plain "&"; "A&-B" and "A&B"
  // (not the server's form, taken as it is) then share a name.
  set_folders({"Entw&APw-rfe", "R&-D", "A&-B", "A&B", "Gel&APY-scht/Alt", "INBOX"});
  std::vector<std::string> dirs = batch_dirs();
  EXPECT_EQ(dirs, (std::vector<std::string>{"Entw\xc3\xbcrfe", "R&D", "A&B", "A&B_2", "Gel\xc3\xb6scht_Alt", "INBOX"}));

  // An archive an earlier release wrote under the server's form goes on in
  // that directory; where both exist, the readable one is taken.
  fs::create_directory(top.path() + "/Entw&APw-rfe");
  fs::create_directory(top.path() + "/R&-D");
  fs::create_directory(top.path() + "/R&D");
  // The three folders cover the three situations: only the encoded directory exists, both exist,
  // and neither does. The directories have to be created before this call, as the names are
  // settled inside it.
  set_folders({"Entw&APw-rfe", "R&-D", "Gel&APY-scht/Alt"});
  dirs = batch_dirs();
  EXPECT_EQ(dirs, (std::vector<std::string>{"Entw&APw-rfe", "R&D", "Gel\xc3\xb6scht_Alt"}));
  // Clears the path too, or later tests would have their names compared with the directories of
  // this one.
  s_batch.dir[0] = '\0';
  s_batch.folders.clear();
}

TEST(BatchNames, ALongReadableNameIsCutOnACharacterBoundary) {
  // 63 two-byte characters are 126 bytes; the 64th does not fit whole.
  std::string readable;
  for (int i = 0; i < 64; i++) readable += "\xc3\xbc";
  // The input is 128 bytes and the limit 127. A cut at 127 would leave the first half of the last
  // character, which is not valid UTF-8, so the result steps back to 126.
  EXPECT_EQ(sanitized(readable), readable.substr(0, 126));
  // The differing last letters lie beyond the cut, so both names collapse to the same 126 bytes.
  // The suffix needs two of the 127 bytes and leaves 125, which falls inside a character; the
  // second name therefore keeps 62 characters, 124 bytes, before its "_2".
  set_folders({readable + "x", readable + "y"});
  EXPECT_EQ(s_batch.folders[0]->dir, readable.substr(0, 126));
  EXPECT_EQ(s_batch.folders[1]->dir, readable.substr(0, 124) + "_2");
  s_batch.folders.clear();
}

// A pattern has to cover the whole name, with case respected: "Trash" leaves "Trash/Old" alone.
// '*' runs across the hierarchy delimiter and '%' stops at it, and both may stand for nothing at
// all. In "a*b*c" on "aXbYbZc" the second '*' has to take "YbZ", so a matcher must be able to
// extend a wildcard past the first 'b' it could stop at.
TEST(BatchNames, ExcludePatternsMatchAsListPatternsDo) {
  const struct {
    const char *pattern, *name;
    char delim;
    bool match;
  } cases[] = {
      {"Trash", "Trash", '/', true},
      {"Trash", "trash", '/', false},
      {"Trash", "Trash/Old", '/', false},
      {"*", "", '/', true},
      {"*", "Archive/2024/Q1", '/', true},
      {"%", "Archive/2024", '/', false},
      {"%", "Archive", '/', true},
      {"Archive/*", "Archive/2024/Q1", '/', true},
      {"Archive/*", "Archive", '/', false},
      {"Archive/%", "Archive/2024", '/', true},
      {"Archive/%", "Archive/2024/Q1", '/', false},
      {"Archive.%", "Archive.2024", '.', true},
      {"Archive%", "Archive.2024", '.', false},
      {"Archive%", "Archive/2024", '.', true},  // '/' is no delimiter here
      {"%", "a/b.c", '\0', true},               // no hierarchy: '%' is '*'
      {"*Spam*", "Junk/Spam mail", '/', true},
      {"%/Spam", "INBOX/Spam", '/', true},
      {"%/Spam", "INBOX/Sub/Spam", '/', false},
      {"a*b*c", "aXbYbZc", '/', true},
      {"a*b*c", "aXbYbZ", '/', false},
      {"**%%", "x", '/', true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ej::exporter::list_pattern_match(c.pattern, c.name, c.delim), c.match)
        << c.pattern << " on " << c.name << " delim " << c.delim;
}

// A folder enters the summary once its message count is set, and a count of 0 is enough. "later"
// never gets one and is left out; the closing braces in the expected text prove that nothing
// follows "empty". The archive totals stay at -1 until they are known, which keeps them apart from
// a real 0.
TEST(BatchStatus, TheSummaryHoldsEachSearchedFolderWithItsNumbers) {
  set_folders({"one", "empty", "later"});
  s_batch.folders[0]->messages = 5;
  s_batch.folders[0]->exported = 2;
  s_batch.folders[0]->exported_bytes = 1234;
  s_batch.folders[0]->flags_updated = 3;
  s_batch.folders[1]->messages = 0;
  s_batch.folders[0]->archived = 9;
  s_batch.folders[0]->archived_bytes = 4321;
  const char *text = ej_export_all_status_json();
  EXPECT_NE(std::strstr(text, ",\"summary\":{\"one\":{\"messages\":5,\"new\":2,\"bytes\":1234,\"linked\":0,\"flags_updated\":3,"
                              "\"archived\":9,\"archived_bytes\":4321},"
                              "\"empty\":{\"messages\":0,\"new\":0,\"bytes\":0,\"linked\":0,\"flags_updated\":0,"
                              "\"archived\":-1,\"archived_bytes\":-1}}}"),
            nullptr)
      << text;
  s_batch.folders.clear();
}

TEST(BatchStatus, LabelsFollowTheFolderInWorkAndTheState) {
  set_folders({"one", "two/x", "three"});
  // The index counts from 0, so the second folder is the one in work.
  s_batch.folder_idx = 1;
  // The first folder is done, or (without an outcome yet) its last commit
  // is still in work while the second is exported.
  const struct {
    int state;
    bool first_done;
    std::vector<std::string> labels;
  } cases[] = {
      {1, true, {"done", "running", "pending"}},     {2, true, {"done", "done", "done"}},
      {3, true, {"done", "paused", "pending"}},      {4, true, {"done", "error", "pending"}},
      {1, false, {"running", "running", "pending"}}, {3, false, {"running", "paused", "pending"}},
  };
  // Only the state and the first folder's outcome change between cases. State 2 labels all three
  // folders done although the other two have no outcome set, so the batch state outweighs the
  // outcomes there. In states 3 and 4 the folder in work takes the label "paused" or "error", and
  // the one after it stays pending.
  for (const auto &c : cases) {
    s_batch.state = c.state;
    s_batch.folders[0]->outcome = c.first_done ? ej::exporter::kFolderDone : ej::exporter::kFolderPending;
    Status s = status();
    ASSERT_EQ(s.folders.size(), 3u);
    // The key is the directory name, with the slash replaced, and not the folder's own name
    // "two/x".
    EXPECT_EQ(s.folders[1].first, "two_x");
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(s.folders[i].second, c.labels[i]) << "state " << c.state << " folder " << i << " " << c.first_done;
  }
  // Back to an idle batch, as the following tests read the same record.
  s_batch.state = 0;
  s_batch.folder_idx = 0;
  s_batch.folders.clear();
}

TEST(BatchStatus, EveryFolderIsInTheStatusHoweverLongTheText) {
  // Control characters take six bytes each escaped: 2,000 folders of such
  // names make a text of megabytes, and every entry is in it.
  constexpr int kFolders = 2000;
  // Each name has 111 control characters, 666 bytes once escaped, and stands in the text twice,
  // under "folders" and under "summary". For 2,000 folders that is about 2.66 million bytes, above
  // the 2 MiB checked below.
  std::vector<std::string> names;
  for (int i = 0; i < kFolders; i++) names.push_back(std::string(110, '\x02') + "\"\x01" + std::to_string(i));
  set_folders(names);
  // Without a message count a folder would be missing from the summary, whose size is checked at
  // the end.
  for (int i = 0; i < kFolders; i++) s_batch.folders[i]->messages = i;
  {
    // current is guarded by its own lock because a running batch writes it while the status is
    // read. The inner block releases it before the status is asked for, as a std::mutex must not
    // be locked twice by one thread.
    std::lock_guard<std::mutex> hold(s_batch.current_lock);
    std::string cur = "folder 1/2000: " + std::string(1100, '"');
    ej::core::copy_cut(s_batch.current, cur);
  }
  s_batch.done = 7;
  // Kept as a copy, since status() below has a new text made before this one is parsed for its
  // summary.
  std::string text = ej_export_all_status_json();
  EXPECT_GT(text.size(), 2u * 1024 * 1024);
  Status s = status();
  EXPECT_EQ(s.done, 7);
  // The 15 characters of the prefix and 1,100 quotes make 1,115, cut to 1,023 by the fixed buffer.
  // The length is taken after parsing, so the backslashes that escape the quotes do not count.
  EXPECT_EQ(s.current.size(), 1023u);
  ASSERT_EQ(s.folders.size(), static_cast<std::size_t>(kFolders));
  // The entry's position in the vector is the number at the end of its name, so the expected
  // length follows the digits: 113 for folder 0 and 116 for folder 1999. All are below 127, so no
  // name is cut.
  for (const auto &f : s.folders) EXPECT_EQ(f.first.size(), 110 + 2 + std::to_string(&f - &s.folders[0]).size());
  // Parsed once more because Status does not carry the summary.
  yyjson_doc *d = yyjson_read(text.data(), text.size(), 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(yyjson_obj_size(yyjson_obj_get(yyjson_doc_get_root(d), "summary")), static_cast<std::size_t>(kFolders));
  yyjson_doc_free(d);
  s_batch.folders.clear();
  s_batch.done = 0;
  std::lock_guard<std::mutex> hold(s_batch.current_lock);
  s_batch.current[0] = '\0';
}

namespace {

// Folders F1, F2 and F3 with two messages each; bodies of the folder named
// bad_folder are refused, so its job fails. The folder named no_open cannot
// be opened; opening cut_open closes the connection. LIST answers with the
// names of listed, each as sent (quoted, or a literal).
struct ThreeFolders {
  // selected is the folder opened last; the FETCH and UID handlers answer from it, just as a
  // server's replies depend on the open mailbox. The name switches left empty match no real folder
  // and so do nothing.
  std::string selected, bad_folder = "F2", no_open, cut_open;
  // Opening hold_open waits until release is set.
  std::string hold_open;
  // Atomic because the test's thread sets it while the server's thread is polling it.
  std::atomic<bool> release{false};
  std::map<std::string, std::vector<uint32_t>> uids{{"F1", {1, 2}}, {"F2", {3, 4}}, {"F3", {5, 6}}};
  std::vector<std::string> listed{"\"F1\"", "\"F2\"", "\"F3\""};
  // Last, so it is destroyed first: its thread, which uses the members
  // above, has ended before they go.
  FakeImap srv;

  ThreeFolders() {
    // The name is what lies between the first and the last quote of the command. It is noted in
    // selected before the outcome is decided, and a cut comes before a wait, a wait before a
    // refusal.
    auto open = [this](const FakeCommand &c) {
      std::size_t q = c.line.find('"');
      selected = c.line.substr(q + 1, c.line.rfind('"') - q - 1);
      if (selected == cut_open) return FakeReply::then_close("");
      while (selected == hold_open && !release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (selected == no_open) return FakeReply::text(c.tag + " NO no such mailbox\r\n");
      return FakeReply::text("* 2 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + c.tag + " OK done\r\n");
    };
    // Both ways of opening a mailbox get the same handler, so the tests do not depend on which one
    // the client uses.
    srv.on("EXAMINE", open);
    srv.on("SELECT", open);
    srv.on("LIST", [this](const FakeCommand &c) {
      std::string out;
      for (const auto &name : listed) out += "* LIST () \"/\" " + name + "\r\n";
      return FakeReply::text(out + c.tag + " OK\r\n");
    });
    // The folder's UIDs and sizes by sequence number.
    srv.on("FETCH", [this](const FakeCommand &c) {
      std::string out;
      std::size_t seq = 1;
      for (uint32_t u : uids[selected])
        out += "* " + std::to_string(seq++) + " FETCH (UID " + std::to_string(u) + " RFC822.SIZE 30)\r\n";
      return FakeReply::text(out + c.tag + " OK\r\n");
    });
    srv.on("UID", [this](const FakeCommand &c) {
      // Skips the tag, a space and "UID ", five characters after the tag, so that args starts with
      // the subcommand: "a1 UID FETCH 3 ..." becomes "FETCH 3 ...".
      std::string args = c.line.substr(c.tag.size() + 5);
      const auto &list = uids[selected];
      // The criteria are ignored, and a search finds all UIDs of the open folder.
      if (args.rfind("SEARCH", 0) == 0) {
        std::string out = "* SEARCH";
        for (uint32_t u : list) out += " " + std::to_string(u);
        return FakeReply::text(out + "\r\n" + c.tag + " OK\r\n");
      }
      // A request for header fields has text between the brackets and does not match, so
      // bad_folder can still be searched and listed and fails only when a whole message is asked
      // for.
      if (args.find("BODY.PEEK[]") != std::string::npos) {
        if (selected == bad_folder) return FakeReply::text(c.tag + " NO no body today\r\n");
        unsigned uid = 0;
        // Takes the first UID of the request and answers with that one message.
        std::sscanf(args.c_str(), "FETCH %u", &uid);
        std::string b = "Subject: m" + std::to_string(uid) + "\r\n\r\nbody\r\n";
        // The number in braces must be the exact byte count of the literal, or the client would
        // lose its place in the stream; the message for UID 1 has 21 bytes. The January 2024 date
        // is what puts the files into the "2024-01" directories the tests look for.
        return FakeReply::text("* 1 FETCH (UID " + std::to_string(uid) +
                               " INTERNALDATE \"05-Jan-2024 10:00:00 +0000\" BODY[] {" + std::to_string(b.size()) +
                               "}\r\n" + b + ")\r\n" + c.tag + " OK\r\n");
      }
      // Any other UID command gets the sizes, dates and header fields of the whole folder,
      // whatever range it names.
      std::string out;
      std::size_t seq = 1;
      for (uint32_t u : list) {
        std::string hdr = "Subject: m" + std::to_string(u) + "\r\n\r\n";
        out += "* " + std::to_string(seq++) + " FETCH (UID " + std::to_string(u) + " RFC822.SIZE 30 INTERNALDATE " +
               "\"05-Jan-2024 10:00:00 +0000\" BODY[HEADER.FIELDS (FROM TO SUBJECT CONTENT-TYPE)] {" +
               std::to_string(hdr.size()) + "}\r\n" + hdr + ")\r\n";
      }
      return FakeReply::text(out + c.tag + " OK\r\n");
    });
  }
};

class BatchFake : public ::testing::Test {
 protected:
  // The connection is global to the library, so it is closed after each test even when an
  // assertion ended the test early. By then the test's own fake server has already been destroyed.
  void TearDown() override { ej_disconnect(); }
  ej::test::TempDir tmp{"ej-batch-fake"};
  // Refers into tmp, which is declared first and so is built before this and outlives it.
  const std::string &dir = tmp.path();
};

}  // namespace

TEST_F(BatchFake, AFailingSecondFolderEndsTheBatch) {
  ThreeFolders srv;
  ASSERT_EQ(ej_connect(srv.srv.config().c_str()), 0);
  // No "folders" in the configuration, so the batch takes the names from the server's LIST reply.
  ASSERT_EQ(ej_export_all_folders(("{\"dir\":\"" + dir + "\"}").c_str()), 0) << ej_last_error();
  EXPECT_EQ(wait_batch_end(), 4);
  // Only the beginning is compared. UID 3 is the first message of F2, the folder whose bodies are
  // refused by default.
  EXPECT_EQ(std::string(ej_last_error()).rfind("export F2 error: export uid 3 failed", 0), 0u) << ej_last_error();
  Status s = status();
  EXPECT_EQ(s.state, 4);
  // folder_idx counts from 0 and the text in current from 1, so 1 and "folder 2/3" mean the same
  // folder.
  EXPECT_EQ(s.folder_idx, 1);
  EXPECT_EQ(s.done, 1);
  EXPECT_EQ(s.current, "folder 2/3: F2");
  ASSERT_EQ(s.folders.size(), 3u);
  EXPECT_EQ(s.folders[0], (std::pair<std::string, std::string>{"F1", "done"}));
  EXPECT_EQ(s.folders[1], (std::pair<std::string, std::string>{"F2", "error"}));
  EXPECT_EQ(s.folders[2], (std::pair<std::string, std::string>{"F3", "pending"}));
  // The default naming files messages by month; the third folder is untouched.
  EXPECT_TRUE(fs::exists(dir + "/F1/2024-01/uid-1.eml"));
  EXPECT_TRUE(fs::exists(dir + "/F1/2024-01/uid-2.eml"));
  EXPECT_FALSE(fs::exists(dir + "/F3"));
  // The connection is the host's again.
  EXPECT_EQ(ej_search("F3", nullptr), 0) << ej_last_error();
}

TEST_F(BatchFake, BadCallsAreRefusedAndResetTheStatus) {
  ThreeFolders srv;
  // Takes the place of the fixture's LIST handler: the command succeeds but names no folder, which
  // leads to "no folders found".
  srv.srv.on("LIST", [](const FakeCommand &c) { return FakeReply::text(c.tag + " OK nothing\r\n"); });
  // Stands for what a finished batch leaves behind, so that the checks below show a refused call
  // clearing it.
  set_folders({"left", "over"});
  s_batch.state = 2;
  EXPECT_EQ(ej_export_all_folders(""), -1);
  EXPECT_STREQ(ej_last_error(), "empty config");
  EXPECT_STREQ(ej_export_all_status_json(), "{\"state\":0,\"folder_idx\":0,\"done_folders\":0,\"current\":\"\",\"folders\":{},\"summary\":{}}");
  // The configuration is good this time, so the missing connection is what gets reported; the
  // empty one above was refused first although nothing was connected either.
  EXPECT_EQ(ej_export_all_folders(("{\"dir\":\"" + dir + "\"}").c_str()), -1);
  EXPECT_STREQ(ej_last_error(), "not connected");

  ASSERT_EQ(ej_connect(srv.srv.config().c_str()), 0);
  // One pattern and 64 more make 65, one above the limit.
  std::string many_patterns = "\"x\"";
  for (int i = 0; i < 64; i++) many_patterns += ",\"x\"";
  const struct {
    std::string config, error;
  } cases[] = {
      {"{\"dir\":", "invalid batch config JSON"},
      {"[1]", "config missing dir"},
      {"{\"dir\":7}", "config missing dir"},
      {"{\"dir\":\"" + dir + "\"}", "no folders found"},
      {"{\"dir\":\"" + dir + "\",\"folders\":[]}", "no folders found"},
      {"{\"dir\":\"" + dir + "\",\"folders\":[1,null]}", "no folders found"},
      {"{\"dir\":\"" + dir + "\",\"folders\":[\"a\"],\"exclude\":\"a\"}", "exclude must be an array of patterns"},
      {"{\"dir\":\"" + dir + "\",\"folders\":[\"a\"],\"exclude\":[\"\"]}", "exclude must be an array of patterns"},
      {"{\"dir\":\"" + dir + "\",\"folders\":[\"a\"],\"exclude\":[" + many_patterns + "]}",
       "more than 64 exclude patterns"},
      {"{\"dir\":\"" + dir + "\",\"folders\":[\"a\",\"b/c\"],\"exclude\":[\"a\",\"%/%\"]}",
       "every folder is excluded"},
  };
  // Among the cases, "[1]" is valid JSON but has no "dir", and entries of a folder array that are
  // not strings do not count as folders. In the last one "a" removes the first folder and "%/%"
  // the second, which leaves nothing to export. After each refusal the state must be 0.
  for (const auto &c : cases) {
    EXPECT_EQ(ej_export_all_folders(c.config.c_str()), -1) << c.config;
    EXPECT_EQ(ej_last_error(), c.error) << c.config;
    EXPECT_EQ(status().state, 0);
  }
}

namespace {

// A NUL would end the C string that carries the error text, so U+FFFD, three bytes in UTF-8, is
// shown in its place.
const std::string kNulShown = "F1\xEF\xBF\xBDX";  // "F1", NUL, "X" as shown

// The names of the folders the client opened, in order.
std::vector<std::string> opened(const FakeImap &srv) {
  std::vector<std::string> out;
  // The fake server records each command it receives, so this shows what really went over the
  // connection and not what the client reports.
  for (const auto &c : srv.commands()) {
    if (c.verb != "EXAMINE" && c.verb != "SELECT") continue;
    std::size_t q = c.line.find('"');
    out.push_back(c.line.substr(q + 1, c.line.rfind('"') - q - 1));
  }
  return out;
}

}  // namespace

TEST_F(BatchFake, AFolderThatCannotBeSentOrOpenedFailsAloneAndTheOthersAreExported) {
  const std::string too_long(1025, 'z');
  // Each case puts one bad folder between F1 and F3. The listed literal is built with an explicit
  // length of 9, five bytes for "{4}" with its line end and four for the name, because a plain C
  // string would stop at the NUL.
  const struct {
    const char *what;
    std::string folders;  // the configuration's array; "" lists the folders
    std::string listed_bad, no_open;
    std::string label, error;
  } cases[] = {
      {"CR in the name", R"(["F1","F\r2","F3"])", "", "", "F\r2", "export F\r2 failed: folder name holds a line break"},
      {"escaped NUL in the name", R"(["F1","F1\u0000X","F3"])", "", "", kNulShown,
       "export " + kNulShown + " failed: folder name holds a NUL byte"},
      {"listed literal with a NUL", "", std::string("{4}\r\nF1\0X", 9), "", kNulShown,
       "export " + kNulShown + " failed: folder name holds a NUL byte"},
      {"name over the limit", R"(["F1",")" + too_long + R"(","F3"])", "", "", std::string(127, 'z'),
       "export " + std::string(300, 'z') + " failed: folder name too long"},
      {"folder the server cannot open", R"(["F1","F2","F3"])", "", "F2", "F2", "export F2 failed: cannot open mailbox F2: no such mailbox"},
  };
  int k = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ThreeFolders srv;
    srv.no_open = c.no_open;
    if (!c.listed_bad.empty()) srv.listed = {"\"F1\"", c.listed_bad, "\"F3\""};
    // A directory for each case, so that files exported by an earlier one cannot satisfy the
    // checks of the next.
    const std::string out = dir + "/" + std::to_string(k++);
    std::string cfg = "{\"dir\":\"" + out + "\"" + (c.folders.empty() ? "" : ",\"folders\":" + c.folders) + "}";
    ASSERT_EQ(ej_connect(srv.srv.config().c_str()), 0);
    ASSERT_EQ(ej_export_all_folders(cfg.c_str()), 0) << ej_last_error();
    // The batch works through to the end but still finishes in the error state, so that a caller
    // cannot miss the one failed folder; done counts the two that succeeded.
    EXPECT_EQ(wait_batch_end(), 4);
    EXPECT_EQ(std::string(ej_last_error()), c.error);
    Status s = status();
    EXPECT_EQ(s.done, 2);
    ASSERT_EQ(s.folders.size(), 3u);
    EXPECT_EQ(s.folders[0], (std::pair<std::string, std::string>{"F1", "done"}));
    // The label is the directory name and the error quotes the folder's name, each with its own
    // limit: the 1,025 letters show as 127 here and as 300 in the error.
    EXPECT_EQ(s.folders[1], (std::pair<std::string, std::string>{c.label, "error"}));
    EXPECT_EQ(s.folders[2], (std::pair<std::string, std::string>{"F3", "done"}));
    EXPECT_TRUE(fs::exists(out + "/F1/2024-01/uid-2.eml"));
    EXPECT_TRUE(fs::exists(out + "/F3/2024-01/uid-6.eml"));
    // Only F1 and F3 hold files; a cut name would have exported F1 again.
    std::vector<std::string> dirs;
    for (const auto &e : fs::directory_iterator(out))
      if (e.is_directory()) dirs.push_back(e.path().filename().string());
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ(dirs, (std::vector<std::string>{"F1", "F3"}));
    // A name that cannot be sent is never sent, nor any part of it.
    for (const auto &name : opened(srv.srv))
      EXPECT_TRUE(name == "F1" || name == "F3" || name == c.no_open) << name;
    // The next case connects to a new server, so this connection has to go first.
    ej_disconnect();
  }
}

TEST_F(BatchFake, ALostConnectionEndsTheBatchAtOnce) {
  ThreeFolders srv;
  // The server closes the connection instead of answering. Unlike a refused mailbox, this leaves
  // nothing to export the remaining folders with, so F3 must stay pending.
  srv.cut_open = "F2";
  ASSERT_EQ(ej_connect(srv.srv.config().c_str()), 0);
  ASSERT_EQ(ej_export_all_folders(("{\"dir\":\"" + dir + "\",\"folders\":[\"F1\",\"F2\",\"F3\"]}").c_str()), 0);
  EXPECT_EQ(wait_batch_end(), 4);
  EXPECT_STREQ(ej_last_error(), "search F2 failed: cannot open mailbox F2: connection closed by server");
  Status s = status();
  ASSERT_EQ(s.folders.size(), 3u);
  EXPECT_EQ(s.folders[1].second, "error");
  EXPECT_EQ(s.folders[2].second, "pending");
  EXPECT_TRUE(fs::exists(dir + "/F1/2024-01/uid-2.eml"));
  EXPECT_FALSE(fs::exists(dir + "/F3"));
}

TEST_F(BatchFake, TheJobCountersFollowTheFolderInWork) {
  ThreeFolders srv;
  // F2's bodies are refused by default; an empty name matches no folder, so both folders can
  // finish.
  srv.bad_folder = "";
  srv.hold_open = "F2";
  ASSERT_EQ(ej_connect(srv.srv.config().c_str()), 0);
  ASSERT_EQ(ej_export_all_folders(("{\"dir\":\"" + dir + "\",\"folders\":[\"F1\",\"F2\"]}").c_str()), 0);
  // While F2 is being opened, the counters are F2's (nothing yet), not the
  // finished F1's.
  auto examined = [&] {
    // Adds 1 for each EXAMINE of F2. The server records the command before its handler starts to
    // wait, which is how the test can tell that the client is held at this point.
    int n = 0;
    for (const auto &c : srv.srv.commands()) n += c.verb == "EXAMINE" && c.line.find("\"F2\"") != std::string::npos;
    return n;
  };
  // Gives up after about five seconds, 500 waits of 10 ms.
  for (int i = 0; i < 500 && examined() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(examined(), 1);
  EXPECT_EQ(status().current, "folder 2/2: F2");
  EXPECT_STREQ(ej_export_stats_json(),
               "{\"done\":0,\"total\":0,\"bytes\":0,\"eta_s\":0,\"speed_bps\":0,\"vanished\":0,\"flags_updated\":0}");
  EXPECT_EQ(ej_export_progress(), 0.0);
  // Lets the waiting handler answer, and F2 is then exported as usual.
  srv.release = true;
  EXPECT_EQ(wait_batch_end(), 2);
  // Two of two are F2's own messages; counters added up over the batch would show four.
  EXPECT_NE(std::string(ej_export_stats_json()).find("\"done\":2,\"total\":2"), std::string::npos);
}

TEST_F(BatchFake, ALongNameIsSentAndRecordedWhole) {
  ThreeFolders srv;
  // The name has 300 bytes, more than a directory name may take but well below the limit of 1,024
  // for a folder name. Its space and second half lie beyond the cut at 127.
  const std::string name = std::string(150, 'a') + " " + std::string(149, 'b');
  // The fake server knows only F1 to F3 by itself, so the long name needs its own messages.
  srv.uids[name] = {1, 2};
  ASSERT_EQ(ej_connect(srv.srv.config().c_str()), 0);
  ASSERT_EQ(ej_export_all_folders(("{\"dir\":\"" + dir + "\",\"folders\":[\"" + name + "\"]}").c_str()), 0);
  ASSERT_EQ(wait_batch_end(), 2) << ej_last_error();
  EXPECT_EQ(opened(srv.srv), std::vector<std::string>{name});
  // The directory keeps its 127 characters; the checkpoint and manifest
  // the whole name.
  const std::string sub = dir + "/" + std::string(127, 'a');
  EXPECT_TRUE(fs::exists(sub + "/2024-01/uid-1.eml"));
  EXPECT_TRUE(fs::exists(sub + "/2024-01/uid-2.eml"));
  // The folder's name must be the first field of the checkpoint and be closed by its quote right
  // after the last letter, so a shortened name would not pass.
  EXPECT_EQ(ej::test::slurp(sub + "/resume.json").rfind("{\"folder\":\"" + name + "\"", 0), 0u);
  EXPECT_NE(ej::test::slurp(sub + "/manifest.jsonl").find("\"" + name + "\""), std::string::npos);
  // A name over the limit is refused before anything is sent.
  EXPECT_EQ(ej_search(std::string(1025, 'c').c_str(), nullptr), -1);
  EXPECT_STREQ(ej_last_error(), "folder name too long: 1025 bytes, at most 1024");
  srv.uids[std::string(1024, 'c')] = {3};
  // A name of exactly 1,024 bytes is still accepted, which fixes the limit as inclusive.
  EXPECT_EQ(ej_search(std::string(1024, 'c').c_str(), nullptr), 0) << ej_last_error();
  // The 1,025 byte name is absent from the server's record, which proves that it was refused
  // before any command was sent.
  EXPECT_EQ(opened(srv.srv), (std::vector<std::string>{name, std::string(1024, 'c')}));
}
