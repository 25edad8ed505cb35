// Whole exports against the fake server, where the exact answers matter:
// UID FETCH of UID sets answered in any order or with the UID after the
// body, messages the server does not return (asked again alone, then
// looked up: vanished or a failure), a connection cut in the middle of a
// body or stalled, and a new run that completes the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <ej.h>

#include "core/digest.h"
#include "export/fault.h"
#include "export/files.h"
#include "export/job.h"
#include "fake_imap.h"
#include "job_wait.h"
#include "test_files.h"

using ej::test::FakeCommand;
using ej::test::FakeImap;
using ej::test::FakeReply;
namespace fs = std::filesystem;

using ej::test::slurp;
using ej::test::wait_job_end;

namespace {

// The UIDs of an IMAP UID set ("1:3,7") that are among have.
std::vector<uint32_t> in_set(const std::string &set, const std::set<uint32_t> &have) {
  std::vector<uint32_t> out;
  std::stringstream parts(set);
  std::string part;
  while (std::getline(parts, part, ',')) {
    std::size_t colon = part.find(':');
    uint32_t a = std::stoul(part.substr(0, colon));
    uint32_t b = colon == std::string::npos ? a : std::stoul(part.substr(colon + 1));
    for (uint32_t u : have)
      if (u >= std::min(a, b) && u <= std::max(a, b)) out.push_back(u);
  }
  return out;
}

// INBOX served by the fake server: the search's enumeration and metadata,
// and UID FETCH of UID sets for the bodies, with knobs for the answers.
struct Mailbox {
  std::map<uint32_t, std::string> bodies;
  uint32_t drop_uid = 0;              // cut the connection in this body
  uint32_t stall_uid = 0;             // no answer at all to a fetch that asks for it
  std::set<uint32_t> skip_in_batch;   // left out of answers to several UIDs
  std::set<uint32_t> gone;            // expunged since the search: never returned
  std::set<uint32_t> withheld;        // never returned, yet still there
  bool reverse = false;               // answer a set in descending order
  bool uid_after_body = false;        // "BODY[] {n}...  UID u)"
  uint32_t validity_first = 0;        // UIDVALIDITY of the first EXAMINE (0: none)
  uint32_t validity_later = 0;        // and of every later one
  std::map<uint32_t, std::string> subjects;  // the Subject of the metadata, as sent (else "m<uid>")
  // Last, so that its thread has stopped before the knobs above go.
  FakeImap srv;

  // The UID sets of the body fetches received, in order.
  int examined = 0;  // touched by the server's thread only

  std::vector<std::string> fetches() const {
    std::vector<std::string> out;
    for (const auto &c : srv.commands()) {
      std::size_t at = c.line.find(" UID FETCH ");
      if (at == std::string::npos || c.line.find("BODY.PEEK[]") == std::string::npos) continue;
      std::string set = c.line.substr(at + 11);
      out.push_back(set.substr(0, set.find(' ')));
    }
    return out;
  }

  explicit Mailbox(std::initializer_list<uint32_t> uids) {
    for (uint32_t u : uids) bodies[u] = "Subject: m" + std::to_string(u) + "\r\n\r\nbody of " + std::to_string(u) + "\r\n";
    srv.on("EXAMINE", [this](const FakeCommand &c) {
      uint32_t v = examined++ == 0 ? validity_first : validity_later;
      std::string code = v ? "* OK [UIDVALIDITY " + std::to_string(v) + "] ok\r\n" : "";
      return FakeReply::text("* " + std::to_string(bodies.size()) + " EXISTS\r\n" + code + c.tag + " OK done\r\n");
    });
    srv.on("UID", [this](const FakeCommand &c) { return answer(c); });
  }

  std::set<uint32_t> present() const {
    std::set<uint32_t> s;
    for (auto &b : bodies)
      if (!gone.count(b.first)) s.insert(b.first);
    return s;
  }

  FakeReply answer(const FakeCommand &c) {
    std::string args = c.line.substr(c.tag.size() + 5);
    std::set<uint32_t> all;
    for (auto &b : bodies) all.insert(b.first);
    if (args.rfind("SEARCH UID ", 0) == 0) {
      std::string out = "* SEARCH";
      for (uint32_t u : in_set(args.substr(11), present())) out += " " + std::to_string(u);
      return FakeReply::text(out + "\r\n" + c.tag + " OK\r\n");
    }
    if (args.rfind("SEARCH", 0) == 0) {
      std::string out = "* SEARCH";
      for (uint32_t u : all) out += " " + std::to_string(u);
      return FakeReply::text(out + "\r\n" + c.tag + " OK\r\n");
    }
    std::string set = args.substr(6, args.find(' ', 6) - 6);
    if (args.find("BODY.PEEK[]") != std::string::npos) {
      std::vector<uint32_t> uids = in_set(set, all);
      if (reverse) std::reverse(uids.begin(), uids.end());
      std::string out;
      for (uint32_t u : uids) {
        if (u == stall_uid) return FakeReply::silent();
        if (gone.count(u) || withheld.count(u) || (uids.size() > 1 && skip_in_batch.count(u))) continue;
        const std::string &b = bodies[u];
        std::string lit = "BODY[] {" + std::to_string(b.size()) + "}\r\n";
        std::string head = "* " + std::to_string(u) + " FETCH (";
        if (u == drop_uid) return FakeReply::then_reset(out + head + "UID " + std::to_string(u) + " " + lit + b.substr(0, 5));
        out += uid_after_body ? head + lit + b + " UID " + std::to_string(u) + ")\r\n"
                              : head + "UID " + std::to_string(u) + " " + lit + b + ")\r\n";
      }
      return FakeReply::text(out + c.tag + " OK\r\n");
    }
    std::string out;
    for (uint32_t u : in_set(set, all)) {
      std::string hdr = "Subject: " + (subjects.count(u) ? subjects[u] : "m" + std::to_string(u)) + "\r\n\r\n";
      out += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " RFC822.SIZE " +
             std::to_string(bodies[u].size()) + " INTERNALDATE \"05-Jan-2024 10:00:00 +0000\" BODY[HEADER.FIELDS " +
             "(FROM TO SUBJECT CONTENT-TYPE)] {" + std::to_string(hdr.size()) + "}\r\n" + hdr + ")\r\n";
    }
    return FakeReply::text(out + c.tag + " OK\r\n");
  }
};

class ExportFake : public ::testing::Test {
 protected:
  void TearDown() override { ej_disconnect(); }
  int run(Mailbox &mb, const std::string &extra = "") {
    if (ej_connect(mb.srv.config("\"pass\":\"p\",\"timeout_s\":2").c_str()) != 0) return -1;
    if (ej_search("INBOX", nullptr) != 0) return -1;
    if (ej_export_start(("{\"dir\":\"" + dir + "\"" + extra + "}").c_str()) != 0) return -1;
    return wait_job_end();
  }
  // UID -> bytes of every manifest line whose file hashes right.
  std::map<uint32_t, std::string> archived() const {
    std::map<uint32_t, std::string> out;
    std::istringstream lines(slurp(dir + "/manifest.jsonl"));
    std::string l;
    while (std::getline(lines, l)) {
      uint32_t uid = std::stoul(l.substr(l.find("\"uid\":") + 6));
      std::string file = l.substr(l.find("\"file\":\"") + 8);
      file = file.substr(0, file.find('"'));
      std::string sha = l.substr(l.find("\"sha256\":\"") + 10, 64);
      std::string bytes = slurp(dir + "/" + file);
      char hex[65];
      ej::core::sha256_hex(bytes.data(), bytes.size(), hex);
      EXPECT_EQ(sha, hex) << file;
      EXPECT_EQ(out.count(uid), 0u) << "uid " << uid << " listed twice";
      out[uid] = bytes;
    }
    return out;
  }
  ej::test::TempDir tmp{"ej-export-fake"};
  const std::string &dir = tmp.path();
};

}  // namespace

TEST_F(ExportFake, BatchesOfUidSetsInAnyOrder) {
  for (int variant = 0; variant < 3; variant++) {
    SCOPED_TRACE(variant);
    fs::remove_all(dir);
    Mailbox mb({5, 9, 12, 13, 14, 40});
    mb.reverse = variant == 1;
    mb.uid_after_body = variant == 2;
    ASSERT_EQ(run(mb), 2) << ej_last_error();
    // One command for the whole (small) folder, its set compressed.
    EXPECT_EQ(mb.fetches(), (std::vector<std::string>{"5,9,12:14,40"}));
    auto got = archived();
    ASSERT_EQ(got.size(), 6u);
    for (auto &[uid, bytes] : got) EXPECT_EQ(bytes, mb.bodies[uid]);
    std::string manifest_bytes = std::to_string(slurp(dir + "/manifest.jsonl").size());
    EXPECT_EQ(slurp(dir + "/resume.json"), R"({"folder":"INBOX","last_uid":40,"done":6,"total":6,)"
                                           R"("completed":[5,9,12,13,14,40],"manifest_bytes":)" + manifest_bytes + "}");
    EXPECT_NE(std::string(ej_export_stats_json()).find("\"done\":6,\"total\":6"), std::string::npos);
    ej_disconnect();
  }
}

TEST_F(ExportFake, AMessageNotReturnedIsAskedForAloneThenVanishesOrFails) {
  // Left out of the batch only: fetched alone, exported.
  {
    Mailbox mb({1, 2, 3, 4});
    mb.skip_in_batch = {2};
    ASSERT_EQ(run(mb), 2) << ej_last_error();
    EXPECT_EQ(mb.fetches(), (std::vector<std::string>{"1:4", "2"}));
    EXPECT_EQ(archived().size(), 4u);
  }
  // Expunged by another client since the search: skipped and counted, the
  // rest exported, the run a success.
  {
    fs::remove_all(dir);
    Mailbox mb({1, 2, 3, 4});
    mb.gone = {3};
    ASSERT_EQ(run(mb), 2) << ej_last_error();
    EXPECT_EQ(mb.fetches(), (std::vector<std::string>{"1:4", "3"}));
    auto got = archived();
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got.count(3), 0u);
    EXPECT_NE(std::string(ej_export_stats_json()).find("\"done\":3,\"total\":4,"), std::string::npos);
    EXPECT_NE(std::string(ej_export_stats_json()).find("\"vanished\":1}"), std::string::npos) << ej_export_stats_json();
    EXPECT_DOUBLE_EQ(ej_export_progress(), 1.0);
  }
  // Still there but never returned: the job fails, naming it, and keeps
  // what it exported.
  {
    fs::remove_all(dir);
    Mailbox mb({1, 2, 3, 4});
    mb.withheld = {2};
    ASSERT_EQ(run(mb), 4);
    EXPECT_STREQ(ej_last_error(), "export uid 2 failed: server did not return uid 2");
    auto got = archived();
    EXPECT_EQ(got.size(), 3u);
    EXPECT_NE(slurp(dir + "/resume.json").find("\"completed\":[1,3,4]"), std::string::npos);
  }
}

TEST_F(ExportFake, DroppedConnectionFailsThenANewRunCompletes) {
  Mailbox mb({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  mb.drop_uid = 11;
  EXPECT_EQ(run(mb), 4);
  EXPECT_EQ(std::string(ej_last_error()).rfind("export uid 11 failed: ", 0), 0u) << ej_last_error();
  EXPECT_EQ(ej_status(), 0);  // the reset killed the connection
  // What arrived whole before the cut is committed.
  EXPECT_NE(slurp(dir + "/resume.json").find("\"completed\":[1,2,3,4,5,6,7,8,9,10]"), std::string::npos)
      << slurp(dir + "/resume.json");
  EXPECT_EQ(archived().size(), 10u);

  mb.drop_uid = 0;
  ASSERT_EQ(run(mb), 2) << ej_last_error();
  EXPECT_NE(std::string(ej_export_stats_json()).find("\"done\":2,\"total\":2"), std::string::npos);
  auto got = archived();
  ASSERT_EQ(got.size(), 12u);
  for (auto &[uid, bytes] : got) EXPECT_EQ(bytes, mb.bodies[uid]);
  for (auto &e : fs::recursive_directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(ExportFake, TheProgressLineShowsTheDecodedSubjectAndTheManifestTheRawOne) {
  // After a failed run the line still names the last message written.
  auto repeat = [](const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  struct Row {
    std::string subject, manifest, shown;
  } rows[] = {
      {"=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n =?ISO-8859-1?Q?_aus_K=F6ln?=",
       "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= =?ISO-8859-1?Q?_aus_K=F6ln?=", "Grüße aus Köln"},
      // 1,009 bytes are left after "INBOX  uid=1  ", which would end inside
      // the 253rd ü.
      {std::string(504, 'a') + repeat("ü", 300), "", std::string(504, 'a') + repeat("ü", 252)},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.shown.substr(0, 20));
    fs::remove_all(dir);
    Mailbox mb({1, 2});
    mb.subjects[1] = r.subject;
    mb.drop_uid = 2;
    EXPECT_EQ(run(mb), 4);
    EXPECT_EQ(ej_export_current(), "INBOX  uid=1  " + r.shown);
    if (!r.manifest.empty()) {
      EXPECT_NE(slurp(dir + "/manifest.jsonl").find("\"subject\":\"" + r.manifest + "\""), std::string::npos)
          << slurp(dir + "/manifest.jsonl");
    }
    ej_disconnect();
  }
}

TEST_F(ExportFake, AStalledFetchFailsWithinTheTimeout) {
  Mailbox mb({1, 2, 3});
  mb.stall_uid = 2;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(mb), 4);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_STREQ(ej_last_error(), "export uid 1 failed: server stalled: nothing received for 2 s");
}

TEST_F(ExportFake, AnArchiveWrittenByTheEarlierVersionResumes) {
  // What the earlier version left: UIDs 1 and 2 archived and checkpointed,
  // UID 3 archived after its last checkpoint, an mbox of its own form.
  Mailbox mb({1, 2, 3, 4});
  fs::create_directories(dir);
  std::string manifest;
  for (uint32_t u : {1u, 2u, 3u}) {
    std::string name = "uid-" + std::to_string(u) + ".eml";
    ej::test::spit(dir + "/" + name, mb.bodies[u]);
    char sha[65];
    ej::core::sha256_hex(mb.bodies[u].data(), mb.bodies[u].size(), sha);
    manifest += "{\"uid\":" + std::to_string(u) + ",\"folder\":\"INBOX\",\"file\":\"" + name + "\",\"sha256\":\"" + sha +
                "\",\"size\":" + std::to_string(mb.bodies[u].size()) +
                ",\"from\":\"\",\"subject\":\"\",\"date\":\"05-Jan-2024 10:00:00 +0000\",\"ts\":1704448800}\n";
  }
  ej::test::spit(dir + "/manifest.jsonl", manifest);
  ej::test::spit(dir + "/resume.json", R"({"folder":"INBOX","last_uid":2,"done":2,"total":2,"completed":[1,2]})");
  std::string old_mbox = "From unknown 1700000000\r\n" + mb.bodies[1] + "From unknown 1700000001\r\n" + mb.bodies[2];
  ej::test::spit(dir + "/all.mbox", old_mbox);

  ASSERT_EQ(run(mb, ",\"format\":\"mbox\""), 2) << ej_last_error();
  // Only the message it never had is fetched; UID 3 is kept from its file.
  EXPECT_EQ(mb.fetches(), (std::vector<std::string>{"4"}));
  auto got = archived();
  ASSERT_EQ(got.size(), 4u);
  for (auto &[uid, bytes] : got) EXPECT_EQ(bytes, mb.bodies[uid]);
  // The old records stay as they were; the new one follows in the new form.
  std::string mbox = slurp(dir + "/all.mbox");
  EXPECT_EQ(mbox.substr(0, old_mbox.size()), old_mbox);
  EXPECT_EQ(mbox.substr(old_mbox.size()).rfind("From MAILER-DAEMON ", 0), 0u) << mbox;
  EXPECT_NE(slurp(dir + "/resume.json").find("\"completed\":[1,2,3,4]"), std::string::npos);
  ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
  EXPECT_STREQ(ej_verify_report_json(), "{\"ok\":4,\"missing\":0,\"corrupt\":0,\"total\":4,\"files\":[],\"unlisted\":0}");
  EXPECT_EQ(std::string(ej_archive_stats_json(dir.c_str())).rfind("{\"messages\":4,", 0), 0u);
}

TEST_F(ExportFake, AnIoErrorEndsTheJobWithItsReasonAndTheRerunCompletes) {
  struct Row {
    ej::exporter::IoStep step;
    int err;
  } rows[] = {
      {ej::exporter::IoStep::kWrite, ENOSPC},
      {ej::exporter::IoStep::kSyncFiles, EIO},
      {ej::exporter::IoStep::kManifestAppend, ENOSPC},
      {ej::exporter::IoStep::kCheckpointRename, EACCES},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(ej::exporter::io_step_name(row.step));
    fs::remove_all(dir);
    Mailbox mb({1, 2, 3, 4, 5, 6});
    ej::exporter::fault_set_group_messages(2);
    ej::exporter::fault_arm(row.step, 2, row.err);
    EXPECT_EQ(run(mb), 4);
    ej::exporter::fault_disarm();
    std::string err = ej_last_error();
    EXPECT_NE(err.find(std::strerror(row.err)), std::string::npos) << err;
    EXPECT_NE(err.find(dir), std::string::npos) << err;
    // What the job reports done is what the directory holds.
    long long done = std::stoll(std::string(ej_export_stats_json()).substr(8));
    EXPECT_LE(static_cast<std::size_t>(done), archived().size());
    ej_disconnect();
    ASSERT_EQ(run(mb), 2) << ej_last_error();
    EXPECT_EQ(archived().size(), 6u);
    ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
    EXPECT_STREQ(ej_verify_report_json(), "{\"ok\":6,\"missing\":0,\"corrupt\":0,\"total\":6,\"files\":[],\"unlisted\":0}");
    ej_disconnect();
    ej::exporter::fault_set_group_messages(0);
  }
}

TEST_F(ExportFake, AUidValidityThatChangesAfterTheSearchStopsTheJob) {
  // Some servers hand out another UIDVALIDITY on a second EXAMINE of the
  // same folder in one session: the search's UIDs then name nothing sure.
  Mailbox mb({1, 2, 3});
  mb.validity_first = 7;
  mb.validity_later = 8;
  ASSERT_EQ(ej_connect(mb.srv.config("\"pass\":\"p\"").c_str()), 0);
  ASSERT_EQ(ej_search("INBOX", nullptr), 0);
  ASSERT_NE(std::string(ej_probe_folder("INBOX")), "");  // opens it again
  ASSERT_EQ(ej_export_start(("{\"dir\":\"" + dir + "\"}").c_str()), 0);
  EXPECT_EQ(wait_job_end(), 4);
  EXPECT_STREQ(ej_last_error(), "folder INBOX: UIDVALIDITY changed since the search (7, now 8); search again");
  EXPECT_TRUE(mb.fetches().empty());
  EXPECT_FALSE(fs::exists(dir + "/manifest.jsonl"));
}
