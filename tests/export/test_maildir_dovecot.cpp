// Maildir exports against a private Dovecot, read back as mail programs
// read a Maildir (Python's mailbox module) and by Dovecot itself: names,
// flags, dates and exact bytes; verification, a rerun that adds nothing,
// and a batch that passes the format on to every folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <ej.h>

#include "child_process.h"
#include "core/digest.h"
#include "dovecot_fixture.h"
#include "export/checkpoint.h"
#include "export/layout.h"
#include "job_wait.h"
#include "test_files.h"

using ej::test::Dovecot;
using ej::test::shared_dovecot;
using ej::test::slurp;
using ej::test::unique_name;
using ej::test::wait_job_end;
namespace fs = std::filesystem;

namespace {

// One message to append and what the export should make of it. date and ts have to name the same
// instant: 04:05:06 +0100 on 17-Feb-2001 is 03:05:06 UTC, which is 982379106.
struct Seed {
  const char *flags;  // as appended
  const char *date;   // the internal date appended
  int64_t ts;         // the same instant in Unix seconds
  // The letters expected after ":2," in the file name, in alphabetical order: \Flagged,
  // $Forwarded, \Answered and \Seen give "FPRS". Keywords such as $Label1 add none.
  const char *letters;
};

// The expected reports below spell out a count of 5, so a seed added here changes them too. The
// letters also have to stay distinct, because the refresh test finds its messages by them.
constexpr Seed kSeeds[] = {
    {"\\Seen", "05-Jan-2024 10:00:00 +0000", 1704448800, "S"},
    {"\\Seen \\Answered \\Flagged $Forwarded", "17-Feb-2001 04:05:06 +0100", 982379106, "FPRS"},
    {"\\Draft", "29-Feb-2020 23:59:59 -0800", 1583049599, "D"},
    {"\\Deleted $Label1 Work", "01-Jul-1999 12:00:00 +0000", 930830400, "T"},
    {"", "31-Dec-2009 23:00:00 +0000", 1262300400, ""},
};

// Message i, padded to at least 400 + 900 * i bytes, so 400 for the first and 4000 for the fifth.
// The number in the headers makes the bytes of each differ, which read_back needs to use them as a
// key. The two From lines and the 8-bit character would show any quoting or recoding on the way to
// disk.
std::string message(int i) {
  std::string b = "From: Person " + std::to_string(i) + " <p" + std::to_string(i) +
                  "@example.com>\r\nSubject: maildir " + std::to_string(i) +
                  "\r\n\r\nFrom the top\r\n>From quoted\r\nCaf\xc3\xa9\r\n";
  while (b.size() < 400u + 900u * static_cast<unsigned>(i)) b += "filler line " + std::to_string(i) + "\r\n";
  return b;
}

std::string sha_of(const std::string &bytes) {
  // 64 hex digits and the terminating NUL, which the conversion to std::string on return relies
  // on.
  char hex[65];
  ej::core::sha256_hex(bytes.data(), bytes.size(), hex);
  return hex;
}

// Each line of text parsed as a JSON object, handed to fn.
template <class F>
void each_json_line(const std::string &text, F &&fn) {
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    yyjson_doc *d = yyjson_read(l.data(), l.size(), 0);
    // A failed ASSERT leaves just this function, or just the lambda when it is raised in fn. The
    // test itself goes on, so callers compare counts afterwards to notice lines that were not
    // handled.
    ASSERT_NE(d, nullptr) << l;
    fn(yyjson_doc_get_root(d), l);
    // Values handed to fn die here with the document; whatever fn keeps must be a copy, as str()
    // returns.
    yyjson_doc_free(d);
  }
}

// A missing key or a value of another type gives "", so a comparison fails with readable text
// instead of building a string from a null pointer.
std::string str(yyjson_val *o, const char *key) {
  yyjson_val *v = yyjson_obj_get(o, key);
  return yyjson_is_str(v) ? yyjson_get_str(v) : "";
}

// Every file below dir with its size and modification time, by path.
std::map<std::string, std::pair<uintmax_t, int64_t>> snapshot(const std::string &dir) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> out;
  for (auto &e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename() == ".ej.lock") continue;
    struct stat st;
    stat(e.path().c_str(), &st);
    out[e.path()] = {e.file_size(), st.st_mtime};
  }
  return out;
}

bool python_usable() { return EJ_PYTHON[0] && access(EJ_PYTHON, X_OK) == 0; }

// Gives each test a new folder holding the five seeds on the shared Dovecot, and a temporary
// directory to export into. The maps are keyed by the UID the server assigned on append, since
// that is what manifests and file names carry.
class MaildirExport : public ::testing::Test {
 protected:
  void SetUp() override {
    EJ_REQUIRE_DOVECOT();
    Dovecot &d = shared_dovecot();
    folder = unique_name("Md");
    d.create_folder(d.user(), folder);
    for (std::size_t i = 0; i < std::size(kSeeds); i++) {
      uint32_t uid = d.append(d.user(), folder, message(static_cast<int>(i)), kSeeds[i].flags, kSeeds[i].date);
      seeds[uid] = &kSeeds[i];
      // The reference is what the server hands out for the UID, not the text passed to append.
      server[uid] = d.fetch_raw(d.user(), folder, uid);
    }
  }
  void TearDown() override { ej_disconnect(); }

  // Runs one export to its end and returns the job's final state, 2 in the tests that succeed, or
  // -1 when a step before the job fails. The configs passed in name no folder, so the search has
  // to come first. A second call in the same test reuses the open connection.
  int export_into(const std::string &config) {
    Dovecot &d = shared_dovecot();
    if (ej_status() < 2 && ej_connect(d.plain_config().c_str()) != 0) return -1;
    if (ej_search(folder.c_str(), nullptr) != 0) return -1;
    if (ej_export_start(config.c_str()) != 0) return -1;
    return wait_job_end();
  }

  std::string folder;
  std::map<uint32_t, const Seed *> seeds;
  std::map<uint32_t, std::string> server;
  ej::test::TempDir tmp{"ej-maildir"};
};

}  // namespace

// Compares the export with the seeds three times over, by the manifest, by Python's reader and by
// the library's own verification, and then repeats the run on the finished directory.
TEST_F(MaildirExport, MailReadersSeeEveryMessageWithItsFlagsDateAndBytes) {
  if (!python_usable()) GTEST_SKIP() << "python3 not found: the Maildir is not read back";
  std::string dir = tmp.path() + "/md";
  std::string config = "{\"dir\":\"" + dir + "\",\"format\":\"maildir\"}";
  ASSERT_EQ(export_into(config), 2) << ej_last_error();
  ej::exporter::Checkpoint cp;
  ASSERT_TRUE(ej::exporter::checkpoint_parse(slurp(dir + "/resume.json"), &cp));
  // The UIDVALIDITY is part of each unique name, so the expected names below cannot be built
  // without it.
  ASSERT_NE(cp.uidvalidity, 0u);

  // The manifest names each file in cur/ and keeps the keywords the name
  // has no letter for.
  std::map<uint32_t, std::string> listed;
  each_json_line(slurp(dir + "/manifest.jsonl"), [&](yyjson_val *r, const std::string &line) {
    auto uid = static_cast<uint32_t>(yyjson_get_uint(yyjson_obj_get(r, "uid")));
    // Checked before seeds[uid], which would insert a null pointer for an unknown UID and crash on
    // the dereference.
    ASSERT_TRUE(seeds.count(uid)) << line;
    const Seed &s = *seeds[uid];
    EXPECT_EQ(str(r, "file"), "cur/" + ej::exporter::maildir_unique(s.ts, uid, cp.uidvalidity) + ":2," + s.letters);
    EXPECT_EQ(str(r, "sha256"), sha_of(server[uid]));
    listed[uid] = str(r, "file");
    // One seed has the keyword Work, the \Deleted one; its name shows just "T", so $Label1 has to
    // be found in the manifest line.
    if (std::string(s.flags).find("Work") != std::string::npos) {
      EXPECT_NE(line.find("\"$Label1\""), std::string::npos) << line;
    }
  });
  EXPECT_EQ(listed.size(), seeds.size());
  // is_empty throws for a path that does not exist, so this also proves that the directory was
  // created.
  EXPECT_TRUE(fs::is_empty(dir + "/new"));
  EXPECT_TRUE(fs::is_empty(dir + "/tmp"));

  ej::test::ChildResult py = ej::test::run_child({EJ_PYTHON, EJ_READ_MAILDIR_PY, dir}, {});
  ASSERT_EQ(py.code, 0) << py.err;
  std::string head = py.out.substr(0, py.out.find('\n'));
  // The first line of output is a summary; the lines after it describe one message each.
  EXPECT_EQ(head, "{\"messages\": 5, \"folders\": []}");
  std::set<uint32_t> read;
  each_json_line(py.out.substr(head.size() + 1), [&](yyjson_val *r, const std::string &line) {
    std::string key = str(r, "key");
    uint32_t uv = 0;
    // Python's key is the file name without its ":2," part, and the UID can still be read from it.
    uint32_t uid = ej::exporter::maildir_name_uid(key, &uv);
    ASSERT_TRUE(seeds.count(uid)) << line;
    const Seed &s = *seeds[uid];
    read.insert(uid);
    EXPECT_EQ(key, ej::exporter::maildir_unique(s.ts, uid, cp.uidvalidity));
    EXPECT_EQ(str(r, "subdir"), "cur") << line;
    EXPECT_EQ(str(r, "flags"), s.letters) << line;
    // yyjson_get_num accepts integers and reals alike, so it does not matter how the script prints
    // the date.
    EXPECT_EQ(yyjson_get_num(yyjson_obj_get(r, "date")), static_cast<double>(s.ts)) << line;
    EXPECT_EQ(str(r, "sha256"), sha_of(server[uid])) << line;
    EXPECT_EQ(static_cast<std::size_t>(yyjson_get_uint(yyjson_obj_get(r, "size"))), server[uid].size()) << line;
  });
  EXPECT_EQ(read.size(), seeds.size());

  ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
  EXPECT_EQ(std::string(ej_verify_report_json()),
            "{\"ok\":5,\"missing\":0,\"corrupt\":0,\"total\":5,\"files\":[],\"unlisted\":0}");

  // A rerun finds nothing new and changes nothing.
  auto before = snapshot(dir);
  ASSERT_EQ(export_into(config), 2) << ej_last_error();
  // rfind with position 0 matches at the very start or not at all, which makes it a prefix test.
  EXPECT_EQ(std::string(ej_export_stats_json()).rfind("{\"done\":0,", 0), 0u) << ej_export_stats_json();
  // The paths are part of the comparison, so a file added, removed or renamed fails it as well as
  // one rewritten.
  EXPECT_EQ(snapshot(dir), before);
}

// Places the exported files in the user's own mail storage and asks Dovecot for both folders, so
// the original messages and the copies are described by the same server in the same terms.
TEST_F(MaildirExport, DovecotReadsTheExportAsAMailboxOfItsOwn) {
  Dovecot &d = shared_dovecot();
  std::string dir = tmp.path() + "/md";
  ASSERT_EQ(export_into("{\"dir\":\"" + dir + "\",\"format\":\"maildir,mbox\"}"), 2) << ej_last_error();
  ej_disconnect();

  // The export's Maildir, copied into the user's mail as a new folder.
  std::string copy = unique_name("Imported");
  std::string root = d.dir() + "/mail/" + d.user() + "/Maildir";
  struct stat owner;
  // The owner of the user's Maildir is given to whatever is created below, so that the server can
  // open it as that user's mail.
  ASSERT_EQ(stat(root.c_str(), &owner), 0) << root;
  for (const char *sub : {"cur", "new", "tmp"}) {
    fs::create_directories(root + "/" + copy + "/" + sub);
    ASSERT_EQ(chown((root + "/" + copy + "/" + sub).c_str(), owner.st_uid, owner.st_gid), 0);
  }
  ASSERT_EQ(chown((root + "/" + copy).c_str(), owner.st_uid, owner.st_gid), 0);
  for (auto &e : fs::directory_iterator(dir + "/cur")) {
    // The name is kept whole because the flags are stored in it and nowhere else in the copy.
    std::string to = root + "/" + copy + "/cur/" + e.path().filename().string();
    fs::copy_file(e.path(), to);
    struct stat st;
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    // Dovecot takes a Maildir message's internal date from the file's modification time, and
    // copy_file leaves a new one. The times are therefore set back after the copy is written.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
    ASSERT_EQ(chown(to.c_str(), owner.st_uid, owner.st_gid), 0);
  }

  // What the server says of each message, by its bytes: its system flags
  // and internal date.
  auto read_back = [&](const std::string &name) {
    // Keyed by the message bytes, because the copies get UIDs of their own in the new folder.
    std::map<std::string, std::pair<std::set<std::string>, std::string>> out;
    ej::test::ImapClient c = d.client(d.user());
    c.select(name);
    // PEEK keeps the fetch from setting \Seen, which would alter the flags being compared.
    ej::test::ImapResult r = c.command("UID FETCH 1:* (FLAGS INTERNALDATE BODY.PEEK[])");
    for (const auto &u : r.untagged) {
      const std::string *body = u.literal_after("BODY[] ");
      if (!body) continue;
      std::set<std::string> flags;
      // 7 is the length of "FLAGS (" and 14, further down, that of INTERNALDATE with its space and
      // opening quote. From "FLAGS (\Seen Work)" the words read are \Seen and Work, and Work is
      // dropped. \Recent is left out since it depends on the session, not on the message.
      std::size_t at = u.text.find("FLAGS (");
      std::istringstream words(u.text.substr(at + 7, u.text.find(')', at) - at - 7));
      for (std::string w; words >> w;)
        if (w[0] == '\\' && w != "\\Recent") flags.insert(w);
      at = u.text.find("INTERNALDATE \"");
      std::string date = u.text.substr(at + 14, u.text.find('"', at + 14) - at - 14);
      out[*body] = {flags, date};
    }
    c.logout();
    return out;
  };
  auto original = read_back(folder);
  auto imported = read_back(copy);
  // Without this, two empty results would pass as equal.
  EXPECT_EQ(imported.size(), seeds.size());
  EXPECT_EQ(imported, original);
}

// Here the folder comes from the config's list and no search is made. The Maildir is expected in a
// subdirectory with the folder's name, with its own manifest to verify.
TEST_F(MaildirExport, ABatchMakesEachFolderADirectoryOfItsOwnMaildir) {
  Dovecot &d = shared_dovecot();
  std::string dir = tmp.path() + "/batch";
  ASSERT_EQ(ej_connect(d.plain_config().c_str()), 0);
  std::string config = "{\"dir\":\"" + dir + "\",\"format\":\"maildir\",\"folders\":[\"" + folder + "\"]}";
  ASSERT_EQ(ej_export_all_folders(config.c_str()), 0) << ej_last_error();
  ASSERT_EQ(ej::test::wait_batch_end(), 2) << ej_last_error();
  std::string sub = dir + "/" + folder;
  std::size_t files = 0;
  for (auto &e : fs::directory_iterator(sub + "/cur")) {
    // IMAP UIDs start at 1, so 0 cannot be the UID of a message.
    EXPECT_NE(ej::exporter::maildir_name_uid(e.path().filename().string()), 0u) << e.path();
    files++;
  }
  EXPECT_EQ(files, seeds.size());
  ASSERT_EQ(ej_verify_dir(sub.c_str()), 0);
  EXPECT_EQ(std::string(ej_verify_report_json()),
            "{\"ok\":5,\"missing\":0,\"corrupt\":0,\"total\":5,\"files\":[],\"unlisted\":0}");
}

// New flags rename a Maildir file; a refresh cut between the new name and
// the removal of the old one leaves two names of one file, and the next
// run keeps only the one the manifest names.
TEST_F(MaildirExport, ARefreshRenamesFilesAndACutRenameIsMendedByTheNextRun) {
  Dovecot &d = shared_dovecot();
  std::string dir = tmp.path() + "/md";
  std::string config = "{\"dir\":\"" + dir + "\",\"format\":\"maildir\",\"refresh_flags\":1}";
  ASSERT_EQ(export_into(config), 2) << ej_last_error();
  // Collects a list of names per UID, so that a second name for the same message shows up.
  auto files_of = [&] {
    std::map<uint32_t, std::vector<std::string>> out;
    for (auto &e : fs::directory_iterator(dir + "/cur"))
      out[ej::exporter::maildir_name_uid(e.path().filename().string())].push_back(e.path().filename().string());
    return out;
  };
  // Finds a seed's UID by its letters; 0 if there is none.
  auto seed_of = [&](const char *letters) {
    for (auto &[uid, s] : seeds)
      if (std::string(s->letters) == letters) return uid;
    return 0u;
  };
  uint32_t seen = seed_of("S"), plain = seed_of("");
  {
    // The flags are changed through a separate IMAP session, so the export has to learn of them
    // from the server.
    ej::test::ImapClient c = d.client(d.user());
    c.command("SELECT \"" + folder + "\"");
    c.command("UID STORE " + std::to_string(seen) + " +FLAGS (\\Flagged)");
    c.command("UID STORE " + std::to_string(plain) + " +FLAGS ($Later)");
  }
  ASSERT_EQ(export_into(config), 2) << ej_last_error();
  // Both changes count as updates, although just the \Flagged one leads to a new file name.
  EXPECT_NE(std::string(ej_export_stats_json()).find("\"flags_updated\":2"), std::string::npos) << ej_export_stats_json();
  auto files = files_of();
  ASSERT_EQ(files[seen].size(), 1u);
  // \Flagged joins \Seen, and the letters stay sorted: "S" becomes "FS", not "SF".
  EXPECT_EQ(files[seen][0].substr(files[seen][0].find(':')), ":2,FS");
  // A keyword has no letter: the name stays, the line has no "file".
  ASSERT_EQ(files[plain].size(), 1u);
  EXPECT_EQ(files[plain][0].substr(files[plain][0].find(':')), ":2,");
  std::string manifest = slurp(dir + "/manifest.jsonl");
  // The refresh adds a line of its own to the manifest, and that line carries the new name.
  EXPECT_NE(manifest.find("\"update\":\"flags\",\"file\":\"cur/" + files[seen][0] + "\""), std::string::npos) << manifest;
  ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
  EXPECT_EQ(std::string(ej_verify_report_json()),
            "{\"ok\":5,\"missing\":0,\"corrupt\":0,\"total\":5,\"files\":[],\"unlisted\":0}");

  // Both cuts: a second name the manifest does not know yet (the old name
  // is named), and an old name left after the line named the new one.
  std::string named = files[seen][0];
  std::string unique = named.substr(0, named.find(':'));
  // A hard link gives one file two names, just as a rename cut halfway does. "FRS" plays a new
  // name not yet recorded, and "S" below the old name not yet removed.
  fs::create_hard_link(dir + "/cur/" + named, dir + "/cur/" + unique + ":2,FRS");
  fs::create_hard_link(dir + "/cur/" + named, dir + "/cur/" + unique + ":2,S");
  // Nothing has changed on the server since the second run, so the third has no rename of its own
  // to make; the extra names can go only through the mending.
  ej::test::mark_unclean_end(dir);
  ASSERT_EQ(export_into(config), 2) << ej_last_error();
  files = files_of();
  EXPECT_EQ(files[seen], std::vector<std::string>{named});
  ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
  // "unlisted":0 confirms that no file is left which the manifest does not name.
  EXPECT_EQ(std::string(ej_verify_report_json()),
            "{\"ok\":5,\"missing\":0,\"corrupt\":0,\"total\":5,\"files\":[],\"unlisted\":0}");
}
