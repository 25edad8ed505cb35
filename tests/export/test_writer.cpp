// The archive writer without a server: file layout and exact bytes (.eml
// files and Maildir), the commit protocol (nothing named before it is
// durable), I/O errors forced through the fault seam at every step, the
// recovery of an interrupted run, and the directory it holds: lock, folder,
// removal, planted links.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <ej.h>

#include "core/error.h"
#include "core/digest.h"
#include "export/checkpoint.h"
#include "export/fault.h"
#include "export/files.h"
#include "export/layout.h"
#include "export/mbox.h"
#include "export/manifest.h"
#include "export/writer.h"
#include "test_files.h"

using namespace ej::exporter;
namespace fs = std::filesystem;

using ej::test::slurp;
using ej::test::spit;

namespace {

std::string body(uint32_t uid) {
  return "From: Sender " + std::to_string(uid) + " <s" + std::to_string(uid) + "@example.com>\r\nSubject: m" +
         std::to_string(uid) + "\r\n\r\nFrom the start\r\n>From quoted\r\nline " + std::to_string(uid) + "\r\n";
}

MessageInfo info(uint32_t uid, const char *date = "05-Jan-2024 10:00:00 +0000") {
  MessageInfo m;
  m.uid = uid;
  m.date = date;
  m.ts = 1704448800;
  m.from = "Sender " + std::to_string(uid) + " <s" + std::to_string(uid) + "@example.com>";
  m.subject = "m" + std::to_string(uid);
  return m;
}

// A writer on a fresh directory, and helpers to stream messages into it.
struct Rig {
  ej::test::TempDir tmp{"ej-writer"};
  std::string dir = tmp.path() + "/out";
  WriterOptions o;
  std::unique_ptr<ArchiveWriter> w;

  // The flags every message is placed with.
  bool flags_known = false;
  std::vector<std::string> flags;

  Rig() {
    o.dir = dir;
    o.folder = "INBOX";
    o.mbox = true;
  }
  ~Rig() { fault_disarm(); }
  // A Maildir (with all.mbox too) whose messages carry flags and keywords.
  void use_maildir(bool on) {
    o.maildir = on;
    flags_known = on;
    if (on) flags = {"\\Seen", "$Label", "\\Answered"};
  }
  MessageInfo info_of(uint32_t uid, const char *date) const {
    MessageInfo m = info(uid, date);
    m.flags_known = flags_known;
    m.flags = flags;
    return m;
  }
  // The path of the message's file, as the writer names it.
  std::string file_of(uint32_t uid) const {
    MessageInfo m = info_of(uid, "05-Jan-2024 10:00:00 +0000");
    return dir + "/" + (o.maildir ? maildir_rel_name(m, 77) : eml_rel_name(o.naming.c_str(), uid, m.date));
  }
  int open() {
    w = std::make_unique<ArchiveWriter>();
    if (w->open(o) != 0) return -1;
    return w->recover(77);
  }
  // Streams the message in small chunks, then places it.
  int put(uint32_t uid, const std::string &bytes, const char *date = "05-Jan-2024 10:00:00 +0000",
          std::size_t chunk = 7) {
    if (w->begin_message() != 0) return -1;
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
      w->write_message(reinterpret_cast<const uint8_t *>(bytes.data() + at),
                       std::min<std::size_t>(chunk, bytes.size() - at));
    if (w->end_message(true) != 0) return -1;
    return w->place_message(info_of(uid, date));
  }
  std::vector<std::string> manifest_lines() const {
    std::vector<std::string> out;
    std::string all = slurp(dir + "/manifest.jsonl");
    for (std::size_t at = 0; at < all.size();) {
      std::size_t lf = all.find('\n', at);
      out.push_back(all.substr(at, lf - at));
      at = lf == std::string::npos ? all.size() : lf + 1;
    }
    return out;
  }
  Checkpoint checkpoint() const {
    Checkpoint c;
    checkpoint_parse(slurp(dir + "/resume.json"), &c);
    return c;
  }
  // resume.json as it was before the commit of UID 3 (of UIDs 1 to 3).
  void checkpoint_before_third() const {
    Checkpoint c = checkpoint();
    c.completed = {1, 2};
    c.mbox_bytes = static_cast<int64_t>(slurp(dir + "/all.mbox").rfind("From s3@"));
    auto lines = manifest_lines();
    c.manifest_bytes = static_cast<int64_t>(lines[0].size() + lines[1].size() + 2);
    spit(dir + "/resume.json", checkpoint_text(c, 2, 2));
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (auto &e : fs::recursive_directory_iterator(dir))
      if (e.path().string().size() > 4 && e.path().string().substr(e.path().string().size() - 4) == ".tmp")
        out.push_back(e.path().filename());
    return out;
  }
  // What an intact archive must satisfy: every committed UID once in the
  // manifest and once in all.mbox (with the .eml's bytes), verify clean.
  void expect_consistent(const std::vector<uint32_t> &uids) const {
    Checkpoint c = checkpoint();
    EXPECT_EQ(c.completed, uids);
    auto lines = manifest_lines();
    ASSERT_EQ(lines.size(), uids.size());
    auto records = mbox_split(slurp(dir + "/all.mbox"), true);
    ASSERT_EQ(records.size(), uids.size());
    for (std::size_t i = 0; i < uids.size(); i++) {
      EXPECT_NE(lines[i].find("\"uid\":" + std::to_string(uids[i]) + ","), std::string::npos) << lines[i];
      EXPECT_EQ(records[i].message, body(uids[i]));
    }
    ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
    std::string report = ej_verify_report_json();
    EXPECT_EQ(report, "{\"ok\":" + std::to_string(uids.size()) + ",\"missing\":0,\"corrupt\":0,\"total\":" +
                          std::to_string(uids.size()) + ",\"files\":[],\"unlisted\":0}");
    EXPECT_TRUE(leftovers().empty());
  }
};

}  // namespace

TEST(Writer, RelativeNames) {
  struct Row {
    const char *naming, *date, *rel;
  } rows[] = {
      {"YYYY\\MM\\uid", "05-Jan-2024 10:00:00 +0000", "2024-01/uid-7.eml"},
      {"yyyy", " 5-dec-2023 10:00:00 +0000", "2023-12/uid-7.eml"},
      {"", "05-Jan-2024 10:00:00 +0000", "uid-7.eml"},
      {"MM-DD", "05-Jan-2024 10:00:00 +0000", "uid-7.eml"},
      {"YYYY", "", "1970-01/uid-7.eml"},
      {"YYYY", "05-Jan-1850 10:00:00 +0000", "1970-01/uid-7.eml"},
      {"YYYY", "05-Foo-2024 10:00:00 +0000", "2024-00/uid-7.eml"},
  };
  for (const auto &r : rows) EXPECT_EQ(eml_rel_name(r.naming, 7, r.date), r.rel) << r.naming << " " << r.date;
}

TEST(Writer, CommitsFilesManifestMboxAndCheckpointInThatOrder) {
  Rig rig;
  rig.o.naming = "YYYY";
  ASSERT_EQ(rig.open(), 0) << ej::core::s_last_error;
  ASSERT_EQ(rig.put(12, body(12)), 0) << ej::core::s_last_error;
  ASSERT_EQ(rig.put(13, body(13), "06-Feb-2024 10:00:00 +0000"), 0);
  // Placed, their files made (beside the stream), not yet committed:
  // nothing names the files.
  ASSERT_EQ(rig.w->wait_files(), 0);
  EXPECT_EQ(slurp(rig.dir + "/2024-01/uid-12.eml"), body(12));
  EXPECT_EQ(slurp(rig.dir + "/manifest.jsonl"), "");
  EXPECT_EQ(slurp(rig.dir + "/all.mbox"), "");
  EXPECT_TRUE(rig.checkpoint().completed.empty());
  EXPECT_FALSE(rig.w->has(12));

  ASSERT_EQ(rig.w->commit(), 0) << ej::core::s_last_error;
  EXPECT_TRUE(rig.w->has(12));
  char sha[65];
  ej::core::sha256_hex(body(12).data(), body(12).size(), sha);
  EXPECT_EQ(rig.manifest_lines()[0], std::string("{\"uid\":12,\"folder\":\"INBOX\",\"file\":\"2024-01/uid-12.eml\",") +
                                         "\"sha256\":\"" + sha + "\",\"size\":" + std::to_string(body(12).size()) +
                                         ",\"from\":\"Sender 12 <s12@example.com>\",\"subject\":\"m12\","
                                         "\"date\":\"05-Jan-2024 10:00:00 +0000\",\"ts\":1704448800}");
  std::string mbox = slurp(rig.dir + "/all.mbox");
  EXPECT_EQ(mbox.rfind("From s12@example.com Fri Jan  5 10:00:00 2024\nFrom: Sender 12", 0), 0u) << mbox;
  EXPECT_NE(mbox.find("\n>From the start\n>>From quoted\n"), std::string::npos);
  Checkpoint c = rig.checkpoint();
  EXPECT_EQ(c.completed, (std::vector<uint32_t>{12, 13}));
  EXPECT_EQ(c.last_uid, 13u);
  EXPECT_EQ(c.uidvalidity, 77u);
  EXPECT_EQ(c.mbox_bytes, static_cast<int64_t>(mbox.size()));
  // Private to the user, whatever the umask.
  EXPECT_EQ(fs::status(rig.dir + "/2024-01/uid-12.eml").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(rig.dir + "/2024-01").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(rig.dir + "/manifest.jsonl").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  rig.w->close();
  rig.expect_consistent({12, 13});
}

// The tests that run with .eml files and with a Maildir, each with files
// streamed in without a name (where the file system has them) and with
// named temporary files.
// Each layout with each way of making its temporary files: unnamed files
// linked as the kernel allows (by descriptor where it may), unnamed ones
// linked through /proc, and named ones.
using ej::exporter::Temporaries;
// Unnamed files in a plain layout go through the file stage, except with
// those linked through /proc, which keep to the stream's thread.
class WriterLayouts : public ::testing::TestWithParam<std::tuple<bool, Temporaries>> {
 protected:
  void SetUp() override {
    ej::exporter::fault_set_temporaries(std::get<1>(GetParam()));
    ej::exporter::fault_set_file_stage(std::get<1>(GetParam()) != Temporaries::kUnnamedByPath);
  }
  void TearDown() override {
    ej::exporter::fault_set_temporaries(Temporaries::kAsProbed);
    ej::exporter::fault_set_file_stage(true);
  }
  bool maildir() const { return std::get<0>(GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(Layouts, WriterLayouts,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(Temporaries::kAsProbed,
                                                                                 Temporaries::kUnnamedByPath,
                                                                                 Temporaries::kNamed)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, Temporaries>> &p) {
                           Temporaries t = std::get<1>(p.param);
                           return std::string(std::get<0>(p.param) ? "Maildir" : "Eml") +
                                  (t == Temporaries::kNamed           ? "Named"
                                   : t == Temporaries::kUnnamedByPath ? "UnnamedByPath"
                                                                      : "Unnamed");
                         });

TEST_P(WriterLayouts, IoErrorsStopTheWriterWithTheReasonAndRecordNothingThatIsNotOnDisk) {
  struct Row {
    IoStep step;
    int err;
    const char *text;  // start of the error text, after which the path and reason follow
  } rows[] = {
      {IoStep::kCreate, EACCES, "cannot create "},
      {IoStep::kWrite, ENOSPC, "cannot write "},
      {IoStep::kWrite, EIO, "cannot write "},
      {IoStep::kPlace, EACCES, "cannot rename into "},
      {IoStep::kSyncFiles, EIO, "cannot sync "},
      {IoStep::kManifestAppend, ENOSPC, "cannot append to "},
      {IoStep::kManifestSync, EIO, "cannot sync "},
      {IoStep::kMboxAppend, ENOSPC, "cannot append to "},
      {IoStep::kMboxSync, EIO, "cannot sync "},
      {IoStep::kCheckpointWrite, ENOSPC, "cannot write "},
      {IoStep::kCheckpointSync, EIO, "cannot sync "},
      {IoStep::kCheckpointRename, EACCES, "cannot rename into "},
      {IoStep::kDirSync, EIO, "cannot sync "},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(io_step_name(row.step)) + " " + std::strerror(row.err));
    Rig rig;
    rig.use_maildir(maildir());
    ASSERT_EQ(rig.open(), 0);
    ASSERT_EQ(rig.put(1, body(1)), 0);
    ASSERT_EQ(rig.w->commit(), 0);
    // The second group meets the fault.
    fault_arm(row.step, 1, row.err);
    int rc = rig.put(2, body(2));
    if (rc == 0) rc = rig.put(3, body(3));
    if (rc == 0) rc = rig.w->commit();
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(rig.w->failed());
    std::string err = ej::core::s_last_error;
    // A file without a name is linked into place, a named one renamed.
    std::string text = row.step == IoStep::kPlace && rig.w->unnamed_files() ? "cannot link into " : row.text;
    EXPECT_EQ(err.rfind(text, 0), 0u) << err;
    EXPECT_NE(err.find(rig.dir), std::string::npos) << err;
    EXPECT_NE(err.find(std::strerror(row.err)), std::string::npos) << err;
    EXPECT_EQ(rig.w->commit(), -1);
    rig.w.reset();
    // Whatever the checkpoint and the manifest name is there and intact; a
    // new run recovers the rest (possibly the failed group itself, when its
    // manifest lines were durable).
    Checkpoint c = rig.checkpoint();
    for (uint32_t uid : c.completed) EXPECT_TRUE(fs::exists(rig.file_of(uid))) << rig.file_of(uid);
    fault_disarm();
    ASSERT_EQ(rig.open(), 0) << ej::core::s_last_error;
    for (uint32_t uid : {2u, 3u}) {
      if (rig.w->has(uid)) continue;
      ASSERT_EQ(rig.put(uid, body(uid)), 0);
    }
    ASSERT_EQ(rig.w->commit(), 0);
    rig.w->close();
    rig.expect_consistent({1, 2, 3});
  }
}

TEST_P(WriterLayouts, MessagesOfEverySizeAreStoredByteForByte) {
  // Around the most the file stage holds in memory, past which a message
  // streams into its file from the middle of a chunk.
  const std::size_t sizes[] = {0, 1, 4096, kStageMessageMax - 1, kStageMessageMax, kStageMessageMax + 1,
                               3 * kStageMessageMax + 5};
  Rig rig;
  rig.use_maildir(maildir());
  ASSERT_EQ(rig.open(), 0);
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < std::size(sizes); i++) {
    std::string b(sizes[i], '\0');
    for (std::size_t j = 0; j < b.size(); j++) b[j] = static_cast<char>((j * 31 + i) % 251);
    bodies.push_back(b);
    ASSERT_EQ(rig.put(static_cast<uint32_t>(i + 1), b, "05-Jan-2024 10:00:00 +0000", 4099), 0) << sizes[i];
  }
  ASSERT_EQ(rig.w->commit(), 0);
  std::vector<std::string> lines = rig.manifest_lines();
  ASSERT_EQ(lines.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); i++) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_TRUE(slurp(rig.file_of(static_cast<uint32_t>(i + 1))) == bodies[i]);
    char hex[65];
    ej::core::sha256_hex(bodies[i].data(), bodies[i].size(), hex);
    EXPECT_NE(lines[i].find(hex), std::string::npos) << lines[i];
  }
  rig.w.reset();
  ASSERT_EQ(rig.open(), 0);
  EXPECT_EQ(rig.w->committed_count(), bodies.size());
}

TEST_P(WriterLayouts, RecoveryAfterEveryKindOfInterruption) {
  // Each case damages a finished archive of UIDs 1..3 the way a crash at
  // some instant would, then a new writer must bring it back to {1,2,3}
  // (or to what is left to export again) with nothing doubled.
  struct Row {
    const char *what;
    std::function<void(Rig &)> damage;
    std::vector<uint32_t> kept;  // committed after recovery; the rest is exported again
  } rows[] = {
      {"torn manifest tail", [](Rig &r) { ej::test::append(r.dir + "/manifest.jsonl", "{\"uid\":4,\"fol"); }, {1, 2, 3}},
      {"manifest line the checkpoint does not cover",
       [](Rig &r) {
         // The checkpoint and mbox of before UID 3's commit, its line kept.
         r.checkpoint_before_third();
       },
       {1, 2, 3}},
      {"mbox records past the checkpoint",
       [](Rig &r) {
         r.checkpoint_before_third();
         auto lines = r.manifest_lines();
         spit(r.dir + "/manifest.jsonl", lines[0] + "\n" + lines[1] + "\n");
       },
       {1, 2}},
      {"a line whose file is damaged",
       [](Rig &r) {
         r.checkpoint_before_third();
         spit(r.file_of(3), "not the message");
       },
       {1, 2}},
      {"a checkpointed UID without its manifest line",
       [](Rig &r) {
         auto lines = r.manifest_lines();
         spit(r.dir + "/manifest.jsonl", lines[0] + "\n" + lines[2] + "\n");
         // Its mbox record goes with it: an mbox shorter than recorded is
         // rebuilt from the manifest.
         spit(r.dir + "/all.mbox", "");
       },
       {1, 3}},
      {"leftover temporaries",
       [](Rig &r) {
         spit(r.dir + "/.incoming-99-1.tmp", "half a mess");
         if (r.o.maildir) spit(r.dir + "/tmp/.incoming-99-2.tmp", "half another");
         spit(r.dir + "/resume.json.tmp", "{");
         spit(r.dir + "/manifest.jsonl.tmp", "x");
       },
       {1, 2, 3}},
      {"no checkpoint at all", [](Rig &r) { fs::remove(r.dir + "/resume.json"); }, {1, 2, 3}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig;
    rig.use_maildir(maildir());
    ASSERT_EQ(rig.open(), 0);
    for (uint32_t uid : {1u, 2u, 3u}) ASSERT_EQ(rig.put(uid, body(uid)), 0);
    ASSERT_EQ(rig.w->commit(), 0);
    rig.w.reset();
    // What a run cut at some instant leaves: the damage, and a checkpoint
    // that does not say the run ended cleanly.
    row.damage(rig);
    ej::test::mark_unclean_end(rig.dir);
    ASSERT_EQ(rig.open(), 0) << ej::core::s_last_error;
    std::vector<uint32_t> kept;
    for (uint32_t uid : {1u, 2u, 3u})
      if (rig.w->has(uid)) kept.push_back(uid);
    EXPECT_EQ(kept, row.kept);
    for (uint32_t uid : {1u, 2u, 3u}) {
      if (rig.w->has(uid)) continue;
      ASSERT_EQ(rig.put(uid, body(uid)), 0);
    }
    ASSERT_EQ(rig.w->commit(), 0);
    rig.w->close();
    std::vector<uint32_t> order = row.kept;
    for (uint32_t uid : {1u, 2u, 3u})
      if (std::find(order.begin(), order.end(), uid) == order.end()) order.push_back(uid);
    // The manifest and the mbox hold them in the order they were committed.
    Checkpoint c = rig.checkpoint();
    EXPECT_EQ(c.completed, (std::vector<uint32_t>{1, 2, 3}));
    auto lines = rig.manifest_lines();
    ASSERT_EQ(lines.size(), 3u);
    auto records = mbox_split(slurp(rig.dir + "/all.mbox"), true);
    ASSERT_EQ(records.size(), 3u);
    for (std::size_t i = 0; i < 3; i++) {
      EXPECT_NE(lines[i].find("\"uid\":" + std::to_string(order[i]) + ","), std::string::npos);
      EXPECT_EQ(records[i].message, body(order[i]));
    }
    ASSERT_EQ(ej_verify_dir(rig.dir.c_str()), 0);
    EXPECT_EQ(std::string(ej_verify_report_json()),
              "{\"ok\":3,\"missing\":0,\"corrupt\":0,\"total\":3,\"files\":[],\"unlisted\":0}");
    EXPECT_TRUE(rig.leftovers().empty());
  }
}

TEST(Writer, RecoveryKeepsTheGoodLinesByteForByteAroundTheDroppedOnes) {
  Rig rig;
  ASSERT_EQ(rig.open(), 0);
  for (uint32_t uid : {1u, 2u, 3u}) ASSERT_EQ(rig.put(uid, body(uid)), 0);
  ASSERT_EQ(rig.w->commit(), 0);
  rig.w.reset();
  auto lines = rig.manifest_lines();
  ASSERT_EQ(lines.size(), 3u);
  std::string update = flags_update_line("INBOX", 2, {"\\Seen"}, 5);
  // Unreadable lines, a repeat and an update about no kept line go; the
  // rest is copied as it was, in its order.
  spit(rig.dir + "/manifest.jsonl", lines[0] + "\nnot json\n" + lines[1] + "\n" + lines[0] + "\n" + update +
                                        flags_update_line("INBOX", 99, {}, 5) + lines[2] + "\n{\"uid\":4,");
  ASSERT_EQ(rig.open(), 0) << ej::core::s_last_error;
  rig.w->close();
  EXPECT_EQ(slurp(rig.dir + "/manifest.jsonl"), lines[0] + "\n" + lines[1] + "\n" + update + lines[2] + "\n");
  EXPECT_EQ(rig.checkpoint().completed, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(Writer, ARunMarksItsCleanEndAndClearsTheMarkBeforeItPlacesAnything) {
  Rig rig;
  ASSERT_EQ(rig.open(), 0);
  ASSERT_EQ(rig.put(1, body(1)), 0);
  ASSERT_EQ(rig.w->commit(), 0);
  // Committed but not yet closed: a cut now would leave no mark.
  EXPECT_FALSE(rig.checkpoint().clean);
  rig.w->close();
  EXPECT_TRUE(rig.checkpoint().clean);
  // The next run clears it on disk before its first message is streamed
  // in, so that a run cut in the middle is never taken for a clean one.
  ASSERT_EQ(rig.open(), 0);
  EXPECT_TRUE(rig.checkpoint().clean);
  ASSERT_EQ(rig.w->begin_message(), 0);
  EXPECT_FALSE(rig.checkpoint().clean);
  rig.w->discard_message();
  rig.w->close();
  EXPECT_TRUE(rig.checkpoint().clean);
  // A writer that failed never marks a clean end.
  ASSERT_EQ(rig.open(), 0);
  fault_arm(IoStep::kWrite, 1, EIO);
  int rc = rig.put(2, body(2));
  if (rc == 0) rc = rig.w->wait_files();
  EXPECT_EQ(rc, -1);
  fault_disarm();
  rig.w->close();
  EXPECT_FALSE(rig.checkpoint().clean);
}

TEST(Writer, ResumeOffStartsAFreshArchive) {
  Rig rig;
  ASSERT_EQ(rig.open(), 0);
  for (uint32_t uid : {1u, 2u}) ASSERT_EQ(rig.put(uid, body(uid)), 0);
  ASSERT_EQ(rig.w->commit(), 0);
  rig.w.reset();
  rig.o.resume = false;
  ASSERT_EQ(rig.open(), 0);
  EXPECT_FALSE(rig.w->has(1));
  EXPECT_EQ(slurp(rig.dir + "/manifest.jsonl"), "");
  EXPECT_EQ(slurp(rig.dir + "/all.mbox"), "");
  EXPECT_TRUE(rig.checkpoint().completed.empty());
  ASSERT_EQ(rig.put(2, body(2)), 0);
  ASSERT_EQ(rig.w->commit(), 0);
  rig.w->close();
  EXPECT_EQ(rig.checkpoint().completed, (std::vector<uint32_t>{2}));
  EXPECT_EQ(rig.manifest_lines().size(), 1u);
}

TEST(Writer, TheDirectoryIsLockedBoundToOneFolderAndWatched) {
  Rig rig;
  ASSERT_EQ(rig.open(), 0);
  ASSERT_EQ(rig.put(1, body(1)), 0);
  ASSERT_EQ(rig.w->commit(), 0);

  // A second writer on the same directory is refused at once, naming the
  // holder.
  ArchiveWriter second;
  EXPECT_EQ(second.open(rig.o), -1);
  EXPECT_EQ(std::string(ej::core::s_last_error),
            "export directory " + rig.dir + " is in use by another export (pid " + std::to_string(getpid()) + ")");
  rig.w.reset();

  // Another folder into it is refused, and nothing changes.
  std::map<std::string, std::string> before;
  for (auto &e : fs::recursive_directory_iterator(rig.dir)) before[e.path()] = slurp(e.path());
  WriterOptions other = rig.o;
  other.folder = "Sent";
  ArchiveWriter third;
  EXPECT_EQ(third.open(other), -1);
  EXPECT_EQ(std::string(ej::core::s_last_error),
            "export directory " + rig.dir + " holds folder INBOX; export Sent into a directory of its own");
  third.close();
  std::map<std::string, std::string> after;
  for (auto &e : fs::recursive_directory_iterator(rig.dir)) after[e.path()] = slurp(e.path());
  EXPECT_EQ(after, before);

  // Removed or replaced while a run goes on: the commit fails and nothing
  // is written into the new directory.
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "removed");
    ASSERT_EQ(rig.open(), 0);
    ASSERT_EQ(rig.put(5, body(5)), 0);
    fs::rename(rig.dir, rig.dir + ".gone");
    if (replace) fs::create_directory(rig.dir);
    EXPECT_EQ(rig.w->commit(), -1);
    EXPECT_EQ(std::string(ej::core::s_last_error),
              "export directory " + rig.dir + " was removed or replaced during the export; nothing more is written");
    if (replace) {
      EXPECT_TRUE(fs::is_empty(rig.dir));
    }
    rig.w.reset();
    fs::remove_all(rig.dir);
    fs::rename(rig.dir + ".gone", rig.dir);
  }
}

TEST(Writer, PlantedLinksAreNotFollowed) {
  Rig rig;
  rig.o.naming = "YYYY";
  ej::test::TempDir elsewhere("ej-elsewhere");
  fs::create_directories(rig.dir);
  std::string victim = elsewhere.path() + "/victim";
  spit(victim, "precious");
  // A year-month directory that is a link, and a message name that is one.
  fs::create_directory_symlink(elsewhere.path(), rig.dir + "/2024-01");
  fs::create_directory(rig.dir + "/2024-02");
  fs::create_symlink(victim, rig.dir + "/2024-02/uid-2.eml");
  ASSERT_EQ(rig.open(), 0);
  ASSERT_EQ(rig.put(2, body(2), "05-Feb-2024 10:00:00 +0000"), 0);
  ASSERT_EQ(rig.w->wait_files(), 0);
  EXPECT_FALSE(fs::is_symlink(rig.dir + "/2024-02/uid-2.eml"));
  EXPECT_EQ(slurp(rig.dir + "/2024-02/uid-2.eml"), body(2));
  EXPECT_EQ(rig.put(1, body(1)), -1);
  EXPECT_EQ(std::string(ej::core::s_last_error),
            "cannot use " + rig.dir + "/2024-01: not a directory (a link?)");
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
}

TEST(Writer, AnMboxTurnedOnLaterHoldsEveryMessageAndOffStopsVouchingForIt) {
  Rig rig;
  rig.o.mbox = false;
  ASSERT_EQ(rig.open(), 0);
  for (uint32_t uid : {1u, 2u}) ASSERT_EQ(rig.put(uid, body(uid)), 0);
  ASSERT_EQ(rig.w->commit(), 0);
  rig.w.reset();
  EXPECT_EQ(rig.checkpoint().mbox_bytes, -1);
  // Asked for in a directory without one: made from what the manifest lists.
  rig.o.mbox = true;
  ASSERT_EQ(rig.open(), 0);
  ASSERT_EQ(rig.put(3, body(3)), 0);
  ASSERT_EQ(rig.w->commit(), 0);
  rig.w->close();
  rig.expect_consistent({1, 2, 3});
  // A run without it: the checkpoint no longer records its length, and a
  // later run with it keeps the file and adds the new messages after it.
  rig.w.reset();
  rig.o.mbox = false;
  ASSERT_EQ(rig.open(), 0);
  ASSERT_EQ(rig.put(4, body(4)), 0);
  ASSERT_EQ(rig.w->commit(), 0);
  rig.w.reset();
  EXPECT_EQ(rig.checkpoint().mbox_bytes, -1);
  std::string before = slurp(rig.dir + "/all.mbox");
  rig.o.mbox = true;
  ASSERT_EQ(rig.open(), 0);
  ASSERT_EQ(rig.put(5, body(5)), 0);
  ASSERT_EQ(rig.w->commit(), 0);
  std::string after = slurp(rig.dir + "/all.mbox");
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(mbox_split(after, true).size(), 4u);
  EXPECT_EQ(rig.checkpoint().mbox_bytes, static_cast<int64_t>(after.size()));
}

TEST(Writer, MaildirNames) {
  struct InfoRow {
    std::vector<std::string> flags;
    const char *info;
  } infos[] = {
      {{}, ":2,"},
      {{"\\Seen", "\\Answered", "\\Flagged", "\\Draft", "\\Deleted", "$Forwarded"}, ":2,DFPRST"},
      {{"\\seen", "$forwarded", "$Label", "\\Recent", "Work"}, ":2,PS"},
      {{"\\Seen", "\\SEEN"}, ":2,S"},
      {{"\\Seenx", "Seen", "\\Forwarded"}, ":2,"},
  };
  for (const auto &r : infos) EXPECT_EQ(maildir_info(r.flags), r.info) << testing::PrintToString(r.flags);

  EXPECT_EQ(maildir_unique(1704448800, 7, 77), "1704448800.U7V77.ej");
  EXPECT_EQ(maildir_unique(-1, 4294967295u, 1), "0.U4294967295V1.ej");
  MessageInfo m = info(7);
  EXPECT_EQ(maildir_rel_name(m, 77), "cur/1704448800.U7V77.ej:2,");
  m.flags = {"\\Flagged", "\\Seen"};
  EXPECT_EQ(maildir_rel_name(m, 77), "cur/1704448800.U7V77.ej:2,") << "flags not known";
  m.flags_known = true;
  EXPECT_EQ(maildir_rel_name(m, 77), "cur/1704448800.U7V77.ej:2,FS");

  struct RenameRow {
    const char *rel;
    std::vector<std::string> flags;
    const char *renamed;
  } renames[] = {
      {"cur/1704448800.U7V77.ej:2,S", {"\\Flagged"}, "cur/1704448800.U7V77.ej:2,F"},
      {"cur/1704448800.U7V77.ej:2,FS", {}, "cur/1704448800.U7V77.ej:2,"},
      {"cur/5.U1V2.ej", {"\\Seen"}, "cur/5.U1V2.ej:2,S"},
      {"5.U1V2.ej:2,", {"\\Draft"}, "5.U1V2.ej:2,D"},
  };
  for (const auto &r : renames) EXPECT_EQ(maildir_rename(r.rel, r.flags), r.renamed) << r.rel;

  struct UidRow {
    const char *name;
    uint32_t uid, uidvalidity;
  } uids[] = {
      {"cur/1704448800.U7V77.ej:2,S", 7, 77},
      {"1.U4294967295V4294967295.ej", 4294967295u, 4294967295u},
      {"new/0.U12V3.ej:2,", 12, 3},
      {"1.U4294967296V1.ej", 0, 0},
      {"1.U7V77.ejx", 0, 0},
      {"1.U7V77.ej,S", 0, 0},
      {"x.U7V77.ej", 0, 0},
      {"1.UV77.ej", 0, 0},
      {"1.U7.ej", 0, 0},
      {"uid-7.eml", 0, 0},
      {"", 0, 0},
  };
  for (const auto &r : uids) {
    uint32_t uv = 0;
    EXPECT_EQ(maildir_name_uid(r.name, &uv), r.uid) << r.name;
    EXPECT_EQ(uv, r.uidvalidity) << r.name;
  }
}

TEST(Writer, AMaildirHoldsEachMessageInCurUnderItsFlagsWithItsDate) {
  Rig rig;
  rig.o.maildir = true;
  rig.o.naming = "YYYY";  // has no say in a Maildir
  ASSERT_EQ(rig.open(), 0) << ej::core::s_last_error;
  // The name carries ts (the wall-clock time read as UTC); the file's time
  // is the internal date's instant, its zone applied.
  struct Msg {
    uint32_t uid;
    const char *date;
    int64_t ts;
    int64_t mtime;
    bool flags_known;
    std::vector<std::string> flags;
    const char *name;
  } msgs[] = {
      {1, "05-Jan-2024 10:00:00 +0000", 1704448800, 1704448800, true, {"$Work", "\\Seen"},
       "cur/1704448800.U1V77.ej:2,S"},
      {2, "03-Feb-2001 05:05:06 +0100", 981176706, 981173106, true, {"\\Flagged", "\\Draft", "$Forwarded"},
       "cur/981176706.U2V77.ej:2,DFP"},
      {3, "", 1577836800, 1577836800, false, {}, "cur/1577836800.U3V77.ej:2,"},
  };
  auto place = [&](const Msg &m) {
    MessageInfo i = info(m.uid);
    i.date = m.date;
    i.ts = m.ts;
    i.flags_known = m.flags_known;
    i.flags = m.flags;
    std::string bytes = body(m.uid);
    if (rig.w->begin_message() != 0) return -1;
    rig.w->write_message(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    if (rig.w->end_message(true) != 0) return -1;
    return rig.w->place_message(i);
  };
  for (const Msg &m : msgs) ASSERT_EQ(place(m), 0) << ej::core::s_last_error;
  ASSERT_EQ(rig.w->commit(), 0) << ej::core::s_last_error;
  for (const char *sub : {"cur", "new", "tmp"})
    EXPECT_EQ(fs::status(rig.dir + "/" + sub).permissions() & fs::perms::all, fs::perms::owner_all) << sub;
  auto lines = rig.manifest_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; i++) {
    const Msg &m = msgs[i];
    std::string path = rig.dir + "/" + m.name;
    EXPECT_EQ(slurp(path), body(m.uid)) << m.name;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mtime, m.mtime) << m.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << m.name;
    EXPECT_NE(lines[i].find(std::string(",\"file\":\"") + m.name + "\","), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[1].find(",\"flags\":[\"\\\\Flagged\",\"\\\\Draft\",\"$Forwarded\"]}"), std::string::npos) << lines[1];
  EXPECT_TRUE(fs::is_empty(rig.dir + "/tmp"));
  EXPECT_TRUE(fs::is_empty(rig.dir + "/new"));
  EXPECT_EQ(mbox_split(slurp(rig.dir + "/all.mbox"), true).size(), 3u);

  // A message placed but never committed (a crash) stays in cur/ under the
  // flags it had then; the next run places it again under its new flags,
  // and the old copy goes.
  Msg late{4, "05-Jan-2024 10:00:00 +0000", 1704448800, 1704448800, true, {}, "cur/1704448800.U4V77.ej:2,"};
  ASSERT_EQ(place(late), 0);
  rig.w.reset();
  ASSERT_TRUE(fs::exists(rig.dir + "/" + late.name));
  ASSERT_EQ(rig.open(), 0);
  EXPECT_FALSE(rig.w->has(4));
  late.flags = {"\\Seen"};
  late.name = "cur/1704448800.U4V77.ej:2,S";
  ASSERT_EQ(place(late), 0);
  EXPECT_FALSE(fs::exists(rig.dir + "/cur/1704448800.U4V77.ej:2,"));
  ASSERT_EQ(rig.w->commit(), 0);
  rig.w.reset();
  EXPECT_EQ(std::distance(fs::directory_iterator(rig.dir + "/cur"), fs::directory_iterator()), 4);

  // Files of cur/ and new/ that no line names are unlisted, whatever their
  // names (hidden ones and temporaries aside).
  spit(rig.dir + "/cur/1.U99V77.ej:2,S", "stray");
  spit(rig.dir + "/new/someone-elses", "stray");
  spit(rig.dir + "/cur/.hidden", "stray");
  spit(rig.dir + "/new/half.tmp", "stray");
  ASSERT_EQ(ej_verify_dir(rig.dir.c_str()), 0);
  EXPECT_EQ(std::string(ej_verify_report_json()),
            "{\"ok\":4,\"missing\":0,\"corrupt\":0,\"total\":4,\"files\":["
            "{\"uid\":99,\"file\":\"cur/1.U99V77.ej:2,S\",\"status\":\"unlisted\"},"
            "{\"uid\":0,\"file\":\"new/someone-elses\",\"status\":\"unlisted\"}],\"unlisted\":2}");
  for (const char *stray : {"/cur/1.U99V77.ej:2,S", "/new/someone-elses", "/cur/.hidden", "/new/half.tmp"})
    fs::remove(rig.dir + stray);

  // A fresh start under other flags leaves one file per message.
  rig.o.resume = false;
  ASSERT_EQ(rig.open(), 0);
  for (Msg m : msgs) {
    m.flags = {"\\Answered"};
    m.flags_known = true;
    ASSERT_EQ(place(m), 0);
  }
  ASSERT_EQ(rig.w->commit(), 0);
  rig.w.reset();
  std::vector<std::string> names;
  for (auto &e : fs::directory_iterator(rig.dir + "/cur")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1577836800.U3V77.ej:2,R", "1704448800.U1V77.ej:2,R",
                                             "1704448800.U4V77.ej:2,S", "981176706.U2V77.ej:2,R"}));
}
