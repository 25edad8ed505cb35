// Whole restores against a private Dovecot with two accounts: an archive of
// one account's folder (mixed flags, keywords, internal dates in several
// zones) restored into the other's and proven by its own export; a restore
// killed right after the server's answer and run again; a folder that
// already holds messages; damaged archive files; a proof that finds what
// changed on the server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yyjson.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <ej.h>

#include "child_process.h"
#include "core/dates.h"
#include "dovecot_fixture.h"
#include "export/job.h"
#include "export/manifest.h"
#include "restore/source.h"
#include "restore_wait.h"
#include "test_files.h"

using ej::test::Dovecot;
using ej::test::DovecotOptions;
using ej::test::DovecotUser;
using ej::test::restore_number;
using ej::test::slurp;
using ej::test::unique_name;
using ej::test::wait_restore_end;

namespace {

// Two accounts: the archive comes from alice, goes to bob.
Dovecot &two_accounts() {
  static std::unique_ptr<Dovecot> d;
  if (!d) {
    DovecotOptions o;
    o.users = {DovecotUser{"alice", "alice-secret"}, DovecotUser{"bob", "bob-secret"}};
    d = std::make_unique<Dovecot>(o);
  }
  return *d;
}

std::string message(int i, std::size_t body = 300) {
  std::string b;
  while (b.size() < body) b += "Line " + std::to_string(i) + " of the restored message\r\n";
  return "From: sender" + std::to_string(i) + "@example.com\r\nMessage-ID: <m" + std::to_string(i) +
         "@example.com>\r\nSubject: Message " + std::to_string(i) + "\r\n\r\n" + b;
}

struct Seed {
  std::string flags, date;
};

// Flags and keywords, and dates in several zones (Dovecot keeps the
// instant, not the zone).
const Seed kSeeds[] = {
    {"", ""},
    {"\\Seen", "01-Feb-2020 10:20:30 +0100"},
    {"\\Seen \\Flagged", "15-Jul-2019 23:59:59 -0700"},
    {"\\Answered $Label1", "29-Feb-2016 00:00:01 +0000"},
    {"\\Draft Work", " 3-Jan-2021 12:00:00 +0530"},
    {"\\Deleted \\Seen", "31-Dec-1999 23:59:59 +1400"},
    {"$Forwarded Later", "10-Oct-2010 10:10:10 -1000"},
};

// The messages of the archive in dir, each loaded.
std::vector<ej::restore::ArchivedMessage> archived_messages(const std::string &dir) {
  ej::restore::ArchiveSource src;
  EXPECT_EQ(src.open(dir), 0) << ej_last_error();
  std::vector<ej::restore::ArchivedMessage> out(src.size());
  for (std::size_t i = 0; i < src.size(); i++) EXPECT_EQ(src.load(i, &out[i]), 0) << ej_last_error();
  return out;
}

// Folder f of user u exported by the library into dir; the manifest's
// messages.
std::vector<ej::restore::ArchivedMessage> export_folder(const Dovecot &d, std::size_t user, const std::string &f,
                                                        const std::string &dir) {
  EXPECT_EQ(ej_connect(d.plain_config(user).c_str()), 0) << ej_last_error();
  EXPECT_EQ(ej_search(f.c_str(), nullptr), 0) << ej_last_error();
  std::string cfg = "{\"dir\":\"" + dir + "\"}";
  EXPECT_EQ(ej_export_start(cfg.c_str()), 0) << ej_last_error();
  while (ej::exporter::s_job.running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ej_export_status(), 2) << ej_last_error();
  ej_disconnect();
  return archived_messages(dir);
}

// Starts a restore as bob and waits for its end; the status text.
std::string restore_as_bob(const Dovecot &d, const std::string &cfg, int want_state) {
  EXPECT_EQ(ej_connect(d.plain_config(1).c_str()), 0) << ej_last_error();
  EXPECT_EQ(ej_restore_start(cfg.c_str()), 0) << ej_last_error();
  int st = wait_restore_end();
  EXPECT_EQ(st, want_state) << ej_last_error() << "\n" << ej_restore_status_json();
  std::string json = ej_restore_status_json();
  ej_disconnect();
  return json;
}

std::string restore_cfg(const std::string &dir, const std::string &folder, const std::string &extra = "") {
  return "{\"dir\":\"" + dir + "\",\"folder\":\"" + folder + "\"" + extra + "}";
}

// The two sides hold the same multiset of digests, and each message's
// flags and internal instant agree.
void expect_same_messages(std::vector<ej::restore::ArchivedMessage> a, std::vector<ej::restore::ArchivedMessage> b) {
  ASSERT_EQ(a.size(), b.size());
  auto by_digest = [](const auto &x, const auto &y) { return x.sha256 < y.sha256; };
  std::sort(a.begin(), a.end(), by_digest);
  std::sort(b.begin(), b.end(), by_digest);
  for (std::size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(a[i].sha256, b[i].sha256) << a[i].uid;
    EXPECT_TRUE(ej::exporter::same_flags(a[i].flags, b[i].flags)) << a[i].uid;
    EXPECT_EQ(ej::core::imap_date_time_instant(a[i].date), ej::core::imap_date_time_instant(b[i].date))
        << a[i].date << " / " << b[i].date;
  }
}

class RestoreDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    EJ_REQUIRE_DOVECOT();
    Dovecot &d = two_accounts();
    source = unique_name("Source");
    d.create_folder("alice", source);
    for (std::size_t i = 0; i < std::size(kSeeds); i++)
      d.append("alice", source, message(static_cast<int>(i)), kSeeds[i].flags, kSeeds[i].date);
    archive = tmp.path() + "/archive";
    archived = export_folder(d, 0, source, archive);
    ASSERT_EQ(archived.size(), std::size(kSeeds));
  }
  void TearDown() override { ej_disconnect(); }

  ej::test::TempDir tmp{"ej-restore"};
  std::string source, archive;
  std::vector<ej::restore::ArchivedMessage> archived;
};

}  // namespace

TEST_F(RestoreDovecot, RoundTripIntoAnotherAccountIsProvenIdentical) {
  Dovecot &d = two_accounts();
  std::string target = unique_name("Restored");

  // A folder that does not exist is created only when asked.
  restore_as_bob(d, restore_cfg(archive, target), 4);
  EXPECT_NE(std::string(ej_last_error()).find("does not exist on the server"), std::string::npos) << ej_last_error();

  std::string st = restore_as_bob(d, restore_cfg(archive, target, ",\"create\":true,\"verify\":true"), 2);
  long long n = static_cast<long long>(std::size(kSeeds));
  EXPECT_EQ(restore_number(st, "done"), n) << st;
  EXPECT_EQ(restore_number(st, "appended"), n);
  EXPECT_EQ(restore_number(st, "damaged"), 0);
  EXPECT_EQ(restore_number(st, "proof.identical"), n) << st;
  EXPECT_EQ(restore_number(st, "proof.differing"), 0);
  EXPECT_EQ(restore_number(st, "proof.missing"), 0);
  EXPECT_EQ(restore_number(st, "proof.extra"), 0);

  // The library's own export of the target gives the archive back.
  expect_same_messages(archived, export_folder(d, 1, target, tmp.path() + "/again"));
  // The checkpoint is private, and the archive otherwise untouched.
  struct stat sb{};
  ASSERT_EQ(stat((archive + "/restore.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(archive + "/restore.json.tmp"));
  EXPECT_EQ(ej_verify_dir(archive.c_str()), 0);
  EXPECT_EQ(restore_number(ej_verify_report_json(), "ok"), n);

  // Run again: nothing is appended twice, the proof still holds.
  st = restore_as_bob(d, restore_cfg(archive, target, ",\"verify\":1"), 2);
  EXPECT_EQ(restore_number(st, "appended"), 0) << st;
  EXPECT_EQ(restore_number(st, "done"), n);
  EXPECT_EQ(restore_number(st, "proof.identical"), n);
  EXPECT_EQ(d.uids("bob", target).size(), std::size(kSeeds));
}

TEST_F(RestoreDovecot, KilledAfterTheServersAnswerAppendsNothingTwice) {
  Dovecot &d = two_accounts();
  // Enough messages for several commands (a hundred a command).
  std::string big = unique_name("Big");
  d.create_folder("alice", big);
  std::vector<std::string> msgs;
  for (int i = 0; i < 350; i++) msgs.push_back(message(1000 + i, 200));
  d.append_many("alice", big, msgs);
  std::string dir = tmp.path() + "/big";
  auto listed = export_folder(d, 0, big, dir);
  ASSERT_EQ(listed.size(), 350u);

  std::string target = unique_name("Killed");
  for (int nth : {1, 2}) {
    std::string folder = target + "-" + std::to_string(nth);
    ej::test::ChildOptions o;
    o.inherit_env = true;
    auto r = ej::test::run_child(
        {EJ_RESTORE_CHILD, d.plain_config(1), restore_cfg(dir, folder, ",\"create\":true"), std::to_string(nth)}, o);
    EXPECT_EQ(r.code, 128 + SIGKILL) << r.out << r.err;
    // The server took what was answered, maybe more; the checkpoint knows
    // none of it, and says commands were in flight. The killed client's
    // session may still be storing a command it had received whole: the
    // rerun comes at once, and watches the folder settle first.
    EXPECT_NE(slurp(dir + "/restore.json").find("\"in_flight\":true"), std::string::npos);
    EXPECT_GE(d.uids("bob", folder).size(), 100u * static_cast<std::size_t>(nth));
    std::string st = restore_as_bob(d, restore_cfg(dir, folder, ",\"verify\":true"), 2);
    EXPECT_EQ(restore_number(st, "done"), 350) << st;
    EXPECT_EQ(restore_number(st, "proof.identical"), 350) << st;
    EXPECT_EQ(restore_number(st, "proof.extra"), 0) << st;
    EXPECT_EQ(d.uids("bob", folder).size(), 350u);
    EXPECT_EQ(slurp(dir + "/restore.json").find("in_flight"), std::string::npos);
  }
}

TEST_F(RestoreDovecot, WhileItRunsTheConnectionIsTheRestoresAndAPauseHolds) {
  Dovecot &d = two_accounts();
  std::string big = unique_name("Paused");
  d.create_folder("alice", big);
  std::vector<std::string> msgs;
  for (int i = 0; i < 600; i++) msgs.push_back(message(2000 + i, 2000));
  d.append_many("alice", big, msgs);
  std::string dir = tmp.path() + "/paused";
  ASSERT_EQ(export_folder(d, 0, big, dir).size(), 600u);

  std::string target = unique_name("PausedTarget");
  ASSERT_EQ(ej_connect(d.plain_config(1).c_str()), 0);
  ASSERT_EQ(ej_restore_start(restore_cfg(dir, target, ",\"create\":true,\"verify\":true").c_str()), 0);
  ASSERT_EQ(ej_restore_pause(), 0);
  EXPECT_EQ(ej_restore_start(restore_cfg(dir, target).c_str()), -1);
  EXPECT_STREQ(ej_last_error(), "restore already running");
  EXPECT_EQ(ej_search("INBOX", nullptr), -1);
  EXPECT_STREQ(ej_last_error(), "restore running");
  EXPECT_EQ(ej_export_all_folders("{\"dir\":\"/nonexistent\"}"), -1);
  EXPECT_STREQ(ej_last_error(), "restore running");
  EXPECT_EQ(ej_connect(d.plain_config(1).c_str()), -1);
  EXPECT_STREQ(ej_last_error(), "restore running");
  // The pause takes hold once what is in flight is answered.
  for (int i = 0; i < 2000 && ej_restore_status() != 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(ej_restore_status(), 3);
  long long held = restore_number(ej_restore_status_json(), "done");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(restore_number(ej_restore_status_json(), "done"), held);
  EXPECT_EQ(d.uids("bob", target).size(), static_cast<std::size_t>(held));
  ASSERT_EQ(ej_restore_resume(), 0);
  EXPECT_EQ(wait_restore_end(), 2) << ej_last_error();
  EXPECT_EQ(restore_number(ej_restore_status_json(), "proof.identical"), 600);
  // The connection is the host's again at once.
  EXPECT_EQ(ej_search(target.c_str(), nullptr), 0) << ej_last_error();
  EXPECT_EQ(ej_search_count(), 600);
  // A disconnect during a restore cancels it.
  ASSERT_EQ(ej_restore_start(restore_cfg(dir, target, ",\"verify\":true").c_str()), 0);
  ej_disconnect();
  EXPECT_FALSE(ej::restore::s_restore.running);
  int st = ej_restore_status();
  EXPECT_TRUE(st == 2 || st == 3) << st;
}

TEST_F(RestoreDovecot, FolderHoldingMessagesIsRefusedUnlessAllowed) {
  Dovecot &d = two_accounts();
  std::string target = unique_name("Busy");
  d.create_folder("bob", target);
  // One archive message is already there byte for byte, one other message
  // is not from the archive.
  d.append("bob", target, message(2), "\\Seen \\Flagged", kSeeds[2].date);
  d.append("bob", target, message(99));

  restore_as_bob(d, restore_cfg(archive, target), 4);
  EXPECT_NE(std::string(ej_last_error()).find("already holds 2 messages"), std::string::npos) << ej_last_error();
  EXPECT_EQ(d.uids("bob", target).size(), 2u);

  std::string st = restore_as_bob(d, restore_cfg(archive, target, ",\"into_nonempty\":true,\"verify\":true"), 2);
  long long n = static_cast<long long>(std::size(kSeeds));
  EXPECT_EQ(restore_number(st, "skipped"), 1) << st;
  EXPECT_EQ(restore_number(st, "appended"), n - 1);
  EXPECT_EQ(restore_number(st, "proof.identical"), n) << st;
  EXPECT_EQ(restore_number(st, "proof.extra"), 1);
  EXPECT_EQ(d.uids("bob", target).size(), std::size(kSeeds) + 1);
}

TEST_F(RestoreDovecot, DamagedFilesAreCountedAndNotAppended) {
  Dovecot &d = two_accounts();
  // One file changed in place (same size), one removed.
  std::string changed = archive + "/" + archived[1].file;
  std::string bytes = slurp(changed);
  bytes[bytes.size() - 3] ^= 1;
  ej::test::spit(changed, bytes);
  std::filesystem::remove(archive + "/" + archived[3].file);

  std::string target = unique_name("Damaged");
  std::string st = restore_as_bob(d, restore_cfg(archive, target, ",\"create\":true"), 4);
  EXPECT_NE(std::string(ej_last_error()).find("2 archived messages are damaged"), std::string::npos)
      << ej_last_error();
  EXPECT_NE(std::string(ej_last_error()).find("uid " + std::to_string(archived[1].uid) + " (SHA-256 differs)"),
            std::string::npos)
      << ej_last_error();
  EXPECT_EQ(restore_number(st, "damaged"), 2) << st;
  EXPECT_EQ(restore_number(st, "done"), static_cast<long long>(std::size(kSeeds)) - 2);
  EXPECT_EQ(d.uids("bob", target).size(), std::size(kSeeds) - 2);
}

TEST_F(RestoreDovecot, ProofAloneFindsChangedFlags) {
  Dovecot &d = two_accounts();
  std::string target = unique_name("Changed");
  restore_as_bob(d, restore_cfg(archive, target, ",\"create\":true"), 2);
  // Another client changes one message's flags on the server.
  auto uids = d.uids("bob", target);
  ASSERT_FALSE(uids.empty());
  {
    ej::test::ImapClient c = d.client("bob");
    c.select(target);
    c.command("UID STORE " + std::to_string(uids[0]) + " +FLAGS (\\Flagged)");
  }
  std::string st = restore_as_bob(d, restore_cfg(archive, target, ",\"verify\":true"), 4);
  EXPECT_NE(std::string(ej_last_error()).find("1 differing, 0 missing, 0 extra"), std::string::npos)
      << ej_last_error();
  EXPECT_EQ(restore_number(st, "appended"), 0);
  EXPECT_NE(st.find("\"target_uid\":" + std::to_string(uids[0]) + ",\"what\":\"flags\""), std::string::npos) << st;
}

// A Maildir archive whose flags were read again (an update line, a file
// renamed) goes back with the flags it has now.
TEST_F(RestoreDovecot, AMaildirArchiveWithRefreshedFlagsRestoresWithItsFlagsNow) {
  Dovecot &d = two_accounts();
  std::string md = tmp.path() + "/md";
  auto export_md = [&] {
    ASSERT_EQ(ej_connect(d.plain_config(0).c_str()), 0) << ej_last_error();
    ASSERT_EQ(ej_search(source.c_str(), nullptr), 0) << ej_last_error();
    std::string cfg = "{\"dir\":\"" + md + "\",\"format\":\"maildir\",\"refresh_flags\":1}";
    ASSERT_EQ(ej_export_start(cfg.c_str()), 0) << ej_last_error();
    while (ej::exporter::s_job.running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(ej_export_status(), 2) << ej_last_error();
    ej_disconnect();
  };
  export_md();
  uint32_t first = d.uids("alice", source).front();
  {
    ej::test::ImapClient c = d.client("alice");
    c.command("SELECT \"" + source + "\"");
    c.command("UID STORE " + std::to_string(first) + " +FLAGS (\\Seen \\Flagged $Again)");
  }
  export_md();
  std::string manifest = slurp(md + "/manifest.jsonl");
  ASSERT_NE(manifest.find("\"update\":\"flags\",\"file\":\"cur/"), std::string::npos) << manifest;

  std::string target = unique_name("FromMaildir");
  std::string st = restore_as_bob(d, restore_cfg(md, target, ",\"create\":1,\"verify\":1"), 2);
  long long n = static_cast<long long>(std::size(kSeeds));
  EXPECT_EQ(restore_number(st, "appended"), n) << st;
  EXPECT_EQ(restore_number(st, "proof.identical"), n) << st;
  auto again = export_folder(d, 1, target, tmp.path() + "/again");
  expect_same_messages(archived_messages(md), again);
  bool found = false;
  for (const auto &m : again)
    if (ej::exporter::same_flags(m.flags, {"\\Seen", "\\Flagged", "$Again"})) found = true;
  EXPECT_TRUE(found);
}
