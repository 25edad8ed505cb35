// Batch exports against a private Dovecot: a whole account with a
// hierarchy, awkward names, names that sanitize alike and an empty folder,
// then a rerun that resumes; an explicit folder list in its order; a cancel
// and a disconnect in the middle, and the refusals while a batch runs.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <ej.h>

#include "dovecot_fixture.h"
#include "export/batch.h"
#include "export/fault.h"
#include "job_wait.h"
#include "test_files.h"

using ej::test::Dovecot;
using ej::test::shared_dovecot;
using ej::test::unique_name;
using ej::test::wait_batch_end;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> messages(int n, const std::string &tag) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++)
    out.push_back("From: a@example.com\r\nSubject: " + tag + " " + std::to_string(i) + "\r\n\r\nbody " +
                  std::to_string(i) + "\r\n");
  return out;
}

// The "folders" object of the batch status, in its order.
std::vector<std::pair<std::string, std::string>> labels() {
  const char *text = ej_export_all_status_json();
  std::vector<std::pair<std::string, std::string>> out;
  yyjson_doc *d = yyjson_read(text, std::strlen(text), 0);
  EXPECT_NE(d, nullptr) << text;
  if (!d) return out;
  yyjson_obj_iter it = yyjson_obj_iter_with(yyjson_obj_get(yyjson_doc_get_root(d), "folders"));
  while (yyjson_val *k = yyjson_obj_iter_next(&it))
    out.emplace_back(yyjson_get_str(k), yyjson_get_str(yyjson_obj_iter_get_val(k)));
  yyjson_doc_free(d);
  return out;
}

// The folder recorded in a directory's manifest (its first line).
std::string manifest_folder(const std::string &dir) {
  std::string text = ej::test::slurp(dir + "/manifest.jsonl");
  std::string line = text.substr(0, text.find('\n'));
  yyjson_doc *d = yyjson_read(line.data(), line.size(), 0);
  if (!d) return "";
  std::string f = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "folder"));
  yyjson_doc_free(d);
  return f;
}

void expect_verifies(const std::string &dir, int messages) {
  ASSERT_EQ(ej_verify_dir(dir.c_str()), 0) << ej_last_error();
  EXPECT_EQ(std::string(ej_verify_report_json()), "{\"ok\":" + std::to_string(messages) +
                                                      ",\"missing\":0,\"corrupt\":0,\"total\":" +
                                                      std::to_string(messages) + ",\"files\":[],\"unlisted\":0}")
      << dir;
}

class BatchDovecot : public ::testing::Test {
 protected:
  void SetUp() override { EJ_REQUIRE_DOVECOT(); }
  void TearDown() override { ej_disconnect(); }
  ej::test::TempDir tmp{"ej-batch"};
  const std::string &dir = tmp.path();
};

}  // namespace

TEST_F(BatchDovecot, ArchivesAWholeAccountAndResumes) {
  // An account of its own, so the listing holds exactly these folders.
  ej::test::DovecotOptions options;
  options.users = {{"whole", "whole-secret"}};
  Dovecot d(options);
  const std::map<std::string, int> folders = {
      {"INBOX", 3}, {"Parent/Child", 2}, {"Parent_Child", 2}, {"Say \"hi\"", 1}, {"Back\\slash", 1}, {"Empty", 0}};
  for (const auto &[name, n] : folders) {
    if (name != "INBOX") d.create_folder("whole", name);
    if (n) d.append_many("whole", name, messages(n, name));
  }
  ASSERT_EQ(ej_connect(d.plain_config().c_str()), 0) << ej_last_error();
  std::string cfg = "{\"dir\":\"" + dir + "/archive\"}";
  ASSERT_EQ(ej_export_all_folders(cfg.c_str()), 0) << ej_last_error();
  ASSERT_EQ(wait_batch_end(), 2) << ej_last_error();

  // Every folder with messages has a directory of its own that names it in
  // its manifest and verifies clean; the two that sanitize alike are apart.
  std::map<std::string, std::string> dir_of;  // folder -> directory
  for (const auto &e : fs::directory_iterator(dir + "/archive"))
    dir_of[manifest_folder(e.path().string())] = e.path().filename().string();
  EXPECT_EQ(dir_of.size(), 5u);
  for (const auto &[name, n] : folders) {
    if (!n) continue;
    ASSERT_TRUE(dir_of.count(name)) << name;
    expect_verifies(dir + "/archive/" + dir_of[name], n);
    // The default naming is the year-month layout.
    bool monthly = false;
    for (const auto &e : fs::directory_iterator(dir + "/archive/" + dir_of[name]))
      monthly = monthly || (e.is_directory() && e.path().filename().string().size() == 7);
    EXPECT_TRUE(monthly) << name;
  }
  EXPECT_EQ(dir_of["Say \"hi\""], "Say _hi_");
  EXPECT_EQ(dir_of["Back\\slash"], "Back_slash");
  std::set<std::string> alike = {dir_of["Parent/Child"], dir_of["Parent_Child"]};
  EXPECT_EQ(alike, (std::set<std::string>{"Parent_Child", "Parent_Child_2"}));

  std::string status = ej_export_all_status_json();
  EXPECT_EQ(status.rfind("{\"state\":2,\"folder_idx\":", 0), 0u) << status;
  EXPECT_NE(status.find("\"done_folders\":5,\"current\":\"\""), std::string::npos) << status;
  auto l = labels();
  EXPECT_GE(l.size(), 6u);
  for (const auto &[key, label] : l) EXPECT_EQ(label, "done") << key;
  EXPECT_NE(status.find("\"Empty\":\"done\""), std::string::npos);

  // A second run exports only what is new.
  d.append_many("whole", "INBOX", messages(2, "new"));
  ASSERT_EQ(ej_export_all_folders(cfg.c_str()), 0) << ej_last_error();
  ASSERT_EQ(wait_batch_end(), 2) << ej_last_error();
  expect_verifies(dir + "/archive/INBOX", 5);
  expect_verifies(dir + "/archive/" + dir_of["Parent/Child"], 2);
  // The summary says what each directory holds, as its manifest does,
  // without a pass over the archive.
  std::string rerun = ej_export_all_status_json();
  for (const auto &[name, n] : folders) {
    if (!n) continue;
    std::string stats = ej_archive_stats_json((dir + "/archive/" + dir_of[name]).c_str());
    std::string messages = stats.substr(12, stats.find(',') - 12);
    std::string bytes = stats.substr(stats.find("\"bytes\":") + 8);
    bytes = bytes.substr(0, bytes.find(','));
    EXPECT_NE(rerun.find("\"archived\":" + messages + ",\"archived_bytes\":" + bytes + "}"), std::string::npos)
        << name << ": " << stats << " in " << rerun;
  }
}

TEST_F(BatchDovecot, ExportsTheGivenFoldersInTheirOrder) {
  Dovecot &d = shared_dovecot();
  ASSERT_EQ(ej_connect(d.plain_config().c_str()), 0) << ej_last_error();
  std::string a = unique_name("BatchA"), b = unique_name("BatchB") + "/Sub";
  d.create_folder(d.user(), a);
  d.create_folder(d.user(), b);
  d.append_many(d.user(), a, messages(2, "a"));
  d.append_many(d.user(), b, messages(3, "b"));
  std::string cfg = "{\"dir\":\"" + dir + "\",\"naming\":\"flat\",\"folders\":[\"" + b + "\",7,\"" + a + "\"]}";
  ASSERT_EQ(ej_export_all_folders(cfg.c_str()), 0) << ej_last_error();
  ASSERT_EQ(wait_batch_end(), 2) << ej_last_error();
  std::string bdir = b;
  std::replace(bdir.begin(), bdir.end(), '/', '_');
  auto l = labels();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].first, bdir);
  EXPECT_EQ(l[1].first, a);
  expect_verifies(dir + "/" + bdir, 3);
  expect_verifies(dir + "/" + a, 2);
  EXPECT_TRUE(fs::exists(dir + "/" + a + "/uid-1.eml"));  // the naming given is passed on
}

TEST_F(BatchDovecot, AFolderWhoseLastCommitFailsFailsTheBatchAndTheRerunCompletesIt) {
  // A folder's last commit runs on while the next folder is exported: its
  // failure still fails the batch, names that folder, and leaves nothing
  // recorded that is not on disk; the folder after it is done and durable.
  Dovecot &d = shared_dovecot();
  ASSERT_EQ(ej_connect(d.plain_config().c_str()), 0) << ej_last_error();
  std::string a = unique_name("BatchSyncA"), b = unique_name("BatchSyncB");
  d.create_folder(d.user(), a);
  d.create_folder(d.user(), b);
  d.append_many(d.user(), a, messages(3, "a"));
  d.append_many(d.user(), b, messages(2, "b"));
  std::string cfg = "{\"dir\":\"" + dir + "\",\"folders\":[\"" + a + "\",\"" + b + "\"]}";
  ej::exporter::fault_arm(ej::exporter::IoStep::kSyncFiles, 1, EIO);
  ASSERT_EQ(ej_export_all_folders(cfg.c_str()), 0) << ej_last_error();
  EXPECT_EQ(wait_batch_end(), 4);
  ej::exporter::fault_disarm();
  std::string err = ej_last_error();
  EXPECT_EQ(err.rfind("export " + a + " error: cannot sync " + dir + "/" + a, 0), 0u) << err;
  EXPECT_NE(err.find(std::strerror(EIO)), std::string::npos) << err;
  auto l = labels();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].second, "error");
  EXPECT_EQ(l[1].second, "done");
  expect_verifies(dir + "/" + b, 2);
  EXPECT_EQ(ej::test::slurp(dir + "/" + a + "/manifest.jsonl"), "");

  ASSERT_EQ(ej_export_all_folders(cfg.c_str()), 0) << ej_last_error();
  ASSERT_EQ(wait_batch_end(), 2) << ej_last_error();
  expect_verifies(dir + "/" + a, 3);
  expect_verifies(dir + "/" + b, 2);
}

TEST_F(BatchDovecot, CancelAndDisconnectStopTheBatch) {
  Dovecot &d = shared_dovecot();
  ASSERT_EQ(ej_connect(d.plain_config().c_str()), 0) << ej_last_error();
  std::string big = unique_name("BatchBig"), next = unique_name("BatchNext");
  d.create_folder(d.user(), big);
  d.create_folder(d.user(), next);
  d.append_many(d.user(), big, messages(400, "big"));
  d.append_many(d.user(), next, messages(2, "next"));
  std::string cfg = "{\"dir\":\"" + dir + "\",\"folders\":[\"" + big + "\",\"" + next + "\"]}";
  // The first folder's job is paused as soon as it runs, so the batch is
  // still in its first folder whatever the speed of the export.
  auto hold_first_folder = [] {
    for (int i = 0; i < 100000 && ej_export_pause() != 0; i++)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    for (int i = 0; i < 2000 && ej::exporter::s_job.state != 3; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ej::exporter::s_job.state, 3);
  };

  ASSERT_EQ(ej_export_all_folders(cfg.c_str()), 0) << ej_last_error();
  hold_first_folder();
  // While it runs the connection and the job are the batch's.
  EXPECT_EQ(ej_export_all_folders(cfg.c_str()), -1);
  EXPECT_STREQ(ej_last_error(), "export already running");
  EXPECT_EQ(ej_search(next.c_str(), nullptr), -1);
  EXPECT_STREQ(ej_last_error(), "export running");
  EXPECT_EQ(ej_export_start(("{\"dir\":\"" + dir + "/own\"}").c_str()), -1);
  EXPECT_STREQ(ej_last_error(), "export already running");
  ASSERT_EQ(labels().size(), 2u);  // the refused calls kept the status

  ASSERT_EQ(ej_export_cancel(), 0);
  EXPECT_EQ(wait_batch_end(), 3);
  EXPECT_EQ(ej_export_status(), 3);
  auto l = labels();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].second, "paused");
  EXPECT_EQ(l[1].second, "pending");
  EXPECT_FALSE(fs::exists(dir + "/" + next));
  EXPECT_EQ(ej_search(next.c_str(), nullptr), 0) << ej_last_error();

  // ej_disconnect in the middle stops the batch and returns once it ended.
  ASSERT_EQ(ej_export_all_folders(cfg.c_str()), 0) << ej_last_error();
  hold_first_folder();
  EXPECT_EQ(ej_disconnect(), 0);
  EXPECT_EQ(ej::exporter::s_batch.running, 0);
  EXPECT_EQ(ej::exporter::s_job.running, 0);
  EXPECT_EQ(ej::exporter::s_batch.state, 3);

  // A rerun completes both folders, resuming the first.
  ASSERT_EQ(ej_connect(d.plain_config().c_str()), 0) << ej_last_error();
  ASSERT_EQ(ej_export_all_folders(cfg.c_str()), 0) << ej_last_error();
  ASSERT_EQ(wait_batch_end(), 2) << ej_last_error();
  expect_verifies(dir + "/" + big, 400);
  expect_verifies(dir + "/" + next, 2);
}
