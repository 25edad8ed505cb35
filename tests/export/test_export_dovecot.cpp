// Whole exports against a private Dovecot: both layouts, mbox, exact bytes
// and digests, resuming, pause/resume/cancel, the refusal of other calls
// while a job runs, and a folder whose UIDVALIDITY changed.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ej.h>

#include "test_files.h"
#include "dovecot_fixture.h"
#include "core/digest.h"
#include "export/files.h"
#include "export/job.h"
#include "export/mbox.h"
#include "job_wait.h"

using ej::test::Dovecot;
using ej::test::shared_dovecot;
using ej::test::unique_name;
namespace fs = std::filesystem;

using ej::test::slurp;
using ej::test::wait_job_end;

namespace {

// Builds one test message. The body's first line starts with "From ", so an mbox export has to
// quote it and the reader has to undo that. body is a minimum: for i = 7 a line has 19 bytes, so
// 11 lines, 209 bytes, are added to pass 200.
std::string message(int i, std::size_t body = 200) {
  std::string b;
  while (b.size() < body) b += "Line of message " + std::to_string(i) + "\r\n";
  return "From: sender" + std::to_string(i) + "@example.com\r\nSubject: Message " + std::to_string(i) +
         "\r\n\r\nFrom the start\r\n" + b;
}

struct Line {
  uint32_t uid;
  std::string file, sha256;
  long long size;
};

// Reads manifest.jsonl back, one JSON object per line, in file order. It returns a value, where
// gtest's ASSERT macros can't be used, so a line that doesn't parse is reported with EXPECT and
// left out, and the caller's line count then falls short as well.
std::vector<Line> manifest(const std::string &dir) {
  std::vector<Line> out;
  std::istringstream in(slurp(dir + "/manifest.jsonl"));
  std::string l;
  while (std::getline(in, l)) {
    yyjson_doc *d = yyjson_read(l.data(), l.size(), 0);
    EXPECT_NE(d, nullptr) << l;
    if (!d) continue;
    yyjson_val *r = yyjson_doc_get_root(d);
    // The strings belong to the yyjson document; they are copied into the Line here, before the
    // document is freed.
    out.push_back({static_cast<uint32_t>(yyjson_get_uint(yyjson_obj_get(r, "uid"))),
                   yyjson_get_str(yyjson_obj_get(r, "file")), yyjson_get_str(yyjson_obj_get(r, "sha256")),
                   static_cast<long long>(yyjson_get_uint(yyjson_obj_get(r, "size")))});
    yyjson_doc_free(d);
  }
  return out;
}

// Every manifest line names a file whose bytes and digest match.
void expect_verified(const std::string &dir, std::size_t lines) {
  auto m = manifest(dir);
  // The count is what shows a message listed twice or left out; the loop below only compares each
  // line with its own file.
  EXPECT_EQ(m.size(), lines);
  for (const auto &l : m) {
    std::string bytes = slurp(dir + "/" + l.file);
    // 64 hex digits and the terminating NUL.
    char sha[65];
    ej::core::sha256_hex(bytes.data(), bytes.size(), sha);
    EXPECT_EQ(l.sha256, sha) << l.file;
    EXPECT_EQ(static_cast<long long>(bytes.size()), l.size) << l.file;
  }
}

// all.mbox holds exactly these messages, in this order, each giving back
// the server's bytes once its quoting and line ends are undone.
void expect_mbox_holds(const std::string &dir, const std::vector<uint32_t> &uids, Dovecot &d, const std::string &f) {
  auto records = ej::exporter::mbox_split(slurp(dir + "/all.mbox"), true);
  // Stops this helper before the loop can index past the records. The calling test goes on, as a
  // fatal failure leaves only the function it occurs in.
  ASSERT_EQ(records.size(), uids.size());
  for (std::size_t i = 0; i < uids.size(); i++) {
    EXPECT_EQ(records[i].message, d.fetch_raw(d.user(), f, uids[i])) << uids[i];
    // A starts-with test: rfind from position 0 can match only there. The separator must carry the
    // sender that message() put into the From header.
    EXPECT_EQ(records[i].separator.rfind("From sender", 0), 0u) << records[i].separator;
  }
}

// Each test gets a fresh connection and its own temporary directory, while the Dovecot server is
// shared, which is why the tests make folders with unique names. The job states seen below are 0
// idle, 1 running, 2 finished, 3 paused or cancelled and 4 failed.
class ExportDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    EJ_REQUIRE_DOVECOT();
    Dovecot &d = shared_dovecot();
    cfg = d.plain_config();
    ASSERT_EQ(ej_connect(cfg.c_str()), 0) << ej_last_error();
  }
  // Runs before the members are destroyed, so a job left running by a failed ASSERT is cancelled
  // while tmp still exists.
  void TearDown() override { ej_disconnect(); }
  // extra is pasted in behind the dir value, so it must begin with a comma: ",\"resume\":0" gives
  // {"dir":".../out//","resume":0}. The doubled trailing slash is deliberate input; the tests look
  // for the results in plain "/out".
  std::string export_cfg(const std::string &extra = "") const {
    return "{\"dir\":\"" + dir + "/out//\"" + extra + "}";
  }
  std::string cfg;
  ej::test::TempDir tmp{"ej-export"};
  // Refers into tmp, so it must stay declared after it: members are initialised in the order of
  // declaration.
  const std::string &dir = tmp.path();
};

}  // namespace

TEST_F(ExportDovecot, ExportsExactBytesAndResumes) {
  Dovecot &d = shared_dovecot();
  std::string f = unique_name("Export");
  d.create_folder(d.user(), f);
  std::vector<std::string> msgs;
  for (int i = 0; i < 25; i++) msgs.push_back(message(i));
  auto uids = d.append_many(d.user(), f, msgs);

  ASSERT_EQ(ej_search(f.c_str(), nullptr), 0);
  ASSERT_EQ(ej_export_start(export_cfg(",\"format\":\"mbox\"").c_str()), 0) << ej_last_error();
  ASSERT_EQ(wait_job_end(), 2) << ej_last_error();
  std::string out = dir + "/out";
  for (uint32_t u : uids) EXPECT_EQ(slurp(out + "/uid-" + std::to_string(u) + ".eml"), d.fetch_raw(d.user(), f, u));
  expect_verified(out, 25);
  EXPECT_DOUBLE_EQ(ej_export_progress(), 1.0);
  EXPECT_STREQ(ej_export_current(), "");
  std::string mbox = slurp(out + "/all.mbox");
  expect_mbox_holds(out, uids, d, f);
  std::string resume = slurp(out + "/resume.json");
  // last_uid is compared with the last UID appended, which is the highest, since a folder hands
  // out its UIDs in ascending order.
  EXPECT_NE(resume.find("\"last_uid\":" + std::to_string(uids.back()) + ",\"done\":25,\"total\":25"), std::string::npos)
      << resume;
  EXPECT_NE(resume.find("\"uidvalidity\":"), std::string::npos);

  // A second run finds nothing new; a wider search exports only the new.
  ASSERT_EQ(ej_export_start(export_cfg(",\"format\":\"mbox\"").c_str()), 0);
  ASSERT_EQ(wait_job_end(), 2);
  // total counts what this run has to export, not what the folder holds, so a finished archive
  // gives 0 of 0. No new search was made: the earlier result serves a second start.
  EXPECT_STREQ(ej_export_stats_json(),
               "{\"done\":0,\"total\":0,\"bytes\":0,\"eta_s\":0,\"speed_bps\":0,\"vanished\":0,\"flags_updated\":0}");
  auto more = d.append_many(d.user(), f, {message(100), message(101)});
  // The two new messages enter the job only through a new search; the stored result still lists
  // 25.
  ASSERT_EQ(ej_search(f.c_str(), nullptr), 0);
  ASSERT_EQ(ej_export_start(export_cfg(",\"format\":\"mbox\"").c_str()), 0);
  ASSERT_EQ(wait_job_end(), 2);
  EXPECT_NE(std::string(ej_export_stats_json()).find("\"done\":2,\"total\":2"), std::string::npos);
  expect_verified(out, 27);
  EXPECT_GT(slurp(out + "/all.mbox").size(), mbox.size());
  // New records are appended to the mbox, so the expected order is the first 25 messages and then
  // the two later ones.
  std::vector<uint32_t> all = uids;
  all.insert(all.end(), more.begin(), more.end());
  expect_mbox_holds(out, all, d, f);

  ASSERT_EQ(ej_verify_dir(out.c_str()), 0);
  // unlisted stays 0 although all.mbox and resume.json lie in the directory without a manifest
  // line.
  EXPECT_STREQ(ej_verify_report_json(),
               "{\"ok\":27,\"missing\":0,\"corrupt\":0,\"total\":27,\"files\":[],\"unlisted\":0}");
  EXPECT_EQ(std::string(ej_archive_stats_json(out.c_str())).rfind("{\"messages\":27,", 0), 0u);

  // resume 0 exports everything again, into a manifest emptied first.
  ASSERT_EQ(ej_export_start(export_cfg(",\"resume\":0").c_str()), 0);
  ASSERT_EQ(wait_job_end(), 2);
  EXPECT_NE(std::string(ej_export_stats_json()).find("\"done\":27,\"total\":27"), std::string::npos);
  // Still 27 lines; a manifest that was not emptied would now hold 54.
  expect_verified(out, 27);
}

TEST_F(ExportDovecot, YearMonthLayoutWithoutManifest) {
  Dovecot &d = shared_dovecot();
  std::string f = unique_name("Months");
  d.create_folder(d.user(), f);
  // The date given here is the server's INTERNALDATE, and message() writes no Date header, so the
  // month directory can come only from it. Both days lie well inside their month, so no time zone
  // can move them into another.
  uint32_t a = d.append(d.user(), f, message(1), "", "05-Jan-2024 10:00:00 +0000");
  uint32_t b = d.append(d.user(), f, message(2), "", "20-Mar-2023 10:00:00 +0000");
  ASSERT_EQ(ej_search(f.c_str(), nullptr), 0);
  ASSERT_EQ(ej_export_start(export_cfg(",\"naming\":\"YYYY\\\\MM\\\\uid\",\"manifest\":0").c_str()), 0);
  ASSERT_EQ(wait_job_end(), 2) << ej_last_error();
  EXPECT_TRUE(fs::exists(dir + "/out/2024-01/uid-" + std::to_string(a) + ".eml"));
  EXPECT_TRUE(fs::exists(dir + "/out/2023-03/uid-" + std::to_string(b) + ".eml"));
  EXPECT_FALSE(fs::exists(dir + "/out/manifest.jsonl"));
  // Flags are kept nowhere, so the checkpoint knows them as of nothing.
  EXPECT_EQ(slurp(dir + "/out/resume.json").find("highestmodseq"), std::string::npos);
}

TEST_F(ExportDovecot, PauseResumeCancelAndTheConnectionWhileRunning) {
  Dovecot &d = shared_dovecot();
  std::string f = unique_name("Pause");
  d.create_folder(d.user(), f);
  std::vector<std::string> msgs;
  // 400 messages of at least 2,000 bytes keep the job busy long enough to be paused and later
  // cancelled before it is through.
  for (int i = 0; i < 400; i++) msgs.push_back(message(i, 2000));
  d.append_many(d.user(), f, msgs);
  ASSERT_EQ(ej_search(f.c_str(), nullptr), 0);
  ASSERT_EQ(ej_export_start(export_cfg().c_str()), 0);
  ASSERT_EQ(ej_export_pause(), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A pause is only a request: the call returns at once and the state turns to 3 when the job has
  // stopped, so it is polled, for at most 10 seconds.
  while (ej_export_status() != 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(ej_export_status(), 3);
  EXPECT_NE(std::string(ej_export_stats_json()).find("\"eta_s\":0"), std::string::npos);

  // The connection belongs to the job.
  EXPECT_EQ(ej_search(f.c_str(), nullptr), -1);
  EXPECT_STREQ(ej_last_error(), "export running");
  // Calls that return text answer with an empty string when refused, not with null.
  EXPECT_STREQ(ej_folders_json(), "");
  EXPECT_STREQ(ej_probe_folder(f.c_str()), "");
  EXPECT_EQ(ej_connect(cfg.c_str()), -1);
  EXPECT_STREQ(ej_last_error(), "export running");
  EXPECT_EQ(ej_export_start(export_cfg().c_str()), -1);
  EXPECT_STREQ(ej_last_error(), "export already running");

  EXPECT_EQ(ej_export_resume(), 0);
  // Unlike the pause, the resume shows in the state as soon as the call returns.
  EXPECT_EQ(ej_export_status(), 1);
  EXPECT_EQ(ej_export_cancel(), 0);
  // Cancelled has the same number as paused, 3.
  EXPECT_EQ(wait_job_end(), 3);
  EXPECT_EQ(ej_export_cancel(), -1);
  std::string stats = ej_export_stats_json();
  EXPECT_NE(stats.find("\"total\":400"), std::string::npos);
  EXPECT_EQ(stats.find("\"done\":400"), std::string::npos) << stats;

  // A rerun completes what the cancelled run left; a disconnect during a
  // run cancels it and logs out.
  ASSERT_EQ(ej_export_start(export_cfg().c_str()), 0);
  ASSERT_EQ(wait_job_end(), 2);
  // The count of 400 also shows that messages finished before the cancel were not listed a second
  // time.
  expect_verified(dir + "/out", 400);
  ASSERT_EQ(ej_search(f.c_str(), nullptr), 0);
  // A directory of its own, because "/out" is complete and a run there would have nothing left to
  // export.
  std::string second = "{\"dir\":\"" + dir + "/second\"}";
  ASSERT_EQ(ej_export_start(second.c_str()), 0);
  EXPECT_EQ(ej_disconnect(), 0);
  // State 3 alone could also mean paused. The running flag shows that the job is over by the time
  // the disconnect returns.
  EXPECT_EQ(ej::exporter::s_job.running.load(), 0);
  EXPECT_EQ(ej_export_status(), 3);
  EXPECT_EQ(ej_status(), 0);
}

TEST_F(ExportDovecot, ChangedUidValidityChangesNothing) {
  Dovecot &d = shared_dovecot();
  std::string f = unique_name("Validity");
  d.create_folder(d.user(), f);
  d.append_many(d.user(), f, {message(1), message(2)});
  ASSERT_EQ(ej_search(f.c_str(), nullptr), 0);
  ASSERT_EQ(ej_export_start(export_cfg().c_str()), 0);
  ASSERT_EQ(wait_job_end(), 2);
  std::map<std::string, std::string> before;
  // Path and bytes of every regular file, so the comparison further down notices files added or
  // removed as well as changed ones.
  for (auto &e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) before[e.path()] = slurp(e.path());
  }

  // The folder is made anew: same name, new UIDVALIDITY, UIDs from 1 again.
  d.delete_folder(d.user(), f);
  d.create_folder(d.user(), f);
  // Three messages where there were two: an export going by UID alone would take UIDs 1 and 2 as
  // archived and add UID 3 to the wrong archive.
  d.append_many(d.user(), f, {message(7), message(8), message(9)});
  ASSERT_EQ(ej_search(f.c_str(), nullptr), 0);
  // With resume 0 the manifest is normally emptied first; here the refusal has to come before
  // that.
  for (const char *extra : {"", ",\"resume\":0"}) {
    // The start itself succeeds; the mismatch is found by the job and shows as its end state 4.
    ASSERT_EQ(ej_export_start(export_cfg(extra).c_str()), 0);
    EXPECT_EQ(wait_job_end(), 4);
    std::string err = ej_last_error();
    EXPECT_NE(err.find(f), std::string::npos) << err;
    EXPECT_NE(err.find("UIDVALIDITY changed since the last export into this directory"), std::string::npos) << err;
    std::map<std::string, std::string> after;
    for (auto &e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) after[e.path()] = slurp(e.path());
    }
    EXPECT_EQ(after, before);
  }
}

TEST_F(ExportDovecot, StartFailures) {
  // Drops the connection made by SetUp, so the calls up to the next connect are tested without
  // one.
  ej_disconnect();
  // Before any job in this process: idle, nothing to steer.
  if (!ej::exporter::s_job_inited) {
    EXPECT_EQ(ej_export_status(), 0);
    EXPECT_EQ(ej_export_progress(), 0.0);
    EXPECT_STREQ(ej_export_current(), "");
  }
  EXPECT_EQ(ej_export_pause(), -1);
  EXPECT_EQ(ej_export_resume(), -1);
  EXPECT_EQ(ej_export_cancel(), -1);
  EXPECT_EQ(ej_export_start(nullptr), -1);
  EXPECT_STREQ(ej_last_error(), "empty config");
  ASSERT_EQ(ej_connect(cfg.c_str()), 0);
  Dovecot &d = shared_dovecot();
  std::string f = unique_name("Start");
  d.create_folder(d.user(), f);
  d.append(d.user(), f, message(1));
  // A search with a result comes first, so that the configuration is the only reason left to
  // refuse the starts below.
  ASSERT_EQ(ej_search(f.c_str(), nullptr), 0);
  // A root that is no object and a dir that is no string count as a missing dir; only text that
  // doesn't parse gets the JSON message.
  struct Row {
    const char *cfg, *text;
  } rows[] = {{"{}", "config missing dir"},
              {"[1]", "config missing dir"},
              {"{\"dir\":5}", "config missing dir"},
              {"{\"dir\":", "invalid export config JSON"}};
  for (const auto &r : rows) {
    EXPECT_EQ(ej_export_start(r.cfg), -1) << r.cfg;
    EXPECT_STREQ(ej_last_error(), r.text);
    EXPECT_EQ(ej_export_status(), 0);
  }
  d.create_folder(d.user(), f + "-empty");
  // The search succeeds but finds nothing, and replaces the earlier result; the start then answers
  // as if no search had been made.
  ASSERT_EQ(ej_search((f + "-empty").c_str(), nullptr), 0);
  EXPECT_EQ(ej_export_start(export_cfg().c_str()), -1);
  EXPECT_STREQ(ej_last_error(), "no search results — call ej_search first");
}

TEST_F(ExportDovecot, TheFinalStateShowsOnlyOnceTheConnectionIsBack) {
  Dovecot &d = shared_dovecot();
  std::string f = unique_name("Handback");
  d.create_folder(d.user(), f);
  d.append_many(d.user(), f, {message(1), message(2)});
  // A host that polls the state and goes on at once is never refused.
  for (int round = 0; round < 5; round++) {
    ASSERT_EQ(ej_search(f.c_str(), nullptr), 0) << "round " << round << ": " << ej_last_error();
    // resume 0 gives every run two messages to export; otherwise all but the first would have
    // nothing to do.
    ASSERT_EQ(ej_export_start(export_cfg(",\"resume\":0").c_str()), 0) << "round " << round << ": " << ej_last_error();
    while (ej_export_status() == 1) std::this_thread::yield();
    ASSERT_EQ(ej_export_status(), 2);
    ASSERT_EQ(ej_export_start(export_cfg(",\"resume\":0").c_str()), 0) << "round " << round << ": " << ej_last_error();
    while (ej_export_status() == 1) std::this_thread::yield();
    ASSERT_EQ(ej_export_status(), 2);
  }
}

TEST_F(ExportDovecot, FlagsAndKeywordsGoIntoTheManifest) {
  Dovecot &d = shared_dovecot();
  std::string f = unique_name("Flags");
  d.create_folder(d.user(), f);
  uint32_t a = d.append(d.user(), f, message(1), "\\Seen $Work", "01-Feb-2020 10:20:30 +0000");
  uint32_t b = d.append(d.user(), f, message(2), "\\Answered \\Flagged", "02-Mar-2021 11:00:00 +0000");
  uint32_t c = d.append(d.user(), f, message(3));
  ASSERT_EQ(ej_search(f.c_str(), nullptr), 0);
  ASSERT_EQ(ej_export_start(export_cfg().c_str()), 0) << ej_last_error();
  ASSERT_EQ(wait_job_end(), 2) << ej_last_error();
  std::map<uint32_t, std::vector<std::string>> flags;
  std::map<uint32_t, std::string> dates;
  std::istringstream in(slurp(dir + "/out/manifest.jsonl"));
  for (std::string l; std::getline(in, l);) {
    // The new key comes last, after the keys of earlier versions.
    EXPECT_NE(l.find(",\"ts\":"), std::string::npos);
    // A missing flags key would pass here, as npos is the largest value; the array check below
    // catches that.
    EXPECT_LT(l.find(",\"ts\":"), l.find(",\"flags\":[")) << l;
    yyjson_doc *doc = yyjson_read(l.data(), l.size(), 0);
    ASSERT_NE(doc, nullptr);
    yyjson_val *r = yyjson_doc_get_root(doc);
    uint32_t uid = static_cast<uint32_t>(yyjson_get_uint(yyjson_obj_get(r, "uid")));
    yyjson_val *arr = yyjson_obj_get(r, "flags");
    ASSERT_TRUE(yyjson_is_arr(arr)) << l;
    std::size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(arr, i, n, v) flags[uid].push_back(yyjson_get_str(v));
    dates[uid] = yyjson_get_str(yyjson_obj_get(r, "date"));
    yyjson_doc_free(doc);
  }
  // The order in which the server lists flags doesn't matter. In the sorted form "$Work" precedes
  // "\Seen", as '$' is the lower byte.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(flags[a]), (std::vector<std::string>{"$Work", "\\Seen"}));
  EXPECT_EQ(sorted(flags[b]), (std::vector<std::string>{"\\Answered", "\\Flagged"}));
  EXPECT_TRUE(flags[c].empty());  // \Recent is left out
  // The manifest keeps the INTERNALDATE text as it was given to the append.
  EXPECT_EQ(dates[a], "01-Feb-2020 10:20:30 +0000");
  EXPECT_EQ(dates[b], "02-Mar-2021 11:00:00 +0000");
}
