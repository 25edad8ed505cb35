// One copy per message without a server: the link index read from the
// manifests of a batch directory, and the writer storing a message as a hard
// link to another folder's file, or keeping its own copy wherever the source
// cannot be trusted or the link cannot be made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ej.h>

#include "core/digest.h"
#include "export/dedup.h"
#include "export/fault.h"
#include "export/manifest.h"
#include "export/writer.h"
#include "file_links.h"
#include "test_files.h"

using namespace ej::exporter;
using ej::test::same_inode;
using ej::test::stat_of;
namespace fs = std::filesystem;

using ej::test::slurp;
using ej::test::spit;

namespace {

std::string body(const std::string &tag) { return "From: a@example.com\r\nSubject: " + tag + "\r\n\r\nbody " + tag + "\r\n"; }

MessageInfo info(uint32_t uid) {
  MessageInfo m;
  m.uid = uid;
  m.date = "05-Jan-2024 10:00:00 +0000";
  m.ts = 1704448800;
  m.subject = "m" + std::to_string(uid);
  return m;
}

std::string verify_report(const std::string &dir) {
  if (ej_verify_dir(dir.c_str()) != 0) return std::string("error: ") + ej_last_error();
  return ej_verify_report_json();
}

std::string clean(int n) {
  return "{\"ok\":" + std::to_string(n) + ",\"missing\":0,\"corrupt\":0,\"total\":" + std::to_string(n) +
         ",\"files\":[],\"unlisted\":0}";
}

// A batch directory: folder directories written by the writer, and a writer
// for one more that links through the index of the others.
struct Root {
  ej::test::TempDir tmp{"ej-links"};
  std::string root = tmp.path();
  std::shared_ptr<LinkIndex> index;
  std::unique_ptr<ArchiveWriter> w;

  ~Root() { fault_disarm(); }

  static int put(ArchiveWriter &w, uint32_t uid, const std::string &bytes) {
    if (w.begin_message() != 0) return -1;
    w.write_message(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    if (w.end_message(true) != 0) return -1;
    return w.place_message(info(uid));
  }
  // Writes folder directory name with the messages given (UIDs from 1).
  void folder(const std::string &name, const std::vector<std::string> &bodies, const char *naming = "flat") {
    ArchiveWriter a;
    WriterOptions o;
    o.dir = root + "/" + name;
    o.folder = name;
    o.naming = naming;
    ASSERT_EQ(a.open(o), 0) << ej_last_error();
    ASSERT_EQ(a.recover(7), 0) << ej_last_error();
    for (std::size_t i = 0; i < bodies.size(); i++) ASSERT_EQ(put(a, static_cast<uint32_t>(i + 1), bodies[i]), 0);
    ASSERT_EQ(a.commit(), 0) << ej_last_error();
  }
  // Reads the index of the root as it is now, then opens the writer of
  // folder directory name with it.
  void open_linking(const std::string &name, const char *naming = "flat") {
    index = std::make_shared<LinkIndex>();
    ASSERT_EQ(index->open(root), 0) << ej_last_error();
    index->add_all_folders();
    w = std::make_unique<ArchiveWriter>();
    WriterOptions o;
    o.dir = root + "/" + name;
    o.folder = name;
    o.naming = naming;
    o.links = index;
    o.links_self = name;
    ASSERT_EQ(w->open(o), 0) << ej_last_error();
    ASSERT_EQ(w->recover(7), 0) << ej_last_error();
  }
};

TEST(WriterLinks, AMessageAnotherFolderHoldsBecomesALinkToItsFile) {
  Root r;
  r.folder("All", {body("one"), body("two"), body("three")});
  r.open_linking("Label");
  ASSERT_EQ(Root::put(*r.w, 10, body("two")), 0);
  EXPECT_TRUE(r.w->last_linked());
  ASSERT_EQ(Root::put(*r.w, 11, body("only here")), 0);
  EXPECT_FALSE(r.w->last_linked());
  ASSERT_EQ(Root::put(*r.w, 12, body("three")), 0);
  ASSERT_EQ(r.w->commit(), 0) << ej_last_error();
  EXPECT_EQ(r.w->run_committed(), 3);
  EXPECT_EQ(r.w->run_linked(), 2);
  r.w->close();

  const std::string all = r.root + "/All/", label = r.root + "/Label/";
  EXPECT_TRUE(same_inode(label + "uid-10.eml", all + "uid-2.eml"));
  EXPECT_TRUE(same_inode(label + "uid-12.eml", all + "uid-3.eml"));
  EXPECT_EQ(stat_of(all + "uid-2.eml").st_nlink, 2u);
  EXPECT_EQ(stat_of(label + "uid-11.eml").st_nlink, 1u);
  EXPECT_EQ(stat_of(all + "uid-1.eml").st_nlink, 1u);
  // The manifest lists the link as it lists any message; no temporary file
  // is left; both folders verify.
  std::string manifest = slurp(label + "manifest.jsonl");
  ManifestLine first = parse_manifest_line(manifest.substr(0, manifest.find('\n')));
  EXPECT_EQ(first.kind, ManifestLine::kMessage);
  EXPECT_EQ(first.uid, 10u);
  EXPECT_EQ(first.file, "uid-10.eml");
  for (const auto &e : fs::directory_iterator(label)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  EXPECT_EQ(verify_report(label), clean(3));
  EXPECT_EQ(verify_report(all), clean(3));
}

TEST(WriterLinks, TheIndexFollowsRenamesAndSkipsTheFolderItself) {
  Root r;
  r.folder("All", {body("one"), body("two")});
  // A flags update that renamed the file of UID 1 says where it is now.
  fs::rename(r.root + "/All/uid-1.eml", r.root + "/All/renamed.eml");
  ej::test::append(r.root + "/All/manifest.jsonl", flags_update_line("All", 1, {"\\Seen"}, 1, "renamed.eml"));
  r.folder("Label", {body("two")});
  r.open_linking("Label");
  // The folder's own copy of "two" is not a source for it; All's is.
  char two[65];
  ej::core::sha256_hex(body("two").data(), body("two").size(), two);
  auto sources = r.index->find(two, "Label");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(r.index->dir_name(sources[0]->dir), "All");
  EXPECT_EQ(sources[0]->rel, "uid-2.eml");
  EXPECT_EQ(r.index->find(two, "All").size(), 1u);
  ASSERT_EQ(Root::put(*r.w, 2, body("one")), 0);
  EXPECT_TRUE(r.w->last_linked());
  ASSERT_EQ(Root::put(*r.w, 3, body("two")), 0);
  EXPECT_TRUE(r.w->last_linked());
  ASSERT_EQ(r.w->commit(), 0) << ej_last_error();
  r.w->close();
  EXPECT_TRUE(same_inode(r.root + "/Label/uid-2.eml", r.root + "/All/renamed.eml"));
  EXPECT_TRUE(same_inode(r.root + "/Label/uid-3.eml", r.root + "/All/uid-2.eml"));
  EXPECT_FALSE(same_inode(r.root + "/Label/uid-1.eml", r.root + "/All/uid-2.eml"));

  // A folder alone in its root has nothing to link to, not even itself.
  Root alone;
  alone.folder("Only", {body("one")});
  alone.open_linking("Only");
  ASSERT_EQ(Root::put(*alone.w, 2, body("one")), 0);
  EXPECT_FALSE(alone.w->last_linked());
}

TEST(WriterLinks, ASourceThatCannotBeTrustedOrLinkedLeavesTheCopy) {
  const std::string good = body("shared");
  struct Row {
    const char *what;
    // Changes the root after the index was read, before the message comes.
    std::function<void(const std::string &root)> spoil;
    int fault_err;  // an errno the link step fails with, or 0
  } rows[] = {
      {"damaged bytes of the same size",
       [&](const std::string &root) {
         std::string bad = good;
         bad[bad.size() - 3] ^= 1;
         spit(root + "/All/2024-01/uid-1.eml", bad);
       },
       0},
      {"a source of another size", [&](const std::string &root) { ej::test::append(root + "/All/2024-01/uid-1.eml", "x"); }, 0},
      {"a source removed", [&](const std::string &root) { fs::remove(root + "/All/2024-01/uid-1.eml"); }, 0},
      {"a source replaced by a link to good bytes",
       [&](const std::string &root) {
         spit(root + "/good.eml", good);
         fs::remove(root + "/All/2024-01/uid-1.eml");
         fs::create_symlink(root + "/good.eml", root + "/All/2024-01/uid-1.eml");
       },
       0},
      {"a month directory replaced by a link",
       [&](const std::string &root) {
         fs::rename(root + "/All/2024-01", root + "/moved");
         fs::create_symlink(root + "/moved", root + "/All/2024-01");
       },
       0},
      {"the folder directory replaced by a link",
       [&](const std::string &root) {
         fs::rename(root + "/All", root + "/AllMoved");
         fs::create_symlink(root + "/AllMoved", root + "/All");
       },
       0},
      {"another file system", [](const std::string &) {}, EXDEV},
      {"too many links", [](const std::string &) {}, EMLINK},
      {"links not permitted", [](const std::string &) {}, EPERM},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    Root r;
    r.folder("All", {good}, "YYYY\\MM\\uid");
    r.open_linking("Label", "YYYY\\MM\\uid");
    row.spoil(r.root);
    if (row.fault_err) fault_arm(IoStep::kLink, 1, row.fault_err);
    ASSERT_EQ(Root::put(*r.w, 5, good), 0) << ej_last_error();
    EXPECT_FALSE(r.w->last_linked());
    ASSERT_EQ(r.w->commit(), 0) << ej_last_error();
    EXPECT_EQ(r.w->run_linked(), 0);
    r.w->close();
    const std::string placed = r.root + "/Label/2024-01/uid-5.eml";
    EXPECT_EQ(stat_of(placed).st_nlink, 1u);
    EXPECT_EQ(slurp(placed), good);
    EXPECT_EQ(verify_report(r.root + "/Label"), clean(1));
  }
}

TEST(WriterLinks, AFailedLinkStopsTheWriterAndALeftoverNameIsReplaced) {
  Root r;
  r.folder("All", {body("one"), body("two")});
  // A file an interrupted run left at the final name, which no manifest
  // line names: the link takes its place.
  r.folder("Label", {});
  spit(r.root + "/Label/uid-4.eml", "left over");
  r.open_linking("Label");
  ASSERT_EQ(Root::put(*r.w, 4, body("one")), 0);
  EXPECT_TRUE(r.w->last_linked());
  EXPECT_TRUE(same_inode(r.root + "/Label/uid-4.eml", r.root + "/All/uid-1.eml"));
  // Any other failure of the link is the directory's, as a failed rename
  // would be.
  fault_arm(IoStep::kLink, 1, EIO);
  EXPECT_EQ(Root::put(*r.w, 5, body("two")), -1);
  EXPECT_EQ(std::string(ej_last_error()),
            "cannot link into " + r.root + "/Label/uid-5.eml: " + std::strerror(EIO));
  EXPECT_TRUE(r.w->failed());
}

}  // namespace
