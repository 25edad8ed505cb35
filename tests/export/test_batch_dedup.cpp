// Batches that keep one copy per message, against a private Dovecot: two
// folders that share messages end up sharing their files, verify clean,
// report the saving and stay as they are on a rerun; a folder added later
// links to them too; a link that cannot be made, a damaged source and a
// batch without the option each leave copies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yyjson.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <ej.h>

#include "dovecot_fixture.h"
#include "export/fault.h"
#include "job_wait.h"
#include "file_links.h"
#include "test_files.h"

using ej::test::Dovecot;
using ej::test::shared_dovecot;
using ej::test::unique_name;
using ej::test::wait_batch_end;
using ej::test::same_inode;
using ej::test::stat_of;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> messages(int n, const std::string &tag) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++)
    out.push_back("From: a@example.com\r\nSubject: " + tag + " " + std::to_string(i) + "\r\n\r\nbody " +
                  std::to_string(i) + " of " + tag + "\r\n");
  return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void expect_verifies(const std::string &dir, int messages) {
  ASSERT_EQ(ej_verify_dir(dir.c_str()), 0) << ej_last_error();
  EXPECT_EQ(std::string(ej_verify_report_json()), "{\"ok\":" + std::to_string(messages) +
                                                      ",\"missing\":0,\"corrupt\":0,\"total\":" +
                                                      std::to_string(messages) + ",\"files\":[],\"unlisted\":0}")
      << dir;
}

// A number of a JSON object's key, or of its member object's key.
long long number(const std::string &json, const std::string &key, const std::string &member = "") {
  yyjson_doc *d = yyjson_read(json.data(), json.size(), 0);
  EXPECT_NE(d, nullptr) << json;
  if (!d) return -1;
  yyjson_val *o = yyjson_doc_get_root(d);
  if (!member.empty()) o = yyjson_obj_getn(yyjson_obj_get(o, "summary"), member.data(), member.size());
  yyjson_val *v = yyjson_obj_get(o, key.c_str());
  long long n = yyjson_is_num(v) ? static_cast<long long>(yyjson_get_num(v)) : -1;
  yyjson_doc_free(d);
  return n;
}

// The "linked" count of a folder in the batch status summary.
long long linked_in_status(const std::string &folder_dir) {
  return number(ej_export_all_status_json(), "linked", folder_dir);
}

class BatchDedupDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    EJ_REQUIRE_DOVECOT();
    ASSERT_EQ(ej_connect(d().plain_config().c_str()), 0) << ej_last_error();
  }
  void TearDown() override {
    ej::exporter::fault_disarm();
    ej_disconnect();
  }
  static Dovecot &d() { return shared_dovecot(); }
  // A folder of its own with these messages (UIDs from 1, in order).
  std::string folder(const std::string &prefix, const std::vector<std::string> &bodies) {
    std::string name = unique_name(prefix);
    d().create_folder(d().user(), name);
    d().append_many(d().user(), name, bodies);
    return name;
  }
  // Runs a flat batch of the folders and waits for it to end done.
  void run(const std::vector<std::string> &folders, const char *dedup = "true") {
    std::string cfg = "{\"dir\":\"" + root + "\",\"naming\":\"flat\",\"dedup\":" + dedup + ",\"folders\":[";
    for (std::size_t i = 0; i < folders.size(); i++) cfg += (i ? ",\"" : "\"") + folders[i] + "\"";
    cfg += "]}";
    ASSERT_EQ(ej_export_all_folders(cfg.c_str()), 0) << ej_last_error();
    ASSERT_EQ(wait_batch_end(), 2) << ej_last_error();
  }
  std::string file(const std::string &folder, int uid) const {
    return root + "/" + folder + "/uid-" + std::to_string(uid) + ".eml";
  }
  ej::test::TempDir tmp{"ej-dedup"};
  std::string root = tmp.path() + "/archive";
  const std::vector<std::string> shared = messages(3, "shared");
};

TEST_F(BatchDedupDovecot, FoldersThatShareMessagesShareTheirFiles) {
  std::string all = folder("DedupAll", shared + messages(2, "all only"));
  std::string label = folder("DedupLabel", shared + messages(1, "label only"));
  run({all, label});

  for (int uid = 1; uid <= 3; uid++) {
    EXPECT_TRUE(same_inode(file(label, uid), file(all, uid))) << uid;
    EXPECT_EQ(stat_of(file(all, uid)).st_nlink, 2u) << uid;
  }
  EXPECT_EQ(stat_of(file(label, 4)).st_nlink, 1u);
  EXPECT_EQ(stat_of(file(all, 4)).st_nlink, 1u);
  EXPECT_EQ(linked_in_status(all), 0);
  EXPECT_EQ(linked_in_status(label), 3);
  expect_verifies(root + "/" + all, 5);
  expect_verifies(root + "/" + label, 4);

  // The batch directory's statistics: the totals, and the bytes the links
  // save (the shared messages' once).
  long long shared_bytes = 0, all_bytes = 0;
  for (int uid = 1; uid <= 5; uid++) all_bytes += static_cast<long long>(fs::file_size(file(all, uid)));
  for (int uid = 1; uid <= 3; uid++) shared_bytes += static_cast<long long>(fs::file_size(file(all, uid)));
  std::string stats = ej_archive_stats_json(root.c_str());
  EXPECT_EQ(number(stats, "folders"), 2) << stats;
  EXPECT_EQ(number(stats, "messages"), 9) << stats;
  EXPECT_EQ(number(stats, "linked"), 6) << stats;
  EXPECT_EQ(number(stats, "saved_bytes"), shared_bytes) << stats;
  EXPECT_EQ(number(stats, "stored_bytes"), number(stats, "bytes") - shared_bytes) << stats;
  std::string one = ej_archive_stats_json((root + "/" + all).c_str());
  EXPECT_EQ(number(one, "linked"), 3) << one;
  EXPECT_EQ(number(one, "bytes"), all_bytes) << one;

  // A rerun has nothing to add and changes nothing.
  std::map<std::string, std::string> manifests;
  for (const std::string &f : {all, label}) manifests[f] = ej::test::slurp(root + "/" + f + "/manifest.jsonl");
  struct stat before = stat_of(file(label, 2));
  run({all, label});
  for (const std::string &f : {all, label})
    EXPECT_EQ(ej::test::slurp(root + "/" + f + "/manifest.jsonl"), manifests[f]) << f;
  struct stat after = stat_of(file(label, 2));
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(linked_in_status(label), 0);
  EXPECT_EQ(std::string(ej_archive_stats_json(root.c_str())), stats);

  // A folder added later links to the files already there.
  std::string later = folder("DedupLater", std::vector<std::string>{shared[1]} + messages(1, "later only"));
  run({all, label, later});
  EXPECT_TRUE(same_inode(file(later, 1), file(all, 2)));
  EXPECT_EQ(stat_of(file(all, 2)).st_nlink, 3u);
  EXPECT_EQ(stat_of(file(later, 2)).st_nlink, 1u);
  EXPECT_EQ(linked_in_status(later), 1);
  expect_verifies(root + "/" + later, 2);
  stats = ej_archive_stats_json(root.c_str());
  EXPECT_EQ(number(stats, "folders"), 3) << stats;
  EXPECT_EQ(number(stats, "saved_bytes"), shared_bytes + static_cast<long long>(fs::file_size(file(all, 2)))) << stats;
}

TEST_F(BatchDedupDovecot, WithoutTheOptionEveryFolderKeepsItsOwnCopies) {
  std::string all = folder("DedupOffAll", shared);
  std::string label = folder("DedupOffLabel", shared);
  for (const char *off : {"false", "0"}) {
    SCOPED_TRACE(off);
    fs::remove_all(root);
    run({all, label}, off);
    for (int uid = 1; uid <= 3; uid++) EXPECT_EQ(stat_of(file(label, uid)).st_nlink, 1u) << uid;
    EXPECT_EQ(linked_in_status(label), 0);
    std::string stats = ej_archive_stats_json(root.c_str());
    EXPECT_EQ(number(stats, "saved_bytes"), 0) << stats;
    EXPECT_EQ(number(stats, "stored_bytes"), number(stats, "bytes")) << stats;
  }
}

TEST_F(BatchDedupDovecot, ALinkTheFileSystemRefusesLeavesACopy) {
  std::string all = folder("DedupRefusedAll", shared);
  std::string label = folder("DedupRefusedLabel", shared);
  for (int err : {EXDEV, EMLINK}) {
    SCOPED_TRACE(std::strerror(err));
    fs::remove_all(root);
    // The second folder's first link fails; the others are made.
    ej::exporter::fault_arm(ej::exporter::IoStep::kLink, 1, err);
    run({all, label}, "1");
    int copies = 0;
    for (int uid = 1; uid <= 3; uid++) {
      if (stat_of(file(label, uid)).st_nlink == 1)
        copies++;
      else
        EXPECT_TRUE(same_inode(file(label, uid), file(all, uid))) << uid;
    }
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(linked_in_status(label), 2);
    expect_verifies(root + "/" + label, 3);
  }
}

TEST_F(BatchDedupDovecot, ADamagedFileIsNotLinkedTo) {
  std::string all = folder("DedupDamagedAll", shared);
  std::string label = folder("DedupDamagedLabel", shared);
  run({all});
  // Same size, one byte changed: only its hash tells.
  std::string bytes = ej::test::slurp(file(all, 1));
  bytes[bytes.size() - 3] ^= 0x20;
  ej::test::spit(file(all, 1), bytes);
  run({all, label});
  EXPECT_EQ(stat_of(file(label, 1)).st_nlink, 1u);
  EXPECT_EQ(ej::test::slurp(file(label, 1)), shared[0]);
  EXPECT_TRUE(same_inode(file(label, 2), file(all, 2)));
  EXPECT_EQ(linked_in_status(label), 2);
  expect_verifies(root + "/" + label, 3);
  ASSERT_EQ(ej_verify_dir((root + "/" + all).c_str()), 0);
  EXPECT_EQ(number(ej_verify_report_json(), "corrupt"), 1);
}

}  // namespace
