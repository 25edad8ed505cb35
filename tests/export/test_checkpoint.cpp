// The resume checkpoint and the export file helpers, without a server: the
// exact text of resume.json, reading it back with every rule for odd files,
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
#include "export/checkpoint.h"
#include "export/files.h"
#include "export/job.h"

using namespace ej::exporter;
namespace fs = std::filesystem;

using ej::test::slurp;
using ej::test::spit;

namespace {

class Checkpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    job = std::make_unique<EjJob>();
    std::snprintf(job->dir, sizeof job->dir, "%s", dir.c_str());
    std::snprintf(job->folder, sizeof job->folder, "INBOX");
    job->resume = 1;
  }
  std::string file() const { return dir + "/resume.json"; }
  ej::test::TempDir tmp{"ej-checkpoint"};
  const std::string &dir = tmp.path();
  std::unique_ptr<EjJob> job;
};

}  // namespace

TEST_F(Checkpoint, ExactTextAndReadBack) {
  for (uint32_t uid : {5u, 9u, 12u}) resume_add(*job, uid);
  job->uid_checkpoint = 12;
  job->done = job->total = 3;
  resume_write(*job);
  EXPECT_EQ(slurp(file()), R"({"folder":"INBOX","last_uid":12,"done":3,"total":3,"completed":[5,9,12]})");
  EXPECT_FALSE(fs::exists(file() + ".tmp"));

  // With a UIDVALIDITY it is the last key.
  job->uidvalidity = 1700000001;
  resume_write(*job);
  EXPECT_EQ(slurp(file()),
            R"({"folder":"INBOX","last_uid":12,"done":3,"total":3,"completed":[5,9,12],"uidvalidity":1700000001})");

  auto again = std::make_unique<EjJob>();
  std::snprintf(again->dir, sizeof again->dir, "%s", dir.c_str());
  std::snprintf(again->folder, sizeof again->folder, "INBOX");
  again->resume = 1;
  resume_read(*again);
  EXPECT_EQ(again->uid_checkpoint, 12);
  EXPECT_EQ(again->resume_uidvalidity, 1700000001u);
  EXPECT_EQ(again->resume_uids, (std::vector<uint32_t>{5, 9, 12}));
  EXPECT_EQ(resume_has(*again, 9), 1);
  EXPECT_EQ(resume_has(*again, 10), 0);
  EXPECT_EQ(resume_has(*again, 13), 0);
}

TEST_F(Checkpoint, OddFiles) {
  struct Row {
    const char *what;
    std::string text;
    int64_t last;
    std::vector<uint32_t> uids;
  } rows[] = {
      {"another folder", R"({"folder":"Sent","last_uid":9,"completed":[1,2]})", 0, {}},
      {"no folder key", R"({"last_uid":9,"completed":[1,2]})", 9, {1, 2}},
      {"empty file", "", 0, {}},
      {"not JSON", "{\"last_uid\":", 0, {}},
      {"empty object", "{}", 0, {}},
      {"array root", "[1,2]", 0, {}},
      {"last_uid as a string", R"({"last_uid":"12","completed":[3]})", 0, {3}},
      {"odd elements", R"({"last_uid":7.9,"completed":[4,"x",null,4294967297]})", 7, {0, 0, 1, 4}},
      {"completed not an array", R"({"last_uid":3,"completed":"1,2"})", 3, {}},
      {"unsorted list is sorted", R"({"completed":[9,3,5]})", 0, {3, 5, 9}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    spit(file(), r.text);
    job->uid_checkpoint = 99;
    job->resume_uids = {77};
    resume_read(*job);
    EXPECT_EQ(job->uid_checkpoint, r.last);
    EXPECT_EQ(job->resume_uids, r.uids);
  }
  // A file over 64 MiB is not read.
  spit(file(), R"({"last_uid":5})");
  ASSERT_EQ(truncate(file().c_str(), 64L * 1024 * 1024 + 1), 0);
  resume_read(*job);
  EXPECT_EQ(job->uid_checkpoint, 0);
}

TEST_F(Checkpoint, FolderNamesWithQuotesAndResumeOff) {
  std::snprintf(job->folder, sizeof job->folder, "Say \"hi\" \\ now");
  resume_add(*job, 3);
  job->uid_checkpoint = 3;
  resume_write(*job);
  EXPECT_NE(slurp(file()).find(R"("folder":"Say \"hi\" \\ now")"), std::string::npos);
  job->resume_uids.clear();
  resume_read(*job);
  EXPECT_EQ(job->uid_checkpoint, 3);

  // With resume 0 nothing is read and the file on disk stays as it is.
  std::string before = slurp(file());
  job->resume = 0;
  resume_read(*job);
  EXPECT_EQ(job->uid_checkpoint, 0);
  EXPECT_TRUE(job->resume_uids.empty());
  resume_add(*job, 8);
  resume_write(*job);
  EXPECT_EQ(slurp(file()), before);
}

TEST_F(Checkpoint, KeepsEveryCompletedUid) {
  for (uint32_t uid = 1; uid <= 250000; uid++) resume_add(*job, uid);
  job->uid_checkpoint = 250000;
  resume_write(*job);
  job->resume_uids.clear();
  resume_read(*job);
  ASSERT_EQ(job->resume_uids.size(), 250000u);
  EXPECT_EQ(resume_has(*job, 250000), 1);
}

TEST(ExportFiles, Helpers) {
  char out[16];
  EXPECT_TRUE(path_join(out, sizeof out, "/a/b", "c.eml"));
  EXPECT_STREQ(out, "/a/b/c.eml");
  EXPECT_TRUE(path_join(out, sizeof out, "/abcdefgh", "12345"));  // 15 characters fit
  EXPECT_FALSE(path_join(out, sizeof out, "/abcdefgh", "123456"));
  EXPECT_STREQ(out, "");

  char hex[65];
  sha256_hex("abc", 3, hex);
  EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  sha256_hex("", 0, hex);
  EXPECT_STREQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  ej::test::TempDir tmp("ej-files");
  const std::string &dir = tmp.path();
  std::string deep = dir + "/x/y\\z/2024-01";
  mkdirs(deep.c_str());
  EXPECT_TRUE(fs::is_directory(dir + "/x/y/z/2024-01"));
  std::string f = deep + "/uid-1.eml";
  bool opened = false;
  EXPECT_EQ(write_synced((dir + "/x/y/z/2024-01/uid-1.eml").c_str(), "body", 4, &opened), 0);
  EXPECT_TRUE(opened);
  EXPECT_EQ(slurp(dir + "/x/y/z/2024-01/uid-1.eml"), "body");
  EXPECT_EQ(write_synced((dir + "/missing/uid-2.eml").c_str(), "b", 1, &opened), -1);
  EXPECT_FALSE(opened);
  EXPECT_EQ(replace_file((dir + "/m.jsonl").c_str(), [](std::FILE *fp) { return std::fputs("one\n", fp) >= 0; }), 0);
  EXPECT_EQ(replace_file((dir + "/m.jsonl").c_str(), [](std::FILE *) { return false; }), -1);
  EXPECT_EQ(slurp(dir + "/m.jsonl"), "one\n");
  EXPECT_FALSE(fs::exists(dir + "/m.jsonl.tmp"));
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
