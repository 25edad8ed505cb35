// Crashes at every point of the commit protocol: an export process is
// killed with SIGKILL right after a named step, then a new run must leave
// the archive complete, with every message exactly once in manifest.jsonl
// and in all.mbox, every file byte for byte the server's, verification
// clean and no temporary file behind, for .eml files and for a Maildir.
// Also the directory's refusals at
// start (locked, another folder) and its removal during a run.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ej.h>

#include "child_process.h"
#include "dovecot_fixture.h"
#include "export/mbox.h"
#include "job_wait.h"
#include "test_files.h"

using ej::test::Dovecot;
using ej::test::shared_dovecot;
using ej::test::slurp;
using ej::test::unique_name;
using ej::test::wait_job_end;
namespace fs = std::filesystem;

namespace {

std::string message(int i) {
  // Sizes from a few hundred bytes to about 60 KB; some lines that mbox
  // quoting must handle.
  std::string b;
  std::size_t want = 300 + static_cast<std::size_t>((i * 7919) % 60000);
  while (b.size() < want) b += "From here, line " + std::to_string(i) + " >From there\r\n";
  return "From: Writer " + std::to_string(i) + " <w" + std::to_string(i) + "@example.com>\r\nSubject: cut " +
         std::to_string(i) + "\r\n\r\n" + b;
}

class ExportCuts : public ::testing::Test {
 protected:
  void SetUp() override {
    EJ_REQUIRE_DOVECOT();
    Dovecot &d = shared_dovecot();
    folder = unique_name("Cuts");
    d.create_folder(d.user(), folder);
    std::vector<std::string> msgs;
    for (int i = 0; i < 40; i++) msgs.push_back(message(i));
    uids = d.append_many(d.user(), folder, msgs);
    for (uint32_t u : uids) server[u] = d.fetch_raw(d.user(), folder, u);
  }
  void TearDown() override { ej_disconnect(); }

  std::string export_json(const std::string &dir) const {
    return "{\"dir\":\"" + dir + "\",\"format\":\"" + format + "\",\"naming\":\"YYYY\"}";
  }
  // Runs the export in this process to its end.
  int export_here(const std::string &dir) {
    Dovecot &d = shared_dovecot();
    if (ej_connect(d.plain_config().c_str()) != 0 || ej_search(folder.c_str(), nullptr) != 0) return -1;
    if (ej_export_start(export_json(dir).c_str()) != 0) return -1;
    return wait_job_end();
  }
  // Every UID once in the manifest and in the mbox, bytes and verify right.
  void expect_complete(const std::string &dir) {
    std::map<uint32_t, int> listed;
    std::istringstream lines(slurp(dir + "/manifest.jsonl"));
    std::string l;
    while (std::getline(lines, l)) {
      uint32_t uid = std::stoul(l.substr(l.find("\"uid\":") + 6));
      listed[uid]++;
      std::string file = l.substr(l.find("\"file\":\"") + 8);
      file = file.substr(0, file.find('"'));
      EXPECT_EQ(slurp(dir + "/" + file), server[uid]) << file;
    }
    std::map<uint32_t, int> boxed;
    std::map<std::string, uint32_t> by_bytes;
    for (auto &[uid, bytes] : server) by_bytes[bytes] = uid;
    for (const auto &r : ej::exporter::mbox_split(slurp(dir + "/all.mbox"), true)) {
      auto it = by_bytes.find(r.message);
      ASSERT_NE(it, by_bytes.end()) << "an mbox record that is no message: " << r.separator;
      boxed[it->second]++;
    }
    for (uint32_t u : uids) {
      EXPECT_EQ(listed[u], 1) << "uid " << u << " in manifest.jsonl";
      EXPECT_EQ(boxed[u], 1) << "uid " << u << " in all.mbox";
    }
    EXPECT_EQ(listed.size(), uids.size());
    ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
    std::string n = std::to_string(uids.size());
    EXPECT_EQ(std::string(ej_verify_report_json()),
              "{\"ok\":" + n + ",\"missing\":0,\"corrupt\":0,\"total\":" + n + ",\"files\":[],\"unlisted\":0}");
    for (auto &e : fs::recursive_directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }

  std::string format = "mbox";  // "maildir,mbox": the same with a Maildir
  std::string folder;
  std::vector<uint32_t> uids;
  std::map<uint32_t, std::string> server;
  ej::test::TempDir tmp{"ej-cuts"};
};

}  // namespace

TEST_F(ExportCuts, AKillAtEveryStepOfTheCommitLosesAndDoublesNothing) {
  struct Row {
    const char *after;
    int nth;
  } rows[] = {
      {"write", 5},              // in the middle of a message's file
      {"place", 7},              // a file renamed into place, its group not committed
      {"sync-files", 2},         // files durable, manifest not yet appended
      {"manifest-append", 2},    // manifest appended, mbox not yet
      {"manifest-sync", 3},
      {"mbox-append", 2},        // mbox appended, checkpoint behind both
      {"checkpoint-sync", 3},    // resume.json.tmp complete, not yet renamed
      {"checkpoint-rename", 3},  // renamed, directory not yet synced
  };
  Dovecot &d = shared_dovecot();
  for (const char *layout : {"mbox", "maildir,mbox"}) {
    format = layout;
    for (const auto &row : rows) {
      SCOPED_TRACE(std::string(layout) + " " + row.after);
      std::string dir = tmp.path() + "/" + row.after + (format == "mbox" ? "" : "-maildir");
      ej::test::ChildResult r = ej::test::run_child(
          {EJ_EXPORT_CHILD, d.plain_config(), folder, export_json(dir), row.after, std::to_string(row.nth), "6"}, {});
      EXPECT_EQ(r.code, 128 + SIGKILL) << r.out << r.err;
      ASSERT_EQ(export_here(dir), 2) << ej_last_error();
      expect_complete(dir);
      ej_disconnect();
    }
  }
}

TEST_F(ExportCuts, SeveralKillsInARow) {
  Dovecot &d = shared_dovecot();
  for (const char *layout : {"mbox", "maildir,mbox"}) {
    SCOPED_TRACE(layout);
    format = layout;
    std::string dir = tmp.path() + "/again-" + layout;
    const char *steps[] = {"mbox-append", "place", "manifest-append", "checkpoint-sync", "sync-files"};
    for (const char *step : steps) {
      ej::test::ChildResult r =
          ej::test::run_child({EJ_EXPORT_CHILD, d.plain_config(), folder, export_json(dir), step, "2", "4"}, {});
      // A run that finds little left to do may end before the point.
      EXPECT_TRUE(r.code == 128 + SIGKILL || r.code == 0) << step << ": " << r.out << r.err;
    }
    ASSERT_EQ(export_here(dir), 2) << ej_last_error();
    expect_complete(dir);
    ej_disconnect();
  }
}

TEST_F(ExportCuts, TheDirectoryIsRefusedWhenLockedOrAnotherFolders) {
  Dovecot &d = shared_dovecot();
  std::string dir = tmp.path() + "/held";
  fs::create_directories(dir);
  ASSERT_EQ(ej_connect(d.plain_config().c_str()), 0);
  ASSERT_EQ(ej_search(folder.c_str(), nullptr), 0);
  {
    // Another process's lock, as flock sees it.
    int fd = open((dir + "/.ej.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ASSERT_EQ(write(fd, "4242\n", 5), 5);
    EXPECT_EQ(ej_export_start(export_json(dir).c_str()), -1);
    EXPECT_EQ(std::string(ej_last_error()), "export directory " + dir + " is in use by another export (pid 4242)");
    EXPECT_EQ(ej_export_status(), 0);
    close(fd);
  }
  ASSERT_EQ(ej_export_start(export_json(dir).c_str()), 0);
  ASSERT_EQ(wait_job_end(), 2) << ej_last_error();

  std::string other = unique_name("Other");
  d.create_folder(d.user(), other);
  d.append(d.user(), other, message(99));
  std::map<std::string, std::string> before;
  for (auto &e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) before[e.path()] = slurp(e.path());
  ASSERT_EQ(ej_search(other.c_str(), nullptr), 0);
  EXPECT_EQ(ej_export_start(export_json(dir).c_str()), -1);
  EXPECT_EQ(std::string(ej_last_error()), "export directory " + dir + " holds folder " + folder + "; export " + other +
                                              " into a directory of its own");
  std::map<std::string, std::string> after;
  for (auto &e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) after[e.path()] = slurp(e.path());
  EXPECT_EQ(after, before);
}

TEST_F(ExportCuts, ADirectoryRemovedDuringTheRunEndsItInAnError) {
  Dovecot &d = shared_dovecot();
  std::string dir = tmp.path() + "/doomed";
  ASSERT_EQ(ej_connect(d.plain_config().c_str()), 0);
  ASSERT_EQ(ej_search(folder.c_str(), nullptr), 0);
  ASSERT_EQ(ej_export_start(export_json(dir).c_str()), 0);
  ASSERT_EQ(ej_export_pause(), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ej_export_status() != 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(ej_export_status(), 3);
  fs::remove_all(dir);
  ASSERT_EQ(ej_export_resume(), 0);
  EXPECT_EQ(wait_job_end(), 4);
  EXPECT_EQ(std::string(ej_last_error()),
            "export directory " + dir + " was removed or replaced during the export; nothing more is written");
  EXPECT_FALSE(fs::exists(dir));
}
