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
#include <type_traits>
#include <vector>

#include <ej.h>

#include "core/digest.h"
#include "export/fault.h"
#include "export/files.h"
#include "export/job.h"
#include "export/plan.h"
#include "export/refresh.h"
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

// The UIDs of an IMAP UID set ("1:3,7") that are among have (a set of UIDs
// or a map by UID), each part looked up in it, not scanned.
template <class Sorted>
std::vector<uint32_t> in_set(const std::string &set, const Sorted &have) {
  std::vector<uint32_t> out;
  std::stringstream parts(set);
  std::string part;
  auto key = [](const auto &e) {
    if constexpr (std::is_same_v<std::decay_t<decltype(e)>, uint32_t>)
      return e;
    else
      return e.first;
  };
  while (std::getline(parts, part, ',')) {
    std::size_t colon = part.find(':');
    // "*" is the highest UID there is.
    auto number = [&](const std::string &n) {
      return n == "*" ? (have.empty() ? 0u : key(*have.rbegin())) : static_cast<uint32_t>(std::stoul(n));
    };
    uint32_t a = number(part.substr(0, colon));
    uint32_t b = colon == std::string::npos ? a : number(part.substr(colon + 1));
    for (auto it = have.lower_bound(std::min(a, b)); it != have.end() && key(*it) <= std::max(a, b); ++it)
      out.push_back(key(*it));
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
  bool flags_apart = false;           // FLAGS in a response of their own, before the body
  uint32_t validity_first = 0;        // UIDVALIDITY of the first EXAMINE (0: none)
  uint32_t validity_later = 0;        // and of every later one
  std::map<uint32_t, std::string> subjects;  // the Subject of the metadata, as sent (else "m<uid>")
  // FLAGS given with a body and to "(UID FLAGS)" (none for a UID not here).
  std::map<uint32_t, std::string> flags;
  // With a mod-sequence, an EXAMINE with CONDSTORE reports it, and
  // CHANGEDSINCE n answers for the messages whose modseqs entry is past n.
  uint64_t highestmodseq = 0;
  std::map<uint32_t, uint64_t> modseqs;
  uint32_t uidnext = 0;               // reported by EXAMINE (0: none)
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

  // Every command received, without its tag, whose text starts with
  // prefix; with since, only those after the first since of them.
  std::vector<std::string> sent(const std::string &prefix, std::size_t since = 0) const {
    std::vector<std::string> out;
    for (const auto &c : srv.commands()) {
      std::string text = c.line.substr(std::min(c.line.size(), c.tag.size() + 1));
      if (text.rfind(prefix, 0) == 0) out.push_back(text);
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(since, out.size())));
    return out;
  }

  explicit Mailbox(std::initializer_list<uint32_t> uids) {
    for (uint32_t u : uids) bodies[u] = "Subject: m" + std::to_string(u) + "\r\n\r\nbody of " + std::to_string(u) + "\r\n";
    srv.on("EXAMINE", [this](const FakeCommand &c) {
      uint32_t v = examined++ == 0 ? validity_first : validity_later;
      std::string code = v ? "* OK [UIDVALIDITY " + std::to_string(v) + "] ok\r\n" : "";
      if (highestmodseq && c.line.find("(CONDSTORE)") != std::string::npos)
        code += "* OK [HIGHESTMODSEQ " + std::to_string(highestmodseq) + "] ok\r\n";
      if (uidnext) code += "* OK [UIDNEXT " + std::to_string(uidnext) + "] ok\r\n";
      return FakeReply::text("* " + std::to_string(bodies.size()) + " EXISTS\r\n" + code + c.tag + " OK done\r\n");
    });
    srv.on("UID", [this](const FakeCommand &c) { return answer(c); });
    // "FETCH 1:* (...)": the folder's listing by sequence number, taken
    // before anything in gone was expunged.
    srv.on("FETCH", [this](const FakeCommand &c) {
      std::string out;
      uint32_t seq = 0;
      bool dates = c.line.find("INTERNALDATE") != std::string::npos;
      for (auto &[u, body] : bodies)
        out += "* " + std::to_string(++seq) + " FETCH (UID " + std::to_string(u) + " RFC822.SIZE " +
               std::to_string(body.size()) + (dates ? " INTERNALDATE \"05-Jan-2024 10:00:00 +0000\"" : "") + ")\r\n";
      return FakeReply::text(out + c.tag + " OK\r\n");
    });
  }

  std::set<uint32_t> present() const {
    std::set<uint32_t> s;
    for (auto &b : bodies)
      if (!gone.count(b.first)) s.insert(b.first);
    return s;
  }

  FakeReply answer(const FakeCommand &c) {
    std::string args = c.line.substr(c.tag.size() + 5);
    const auto &all = bodies;
    if (args.rfind("SEARCH UID ", 0) == 0) {
      std::string out = "* SEARCH";
      for (uint32_t u : in_set(args.substr(11), present())) out += " " + std::to_string(u);
      return FakeReply::text(out + "\r\n" + c.tag + " OK\r\n");
    }
    if (args.rfind("SEARCH", 0) == 0) {
      std::string out = "* SEARCH";
      for (auto &[u, body] : all) out += " " + std::to_string(u);
      return FakeReply::text(out + "\r\n" + c.tag + " OK\r\n");
    }
    std::string set = args.substr(6, args.find(' ', 6) - 6);
    if (args.find(" (UID FLAGS)") != std::string::npos) {
      std::size_t since_at = args.find("(CHANGEDSINCE ");
      uint64_t since = since_at == std::string::npos ? 0 : std::stoull(args.substr(since_at + 14));
      std::string out;
      for (uint32_t u : in_set(set, present())) {
        if (!flags.count(u) || (since && modseqs[u] <= since)) continue;
        out += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " FLAGS (" + flags[u] + "))\r\n";
      }
      return FakeReply::text(out + c.tag + " OK\r\n");
    }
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
        if (args.find("INTERNALDATE") != std::string::npos) head += "INTERNALDATE \"05-Jan-2024 10:00:00 +0000\" ";
        if (flags.count(u) && flags_apart)
          out += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " FLAGS (" + flags[u] + "))\r\n";
        else if (flags.count(u))
          head += "FLAGS (" + flags[u] + ") ";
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
  // Connects and exports INBOX into dir, the job planning on its own.
  int run(Mailbox &mb, const std::string &extra = "") {
    if (ej_connect(mb.srv.config("\"pass\":\"p\",\"timeout_s\":2").c_str()) != 0) return -1;
    if (ej_export_start(("{\"dir\":\"" + dir + "\",\"folder\":\"INBOX\"" + extra + "}").c_str()) != 0) return -1;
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
    std::size_t bytes = 0;
    for (auto &[uid, body] : mb.bodies) bytes += body.size();
    EXPECT_EQ(slurp(dir + "/resume.json"), R"({"folder":"INBOX","last_uid":40,"done":6,"total":6,)"
                                           R"("completed":[5,9,12,13,14,40],"manifest_bytes":)" + manifest_bytes +
                                               R"(,"uidnext":41,"archived_bytes":)" + std::to_string(bytes) + R"(,"clean":true})");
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
  // Expunged by another client since the listing: skipped and counted, the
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
    EXPECT_NE(std::string(ej_export_stats_json()).find("\"vanished\":1,"), std::string::npos) << ej_export_stats_json();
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
    mb.bodies[1] = "Subject: " + r.subject + "\r\n\r\nbody of 1\r\n";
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

// The manifest's flags update lines, without their "at" time.
std::vector<std::string> update_lines(const std::string &dir) {
  std::vector<std::string> out;
  std::istringstream lines(slurp(dir + "/manifest.jsonl"));
  for (std::string l; std::getline(lines, l);)
    if (l.find("\"update\":\"flags\"") != std::string::npos) out.push_back(l.substr(0, l.find(",\"at\":")));
  return out;
}

TEST(RefreshFlags, UidSetPiecesKeepEachCommandShort) {
  struct Row {
    const char *what;
    std::vector<uint32_t> uids;
    std::size_t max_text, max_uids;
    std::vector<std::string> pieces;
  } rows[] = {
      {"none", {}, 100, 100, {}},
      {"runs compressed", {1, 2, 3, 5, 7, 8}, 100, 100, {"1:3,5,7:8"}},
      {"cut by length", {1, 3, 5, 7, 9, 11}, 5, 100, {"1,3,5", "7,9", "11"}},
      {"cut by count inside a run", {1, 2, 3, 4, 5, 9}, 100, 2, {"1:2", "3:4", "5,9"}},
      {"a run that does not fit starts a piece", {1, 10, 11, 12}, 6, 100, {"1", "10:12"}},
      {"one long UID alone", {4294967295u}, 3, 100, {"4294967295"}},
  };
  for (const auto &r : rows)
    EXPECT_EQ(ej::exporter::uid_set_pieces(r.uids.data(), r.uids.size(), r.max_text, r.max_uids), r.pieces) << r.what;
  // The bound the refresh uses holds for the worst case, no two UIDs next
  // to each other.
  std::vector<uint32_t> sparse;
  for (uint32_t u = 1000000000; sparse.size() < 3000; u += 2) sparse.push_back(u);
  auto pieces = ej::exporter::uid_set_pieces(sparse.data(), sparse.size());
  EXPECT_GT(pieces.size(), 1u);
  for (const auto &p : pieces) EXPECT_LE(p.size(), ej::exporter::kMaxUidSetText);
}

// FLAGS in a response of their own before the body, or with it after the
// UID, or after the body: each gives the message's flags.
TEST_F(ExportFake, FlagsAreTakenWhereverTheServerPutsThem) {
  for (int layout = 0; layout < 3; layout++) {
    SCOPED_TRACE(layout);
    fs::remove_all(dir);
    Mailbox mb({1, 2});
    mb.flags = {{1, "\\Seen $Work"}, {2, ""}};
    mb.flags_apart = layout == 0;
    mb.uid_after_body = layout == 2;
    ASSERT_EQ(run(mb), 2) << ej_last_error();
    std::string m = slurp(dir + "/manifest.jsonl");
    EXPECT_NE(m.find(R"("uid":1,)"), std::string::npos);
    EXPECT_NE(m.find(R"(,"flags":["\\Seen","$Work"]})"), std::string::npos) << m;
    EXPECT_NE(m.find(R"(,"flags":[]})"), std::string::npos) << m;
    ej_disconnect();
  }
}

TEST_F(ExportFake, RefreshWithoutCondstoreReadsTheArchivedFlagsInOneCommand) {
  Mailbox mb({1, 2, 3});
  mb.flags = {{1, "\\Seen"}, {2, ""}, {3, "$Work"}};
  ASSERT_EQ(run(mb), 2) << ej_last_error();
  EXPECT_TRUE(mb.sent("UID FETCH 1:3 (UID FLAGS)").empty());
  ej_disconnect();
  // One changed, one the same but for case, one new message.
  mb.flags[1] = "\\Seen \\Flagged";
  mb.flags[3] = "$work";
  mb.bodies[4] = "Subject: m4\r\n\r\nbody of 4\r\n";
  mb.flags[4] = "\\Answered";
  std::size_t before = mb.sent("").size();
  ASSERT_EQ(run(mb, ",\"refresh_flags\":true"), 2) << ej_last_error();
  // The server lacks CONDSTORE: the plain open, then the flags of every
  // archived message, then the new message.
  EXPECT_EQ(mb.sent("EXAMINE", 0).back(), "EXAMINE \"INBOX\"");
  auto fetches = mb.sent("UID FETCH", 0);
  std::vector<std::string> tail(fetches.end() - 3, fetches.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"UID FETCH 1:3 (UID FLAGS)", "UID FETCH 4:* (UID RFC822.SIZE)",
                                            "UID FETCH 4 (UID FLAGS INTERNALDATE BODY.PEEK[])"}));
  EXPECT_GT(mb.sent("").size(), before);
  EXPECT_EQ(update_lines(dir),
            (std::vector<std::string>{R"({"uid":1,"folder":"INBOX","update":"flags","flags":["\\Seen","\\Flagged"])"}));
  EXPECT_NE(slurp(dir + "/manifest.jsonl").find(R"("uid":4,)"), std::string::npos);
  EXPECT_NE(std::string(ej_export_stats_json()).find("\"done\":1,\"total\":1,"), std::string::npos);
  EXPECT_NE(std::string(ej_export_stats_json()).find("\"flags_updated\":1}"), std::string::npos);
  EXPECT_EQ(slurp(dir + "/resume.json").find("highestmodseq"), std::string::npos);
  EXPECT_EQ(std::string(ej_archive_stats_json(dir.c_str())),
            "{\"messages\":4,\"bytes\":104,\"oldest\":\"2024-01-05\",\"newest\":\"2024-01-05\",\"linked\":0,\"flags_known\":4,"
            "\"flags_updates\":1}");
  ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
  EXPECT_STREQ(ej_verify_report_json(), "{\"ok\":4,\"missing\":0,\"corrupt\":0,\"total\":4,\"files\":[],\"unlisted\":0}");
  // Nothing changed since: the same refresh appends nothing.
  ej_disconnect();
  std::string manifest = slurp(dir + "/manifest.jsonl");
  ASSERT_EQ(run(mb, ",\"refresh_flags\":1"), 2) << ej_last_error();
  auto refreshed = mb.sent("UID FETCH", 0);
  EXPECT_EQ(refreshed[refreshed.size() - 2], "UID FETCH 1:4 (UID FLAGS)");
  EXPECT_EQ(refreshed.back(), "UID FETCH 5:* (UID RFC822.SIZE)");
  EXPECT_EQ(slurp(dir + "/manifest.jsonl"), manifest);
  // A refresh needs the manifest it records into.
  EXPECT_EQ(ej_export_start(("{\"dir\":\"" + dir + "\",\"folder\":\"INBOX\",\"manifest\":0,\"refresh_flags\":1}").c_str()), -1);
  EXPECT_STREQ(ej_last_error(), "refresh_flags needs the manifest");
}

TEST_F(ExportFake, RefreshWithCondstoreAsksOnlyForWhatChangedSinceTheRecordedModSequence) {
  Mailbox mb({1, 2, 3});
  mb.srv.on("CAPABILITY", "* CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN CONDSTORE\r\n$TAG OK done\r\n");
  mb.highestmodseq = 10;
  auto recorded = [&] {
    std::string r = slurp(dir + "/resume.json");
    std::size_t at = r.find(",\"highestmodseq\":");
    return at == std::string::npos ? std::string("none") : r.substr(at + 17, r.find_first_of(",}", at + 1) - at - 17);
  };
  // The answers carry no FLAGS: the flags stay unknown, and so does the
  // mod-sequence they would be known as of.
  ASSERT_EQ(run(mb), 2) << ej_last_error();
  EXPECT_EQ(mb.sent("EXAMINE").back(), "EXAMINE \"INBOX\" (CONDSTORE)");
  EXPECT_EQ(recorded(), "none");
  ej_disconnect();

  // Flags unknown: every message is asked for and recorded; from now on
  // they are known as of 12.
  mb.flags = {{1, "\\Seen"}, {2, ""}, {3, "$Work"}};
  mb.modseqs = {{1, 11}, {2, 11}, {3, 12}};
  mb.highestmodseq = 12;
  ASSERT_EQ(run(mb, ",\"refresh_flags\":1"), 2) << ej_last_error();
  EXPECT_EQ(mb.sent("UID FETCH 1:3 (UID FLAGS)").size(), 1u);
  EXPECT_EQ(update_lines(dir).size(), 3u);
  EXPECT_EQ(recorded(), "12");
  ej_disconnect();

  struct Step {
    const char *what;
    std::map<uint32_t, std::string> flags;
    std::map<uint32_t, uint64_t> modseqs;
    uint64_t highest;
    const char *command;  // "" for none
    std::size_t updates;  // update lines in the manifest after it
    const char *after;    // the recorded mod-sequence after it
  } steps[] = {
      {"nothing changed: no command", {}, {}, 12, "", 3, "12"},
      {"one changed: only it is asked about",
       {{2, "\\Deleted"}}, {{2, 13}}, 14, "UID FETCH 1:3 (UID FLAGS) (CHANGEDSINCE 12)", 4, "14"},
      {"changed back and forth: same flags, no line", {{3, "$WORK"}}, {{3, 15}}, 15,
       "UID FETCH 1:3 (UID FLAGS) (CHANGEDSINCE 14)", 4, "15"},
      {"a folder below the recorded mod-sequence: everything again",
       {{1, "\\Seen \\Answered"}}, {}, 5, "UID FETCH 1:3 (UID FLAGS)", 5, "5"},
  };
  for (const auto &st : steps) {
    SCOPED_TRACE(st.what);
    for (auto &[u, f] : st.flags) mb.flags[u] = f;
    for (auto &[u, m] : st.modseqs) mb.modseqs[u] = m;
    mb.highestmodseq = st.highest;
    std::size_t before = mb.sent("UID FETCH").size();
    ASSERT_EQ(run(mb, ",\"refresh_flags\":1"), 2) << ej_last_error();
    std::vector<std::string> sent;
    for (const auto &c : mb.sent("UID FETCH", before))
      if (c.find("RFC822.SIZE") == std::string::npos) sent.push_back(c);
    EXPECT_EQ(sent, st.command[0] ? std::vector<std::string>{st.command} : std::vector<std::string>{});
    EXPECT_EQ(update_lines(dir).size(), st.updates);
    EXPECT_EQ(recorded(), st.after);
    ej_disconnect();
  }
  EXPECT_EQ(update_lines(dir)[3], R"({"uid":2,"folder":"INBOX","update":"flags","flags":["\\Deleted"])");
  // A run without the refresh keeps what the checkpoint says.
  ASSERT_EQ(run(mb), 2) << ej_last_error();
  EXPECT_EQ(recorded(), "5");
}

TEST_F(ExportFake, AFailureRecordingFlagsLeavesADirectoryThatVerifiesAndTheRerunCompletes) {
  struct Row {
    ej::exporter::IoStep step;
    int err;
  } rows[] = {
      {ej::exporter::IoStep::kManifestAppend, ENOSPC},
      {ej::exporter::IoStep::kManifestSync, EIO},
      {ej::exporter::IoStep::kCheckpointWrite, ENOSPC},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(ej::exporter::io_step_name(row.step));
    fs::remove_all(dir);
    Mailbox mb({1, 2, 3});
    mb.flags = {{1, ""}, {2, ""}, {3, ""}};
    ASSERT_EQ(run(mb), 2) << ej_last_error();
    ej_disconnect();
    mb.flags[2] = "\\Seen";
    ej::exporter::fault_arm(row.step, 1, row.err);
    EXPECT_EQ(run(mb, ",\"refresh_flags\":1"), 4);
    ej::exporter::fault_disarm();
    std::string err = ej_last_error();
    EXPECT_NE(err.find(std::strerror(row.err)), std::string::npos) << err;
    ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
    EXPECT_STREQ(ej_verify_report_json(), "{\"ok\":3,\"missing\":0,\"corrupt\":0,\"total\":3,\"files\":[],\"unlisted\":0}");
    ej_disconnect();
    // The rerun records the change once, whether or not the failed run's
    // line reached the manifest.
    ASSERT_EQ(run(mb, ",\"refresh_flags\":1"), 2) << ej_last_error();
    EXPECT_EQ(update_lines(dir),
              (std::vector<std::string>{R"({"uid":2,"folder":"INBOX","update":"flags","flags":["\\Seen"])"}));
    ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
    EXPECT_STREQ(ej_verify_report_json(), "{\"ok\":3,\"missing\":0,\"corrupt\":0,\"total\":3,\"files\":[],\"unlisted\":0}");
    ej_disconnect();
  }
}

TEST_F(ExportFake, AServerThatRefusesExamineWithCondstoreIsAskedThePlainWayFromThenOn) {
  Mailbox mb({1, 2});
  mb.flags = {{1, ""}, {2, ""}};
  mb.srv.on("CAPABILITY", "* CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN CONDSTORE\r\n$TAG OK done\r\n");
  mb.srv.on("EXAMINE", [](const FakeCommand &c) {
    if (c.line.find("(CONDSTORE)") != std::string::npos) return FakeReply::text(c.tag + " BAD no parameters here\r\n");
    return FakeReply::text("* 2 EXISTS\r\n* OK [UIDVALIDITY 3] ok\r\n" + c.tag + " OK done\r\n");
  });
  ASSERT_EQ(run(mb, ",\"refresh_flags\":1"), 2) << ej_last_error();
  ASSERT_NE(std::string(ej_probe_folder("INBOX")), "");  // opens it again
  EXPECT_EQ(mb.sent("EXAMINE"), (std::vector<std::string>{"EXAMINE \"INBOX\" (CONDSTORE)", "EXAMINE \"INBOX\"",
                                                          "EXAMINE \"INBOX\""}));
  EXPECT_EQ(slurp(dir + "/resume.json").find("highestmodseq"), std::string::npos);
}

namespace {

// The commands of mb's session from the first that starts with "EXAMINE"
// at or after index from, without their tags.
std::vector<std::string> session_from(const Mailbox &mb, std::size_t from) {
  std::vector<std::string> all = mb.sent("");
  std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  while (!out.empty() && out.front().rfind("EXAMINE", 0) != 0) out.erase(out.begin());
  return out;
}

}  // namespace

TEST_F(ExportFake, ARerunAsksOnlyForWhatTheFolderGainedSinceTheArchiveWasComplete) {
  for (bool reports_uidnext : {true, false}) {
    SCOPED_TRACE(reports_uidnext ? "UIDNEXT reported" : "no UIDNEXT");
    fs::remove_all(dir);
    Mailbox mb({1, 2, 3});
    if (reports_uidnext) mb.uidnext = 4;
    std::size_t at = mb.sent("").size();
    ASSERT_EQ(run(mb), 2) << ej_last_error();
    ej_disconnect();
    EXPECT_EQ(session_from(mb, at),
              (std::vector<std::string>{"EXAMINE \"INBOX\"", "FETCH 1:* (UID RFC822.SIZE)",
                                        "UID FETCH 1:3 (UID FLAGS INTERNALDATE BODY.PEEK[])", "LOGOUT"}));
    EXPECT_NE(slurp(dir + "/resume.json").find(",\"uidnext\":4,"), std::string::npos) << slurp(dir + "/resume.json");

    // Nothing new: with UIDNEXT unchanged not a single command about
    // messages; without it one, which names only the highest message.
    at = mb.sent("").size();
    ASSERT_EQ(run(mb), 2) << ej_last_error();
    ej_disconnect();
    std::vector<std::string> quiet{"EXAMINE \"INBOX\""};
    if (!reports_uidnext) quiet.push_back("UID FETCH 4:* (UID RFC822.SIZE)");
    quiet.push_back("LOGOUT");
    EXPECT_EQ(session_from(mb, at), quiet);
    EXPECT_NE(std::string(ej_export_stats_json()).find("\"done\":0,\"total\":0,"), std::string::npos);

    // Two new messages: only they are listed and fetched.
    mb.bodies[7] = "Subject: m7\r\n\r\nbody of 7\r\n";
    mb.bodies[9] = "Subject: m9\r\n\r\nbody of 9\r\n";
    if (reports_uidnext) mb.uidnext = 10;
    at = mb.sent("").size();
    ASSERT_EQ(run(mb), 2) << ej_last_error();
    ej_disconnect();
    EXPECT_EQ(session_from(mb, at),
              (std::vector<std::string>{"EXAMINE \"INBOX\"", "UID FETCH 4:* (UID RFC822.SIZE)",
                                        "UID FETCH 7,9 (UID FLAGS INTERNALDATE BODY.PEEK[])", "LOGOUT"}));
    EXPECT_NE(slurp(dir + "/resume.json").find(",\"uidnext\":10,"), std::string::npos) << slurp(dir + "/resume.json");
    EXPECT_EQ(archived().size(), 5u);
    ASSERT_EQ(ej_verify_dir(dir.c_str()), 0);
    EXPECT_STREQ(ej_verify_report_json(), "{\"ok\":5,\"missing\":0,\"corrupt\":0,\"total\":5,\"files\":[],\"unlisted\":0}");
  }
}

TEST_F(ExportFake, AnArchiveThatLostALineIsListedWholeAgain) {
  // A UID the checkpoint lists without a manifest line is fetched again:
  // the archive no longer vouches for the folder below its UIDNEXT.
  Mailbox mb({1, 2, 3});
  mb.uidnext = 4;
  ASSERT_EQ(run(mb), 2) << ej_last_error();
  ej_disconnect();
  std::string manifest = slurp(dir + "/manifest.jsonl");
  std::string kept = manifest.substr(0, manifest.find("{\"uid\":2,"));
  kept += manifest.substr(manifest.find("{\"uid\":3,"));
  {
    std::FILE *f = std::fopen((dir + "/manifest.jsonl").c_str(), "wb");
    std::fwrite(kept.data(), 1, kept.size(), f);
    std::fclose(f);
  }
  fs::remove(dir + "/2024-01/uid-2.eml");
  fs::remove(dir + "/uid-2.eml");
  std::size_t at = mb.sent("").size();
  ASSERT_EQ(run(mb), 2) << ej_last_error();
  ej_disconnect();
  EXPECT_EQ(session_from(mb, at),
            (std::vector<std::string>{"EXAMINE \"INBOX\"", "FETCH 1:* (UID RFC822.SIZE)",
                                      "UID FETCH 2 (UID FLAGS INTERNALDATE BODY.PEEK[])", "LOGOUT"}));
  EXPECT_EQ(archived().size(), 3u);
}

TEST_F(ExportFake, AFilteredExportAsksForHeadersOfTheCandidatesOnly) {
  Mailbox mb({1, 2, 3, 4});
  mb.uidnext = 5;
  mb.subjects = {{1, "report"}, {2, "lunch"}, {3, "Report 2"}, {4, "other"}};
  for (auto &[u, subject] : mb.subjects) mb.bodies[u] = "Subject: " + subject + "\r\n\r\nbody\r\n";
  const struct {
    const char *what, *filter;
    std::vector<std::string> commands;
    std::vector<uint32_t> archived;
  } rows[] = {
      {"a subject: headers of every message not archived",
       R"({"subject":"report"})",
       {"EXAMINE \"INBOX\"", "FETCH 1:* (UID RFC822.SIZE)",
        "UID FETCH 1:4 (UID BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT CONTENT-TYPE)])",
        "UID FETCH 1,3 (UID FLAGS INTERNALDATE BODY.PEEK[])", "LOGOUT"},
       {1, 3}},
      {"the same again: only the candidates not archived yet",
       R"({"subject":"r"})",
       {"EXAMINE \"INBOX\"", "FETCH 1:* (UID RFC822.SIZE)",
        "UID FETCH 2,4 (UID BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT CONTENT-TYPE)])",
        "UID FETCH 4 (UID FLAGS INTERNALDATE BODY.PEEK[])", "LOGOUT"},
       {1, 3, 4}},
      {"a UID range and a size: no header asked for",
       R"({"uid_min":2,"min_bytes":1})",
       {"EXAMINE \"INBOX\"", "UID FETCH 2:* (UID RFC822.SIZE)", "UID FETCH 2 (UID FLAGS INTERNALDATE BODY.PEEK[])",
        "LOGOUT"},
       {1, 2, 3, 4}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    std::size_t at = mb.sent("").size();
    ASSERT_EQ(run(mb, std::string(",\"filter\":") + r.filter), 2) << ej_last_error();
    ej_disconnect();
    EXPECT_EQ(session_from(mb, at), r.commands);
    std::vector<uint32_t> got;
    for (auto &[uid, bytes] : archived()) got.push_back(uid);
    EXPECT_EQ(got, r.archived);
    // A filter vouches for nothing beyond what it selected.
    EXPECT_EQ(slurp(dir + "/resume.json").find("uidnext"), std::string::npos);
  }
  // Dates ask for the internal dates with the sizes.
  std::size_t at = mb.sent("").size();
  fs::remove_all(dir);
  ASSERT_EQ(run(mb, R"(,"filter":{"since":"2024-01-01","before":"2024-02-01"})"), 2) << ej_last_error();
  ej_disconnect();
  EXPECT_EQ(session_from(mb, at)[1], "FETCH 1:* (UID RFC822.SIZE INTERNALDATE)");
  EXPECT_EQ(archived().size(), 4u);
  // A configuration that is not JSON (here: not UTF-8) or a filter that is
  // no object is refused.
  ASSERT_EQ(ej_connect(mb.srv.config("\"pass\":\"p\"").c_str()), 0);
  EXPECT_EQ(ej_export_start(("{\"dir\":\"" + dir + "\",\"folder\":\"INBOX\",\"filter\":{\"from\":\"\xff\"}}").c_str()), -1);
  EXPECT_STREQ(ej_last_error(), "invalid export config JSON");
  EXPECT_EQ(ej_export_start(("{\"dir\":\"" + dir + "\",\"folder\":\"INBOX\",\"filter\":\"from\"}").c_str()), -1);
  EXPECT_STREQ(ej_last_error(), "config key filter must be an object");
}

TEST_F(ExportFake, AFolderPastEveryInternalBoundIsExportedWhole) {
  // More messages than the old search kept, than one body command, one
  // commit group or one header command holds.
  constexpr uint32_t kMessages = 210001;
  Mailbox mb({});
  for (uint32_t u = 1; u <= kMessages; u++) mb.bodies[u] = "Subject: s\r\n\r\n" + std::to_string(u) + "\r\n";
  mb.uidnext = kMessages + 1;
  ASSERT_EQ(run(mb), 2) << ej_last_error();
  EXPECT_NE(std::string(ej_export_stats_json()).find("\"done\":210001,\"total\":210001,"), std::string::npos)
      << ej_export_stats_json();
  ej_disconnect();
  std::string resume = slurp(dir + "/resume.json");
  EXPECT_NE(resume.find("\"last_uid\":210001,"), std::string::npos);
  EXPECT_NE(resume.find(",\"uidnext\":210002,"), std::string::npos);
  std::size_t lines = 0;
  for (char c : slurp(dir + "/manifest.jsonl")) lines += c == '\n';
  EXPECT_EQ(lines, kMessages);
}

TEST_F(ExportFake, TheFirstListingGoesOutBehindTheOpenWithoutWaitingForIt) {
  // The server answers the open only once the listing has arrived: a job
  // that waited for the open's answer before asking would stall.
  Mailbox mb({1, 2, 3});
  std::string held;
  mb.srv.on("EXAMINE", [&](const FakeCommand &c) {
    held = "* 3 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n" + c.tag + " OK done\r\n";
    return FakeReply::silent();
  });
  mb.srv.on("FETCH", [&](const FakeCommand &c) {
    std::string out = held;
    for (uint32_t u : {1u, 2u, 3u})
      out += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " RFC822.SIZE " +
             std::to_string(mb.bodies[u].size()) + ")\r\n";
    return FakeReply::text(out + c.tag + " OK\r\n");
  });
  ASSERT_EQ(run(mb), 2) << ej_last_error();
  EXPECT_EQ(archived().size(), 3u);
}

TEST_F(ExportFake, AListingPastItsBoundFailsTheRunAndNamesTheBound) {
  // A listing may bring as many records as the folder holds and 100,000
  // more (mail arriving, updates sent unasked); a server that sends more
  // fails the run with the bound named, the connection given up and nothing
  // recorded, whether the listing went behind the open or after it.
  constexpr int64_t kExists = 950000;
  const int64_t bound = kExists + ej::exporter::kPlanSlack;
  for (bool rerun : {false, true}) {
    SCOPED_TRACE(rerun ? "after the open (a rerun)" : "behind the open");
    fs::remove_all(dir);
    FakeImap srv;
    srv.on("EXAMINE", [&](const FakeCommand &c) {
      return FakeReply::text("* " + std::to_string(kExists) + " EXISTS\r\n* OK [UIDVALIDITY 9] ok\r\n* OK [UIDNEXT " +
                             std::to_string(kExists + 1) + "] ok\r\n" + c.tag + " OK done\r\n");
    });
    auto flood = [&](const FakeCommand &c) {
      std::string out;
      out.reserve(static_cast<std::size_t>(bound + 1) * 40);
      for (int64_t u = 1; u <= bound + 1; u++)
        out += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " RFC822.SIZE 9)\r\n";
      return FakeReply::text(out + c.tag + " OK\r\n");
    };
    srv.on("FETCH", flood);
    srv.on("UID", flood);
    if (rerun) {
      // A checkpoint whose UIDNEXT the folder has passed: the rerun asks
      // "UID FETCH 2:*" once the open has said so.
      fs::create_directories(dir);
      ej::test::spit(dir + "/resume.json",
                     R"({"folder":"INBOX","last_uid":1,"done":0,"total":0,"completed":[],"uidvalidity":9,"uidnext":2})");
    }
    ASSERT_EQ(ej_connect(srv.config("\"pass\":\"p\",\"timeout_s\":20").c_str()), 0);
    ASSERT_EQ(ej_export_start(("{\"dir\":\"" + dir + "\",\"folder\":\"INBOX\"}").c_str()), 0) << ej_last_error();
    EXPECT_EQ(wait_job_end(), 4);
    EXPECT_EQ(std::string(ej_last_error()),
              "cannot list the messages of INBOX: server sent more than " + std::to_string(bound) +
                  " responses to one command");
    EXPECT_EQ(ej_status(), 0);
    EXPECT_EQ(slurp(dir + "/resume.json").find("\"uidnext\":950001"), std::string::npos);
    ej_disconnect();
  }
}

TEST_F(ExportFake, ALongHeaderIsArchivedWholeAndItsManifestFieldsAreTheDocumentedPreview) {
  // The manifest's from and subject are a preview, cut where a character
  // ends at 511 and 1,023 bytes as every version wrote them; the message's
  // file keeps the header whole, and its digest proves it.
  std::string from = "\"" + std::string(700, 'x') + "\" <a@b>";
  std::string subject;
  for (int i = 0; i < 50000; i++) subject += "\xc3\xbc";  // 100,000 bytes of ü
  Mailbox mb({1});
  mb.bodies[1] = "From: " + from + "\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
  ASSERT_EQ(run(mb), 2) << ej_last_error();
  auto got = archived();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[1], mb.bodies[1]);
  std::string line = slurp(dir + "/manifest.jsonl");
  EXPECT_NE(line.find("\"from\":\"\\\"" + std::string(510, 'x') + "\""), std::string::npos);
  EXPECT_NE(line.find("\"subject\":\"" + subject.substr(0, 1022) + "\""), std::string::npos);
  EXPECT_EQ(line.find(subject.substr(0, 1024)), std::string::npos);
}
